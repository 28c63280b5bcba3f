/*
 * Parses an INI file into a map on the first query and answers every later lookup from that map.
 * The readers all pass through loadOnce(), so the file is opened at most once per object, and
 * later edits to it or to iniPath go unseen; a new object is needed to read it again. Load
 * failures are stored rather than thrown, and lookups then simply find nothing.
 */
#include "app/IniFile.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {
// The unsigned char cast matters: tolower is undefined for negative values, which bytes above 127
// can be where char is signed.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}
}  // namespace

IniFile::IniFile(std::string path) : iniPath(std::move(path)) {}

std::string IniFile::iniPathFor(const std::string& executablePath) {
    size_t slash = executablePath.rfind('/');
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // For "/opt/app.d/server" the last dot (8) lies before nameStart (11), so ".ini" is appended.
    size_t dot = executablePath.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot != std::string::npos && dot > nameStart) return executablePath.substr(0, dot) + ".ini";
    return executablePath + ".ini";
}

void IniFile::loadOnce() {
    if (loaded_) return;
    // Set before the attempt, so a failed load is not retried.
    loaded_ = true;
    struct stat st {};
    if (::stat(iniPath.c_str(), &st) != 0) {
        // A missing file leaves fileError_ empty, which tells it apart from an unreadable one.
        if (errno != ENOENT) fileError_ = std::strerror(errno);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        fileError_ = std::strerror(EISDIR);
        return;
    }
    std::ifstream in(iniPath, std::ios::binary);
    if (!in) {
        fileError_ = std::strerror(errno ? errno : EACCES);
        return;
    }
    found_ = true;
    std::string line, section, sectionAsWritten;
    bool first = true;
    while (std::getline(in, line)) {
        if (first) {
            first = false;
            if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        }
        std::string t = trim(line);
        // Comment marks count only at the start of a line; a ';' after a value stays in the value.
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t[0] == '[') {
            size_t close = t.find(']');
            // In "[SET]" close is 4, so 3 characters are taken; without a bracket the rest of the
            // line is the name.
            sectionAsWritten = trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            section = lower(sectionAsWritten);
            continue;
        }
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string keyAsWritten = trim(t.substr(0, eq));
        std::string key = lower(keyAsWritten);
        if (key.empty()) continue;
        std::string value = trim(t.substr(eq + 1));
        // The size test stops a lone quote from matching itself as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // Measured here because the emplace below may move value away.
        size_t length = value.size();
        // emplace keeps the first of equal keys
        if (values_.emplace(section + "\n" + key, std::move(value)).second && length > kMaxValue)
            tooLong_.push_back({sectionAsWritten, keyAsWritten, length});
    }
}

const std::string* IniFile::find(const std::string& section, const std::string& key) {
    loadOnce();
    // getline strips newlines, so no stored name contains the separator.
    auto it = values_.find(lower(section) + "\n" + lower(key));
    return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::string> IniFile::ReadRaw(const std::string& section, const std::string& key) {
    const std::string* v = find(section, key);
    if (!v) return std::nullopt;
    return *v;
}

const std::vector<IniFile::LongValue>& IniFile::tooLong() {
    loadOnce();
    return tooLong_;
}

bool IniFile::fileFound() {
    loadOnce();
    return found_;
}

const std::string& IniFile::fileError() {
    loadOnce();
    return fileError_;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) {
    const std::string* v = find(section, key);
    return v ? *v : def;
}

int32_t IniFile::ReadInt(const std::string& section, const std::string& key, int32_t def) {
    const std::string* v = find(section, key);
    if (!v || v->empty()) return def;
    const char* p = v->c_str();
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Unsigned arithmetic wraps instead of overflowing: "4294967297" gives 1, and "-5" becomes 0 -
    // 5, which casts back to -5.
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10u + static_cast<uint32_t>(*p++ - '0');
    return static_cast<int32_t>(negative ? 0u - value : value);
}
