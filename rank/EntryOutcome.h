#pragma once
// What entering one result into one ranking table came to.

#include <cstdint>

struct EntryOutcome {
    enum class Kind : uint8_t {
        Unchanged,      ///< the top ten stays as it is (or an SN is 0)
        Entered,        ///< the rewrite landed with the result in slot
        RowOpened,      ///< the key had no row; the result opened it in slot 1
        ReadFailed,     ///< the key's read failed
        FetchFailed,    ///< fetching a row of the read failed
        MayNotOpenRow,  ///< no row, and the result may not open one (see the family's mayOpenRow)
        OpenFailed,     ///< opening the row failed
        NotInRow,       ///< the merge left the result out of the rewritten row
        RewriteFailed,  ///< the compare-and-set rewrite failed for good (failed-statement file)
        Waits,          ///< the database is not available now; the result is tried again later
    };
    Kind kind = Kind::Unchanged;
    int slot = 0;  ///< 1..10 for Entered and RowOpened

    /// The number the single-result insert calls answer with: the slot for Entered and RowOpened;
    /// 0 for Unchanged, RewriteFailed and Waits; -3 ReadFailed and NotInRow; -4 FetchFailed;
    /// -5 MayNotOpenRow; -6 OpenFailed.
    int code() const {
        switch (kind) {
            case Kind::Entered:
            case Kind::RowOpened: return slot;
            case Kind::ReadFailed:
            case Kind::NotInRow: return -3;
            case Kind::FetchFailed: return -4;
            case Kind::MayNotOpenRow: return -5;
            case Kind::OpenFailed: return -6;
            case Kind::Unchanged:
            case Kind::RewriteFailed:
            case Kind::Waits: return 0;
        }
        return 0;
    }
};
