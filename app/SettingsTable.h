#pragma once
// The one table of every setting the server reads: section, key, default, range and what it does.
// The settings check, the defaults of GameConfig::Load, --print-config, the packaged example INI
// and the README's settings table all come from it.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

struct Setting {
    const char* section;
    const char* key;
    const char* defaultValue;  ///< as an INI writes it; "" for an empty text
    int64_t min = 0;           ///< numbers only
    int64_t max = 0;           ///< numbers only
    const char* rule = nullptr;    ///< numbers: the rule a value must keep; nullptr for a text
    const char* effect = "";       ///< one line of Markdown
    const char* shownDefault = nullptr;  ///< the README's default where it is not a plain value
    bool secret = false;       ///< a password or token: never printed from a settings file
    bool reloads = false;      ///< SIGHUP applies it; every other setting waits for a restart

    bool isNumber() const { return rule != nullptr; }
};

/// Every setting, in the order of the README and the example INI.
std::span<const Setting> settingsTable();

/// The setting of that section and key (compared without regard to case), or nullptr.
const Setting* findSetting(const std::string& section, const std::string& key);

/// The default of a setting of the table; a key outside the table is a programming error and
/// aborts.
const char* settingDefault(const char* section, const char* key);

/// The known setting nearest to a key the table does not have (fewest letter edits, case
/// ignored, the key's own section preferred), as "[SECTION] key".
std::string nearestSetting(const std::string& section, const std::string& key);

/// A complete INI: the header's lines as comments, then every section and key of the table, each
/// with its effect, default and range as comments above `key=<valueOf(setting)>`. A valueOf that
/// answers nullptr writes the key as a comment, `; key=<not shown: ...>`, that says where its value
/// is and that it goes on that line.
/// include, when given, chooses the settings shown (the sections of none are left out).
std::string settingsIni(const std::string& header,
                        const std::function<const std::string*(const Setting&)>& valueOf,
                        const std::function<bool(const Setting&)>& include = {});

/// The example INI the package installs (packaging/orvo-server.ini).
std::string packagedIni();

/// The README's table of settings: the header row, the separator and one row per setting.
std::string readmeSettingsTable();
