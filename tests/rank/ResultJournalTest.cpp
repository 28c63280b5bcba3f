// The result journal: its records coded and read back without files, a torn or corrupted record
// refused, the marks replayed; then the journal's files: what a reopen recovers, a torn tail cut
// off, segments bounded by what is unmarked, and a folder that cannot be written.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "rank/ResultJournal.h"

namespace {

// A couple result leaves Score and both table masks at their defaults. The nick is raw GBK with
// the high bit set in each byte, so a codec that treats it as anything but plain bytes shows up.
// FemaleSN is sn + 1, so couple(1, 1) carries 2, the SN of score(2, 2) in the replay test; records
// are told apart by journal id, not by SN.
RankTask couple(int32_t sn, int32_t points) {
    RankTask t;
    t.Couple = true;
    t.SN = sn;
    t.Nick = "\xc4\xd0\xc9\xfa";  // GBK
    t.FemaleSN = sn + 1;
    t.FemaleNick = "f";
    t.RoomKink = 5;
    t.GameMode = 2;
    t.MusicCode = 1001;
    t.HeartPoint = points;
    t.MidMode = true;
    t.TeamMode = 1;
    t.ReceivedAt = 1767225600;
    return t;
}

// GameMode 255 and MusicCode 65535 are the largest values of one and two unsigned bytes. The table
// fields are bit masks, and they differ here (1 and 3) so that a codec swapping them is noticed.
RankTask score(int32_t sn, int64_t value) {
    RankTask t;
    t.SN = sn;
    t.Nick = "player";
    t.RoomKink = 7;
    t.GameMode = 255;
    t.MusicCode = 65535;
    t.Score = value;
    t.TeamMode = 3;
    t.EnteredTables = 1;
    t.CountedTables = 3;
    return t;
}

// JournalId is left out on purpose: the id comes from the argument of encodeResult, so a decoded
// task carries one that its source does not. A field added to RankTask needs a line here, or its
// loss in the journal goes unnoticed. EXPECT rather than ASSERT reports every differing field at
// once.
void expectSame(const RankTask& a, const RankTask& b) {
    EXPECT_EQ(a.Couple, b.Couple);
    EXPECT_EQ(a.SN, b.SN);
    EXPECT_EQ(a.Nick, b.Nick);
    EXPECT_EQ(a.FemaleSN, b.FemaleSN);
    EXPECT_EQ(a.FemaleNick, b.FemaleNick);
    EXPECT_EQ(a.RoomKink, b.RoomKink);
    EXPECT_EQ(a.GameMode, b.GameMode);
    EXPECT_EQ(a.MusicCode, b.MusicCode);
    EXPECT_EQ(a.Score, b.Score);
    EXPECT_EQ(a.HeartPoint, b.HeartPoint);
    EXPECT_EQ(a.MidMode, b.MidMode);
    EXPECT_EQ(a.TeamMode, b.TeamMode);
    EXPECT_EQ(a.ReceivedAt, b.ReceivedAt);
    EXPECT_EQ(a.EnteredTables, b.EnteredTables);
    EXPECT_EQ(a.CountedTables, b.CountedTables);
}

TEST(JournalRecord, ResultsAndMarksReadBackAsWritten) {
    RankTask longNick = score(-1, std::numeric_limits<int64_t>::min());
    // A length of 300 does not fit in one byte, and 0xff is negative where char is signed.
    longNick.Nick = std::string(300, '\xff');
    longNick.SN = std::numeric_limits<int32_t>::min();
    // Covers a zero SN, negative points, a score beyond 32 bits and a task with nothing set.
    const std::vector<RankTask> cases = {couple(10, 99), couple(0, -5), score(42, 123456789012LL), longNick, RankTask{}};
    std::string data;
    for (size_t i = 0; i < cases.size(); ++i) data += journal::encodeResult(i + 1, cases[i]);
    data += journal::encodeMark(7, 5, 2, 4, false);
    data += journal::encodeMark(8, 7, 7, 0, true);
    data += std::string(100, '\0');  // a segment's room not yet used

    size_t offset = 0;
    // One Record serves every decode. The default task comes right after the 300-byte nick, so
    // anything left over from the previous record would fail the comparison.
    journal::Record r;
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(journal::decode(data, offset, r), journal::Decoded::Ok) << i;
        EXPECT_EQ(r.kind, journal::Record::Kind::Result);
        EXPECT_EQ(r.id, i + 1);
        EXPECT_EQ(r.task.JournalId, i + 1);
        expectSame(r.task, cases[i]);
    }
    ASSERT_EQ(journal::decode(data, offset, r), journal::Decoded::Ok);
    EXPECT_EQ(r.kind, journal::Record::Kind::Mark);
    EXPECT_EQ(r.id, 7u);
    // The three masks 5, 2 and 4 are all different, so arguments written or read in the wrong
    // order cannot pass.
    EXPECT_EQ(r.entered, 5);
    EXPECT_EQ(r.counted, 2);
    EXPECT_EQ(r.counting, 4);
    EXPECT_FALSE(r.done);
    ASSERT_EQ(journal::decode(data, offset, r), journal::Decoded::Ok);
    EXPECT_TRUE(r.done);
    // Zeros after the last record must read as End, not Torn, or a partly filled segment would
    // look damaged.
    EXPECT_EQ(journal::decode(data, offset, r), journal::Decoded::End);
}

TEST(JournalRecord, ACutOrDamagedRecordIsTorn) {
    const std::string good = journal::encodeResult(3, couple(1, 2));
    const std::string second = journal::encodeMark(3, 1, 0, 0, true);
    journal::Record r;
    // Every cut inside the second record: the first still reads, the second is torn.
    for (size_t cut = 1; cut < second.size(); ++cut) {
        const std::string data = good + second.substr(0, cut);
        size_t offset = 0;
        ASSERT_EQ(journal::decode(data, offset, r), journal::Decoded::Ok);
        EXPECT_EQ(journal::decode(data, offset, r), journal::Decoded::Torn) << "cut at " << cut;
        // On Torn the offset stays at the start of the bad record, which is also the length of the
        // part that is still good.
        EXPECT_EQ(offset, good.size());
    }
    // Every byte flipped: the checksum (or the length) gives it away.
    for (size_t at = 0; at < good.size(); ++at) {
        std::string data = good;
        data[at] = static_cast<char>(data[at] ^ 0x40);
        size_t offset = 0;
        EXPECT_EQ(journal::decode(data, offset, r), journal::Decoded::Torn) << "byte " << at;
        EXPECT_EQ(offset, 0u);
    }
}

TEST(JournalRecord, MarksLeaveWhatIsNotThrough) {
    journal::Replay replay;
    // The ASSERT inside leaves only this lambda, not the test; a record that fails to decode is
    // reported and then simply not applied.
    auto apply = [&replay](const std::string& bytes) {
        size_t offset = 0;
        journal::Record r;
        ASSERT_EQ(journal::decode(bytes, offset, r), journal::Decoded::Ok);
        replay.apply(r, 1);
    };
    apply(journal::encodeResult(1, couple(1, 1)));
    apply(journal::encodeResult(2, score(2, 2)));
    apply(journal::encodeResult(3, score(3, 3)));
    apply(journal::encodeMark(2, 2, 4, 0, false));  // progress: more tables, more plays
    apply(journal::encodeMark(3, 7, 7, 0, true));   // through
    apply(journal::encodeMark(9, 7, 7, 0, true));   // a result of a segment already gone
    ASSERT_EQ(replay.live().size(), 2u);
    EXPECT_EQ(replay.live().count(1), 1u);
    // A progress mark adds its bits to those the result was written with and replaces nothing:
    // entered 1 | 2 = 3, counted 3 | 4 = 7.
    EXPECT_EQ(replay.live().at(2).task.EnteredTables, 1 | 2);
    EXPECT_EQ(replay.live().at(2).task.CountedTables, 3 | 4);
    // The mark for id 9 creates no live result, yet it still raises the highest id seen.
    EXPECT_EQ(replay.maxId(), 9u);
}

TEST(JournalSyncSetting, ParsesItsThreeValues) {
    // Each accepted word below differs from the value held before it, so a parser that returned
    // true without storing anything would fail.
    JournalSync sync = JournalSync::Off;
    EXPECT_TRUE(parseJournalSync("always", sync));
    EXPECT_EQ(sync, JournalSync::Always);
    EXPECT_TRUE(parseJournalSync("EverySec", sync));
    EXPECT_EQ(sync, JournalSync::EverySecond);
    EXPECT_TRUE(parseJournalSync("off", sync));
    EXPECT_EQ(sync, JournalSync::Off);
    EXPECT_FALSE(parseJournalSync("sometimes", sync));
    EXPECT_FALSE(parseJournalSync("", sync));
}

class JournalFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/orvo-journal-test-XXXXXX";
        dir_ = mkdtemp(name);
        // Only the parent exists at this point; the journal folder itself is left for open() to
        // create.
        folder_ = dir_ + "/journal";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The error code overload gives an empty list for a missing folder instead of throwing.
    // Directory order is unspecified, hence the sort.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, ec))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string dir_;
    std::string folder_;
};

TEST_F(JournalFiles, AReopenRecoversTheUnmarkedResultsInOrderWithTheirProgress) {
    for (JournalSync sync : {JournalSync::EverySecond, JournalSync::Always}) {
        // The second sync mode must start from nothing, not from the results of the first.
        std::filesystem::remove_all(folder_);
        std::vector<uint64_t> ids;
        {
            ResultJournal j(folder_, sync);
            std::string error;
            ASSERT_TRUE(j.open(error)) << error;
            EXPECT_TRUE(j.takeRecovered().empty());
            for (int i = 0; i < 10; ++i) {
                RankTask t = i % 2 ? couple(i, i) : score(i, i);
                // score() presets both masks; cleared, the bits found after the reopen can come
                // only from the marks below.
                t.EnteredTables = t.CountedTables = 0;
                ASSERT_TRUE(j.append(t));
                // append() writes the new id into the task, so it can be read only afterwards.
                ids.push_back(t.JournalId);
                if (i == 4) {
                    t.EnteredTables = 1;
                    t.CountedTables = 1;
                    j.markProgress({&t});
                    // The count of table 2 sent and never answered; that of table 4 answered
                    // without a count (the database went away).
                    j.markCounting({&t}, 2);
                    j.markCounting({&t}, 4);
                    j.markProgress({&t}, 4);
                }
            }
            j.markDone({ids[0], ids[3], ids[9]});
            // Ten appended less three marked. SN equals i, so 1, 2, 4, 5, 6, 7 and 8 remain.
            EXPECT_EQ(j.unmarked(), 7u);
        }
        // A second run recovers, marks one more, and appends one: the third sees both.
        uint64_t appended = 0;
        {
            ResultJournal j(folder_, sync);
            std::string error;
            ASSERT_TRUE(j.open(error)) << error;
            std::vector<RankTask> back = j.takeRecovered();
            ASSERT_EQ(back.size(), 7u);
            const std::vector<int> expected = {1, 2, 4, 5, 6, 7, 8};
            for (size_t k = 0; k < back.size(); ++k) {
                EXPECT_EQ(back[k].SN, expected[k]);
                EXPECT_EQ(back[k].JournalId, ids[static_cast<size_t>(expected[k])]);
            }
            EXPECT_EQ(back[2].EnteredTables, 1);
            // Bit 1 comes from the progress mark and bit 2 from the count never answered. Bit 4 is
            // absent because the later markProgress with 4 closed that count without adding it to
            // CountedTables.
            EXPECT_EQ(back[2].CountedTables, 1 | 2) << "a count under way at the end is taken as counted";
            j.markDone({back[0].JournalId});
            RankTask t = couple(100, 1);
            ASSERT_TRUE(j.append(t));
            appended = t.JournalId;
            // ids.back() was marked done in the first run, and even so its id must not be given
            // out again.
            EXPECT_GT(appended, ids.back());
        }
        ResultJournal j(folder_, sync);
        std::string error;
        ASSERT_TRUE(j.open(error)) << error;
        std::vector<RankTask> back = j.takeRecovered();
        // Seven recovered, less SN 1 marked, plus SN 100 appended. SN 2 is now the oldest and the
        // new result comes last.
        ASSERT_EQ(back.size(), 7u);
        EXPECT_EQ(back.front().SN, 2);
        EXPECT_EQ(back.back().JournalId, appended);
        EXPECT_EQ(files().size(), 1u) << "the earlier segments are folded into the new one at open";
    }
}

TEST_F(JournalFiles, ATornLastRecordIsCutOffAndTheRestRecovered) {
    {
        ResultJournal j(folder_, JournalSync::EverySecond);
        std::string error;
        ASSERT_TRUE(j.open(error)) << error;
        for (int i = 1; i <= 3; ++i) {
            RankTask t = couple(i, i);
            ASSERT_TRUE(j.append(t));
        }
    }
    ASSERT_EQ(files().size(), 1u);
    const std::string path = folder_ + "/" + files()[0];
    // A crash in the middle of the fourth record's write.
    const std::string fourth = journal::encodeResult(4, couple(4, 4));
    {
        // Append mode keeps the three whole records and puts the half record behind them.
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << fourth.substr(0, fourth.size() / 2);
    }
    ResultJournal j(folder_, JournalSync::EverySecond);
    std::string error;
    ASSERT_TRUE(j.open(error)) << error;
    std::vector<RankTask> back = j.takeRecovered();
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back.back().SN, 3);
    // Appends after the cut read back whole.
    RankTask t = couple(5, 5);
    ASSERT_TRUE(j.append(t));
    // The path resolves to the same folder, and j is still open, so its append must be readable
    // without a close. Three recovered and one appended make four.
    ResultJournal again(folder_ + "/../journal", JournalSync::EverySecond);
    ASSERT_TRUE(again.open(error)) << error;
    EXPECT_EQ(again.takeRecovered().size(), 4u);
}

TEST_F(JournalFiles, SegmentsStayBoundedByWhatIsUnmarked) {
    ResultJournal j(folder_, JournalSync::EverySecond);
    std::string error;
    ASSERT_TRUE(j.open(error)) << error;
    RankTask stuck = score(1, 1);
    ASSERT_TRUE(j.append(stuck));  // never marked: it must survive every compaction
    size_t written = 0;
    size_t most = 0;
    std::vector<uint64_t> batch;
    while (written < 5 * ResultJournal::kSegmentBytes) {
        RankTask t = couple(7, 7);
        ASSERT_TRUE(j.append(t));
        // append() does not report a size, so the record is encoded again with its new id. Marks
        // are not counted, so the journal takes in more than this total.
        written += journal::encodeResult(t.JournalId, t).size();
        batch.push_back(t.JournalId);
        // Marking in batches of 64 keeps at most that many results unmarked besides the stuck one.
        if (batch.size() == 64) {
            j.markDone(batch);
            batch.clear();
        }
        most = std::max(most, j.segments());
    }
    // The loop can end with a batch under 64, which would otherwise still count as unmarked below.
    j.markDone(batch);
    // Results worth five segments went through, yet the count sampled after each append never
    // passed three: segments with nothing left to keep must go while the journal runs, not just at
    // the next open.
    EXPECT_LE(most, 3u);
    EXPECT_EQ(j.unmarked(), 1u);
    ResultJournal again(folder_, JournalSync::EverySecond);
    ASSERT_TRUE(again.open(error)) << error;
    std::vector<RankTask> back = again.takeRecovered();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].JournalId, stuck.JournalId);
}

TEST_F(JournalFiles, AFolderThatCannotBeWrittenIsRefusedWithTheReason) {
    // A file where the folder should be: refused for root as well.
    { std::ofstream(folder_) << "not a folder"; }
    ResultJournal j(folder_, JournalSync::EverySecond);
    std::string error;
    EXPECT_FALSE(j.open(error));
    // Apart from false, this string is all that open() gives its caller, so it has to hold both
    // the path and the cause.
    EXPECT_NE(error.find(folder_), std::string::npos) << error;
    EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
}

}  // namespace
