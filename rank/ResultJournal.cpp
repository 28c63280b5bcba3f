/*
 * Keeps accepted results in append-only segment files, and rebuilds at start the ones that were
 * not finished. An append encodes a task into a checksummed record, copies it into the mapped
 * current segment under mutex_, then registers it in a shard by id; later marks update or erase
 * that shard entry and write small records of their own. Each segment counts the unmarked results
 * that live in it, which decides when its file can go. A full segment leads to a rotation, which
 * also carries older unmarked results forward. open() must succeed before appends, since it
 * replays the old files, makes the current segment and starts the flushing thread.
 */
#include "rank/ResultJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "log/Logger.h"

// Leaves sync as it was when no name matches, so a caller can set a default first and look at the
// return value afterwards.
bool parseJournalSync(const std::string& text, JournalSync& sync) {
    if (::strcasecmp(text.c_str(), "always") == 0) sync = JournalSync::Always;
    else if (::strcasecmp(text.c_str(), "everysec") == 0) sync = JournalSync::EverySecond;
    else if (::strcasecmp(text.c_str(), "off") == 0) sync = JournalSync::Off;
    else return false;
    return true;
}

namespace journal {
namespace {

constexpr uint8_t kResultKind = 'R';
constexpr uint8_t kMarkKind = 'M';
// Four bytes of payload length followed by four bytes of checksum; the checksum covers the payload
// alone.
constexpr size_t kFrameBytes = 8;
// Two nicknames of at most 64 KB each and the fixed fields: a longer length is no record.
constexpr uint32_t kMaxPayload = 2 * 65535 + 256;

// Writes the value's bytes lowest first, whatever the byte order of the machine. The shift works
// on the unsigned twin of T, so negative numbers keep their bit pattern: an int32_t of -2 becomes
// fe ff ff ff, and Reader::get turns it back into -2.
template <typename T>
void put(std::string& out, T value) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
}

void putText(std::string& out, const std::string& text) {
    // The length field has 16 bits, so a longer text is cut at 65535 bytes; without the cut the
    // stored length would wrap and the reader would lose its place in the payload.
    const size_t n = std::min<size_t>(text.size(), 65535);
    put<uint16_t>(out, static_cast<uint16_t>(n));
    out.append(text, 0, n);
}

uint32_t checksum(const char* data, size_t size) {
    return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

std::string framed(const std::string& payload) {
    std::string out;
    out.reserve(kFrameBytes + payload.size());
    put<uint32_t>(out, static_cast<uint32_t>(payload.size()));
    put<uint32_t>(out, checksum(payload.data(), payload.size()));
    return out + payload;
}

// Reads little-endian fields from a payload; ok() turns false once a read runs past its end.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    template <typename T>
    T get() {
        using U = std::make_unsigned_t<T>;
        // pos_ never passes the end, so the subtraction cannot wrap. A failed read leaves pos_
        // where it is and ok_ stays false from then on, which lets decode read all its fields and
        // test ok() once at the end.
        if (data_.size() - pos_ < sizeof(T)) {
            ok_ = false;
            return T{};
        }
        U u = 0;
        for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
        pos_ += sizeof(T);
        return static_cast<T>(u);
    }
    // The length prefix is checked against what remains before any byte is taken, so a prefix of
    // 500 with 20 bytes left gives an empty string and a failed reader.
    std::string text() {
        const uint16_t n = get<uint16_t>();
        if (!ok_ || data_.size() - pos_ < n) {
            ok_ = false;
            return {};
        }
        std::string s(data_.substr(pos_, n));
        pos_ += n;
        return s;
    }
    bool ok() const { return ok_; }
    bool atEnd() const { return pos_ == data_.size(); }

private:
    std::string_view data_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace

// Builds the record in place at the end of out, so several can be packed into one buffer. The
// fields up to ReceivedAt take 55 bytes and each nickname two more than its text: nicknames of 5
// and 0 bytes give a payload of 64 and a record of 72. The order and widths here must match decode
// field by field.
void appendResult(std::string& out, uint64_t id, const RankTask& t, uint8_t counting) {
    const size_t start = out.size();
    // Holds the frame's place, because length and checksum are known once the payload is written.
    // The replace at the end puts in the same number of bytes, so the payload does not move.
    out.append(kFrameBytes, '\0');
    std::string& p = out;
    put<uint8_t>(p, kResultKind);
    put<uint64_t>(p, id);
    put<uint8_t>(p, static_cast<uint8_t>((t.Couple ? 1 : 0) | (t.MidMode ? 2 : 0)));
    put<uint8_t>(p, t.EnteredTables);
    put<uint8_t>(p, t.CountedTables);
    put<uint8_t>(p, counting);
    put<int32_t>(p, t.SN);
    put<int32_t>(p, t.FemaleSN);
    put<int32_t>(p, t.RoomKink);
    put<int32_t>(p, t.GameMode);
    put<uint16_t>(p, t.MusicCode);
    put<int64_t>(p, t.Score);
    put<int32_t>(p, t.HeartPoint);
    put<int32_t>(p, t.TeamMode);
    put<int64_t>(p, t.ReceivedAt);
    putText(p, t.Nick);
    putText(p, t.FemaleNick);
    const size_t length = out.size() - start - kFrameBytes;
    std::string frame;
    put<uint32_t>(frame, static_cast<uint32_t>(length));
    put<uint32_t>(frame, checksum(out.data() + start + kFrameBytes, length));
    out.replace(start, kFrameBytes, frame);
}

std::string encodeResult(uint64_t id, const RankTask& t, uint8_t counting) {
    std::string out;
    // The frame, the fixed fields and the two text lengths come to 67 bytes, so 96 plus the
    // nicknames avoids a second allocation.
    out.reserve(96 + t.Nick.size() + t.FemaleNick.size());
    appendResult(out, id, t, counting);
    return out;
}

// The payload is 13 bytes, which makes a mark 21 bytes with its frame. It carries the whole
// progress of the result and not just the change.
std::string encodeMark(uint64_t id, uint8_t entered, uint8_t counted, uint8_t counting, bool done) {
    std::string p;
    put<uint8_t>(p, kMarkKind);
    put<uint64_t>(p, id);
    put<uint8_t>(p, entered);
    put<uint8_t>(p, counted);
    put<uint8_t>(p, counting);
    put<uint8_t>(p, done ? 1 : 0);
    return framed(p);
}

// offset and record change on Ok alone; after Torn, offset still points at the start of the bad
// record, which open() uses as the length to cut the file to.
Decoded decode(std::string_view data, size_t& offset, Record& record) {
    if (offset >= data.size()) return Decoded::End;
    // Taken before the frame is read, because unused room would otherwise look like a record of
    // length 0. With a real record the search for a non-zero byte ends in its first few bytes.
    std::string_view rest = data.substr(offset);
    // A segment is made at its full size: the room not yet used is zeros.
    if (rest.find_first_not_of('\0') == std::string_view::npos) return Decoded::End;
    if (rest.size() < kFrameBytes) return Decoded::Torn;
    Reader frame(rest.substr(0, kFrameBytes));
    const uint32_t length = frame.get<uint32_t>();
    const uint32_t sum = frame.get<uint32_t>();
    // The room left is compared with length by subtraction, after the frame is known to fit, so a
    // huge damaged length cannot overflow a sum.
    if (length == 0 || length > kMaxPayload || rest.size() - kFrameBytes < length) return Decoded::Torn;
    std::string_view payload = rest.substr(kFrameBytes, length);
    if (checksum(payload.data(), payload.size()) != sum) return Decoded::Torn;
    Reader in(payload);
    Record r;
    const uint8_t kind = in.get<uint8_t>();
    r.id = in.get<uint64_t>();
    if (kind == kResultKind) {
        r.kind = Record::Kind::Result;
        RankTask& t = r.task;
        const uint8_t flags = in.get<uint8_t>();
        t.Couple = (flags & 1) != 0;
        t.MidMode = (flags & 2) != 0;
        t.EnteredTables = in.get<uint8_t>();
        t.CountedTables = in.get<uint8_t>();
        r.counting = in.get<uint8_t>();
        t.SN = in.get<int32_t>();
        t.FemaleSN = in.get<int32_t>();
        t.RoomKink = in.get<int32_t>();
        t.GameMode = in.get<int32_t>();
        t.MusicCode = in.get<uint16_t>();
        t.Score = in.get<int64_t>();
        t.HeartPoint = in.get<int32_t>();
        t.TeamMode = in.get<int32_t>();
        t.ReceivedAt = in.get<int64_t>();
        t.Nick = in.text();
        t.FemaleNick = in.text();
        // Id 0 stands for a task that is not in the journal, which is why the check below refuses
        // a record that carries it.
        t.JournalId = r.id;
    } else if (kind == kMarkKind) {
        r.kind = Record::Kind::Mark;
        r.entered = in.get<uint8_t>();
        r.counted = in.get<uint8_t>();
        r.counting = in.get<uint8_t>();
        r.done = in.get<uint8_t>() != 0;
    } else {
        return Decoded::Torn;
    }
    // A payload that passes its checksum but does not hold its kind's fields exactly was not
    // written by this journal.
    if (!in.ok() || !in.atEnd() || r.id == 0) return Decoded::Torn;
    record = std::move(r);
    offset += kFrameBytes + length;
    return Decoded::Ok;
}

// Records must come in the order they were written, segments ascending. A result met again
// replaces the earlier one: that is the copy a rotation or a start made, which already includes
// the progress up to then.
void Replay::apply(const Record& record, uint32_t segment) {
    // Marks count here too, even those whose result is gone, so a new id cannot meet a leftover
    // record of an earlier run.
    maxId_ = std::max(maxId_, record.id);
    if (record.kind == Record::Kind::Result) {
        live_[record.id] = Live{segment, record.task, record.counting};
        return;
    }
    auto it = live_.find(record.id);
    if (it == live_.end()) return;  // its result was in a segment removed once all of it was through
    if (record.done) {
        live_.erase(it);
        return;
    }
    // Entered and counted tables only ever grow, so they are merged. counting is replaced, since a
    // mark may also clear bits: a mark with counting 2 followed by one with counted 2 and counting
    // 0 leaves the table counted and nothing under way.
    it->second.task.EnteredTables |= record.entered;
    it->second.task.CountedTables |= record.counted;
    it->second.counting = record.counting;
}

}  // namespace journal

// A segment is made at its full size and mapped: an append copies its record into the mapping,
// which puts it in the kernel's page cache at once (a killed process loses nothing) without a
// system call.
struct ResultJournal::Segment {
    uint32_t number = 0;
    int fd = -1;
    char* map = nullptr;
    size_t capacity = 0;
    size_t bytes = 0;               // guarded by mutex_
    // Atomic because it changes under different locks: append raises it under mutex_, markDone
    // lowers it under a shard's mutex. While it is above zero the segment is kept, which keeps the
    // raw pointers in the shard entries valid.
    std::atomic<size_t> live{0};    // unmarked results whose record is here
    ~Segment() {
        if (map) ::munmap(map, capacity);
        if (fd >= 0) ::close(fd);
    }
};

ResultJournal::ResultJournal(std::string folder, JournalSync sync) : folder_(std::move(folder)), sync_(sync) {}

ResultJournal::~ResultJournal() {
    if (flusher_.joinable()) {
        {
            std::lock_guard<std::mutex> lk(syncMutex_);
            // Set under syncMutex_ so that the flusher cannot test it, find it false and then miss
            // the wake-up.
            stopping_ = true;
        }
        syncWake_.notify_all();
        flusher_.join();
    }
    // The flusher leaves its loop without a last flush, so what was written since its previous one
    // goes out here. If open() never made a segment there is nothing to flush, and sync() allows
    // for that.
    sync();
}

std::string ResultJournal::segmentPath(uint32_t number) const {
    char name[64];
    // Number 7 gives /results-00000007.journal; open() reads the number back with the same
    // pattern.
    std::snprintf(name, sizeof name, "/results-%08u.journal", number);
    return folder_ + name;
}

namespace {

bool readWhole(const std::string& path, std::string& out, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    out.clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

bool ResultJournal::open(std::string& error) {
    Logger& log = Logger::GetInstance();
    struct stat st{};
    // lstat does not follow a symbolic link, so a link in the folder's place is refused as not
    // being a folder.
    if (::lstat(folder_.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(folder_.c_str(), 0700) != 0) {
            error = "cannot make the result journal's folder " + folder_ + ": " + std::strerror(errno);
            return false;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        error = "the result journal's folder " + folder_ + " is not a folder";
        return false;
    }

    std::vector<uint32_t> numbers;
    if (DIR* d = ::opendir(folder_.c_str())) {
        while (dirent* e = ::readdir(d)) {
            unsigned number = 0;
            char tail[16] = "";
            // results-00000012.journal gives 12 and the tail journal; names with another tail are
            // passed over. Numbering starts at 1, so 0 is no segment.
            if (std::sscanf(e->d_name, "results-%8u.%15s", &number, tail) == 2 && std::strcmp(tail, "journal") == 0 &&
                number > 0)
                numbers.push_back(number);
        }
        ::closedir(d);
    } else {
        error = "cannot read the result journal's folder " + folder_ + ": " + std::strerror(errno);
        return false;
    }
    // readdir gives no useful order, and a mark applied before its result would be lost.
    std::sort(numbers.begin(), numbers.end());

    journal::Replay replay;
    std::string data;
    for (uint32_t number : numbers) {
        const std::string path = segmentPath(number);
        if (!readWhole(path, data, error)) {
            error = "cannot read the result journal " + error;
            return false;
        }
        size_t offset = 0;
        journal::Record record;
        journal::Decoded got;
        while ((got = journal::decode(data, offset, record)) == journal::Decoded::Ok) replay.apply(record, number);
        if (got == journal::Decoded::Torn) {
            log.log(0, "result journal %s: the record at byte %llu is cut short or fails its checksum (a write the process did not finish): it and the %llu bytes after it are ignored",
                    path.c_str(), static_cast<unsigned long long>(offset),
                    static_cast<unsigned long long>(data.size() - offset));
            // Cutting the file here means a later start, should this one fail further on, finds a
            // clean end in this segment instead of the same torn record.
            if (::truncate(path.c_str(), static_cast<off_t>(offset)) != 0) {
                error = "cannot cut the torn record off the result journal " + path + ": " + std::strerror(errno);
                return false;
            }
        }
    }

    std::lock_guard<std::mutex> lk(mutex_);
    recovered_.clear();
    std::string moved;
    std::vector<std::pair<uint64_t, Unmarked>> entries;
    for (auto& [id, entry] : replay.live()) {
        // A count that was under way when the process ended reached the database, which ran it.
        entry.task.CountedTables |= entry.counting;
        recovered_.push_back(entry.task);
        const size_t offset = moved.size();
        journal::appendResult(moved, id, entry.task);
        entries.push_back({id, Unmarked{nullptr, static_cast<uint32_t>(offset), static_cast<uint32_t>(moved.size() - offset),
                                        entry.task.EnteredTables, entry.task.CountedTables, 0}});
    }
    // The map has no order, and ascending ids give back the order of arrival.
    std::sort(recovered_.begin(), recovered_.end(),
              [](const RankTask& a, const RankTask& b) { return a.JournalId < b.JournalId; });
    nextId_ = replay.maxId() + 1;
    const uint32_t next = numbers.empty() ? 1 : numbers.back() + 1;
    // The room for the moved results comes on top of a full segment, so many leftovers do not
    // shorten the space for new appends.
    if (!openSegmentLocked(next, kSegmentBytes + moved.size(), error)) return false;
    // The unmarked results of the earlier runs move to the new segment, and the earlier segments
    // go: after a start the folder holds one segment.
    std::memcpy(current_->map, moved.data(), moved.size());
    // The mapping is shared with the file, so flushing the descriptor covers the copied bytes.
    // This has to succeed before the old files are unlinked; if the process ends in between, both
    // copies are read next time and the one in the higher segment wins.
    if (!moved.empty() && ::fdatasync(current_->fd) != 0) {
        error = "cannot write the result journal " + segmentPath(next) + ": " + std::strerror(errno);
        return false;
    }
    // written_ is not raised for these bytes, as they have just been flushed and no append waits
    // for them.
    current_->bytes = moved.size();
    for (auto& [id, entry] : entries) {
        entry.segment = current_.get();
        current_->live.fetch_add(1);
        shardOf(id).live[id] = entry;
    }
    for (uint32_t number : numbers) ::unlink(segmentPath(number).c_str());
    // Started last, so that none of the failure returns above leaves a thread running.
    flusher_ = std::thread([this] { flusher(); });
    return true;
}

// Moves the list out, so a second call has nothing left to return.
std::vector<RankTask> ResultJournal::takeRecovered() { return std::move(recovered_); }

// current_ is replaced in the last step, so after a failure the caller still has its former
// segment, and the half-made one is unmapped and closed by its destructor.
bool ResultJournal::openSegmentLocked(uint32_t number, size_t capacity, std::string& error) {
    auto segment = std::make_shared<Segment>();
    segment->number = number;
    segment->capacity = capacity;
    const std::string path = segmentPath(number);
    // O_EXCL refuses to reuse an existing file. The failure paths below remove the name again,
    // because the next rotation attempt asks for the same number.
    segment->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (segment->fd < 0) {
        error = "cannot write the result journal " + path + ": " + std::strerror(errno);
        return false;
    }
    // Its blocks are taken now: a full disk is an error here, not a fault in a later copy.
    if (int rc = ::posix_fallocate(segment->fd, 0, static_cast<off_t>(capacity)); rc != 0) {
        // posix_fallocate returns its error code and does not set errno, hence rc in the message.
        error = "cannot write the result journal " + path + ": " + std::strerror(rc);
        ::unlink(path.c_str());
        return false;
    }
    void* map = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, segment->fd, 0);
    if (map == MAP_FAILED) {
        error = "cannot map the result journal " + path + ": " + std::strerror(errno);
        ::unlink(path.c_str());
        return false;
    }
    segment->map = static_cast<char*>(map);
    // The new name must survive a power cut as well as the records in it.
    if (int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    current_ = std::move(segment);
    return true;
}

// Bytes go in whole or not at all, and at receives their offset in the segment. With a capacity of
// 4194304 and 4194290 bytes used, a 21-byte mark no longer fits and starts a rotation.
bool ResultJournal::writeLocked(std::string_view bytes, size_t* at) {
    if (!current_) return false;
    if (current_->bytes + bytes.size() > current_->capacity) rotateLocked(bytes.size());
    // rotateLocked reports nothing back; whether it made room shows in this second test, on what
    // may now be another current_.
    if (current_->bytes + bytes.size() > current_->capacity) {
        // Logs the first failed write of a spell here; the flag is cleared by the next write that
        // succeeds.
        if (!failing_) {
            failing_ = true;
            Logger::GetInstance().log(0, "result journal %s is full and no new segment could be made; results are queued without it until one can",
                                      segmentPath(current_->number).c_str());
        }
        return false;
    }
    if (failing_) {
        failing_ = false;
        Logger::GetInstance().log(0, "result journal %s written again", segmentPath(current_->number).c_str());
    }
    std::memcpy(current_->map + current_->bytes, bytes.data(), bytes.size());
    if (at) *at = current_->bytes;
    current_->bytes += bytes.size();
    written_.fetch_add(bytes.size());
    return true;
}

// Needs the shard's lock, for a steady entry, and a segment that is still mapped. The old record
// holds the progress of the time it was written, so the tables are replaced from the entry before
// it is encoded again. A record that does not decode is copied byte for byte.
std::string ResultJournal::rewritten(uint64_t id, const Unmarked& entry) {
    const std::string_view record(entry.segment->map + entry.offset, entry.length);
    journal::Record r;
    size_t offset = 0;
    if (journal::decode(record, offset, r) != journal::Decoded::Ok) return std::string(record);
    r.task.EnteredTables = entry.entered;
    r.task.CountedTables = entry.counted;
    return journal::encodeResult(id, r.task, entry.counting);
}

bool ResultJournal::append(RankTask& task) {
    // The record is made outside the locks; ids are unique, and a restart orders by them (the
    // results of one connection arrive one after the other, so their ids ascend).
    const uint64_t id = nextId_.fetch_add(1);
    // Kept per thread so that its capacity is reused from one append to the next.
    thread_local std::string record;
    record.clear();
    journal::appendResult(record, id, task);
    Unmarked entry{nullptr, 0, static_cast<uint32_t>(record.size()), task.EnteredTables, task.CountedTables, 0};
    uint64_t end = 0;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        size_t at = 0;
        if (!writeLocked(record, &at)) return false;
        // Read while mutex_ is still held, so it is the byte count just after this record. A flush
        // whose target reaches it covers the record.
        end = written_.load();
        entry.offset = static_cast<uint32_t>(at);
        entry.segment = current_.get();
        // Counted before the segment can be compacted or dropped.
        entry.segment->live.fetch_add(1);
    }
    {
        Shard& shard = shardOf(id);
        std::lock_guard<std::mutex> lk(shard.mutex);
        shard.live.emplace(id, entry);
    }
    // Set after the entry is in its shard, so a mark that uses this id finds it.
    task.JournalId = id;
    if (sync_ == JournalSync::Always) {
        // written_ changes outside syncMutex_, so the flusher could test it just before and fall
        // asleep just after. Taking the mutex before the notify closes that gap. Two appends
        // ending at bytes 300 and 420 are both released by one flush with target 420.
        std::unique_lock<std::mutex> s(syncMutex_);
        syncWake_.notify_one();
        synced_cv_.wait(s, [&] { return synced_ >= end || stopping_; });
    }
    return true;
}

// Ids of 0, unknown ids and repeats are skipped: the first hit erases the entry, so a second finds
// none. The marks of a batch are gathered and written in one go.
void ResultJournal::markDone(const std::vector<uint64_t>& ids) {
    std::string marks;
    for (uint64_t id : ids) {
        if (id == 0) continue;
        Shard& shard = shardOf(id);
        std::lock_guard<std::mutex> lk(shard.mutex);
        auto it = shard.live.find(id);
        if (it == shard.live.end()) continue;
        marks += journal::encodeMark(id, it->second.entered, it->second.counted, 0, true);
        it->second.segment->live.fetch_sub(1);
        shard.live.erase(it);
    }
    if (marks.empty()) return;
    // Taken after the shard locks are let go: mutex_ comes first in the lock order, and
    // writeLocked may rotate, which locks the shards itself.
    std::lock_guard<std::mutex> lk(mutex_);
    writeLocked(marks);
    dropEmptyLocked();
}

template <typename Change>
void ResultJournal::markTasks(const std::vector<RankTask*>& tasks, Change change) {
    std::string marks;
    for (const RankTask* task : tasks) {
        if (task->JournalId == 0) continue;
        Shard& shard = shardOf(task->JournalId);
        std::lock_guard<std::mutex> lk(shard.mutex);
        auto it = shard.live.find(task->JournalId);
        if (it == shard.live.end()) continue;
        Unmarked& kept = it->second;
        if (!change(*task, kept)) continue;
        marks += journal::encodeMark(task->JournalId, kept.entered, kept.counted, kept.counting, false);
    }
    if (marks.empty()) return;
    std::lock_guard<std::mutex> lk(mutex_);
    writeLocked(marks);
}

void ResultJournal::markProgress(const std::vector<RankTask*>& tasks, uint8_t answered) {
    markTasks(tasks, [answered](const RankTask& task, Unmarked& kept) {
        const uint8_t entered = kept.entered | task.EnteredTables;
        const uint8_t counted = kept.counted | task.CountedTables;
        // A table leaves counting once its count was answered or is known as counted. With
        // counting 6, answered 2 and counted 2 the result is 4: table 4 is still under way.
        const uint8_t counting = static_cast<uint8_t>(kept.counting & ~answered & ~counted);
        if (entered == kept.entered && counted == kept.counted && counting == kept.counting) return false;
        kept.entered = entered;
        kept.counted = counted;
        kept.counting = counting;
        return true;
    });
}

// Has to run before the counts are sent: if the process ends after sending, open() finds the bit
// and takes the play as counted. bit is the table's mask, merged as it is, and not a position.
void ResultJournal::markCounting(const std::vector<RankTask*>& tasks, uint8_t bit) {
    markTasks(tasks, [bit](const RankTask&, Unmarked& kept) {
        kept.counting |= bit;
        return true;
    });
}

// Called with mutex_ held throughout, so no append or mark can land between the copies and the
// switch to the new segment. When no segment can be made, current_ stays the full one and
// writeLocked sees that.
void ResultJournal::rotateLocked(size_t need) {
    // What the old segment holds is on the disk before the new one takes appends, so that the
    // count of bytes synced never covers a segment that was not flushed.
    ::fdatasync(current_->fd);
    std::shared_ptr<Segment> previous = current_;
    // Compaction: the unmarked results of the segments older than the one closed now move to the
    // new segment, and those segments go.
    std::vector<Segment*> compacted;
    // The segment being closed is not in oldSegments_ yet, so its results stay where they are
    // until the next rotation. Results that finish soon are thus not copied at all.
    for (const auto& segment : oldSegments_)
        if (segment->live.load() > 0) compacted.push_back(segment.get());
    std::string moved;
    std::vector<std::pair<uint64_t, size_t>> ids;  // and where its record goes in the new segment
    if (!compacted.empty()) {
        for (Shard& shard : shards_) {
            std::lock_guard<std::mutex> lk(shard.mutex);
            for (auto& [id, entry] : shard.live) {
                if (std::find(compacted.begin(), compacted.end(), entry.segment) == compacted.end()) continue;
                ids.push_back({id, moved.size()});
                moved += rewritten(id, entry);
            }
        }
    }
    std::string error;
    // After the copies there are always need bytes plus half a segment left. With 3 MiB moved the
    // new segment gets 5 MiB plus need; with little moved the usual 4 MiB is enough.
    if (!openSegmentLocked(previous->number + 1, std::max(kSegmentBytes, moved.size() + need + kSegmentBytes / 2), error)) {
        current_ = previous;
        Logger::GetInstance().log(0, "result journal: %s", error.c_str());
        return;
    }
    oldSegments_.push_back(previous);
    if (!moved.empty()) {
        std::memcpy(current_->map, moved.data(), moved.size());
        current_->bytes += moved.size();
        written_.fetch_add(moved.size());
        // On the disk before the old copies go.
        if (::fdatasync(current_->fd) != 0) {
            Logger::GetInstance().log(0, "result journal: cannot flush %s: %s; the old segments stay",
                                      segmentPath(current_->number).c_str(), std::strerror(errno));
            // The entries still point at their old records, which remain valid. The copies already
            // in the new segment do no harm when read back, since a later result record replaces
            // the earlier one.
            return;
        }
        for (size_t k = 0; k < ids.size(); ++k) {
            const auto [id, at] = ids[k];
            // A copy ends where the next begins: starts of 0, 80 and 150 in 230 bytes give lengths
            // 80, 70 and 80.
            const size_t length = (k + 1 < ids.size() ? ids[k + 1].second : moved.size()) - at;
            Shard& shard = shardOf(id);
            std::lock_guard<std::mutex> lk(shard.mutex);
            // The shard was unlocked since the copy was made, so the entry may be gone or have
            // moved on. Its mark is still waiting for mutex_ and will follow the copy in the file,
            // so replay ends with the right state; for the same reason just the place is updated
            // here, not the progress.
            auto it = shard.live.find(id);
            if (it == shard.live.end()) continue;  // marked meanwhile
            it->second.segment->live.fetch_sub(1);
            it->second.segment = current_.get();
            it->second.offset = static_cast<uint32_t>(at);
            it->second.length = static_cast<uint32_t>(length);
            current_->live.fetch_add(1);
        }
    }
    dropEmptyLocked();
}

// current_ is not in this list, so the segment taking appends stays even with no unmarked results.
// Erasing drops one reference; a sync() that still holds the segment keeps its descriptor open
// until it is done.
void ResultJournal::dropEmptyLocked() {
    for (auto it = oldSegments_.begin(); it != oldSegments_.end();) {
        if ((*it)->live.load() == 0) {
            ::unlink(segmentPath((*it)->number).c_str());
            it = oldSegments_.erase(it);
        } else {
            ++it;
        }
    }
}

void ResultJournal::sync() {
    std::shared_ptr<Segment> segment;
    uint64_t target = 0;
    {
        // Segment and target are read under one lock so that they belong together. Bytes in
        // earlier segments are covered by the flush at the start of each rotation. The slow
        // fdatasync then runs without mutex_, so appends go on meanwhile.
        std::lock_guard<std::mutex> lk(mutex_);
        segment = current_;
        target = written_.load();
    }
    if (segment) ::fdatasync(segment->fd);
    {
        std::lock_guard<std::mutex> s(syncMutex_);
        // Two calls can finish out of order; the maximum keeps one with target 300 from taking
        // synced_ back from 420.
        synced_ = std::max(synced_, target);
    }
    synced_cv_.notify_all();
}

void ResultJournal::flusher() {
    for (;;) {
        {
            std::unique_lock<std::mutex> s(syncMutex_);
            if (sync_ == JournalSync::Always) {
                syncWake_.wait(s, [&] { return stopping_ || written_.load() > synced_; });
            } else {
                syncWake_.wait_for(s, std::chrono::seconds(1), [&] { return stopping_; });
                // Nothing new since the last flush, so the disk is left alone for another second.
                if (!stopping_ && written_.load() == synced_) continue;
            }
            if (stopping_) break;
        }
        // Runs with syncMutex_ released, because sync() takes it itself.
        sync();
    }
    // Wakes appends still waiting for their flush; they leave through stopping_.
    synced_cv_.notify_all();
}

// Locks one shard at a time, so with appends and marks running the sum is an approximate figure
// and not a snapshot.
size_t ResultJournal::unmarked() {
    size_t n = 0;
    for (Shard& shard : shards_) {
        std::lock_guard<std::mutex> lk(shard.mutex);
        n += shard.live.size();
    }
    return n;
}

size_t ResultJournal::segments() {
    std::lock_guard<std::mutex> lk(mutex_);
    return oldSegments_.size() + (current_ ? 1 : 0);
}
