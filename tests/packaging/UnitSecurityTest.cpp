// The packaged unit's sandbox, as systemd itself rates it: the server needs its state and log
// folders, the network and nothing else, and the unit must say so.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace {

std::string output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

TEST(Unit, SystemdRatesItsExposureAtMost2) {
    if (std::system("command -v systemd-analyze > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    const std::string text =
        output("systemd-analyze security --offline=true '" ORVO_SERVICE_UNIT "' 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Overall exposure level for [^:]+: (\d+\.\d))"))) << text;
    EXPECT_LE(std::stod(m[1]), 2.0) << text;
    // The lines the server relies on: a folder of its own for the locks, and no kernel core file
    // beside the one the crash reporter writes.
    const std::string unit = output("cat '" ORVO_SERVICE_UNIT "'");
    for (const char* line : {"\nRuntimeDirectory=orvo-server\n", "\nLimitCORE=0:infinity\n", "\nMemoryDenyWriteExecute=yes\n",
                             "\nReadWritePaths=/var/lib/orvo /var/log/orvo\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
}

}  // namespace
