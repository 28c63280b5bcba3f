#pragma once
// The journal of accepted results: every result a game server sends is appended to a file of the
// working folder before it is queued, and marked once it is through every one of its tables, so
// that a server that ends without its stop (SIGKILL, an OOM kill, a crash, a power cut) enters at
// its next start what it had read and not entered.
//
// The files: journal/results-<n>.journal in the working folder, a series of segments. New records
// go to the newest; a segment is started when the newest is full (kSegmentBytes). A segment whose
// every result has been marked is removed; the results still unmarked in a segment older than the
// one before the newest are copied into the newest (with their progress) and the old one removed,
// so the files stay bounded by what is not yet entered.
//
// A record: its payload's length (4 bytes), the payload's CRC-32 (4 bytes), the payload. Two kinds:
// a result (its journal id, the task's fields and the tables it has already been through) and a
// mark (an id, the tables it has been entered into and whose play it has counted, and whether it
// is through). A record that ends the file short or fails its checksum (a crash mid-write) ends
// the segment's reading; it is cut off at start with a line on channel 0.
//
// When the data reaches the disk (JournalSync): everysec, a thread of the journal flushes once a
// second whatever was written (a process that is killed loses nothing: the records are in the
// kernel once append returns; a power cut, at most the last second); always, append returns only
// once its record is on the disk (one flush serves every append that waits for it).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rank/RankTask.h"

enum class JournalSync { Off, EverySecond, Always };

/// "always", "everysec" or "off" (case ignored); false for another text.
bool parseJournalSync(const std::string& text, JournalSync& sync);

namespace journal {

/// One record as read back.
struct Record {
    enum class Kind { Result, Mark } kind = Kind::Result;
    uint64_t id = 0;
    RankTask task;         ///< Result: the task, its EnteredTables and CountedTables as recorded
    uint8_t entered = 0;   ///< Mark: tables the result has been entered into
    uint8_t counted = 0;   ///< Mark: tables whose play it has counted
    /// Both kinds: tables whose play count has been sent and not yet answered. A process that
    /// ended then has its statement in the database's hands, which runs it: the play counts as
    /// counted.
    uint8_t counting = 0;
    bool done = false;     ///< Mark: through every table (entered or written down)
};

/// A result record of task under id, framed (length, checksum, payload).
std::string encodeResult(uint64_t id, const RankTask& task, uint8_t counting = 0);
/// The same record appended to out.
void appendResult(std::string& out, uint64_t id, const RankTask& task, uint8_t counting = 0);
/// A mark record, framed.
std::string encodeMark(uint64_t id, uint8_t entered, uint8_t counted, uint8_t counting, bool done);

enum class Decoded {
    Ok,    ///< record read, offset moved past it
    End,   ///< nothing left at offset but zeros (a segment's room not yet used)
    Torn,  ///< a record cut short or failing its checksum at offset (nothing after it is read)
};
/// Reads the record that starts at data[offset].
Decoded decode(std::string_view data, size_t& offset, Record& record);

/// What the records of a journal, read in order, leave unmarked: results in order of their ids
/// with the progress their marks recorded.
class Replay {
public:
    void apply(const Record& record, uint32_t segment);
    /// The results not yet through, by id.
    struct Live {
        uint32_t segment;
        RankTask task;
        uint8_t counting = 0;
    };
    std::unordered_map<uint64_t, Live>& live() { return live_; }
    uint64_t maxId() const { return maxId_; }

private:
    std::unordered_map<uint64_t, Live> live_;
    uint64_t maxId_ = 0;
};

}  // namespace journal

class ResultJournal {
public:
    /// A segment's size (more when it starts with many unmarked results copied into it).
    static constexpr size_t kSegmentBytes = 4u << 20;

    /// The journal in folder (relative to the working folder), flushed as sync says (not Off).
    ResultJournal(std::string folder, JournalSync sync);
    /// Flushes and closes.
    ~ResultJournal();
    ResultJournal(const ResultJournal&) = delete;
    ResultJournal& operator=(const ResultJournal&) = delete;

    /// Makes the folder if need be, reads its segments (cutting a torn last record off, with a
    /// line on channel 0), keeps the results not yet through for recovered() and opens a new
    /// segment for appends; starts the flushing thread. False with the reason when the journal
    /// cannot be read or written. Main thread, once, before the first append.
    bool open(std::string& error);
    /// The results the journal held unmarked at open, in order of arrival, each with its
    /// JournalId and the tables it had already been through (EnteredTables, CountedTables). Once.
    std::vector<RankTask> takeRecovered();

    /// Appends task and sets its JournalId; with always, returns once the record is on the disk.
    /// False (task.JournalId stays 0) when the record could not be written: reported on channel 0
    /// once per spell; the result is to be queued all the same. Any thread.
    bool append(RankTask& task);
    /// Records that the results are through every table (entered, or written down). Any thread.
    void markDone(const std::vector<uint64_t>& ids);
    /// Records the tables the results have been entered into and counted their plays for, while
    /// they are not through yet; the counts of the tables in `answered` are no longer under way.
    /// Writes only what changed. Any thread.
    void markProgress(const std::vector<RankTask*>& tasks, uint8_t answered = 0);
    /// Records that the play counts of table bit are about to be sent for the results. Any thread.
    void markCounting(const std::vector<RankTask*>& tasks, uint8_t bit);
    /// Flushes what has been written to the disk now. Any thread.
    void sync();

    /// Results appended or recovered and not yet marked done. Any thread.
    size_t unmarked();
    /// Segment files in the folder now. Any thread.
    size_t segments();
    const std::string& folder() const { return folder_; }

private:
    struct Segment;
    /// An unmarked result: where its record is (as written: the tables it had been through
    /// then), and its progress since.
    struct Unmarked {
        Segment* segment = nullptr;
        uint32_t offset = 0;
        uint32_t length = 0;
        uint8_t entered = 0;
        uint8_t counted = 0;
        uint8_t counting = 0;
    };
    /// The unmarked results, spread by id over shards, so that appends on the network threads
    /// and marks on the ranking workers seldom meet on one lock.
    struct Shard {
        std::mutex mutex;
        std::unordered_map<uint64_t, Unmarked> live;  // guarded by mutex
    };
    static constexpr size_t kShards = 32;
    Shard& shardOf(uint64_t id) { return shards_[id % kShards]; }
    /// Applies change to the unmarked entry of each task that has one (under its shard's lock) and
    /// writes a mark for each entry change says it changed. Any thread.
    template <typename Change>
    void markTasks(const std::vector<RankTask*>& tasks, Change change);

    /// The record of an unmarked result with its progress, for a copy into a newer segment.
    static std::string rewritten(uint64_t id, const Unmarked& entry);
    /// Copies bytes into the newest segment, starting a new one when they do not fit. Under mutex_.
    bool writeLocked(std::string_view bytes, size_t* at = nullptr);
    bool openSegmentLocked(uint32_t number, size_t capacity, std::string& error);
    /// Starts a new segment with room for need bytes more than it copies. Under mutex_.
    void rotateLocked(size_t need);
    void dropEmptyLocked();
    void flusher();
    std::string segmentPath(uint32_t number) const;

    const std::string folder_;
    const JournalSync sync_;

    // The segments. Lock order: mutex_, then a shard's mutex.
    std::mutex mutex_;
    std::shared_ptr<Segment> current_;                  // guarded by mutex_
    std::vector<std::shared_ptr<Segment>> oldSegments_;  // guarded by mutex_: ascending, without current_
    bool failing_ = false;                              // guarded by mutex_
    std::atomic<uint64_t> nextId_{1};
    Shard shards_[kShards];
    std::vector<RankTask> recovered_;  // main thread

    // Flushing: written_ counts the bytes ever written, synced_ those known to be on the disk.
    std::mutex syncMutex_;
    std::condition_variable syncWake_;
    std::condition_variable synced_cv_;
    std::atomic<uint64_t> written_{0};  // changed under mutex_
    uint64_t synced_ = 0;               // guarded by syncMutex_
    bool stopping_ = false;             // guarded by syncMutex_
    std::thread flusher_;
};
