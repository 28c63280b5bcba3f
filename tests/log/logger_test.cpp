#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "log/FailedStatementFile.h"
#include "log/Logger.h"
#include "log/SystemInfo.h"
#include "base/Thread.h"

namespace {

// mkdtemp replaces the six X characters in place, so the template has to be a writable array and
// not a pointer to a literal.
std::string tempDir() {
    char name[] = "/tmp/orvo-log-XXXXXX";
    return mkdtemp(name);
}

// Binary mode keeps "\r\n" and GBK bytes as they are. A file that can't be opened reads as an
// empty string, which lets callers poll for content without checking for the file first.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// getline drops the newline, so a caller that checks a line's size on disk has to add 1. A final
// newline yields no extra empty entry.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

}  // namespace

TEST(Logger, ChannelsFoldOntoTheEightFiles) {
    std::string dir = tempDir();
    {
        Logger log;
        log.open(dir + "/Qlog", -1);
        // The pairs fit a remainder by 7 for channels above 7: 8 gives 1, 9 gives 2 and 14 gives
        // 0. Channel 7 keeps its own file, and the negative channel lands there too.
        struct Case {
            int channel;
            int file;
        } cases[] = {{8, 1}, {9, 2}, {14, 0}, {7, 7}, {-1, 7}, {0, 0}, {3, 3}};
        for (const auto& c : cases) log.log(c.channel, "channel %d", c.channel);
        log.flush();
        std::map<int, std::string> expected;
        // Built in the order of the log calls, because channels that share a file must keep that
        // order: file 0 expects "channel 14" before "channel 0", file 7 "channel 7" before
        // "channel -1".
        for (const auto& c : cases) expected[c.file] += "channel " + std::to_string(c.channel) + "\n";
        // Files 4, 5 and 6 have no case, so expected[f] creates an empty string for them and a
        // stray line there fails the test.
        for (int f = 0; f < 8; ++f) {
            std::string text = slurp(log.channelPath(f));
            std::string bodies;
            // The first "] " closes the time stamp, whose value changes from run to run; what
            // follows it is the message alone.
            for (const auto& l : lines(text)) bodies += l.substr(l.find("] ") + 2) + "\n";
            EXPECT_EQ(bodies, expected[f]) << "file " << f;
        }
    }
}

TEST(Logger, LineFormatFolderNamesAndReadOnlyFiles) {
    std::string dir = tempDir();
    Logger log;
    log.open(dir + "/Qlog", -1);
    log.log(0, "hello %s %d", "world", 42);
    log.flush();
    // regex_match has to cover the whole string, so the run folder must sit directly under Qlog
    // and end with the milliseconds.
    EXPECT_TRUE(std::regex_match(log.runFolder(), std::regex(".*/Qlog/\\d{4}_\\d{2}_\\d{2}_\\d{2}_\\d{2}_\\d{2}_\\d{3}")))
        << log.runFolder();
    std::string text = slurp(log.channelPath(0));
    EXPECT_TRUE(std::regex_match(text, std::regex("\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] hello world 42\n")))
        << text;
    // Only channel 0 was written to, yet all eight files must exist. Mode 0440 doesn't stop the
    // writer, since permissions are checked when a file is opened and not on later writes through
    // that descriptor.
    for (int i = 0; i < 8; ++i) {
        struct stat st {};
        ASSERT_EQ(stat(log.channelPath(i).c_str(), &st), 0) << i;
        EXPECT_EQ(st.st_mode & 0777, 0440u) << i;
    }
}

TEST(Logger, LongMessagesAreCutToAWholeLineOf4095Bytes) {
    std::string dir = tempDir();
    Logger log;
    log.open(dir + "/Qlog", -1);
    log.log(1, "%s", std::string(5000, 'a').c_str());
    // A GBK pair straddling the cut is dropped whole, never halved.
    std::string gbk;
    while (gbk.size() < 4200) gbk += "\xD6\xD0";
    log.log(1, "%s", gbk.c_str());
    log.flush();
    auto ls = lines(slurp(log.channelPath(1)));
    ASSERT_EQ(ls.size(), 2u);
    for (const auto& l : ls) EXPECT_LE(l.size() + 1, 4095u);
    // The limit counts the newline. The time stamp with its brackets and space takes 26 bytes, so
    // 4095 - 26 - 1 = 4068 of the 5000 letters remain.
    EXPECT_EQ(ls[0].size() + 1, 4095u);
    std::string body = ls[1].substr(ls[1].find("] ") + 2);
    // Each character here is two bytes, so an odd length would mean that half a character was left
    // at the end.
    EXPECT_EQ(body.size() % 2, 0u);
}

TEST(Logger, NothingIsWrittenBeforeOpen) {
    Logger log;
    log.log(0, "before open");  // must not crash or write anywhere
    log.flush();
    EXPECT_EQ(log.targets(), 0u);
}

// Producers on two channels at once, far more lines than a channel's 512 slots (so producers
// wait for free slots), while another thread flushes over and over. Every line arrives once, in
// each producer's order. Run under ThreadSanitizer as well.
TEST(Logger, ManyProducersLoseNothingAndKeepTheirOrder) {
    std::string dir = tempDir();
    Logger log;
    log.open(dir + "/Qlog", -1);
    // 4 threads with 3000 lines each make 12000 lines, 6000 per channel.
    const int kThreads = 4, kLines = 3000;
    std::atomic<bool> producing{true};
    std::thread flusher([&] {
        while (producing.load()) log.flush();
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&log, t] {
            // Threads 0 and 2 share channel 4, threads 1 and 3 share channel 5, so producers
            // compete within a channel as well as across channels.
            for (int i = 0; i < kLines; ++i) log.log(4 + t % 2, "t%d n%d", t, i);
        });
    // The flusher must keep running until the last producer is done, so the producers are joined
    // first. The flush after both joins brings out lines queued since the flusher's last round.
    for (auto& p : producers) p.join();
    producing = false;
    flusher.join();
    log.flush();
    // next[t] is the number expected from thread t. Lines of two threads may interleave in a file,
    // so each thread is followed on its own.
    std::vector<int> next(kThreads, 0);
    int count = 0;
    std::regex re(".*\\] t(\\d) n(\\d+)");
    for (int channel : {4, 5}) {
        for (const auto& l : lines(slurp(log.channelPath(channel)))) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, re)) << l;
            int t = std::stoi(m[1]), n = std::stoi(m[2]);
            EXPECT_EQ(4 + t % 2, channel) << l;
            EXPECT_EQ(n, next[static_cast<size_t>(t)]) << "thread " << t;
            // Continuing from n + 1 reports a gap once: after 0, 1, 3 the check fails at 3, then
            // expects 4. Lines lost at a thread's very end leave no gap, and the total count
            // catches those.
            next[static_cast<size_t>(t)] = n + 1;
            ++count;
        }
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// After a quiet spell the writer sleeps; a single line must still reach its file without a flush.
TEST(Logger, ALineAfterAQuietSpellIsWrittenWithoutAFlush) {
    std::string dir = tempDir();
    Logger log;
    log.open(dir + "/Qlog", -1);
    log.log(6, "first");
    log.flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // long enough to fall asleep
    log.log(6, "after the quiet");
    // The long deadline only bounds a failing run; the loop ends as soon as the line shows up.
    // Searching with the trailing newline avoids accepting a half-written line.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (slurp(log.channelPath(6)).find("] after the quiet\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(slurp(log.channelPath(6)).find("] after the quiet\n"), std::string::npos);
}

// A thread object (and its events) may be deleted as soon as join() returns, even while the
// finished thread is still on its way out. Run under ThreadSanitizer as well.
TEST(Logger, AThreadIsDeletedAsSoonAsJoinReturns) {
    class Body : public orvo::Thread {
    public:
        explicit Body(bool loop) : loop_(loop) {}
        uint32_t Run() override {
            while (loop_ && !waitStop(1)) {
            }
            return 5;
        }

    private:
        bool loop_;
    };
    for (int i = 0; i < 300; ++i) {
        auto* t = new Body(i % 2 == 1);
        orvo::ThreadManager::GetInstance().start(t);
        t->Stop();
        t->join();
        EXPECT_EQ(t->exitCode(), 5u);
        delete t;
    }
}

// The logger deletes its writer thread the same way when it goes.
TEST(Logger, OpenWriteAndDestroyOverAndOver) {
    std::string dir = tempDir();
    for (int i = 0; i < 8; ++i) {
        auto log = std::make_unique<Logger>();
        log->open(dir + "/Qlog" + std::to_string(i), -1);
        for (int n = 0; n < 50; ++n) log->log(n % 8, "round %d line %d", i, n);
        // The path is copied while the logger still exists, since the next step destroys it.
        std::string path = log->channelPath(0);
        log.reset();
        EXPECT_NE(slurp(path).find("round " + std::to_string(i) + " line 48"), std::string::npos);
    }
}

TEST(Logger, AnUnwritableLogFolderLeavesTheConsoleCopy) {
    std::string dir = tempDir();
    // A plain file where the log folder should be: no channel file can be created below it.
    std::ofstream(dir + "/Qlog") << "not a folder";
    std::string consolePath = dir + "/console.txt";
    // The test owns this descriptor and closes it after the inner scope, when the logger that
    // writes to it is gone.
    int fd = ::open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    {
        Logger log;
        log.open(dir + "/Qlog", fd);
        log.log(0, "still visible");
        log.flush();
    }
    ::close(fd);
    EXPECT_NE(slurp(consolePath).find("] still visible\n"), std::string::npos);
}

TEST(FailedStatementFile, MadeByTheFirstFailedStatementWithTheNameRuleAndBanners) {
    std::string dir = tempDir();
    FailedStatementFile first;
    ASSERT_TRUE(first.open(dir));
    // A run without a failed statement leaves no file.
    EXPECT_EQ(first.path(), "");
    EXPECT_FALSE(exists(dir + "/sql_fail.log"));

    std::string statement(120, 'S');
    first.write(statement.data(), statement.size());
    EXPECT_EQ(first.path(), dir + "/sql_fail.log");
    std::string text = slurp(first.path());
    EXPECT_EQ(text.rfind("\xD6\xD0GB2312#### == [ ", 0), 0u);  // starts with GBK "中"
    EXPECT_NE(text.find("] logFile Begin ["), std::string::npos);
    size_t afterBanner = text.find("\r\n") + 2;
    EXPECT_EQ(text.size(), afterBanner + 122);  // a statement of 120 bytes adds 122
    first.write(statement.data(), statement.size());
    EXPECT_EQ(slurp(first.path()).size(), afterBanner + 244);

    struct stat st {};
    ASSERT_EQ(stat(first.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // The first file exists now: a second writer's file carries the process id.
    FailedStatementFile second;
    ASSERT_TRUE(second.open(dir));
    second.write("x", 1);
    EXPECT_EQ(second.path(), dir + "/sql_fail_" + std::to_string(getpid()) + ".log");
    ASSERT_EQ(stat(second.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    first.close();
    std::string closed = slurp(first.path());
    EXPECT_NE(closed.find("###### == [ "), std::string::npos);
    EXPECT_NE(closed.find("] logFile End   ["), std::string::npos);
    first.write("late", 4);  // after close nothing is written
    EXPECT_EQ(slurp(first.path()), closed);
    second.close();

    // A link planted under either name is never written through: the statements go nowhere.
    std::string planted = tempDir();
    std::string target = planted + "/target";
    { std::ofstream(target) << "keep"; }
    ASSERT_EQ(symlink(target.c_str(), (planted + "/sql_fail.log").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (planted + "/sql_fail_" + std::to_string(getpid()) + ".log").c_str()), 0);
    FailedStatementFile linked;
    linked.open(planted);
    linked.write("x", 1);
    linked.close();
    EXPECT_EQ(linked.path(), "");
    EXPECT_EQ(slurp(target), "keep");

    // A reopen after the file was moved away (a rotation) starts a new file of the same name; one
    // that was not moved goes on.
    std::string rotated = tempDir();
    FailedStatementFile turning;
    turning.open(rotated);
    turning.reopen();  // nothing made yet: nothing to reopen
    EXPECT_FALSE(exists(rotated + "/sql_fail.log"));
    turning.write("before", 6);
    ASSERT_EQ(std::rename((rotated + "/sql_fail.log").c_str(), (rotated + "/sql_fail.log.1").c_str()), 0);
    turning.reopen();
    turning.write("after", 5);
    turning.reopen();
    turning.write("again", 5);
    const std::string moved = slurp(rotated + "/sql_fail.log.1"), fresh = slurp(rotated + "/sql_fail.log");
    EXPECT_NE(moved.find("before\r\n"), std::string::npos);
    EXPECT_EQ(moved.find("after"), std::string::npos);
    EXPECT_NE(fresh.find("] logFile Begin ["), std::string::npos);
    EXPECT_NE(fresh.find("after\r\nagain\r\n"), std::string::npos);
    EXPECT_EQ(fresh.find("logFile Begin", fresh.find("after")), std::string::npos);
    turning.close();

    // Closing a file that was never needed makes none.
    std::string clean = tempDir();
    FailedStatementFile unused;
    unused.open(clean);
    unused.close();
    EXPECT_FALSE(exists(clean + "/sql_fail.log"));
}

// The console copy follows the locale's character set wherever it goes (here a plain file, as
// under systemd or a pipe); the channel files stay GBK.
TEST(Logger, ConsoleCopyIsUtf8WhenTheLocaleIs) {
    const char* saved = std::getenv("LC_ALL");
    // The value is copied because a later setenv may invalidate the pointer from getenv. After
    // that, saved only tells whether the variable was set, which decides between restoring and
    // unsetting it.
    std::string savedValue = saved ? saved : "";
    struct Case {
        const char* locale;
        std::string console;
    } cases[] = {{"C.UTF-8", "\xE4\xB8\xAD\xE6\x96\x87"}, {"C", "\xD6\xD0\xCE\xC4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        // Set before the logger is made, so that it finds this case's locale whenever it looks it
        // up.
        setenv("LC_ALL", c.locale, 1);
        std::string dir = tempDir();
        std::string consolePath = dir + "/console.txt";
        int fd = ::open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string channelFile;
        {
            Logger log;
            log.open(dir + "/Qlog", fd);
            log.log(3, "text \xD6\xD0\xCE\xC4 end");  // GBK "中文"
            log.flush();
            channelFile = slurp(log.channelPath(3));
        }
        ::close(fd);
        EXPECT_NE(slurp(consolePath).find("] text " + c.console + " end\n"), std::string::npos) << slurp(consolePath);
        EXPECT_NE(channelFile.find("] text \xD6\xD0\xCE\xC4 end\n"), std::string::npos);
    }
    if (saved) setenv("LC_ALL", savedValue.c_str(), 1);
    else unsetenv("LC_ALL");
}

// LogCharset=UTF-8: the channel files and the failed-statement file get UTF-8, the console copy
// still follows the locale.
TEST(Logger, LogFilesAreWrittenInTheChosenCharacterSet) {
    const char* saved = std::getenv("LC_ALL");
    std::string savedValue = saved ? saved : "";
    setenv("LC_ALL", "C", 1);
    const std::string gbk = "\xD6\xD0\xCE\xC4";         // "中文"
    const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // the same in UTF-8
    struct Case {
        bool utf8;
        std::string inFiles;
    } cases[] = {{false, gbk}, {true, utf8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8 ? "UTF-8" : "GBK");
        std::string dir = tempDir();
        std::string consolePath = dir + "/console.txt";
        int fd = ::open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string channelFile;
        {
            Logger log;
            log.open(dir + "/Qlog", fd);
            log.setFilesUtf8(c.utf8);
            log.log(3, "text %s end", gbk.c_str());
            log.flush();
            channelFile = slurp(log.channelPath(3));
        }
        ::close(fd);
        EXPECT_NE(channelFile.find("] text " + c.inFiles + " end\n"), std::string::npos) << channelFile;
        EXPECT_NE(slurp(consolePath).find("] text " + gbk + " end\n"), std::string::npos);

        FailedStatementFile failed;
        failed.open(dir);
        failed.setUtf8(c.utf8);
        std::string statement = "UPDATE t SET nick='" + gbk + "'";
        failed.write(statement.data(), statement.size());
        failed.close();
        std::string text = slurp(failed.path());
        EXPECT_EQ(text.rfind(c.inFiles.substr(0, c.utf8 ? 3 : 2) + "GB2312#### == [ ", 0), 0u) << text;  // "中" first
        EXPECT_NE(text.find("\r\nUPDATE t SET nick='" + c.inFiles + "'\r\n#"), std::string::npos) << text;
    }
    if (saved) setenv("LC_ALL", savedValue.c_str(), 1);
    else unsetenv("LC_ALL");
}

TEST(Logger, LibraryMessagesGoToTheChannelLog) {
    std::string dir = tempDir();
    Logger& log = Logger::GetInstance();
    log.open(dir + "/Qlog", -1);
    // Holding this pointer keeps the former default logger alive while another takes its place, so
    // it can be put back below.
    auto previous = spdlog::default_logger();
    routeLibraryLogToChannels();
    spdlog::info("pool [{}/{}] ok", 0, 2);
    spdlog::warn("new connection");
    spdlog::error("query failed {}", 1064);
    log.flush();
    spdlog::set_default_logger(previous);
    // Info and warning messages share channel 2, while errors go to channel 6.
    EXPECT_NE(slurp(log.channelPath(2)).find("] pool [0/2] ok\n"), std::string::npos);
    EXPECT_NE(slurp(log.channelPath(2)).find("] new connection\n"), std::string::npos);
    EXPECT_NE(slurp(log.channelPath(6)).find("] query failed 1064\n"), std::string::npos);
}

TEST(SystemInfo, DescriptionFromOsReleaseAndKernel) {
    // The build is the number after "#" in the kernel version: "#42-Ubuntu" gives 42, an empty
    // text gives 0. x86_64 adds "64-bit" and i686 "32-bit", while mips adds no width. Without a
    // PRETTY_NAME, the second row joins NAME and VERSION_ID.
    struct Case {
        const char* osRelease;
        const char* release;
        const char* version;
        const char* machine;
        const char* expected;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n",
         "6.1.0-18-amd64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1", "x86_64",
         "Debian GNU/Linux 12 (bookworm) Linux 6.1.0-18-amd64(build 1), 64-bit"},
        {"NAME=Alpine\nVERSION_ID=3.19\n", "5.15.0", "#42-Ubuntu", "i686", "Alpine 3.19 Linux 5.15.0(build 42), 32-bit"},
        {"", "", "", "mips", "Linux(build 0)"},
    };
    for (const auto& c : cases) EXPECT_EQ(describeOs(c.osRelease, c.release, c.version, c.machine), c.expected);
    std::string huge = "NAME=\"" + std::string(400, 'N') + "\"\n";
    // The name alone has 400 characters, so the result must be cut to 255.
    EXPECT_EQ(describeOs(huge, "1", "#1", "x86_64").size(), 255u);

    std::string here;
    EXPECT_EQ(osDescription(here), 1);
    // The rest of the text depends on the machine running the test, so only the fixed part is
    // checked.
    EXPECT_NE(here.find("(build "), std::string::npos);
}

// Outside text in an argument never begins a line of its own nor reaches the console raw: its
// control bytes are escaped, its GBK bytes kept; a format's own line breaks stay.
TEST(Logger, ControlBytesOfTheArgumentsAreEscaped) {
    std::string dir = tempDir();
    Logger log;
    log.open(dir + "/Qlog", -1);
    struct Case {
        std::string nick;
        std::string written;
    } cases[] = {
        {"plain", "plain"},
        {"a\n[2027-01-05 03:00:00.000] forged-by-gs \x1b[2J", "a\\n[2027-01-05 03:00:00.000] forged-by-gs \\x1B[2J"},
        {"cr\rtab\tdel\x7f" "bell\x07", "cr\\rtab\\tdel\\x7Fbell\\x07"},
        {"\xD6\xD0\xCE\xC4\n\xB5\x5C", "\xD6\xD0\xCE\xC4\\n\xB5\x5C"},  // GBK, trail byte 0x5C ('\') included
    };
    for (const Case& c : cases) log.log(1, "nick [%s] end", c.nick.c_str());
    log.log(6, "%s \r\n CODE: %d \r\nERROR:%s", "statement", 1064, "near 'x'");
    log.flush();
    auto ls = lines(slurp(log.channelPath(1)));
    ASSERT_EQ(ls.size(), std::size(cases));
    for (size_t i = 0; i < ls.size(); ++i)
        EXPECT_EQ(ls[i].substr(ls[i].find("] ") + 2), "nick [" + cases[i].written + "] end") << i;
    EXPECT_NE(slurp(log.channelPath(6)).find("statement \r\n CODE: 1064 \r\nERROR:near 'x'\n"), std::string::npos);

    // A line of control bytes is escaped to a whole line, cut before an escape, never inside one.
    log.log(2, "%s", std::string(3000, '\n').c_str());
    log.flush();
    auto cut = lines(slurp(log.channelPath(2)));
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_LE(cut[0].size() + 1, 4095u);
    std::string body = cut[0].substr(cut[0].find("] ") + 2);
    EXPECT_EQ(body.size() % 2, 0u);
    EXPECT_EQ(body.find_first_not_of("\\n"), std::string::npos);
}

// A channel file rolls over at its size, within the run: the full one becomes .1, .2, ... and the
// lines go on in a new file; a prune over nLogKeepMB removes the oldest pieces, of this run too,
// never a channel's newest file.
TEST(Logger, ChannelFilesRollOverBySizeAndThePiecesArePruned) {
    std::string dir = tempDir();
    Logger log;
    log.open(dir + "/Qlog", -1);
    log.setFileMaxBytes(64 * 1024);
    const std::string line(1000, 'r');
    for (int i = 0; i < 1500; ++i) log.log(3, "%d %s", i, line.c_str());
    log.flush();
    EXPECT_TRUE(log.takeRolled());
    EXPECT_FALSE(log.takeRolled());
    const std::string path = log.channelPath(3);
    size_t pieces = 0, lineCount = 0;
    for (int n = 1; exists(path + "." + std::to_string(n)); ++n) {
        ++pieces;
        struct stat st {};
        ASSERT_EQ(stat((path + "." + std::to_string(n)).c_str(), &st), 0);
        EXPECT_GE(st.st_size, 64 * 1024);
        EXPECT_LT(st.st_size, 64 * 1024 + 8 * 1024);
        lineCount += lines(slurp(path + "." + std::to_string(n))).size();
    }
    EXPECT_GE(pieces, 20u);
    lineCount += lines(slurp(path)).size();
    EXPECT_EQ(lineCount, 1500u);  // no line lost or doubled at a roll-over

    // An older run's folder goes first; then, this run's 1.5 MB being more than 1 MB, its oldest
    // pieces, never the channel's newest file.
    const std::string older = dir + "/Qlog/2020_01_01_00_00_00_000";
    ASSERT_EQ(::mkdir(older.c_str(), 0755), 0);
    std::ofstream(older + "/Orvo_Server.log0.log") << std::string(600 * 1024, 'o');
    log.setFileMaxBytes(0);
    EXPECT_GE(log.pruneRunFolders(0, 1), 2);
    EXPECT_FALSE(exists(older));
    EXPECT_FALSE(exists(path + ".1"));
    EXPECT_TRUE(exists(path + "." + std::to_string(pieces)));
    EXPECT_TRUE(exists(path));
    log.flush();
    EXPECT_NE(slurp(log.channelPath(0)).find("log file " + path + ".1 removed: the log folders took"), std::string::npos);
}
