// The settings table is the one source of the check, the defaults, the example INI and the
// README's table: the checked-in texts must be what the table renders, and every number's rule
// must hold at its bounds and fail beyond them.
// ORVO_UPDATE_SETTINGS_DOCS=1 rewrites the example INI and the README's table from the table.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cctype>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "app/GameConfig.h"
#include "app/SettingsTable.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool updating() {
    const char* v = std::getenv("ORVO_UPDATE_SETTINGS_DOCS");
    return v && std::string(v) == "1";
}

const std::string kReadmeTableHeader = "| section | key | default | effect |\n";

std::unique_ptr<GameConfig> loadFrom(const std::string& text) {
    char name[] = "/tmp/orvo-settings-XXXXXX";
    int fd = mkstemp(name);
    ::close(fd);
    writeFile(name, text);
    auto cfg = std::make_unique<GameConfig>(name);
    cfg->Load();
    cfg->fileFound();  // read now, before the file goes
    std::remove(name);
    return cfg;
}

}  // namespace

TEST(SettingsTable, ThePackagedIniIsTheTableRendered) {
    const std::string path = std::string(ORVO_SOURCE_DIR) + "/packaging/orvo-server.ini";
    if (updating()) writeFile(path, packagedIni());
    EXPECT_EQ(readFile(path), packagedIni()) << "run this test with ORVO_UPDATE_SETTINGS_DOCS=1 to rewrite " << path;
}

TEST(SettingsTable, TheReadmeTableIsTheTableRendered) {
    const std::string path = std::string(ORVO_SOURCE_DIR) + "/README.md";
    std::string readme = readFile(path);
    size_t begin = readme.find(kReadmeTableHeader);
    ASSERT_NE(begin, std::string::npos);
    size_t end = readme.find("\n\n", begin);
    ASSERT_NE(end, std::string::npos);
    end += 1;
    if (updating()) {
        readme.replace(begin, end - begin, readmeSettingsTable());
        writeFile(path, readme);
        end = begin + readmeSettingsTable().size();
    }
    EXPECT_EQ(readme.substr(begin, end - begin), readmeSettingsTable())
        << "run this test with ORVO_UPDATE_SETTINGS_DOCS=1 to rewrite the table in " << path;
}

// Load reads exactly the keys of the table: a key added to the settings without a row (no
// default, no check, no documentation) or a row that nothing reads fails here.
TEST(SettingsTable, LoadReadsExactlyTheKeysOfTheTable) {
    auto cfg = loadFrom("");
    std::set<std::string> read, table;
    for (const IniFile::KeyName& k : cfg->keysLookedUp()) read.insert("[" + k.section + "] " + k.key);
    for (const Setting& s : settingsTable()) {
        std::string name = "[" + std::string(s.section) + "] " + s.key;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        table.insert(name);
    }
    EXPECT_EQ(read, table);
}

// Every default is a value its own rule accepts, and the packaged INI loads without a problem or
// an unknown key.
TEST(SettingsTable, DefaultsAndThePackagedIniPassTheCheck) {
    std::string defaults;
    for (const Setting& s : settingsTable())
        defaults += "[" + std::string(s.section) + "]\n" + s.key + "=" + s.defaultValue + "\n";
    for (const std::string& text : {defaults, packagedIni()}) {
        auto cfg = loadFrom(text);
        for (const SettingProblem& p : cfg->Check()) ADD_FAILURE() << p.text();
        EXPECT_TRUE(cfg->unknownKeys().empty());
    }
}

// Each number's bounds from the table are what the check enforces: the bounds pass, one beyond
// fails with the table's rule.
TEST(SettingsTable, EveryNumberIsCheckedAgainstItsBounds) {
    for (const Setting& s : settingsTable()) {
        if (!s.isNumber()) continue;
        SCOPED_TRACE(std::string(s.section) + " " + s.key);
        // A page address of its own, so that the highest listenPort leaves no page port to derive.
        auto with = [&](int64_t v) {
            return "[SET]\nAdminListen=127.0.0.1:7780\n[" + std::string(s.section) + "]\n" + s.key + "=" +
                   std::to_string(v) + "\n";
        };
        auto problemsOf = [&](int64_t v) {
            std::string found;
            for (const SettingProblem& p : loadFrom(with(v))->Check())
                if (p.key == s.key) found += p.rule;
            return found;
        };
        EXPECT_EQ(problemsOf(s.min), "");
        EXPECT_EQ(problemsOf(s.max), "");
        EXPECT_EQ(problemsOf(s.min - 1), s.rule);
        EXPECT_EQ(problemsOf(s.max + 1), s.rule);
    }
}

TEST(SettingsTable, AnUnknownKeyNamesTheNearestKnownOne) {
    struct Case {
        const char* section;
        const char* key;
        const char* nearest;
    } cases[] = {
        {"SET", "MultipleRank", "[SET] MuitipleRank"},
        {"SET", "nRankRowCach", "[SET] nRankRowCache"},
        {"set", "LISTENPORTS", "[SET] listenPort"},
        {"MYSQL", "listenPort", "[SET] listenPort"},  // the right key in the wrong section
        {"MYSQL", "pasword", "[MYSQL] passwd"},
        {"PERIOD", "WeekRest", "[PERIOD] WeekReset"},
    };
    for (const Case& c : cases) EXPECT_EQ(nearestSetting(c.section, c.key), c.nearest) << c.key;

    auto cfg = loadFrom("[SET]\nMultipleRank=1\nlistenPort=7000\n[MYSQL]\nhost=db\nConectCount=5\n");
    ASSERT_EQ(cfg->unknownKeys().size(), 2u);
    EXPECT_EQ(cfg->unknownKeys()[0], "unknown setting [SET] MultipleRank, did you mean [SET] MuitipleRank?");
    EXPECT_EQ(cfg->unknownKeys()[1], "unknown setting [MYSQL] ConectCount, did you mean [MYSQL] ConnectCount?");
}
