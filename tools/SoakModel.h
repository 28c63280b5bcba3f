#pragma once
// The model behind orvo-soak's checker: what a ranking table, a list reply, a play count and a
// music list may hold after a given set of results and requests. It is written from the ranking
// rules alone, apart from the server's own ranking code, so that it catches the server's mistakes.
//
// The rules (RankMode 0, as the soak runs the servers):
// - a couple is identified by (male SN, female SN), a player by SN; each keeps its best points
//   (a result replaces the entry only with strictly more points);
// - a table row holds the ten best identities, by points (couples) or by score and then the mid
//   flag first (players);
// - among equal points the older entry goes first, but results of equal points that reach the
//   servers at nearly the same time may be entered in either order, so the checker accepts any
//   order of entries with equal points (and equal mid flag), and any choice among identities tied
//   on the tenth place;
// - a result the server surely read ("accepted") must be there; a result that may not have been
//   read (sent on a connection that then broke, before any reply proved it was read) may or may
//   not be ("maybe").

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace soak {

enum class Family { Couple, Score };

/// One slot of a table or a list reply; b is the female SN of a couple and 0 for a player. A blank
/// slot has a = b = 0.
struct Entry {
    uint32_t a = 0;
    uint32_t b = 0;
    int64_t points = 0;
    bool mid = false;
    bool blank() const { return a == 0 && b == 0; }
};

std::string describe(Family family, const Entry& e);

/// One difference between what is stored (or shown) and what the model allows.
struct Difference {
    int slot = 0;  // 1 to 10
    std::string expected;
    std::string stored;
    std::string reason;
};

/// The results sent for one key of one family.
class KeyResults {
public:
    explicit KeyResults(Family family = Family::Couple) : family_(family) {}
    Family family() const { return family_; }
    /// A result as it was sent; maybe: it may never have been read by the server.
    void add(const Entry& result, bool maybe);
    /// A result sent as maybe that a later reply proved read.
    void promote(const Entry& result);
    /// The accepted model's top ten (points descending, older first among equals), for display.
    std::vector<Entry> expectedTopTen() const;
    /// Every difference between a stored row (slots 1 to 10; fewer means blank slots) and what
    /// the results allow.
    std::vector<Difference> checkStored(const std::vector<Entry>& stored) const;
    /// True when the identity was ever sent with these points (and, for players, this mid flag).
    bool wasSent(const Entry& e) const;
    size_t accepted() const { return accepted_; }
    size_t maybe() const { return maybe_; }

private:
    struct Identity {
        std::optional<int64_t> bestAccepted;
        uint64_t firstBest = 0;  // order in which the best accepted value first arrived
        std::set<std::pair<int64_t, bool>> sent;  // (points, mid) of every result, accepted or maybe
    };
    bool before(const Entry& x, const Entry& y) const;  // x goes strictly before y by points and mid

    Family family_;
    std::map<std::pair<uint32_t, uint32_t>, Identity> ids_;
    size_t accepted_ = 0;
    size_t maybe_ = 0;
    uint64_t order_ = 0;
};

/// What a list reply must not contradict: the slots a reply answered earlier showed (read on the
/// same database node, and finished before the query was sent). A table row only ever improves,
/// slot by slot, so a later reply may lag the results sent but never fall below an earlier one.
struct Floor {
    std::vector<Entry> slots;  // empty: nothing seen yet
};

/// Checks one list block. result is the block's code: 1 read, -5 no row, others (read failures)
/// are not checked. shown are the ten entries as listed (blank ones included or left out).
std::vector<Difference> checkReply(const KeyResults& sent, const Floor& before, int result,
                                   const std::vector<Entry>& shown);

/// A play count of hot_music_rank: each score result counts one play per table it is entered into
/// (three with the month and week tables); a maybe result counts 0 to 3.
std::optional<Difference> checkPlays(uint64_t accepted, uint64_t maybe, int tables, int64_t stored);

// ---- music lists ---------------------------------------------------------------------------

/// One player's music lists: name -> songs (a song may be there more than once).
using MusicLists = std::map<std::string, std::multiset<uint32_t>>;

enum class MusicOp { Create = 1, Delete = 2, Rename = 3, Add = 4, Remove = 5, Move = 6 };

struct MusicRequest {
    MusicOp op = MusicOp::Create;
    std::string name;
    std::string name2;  // rename: the new name; move: the target list
    uint32_t code = 0;
};

struct MusicLimits {
    size_t maxLists = 5;    // nMaxTable
    size_t maxSongs = 100;  // nMaxFavorite
};

/// The result code the server answers to the request on these lists, and the lists after it.
int applyMusic(MusicLists& lists, const MusicRequest& r, const MusicLimits& limits);

std::string describe(const MusicLists& lists);

}  // namespace soak
