#pragma once
// Reader of one INI file: sections in brackets, key=value lines, names compared without regard to
// case, the first matching key wins. A value longer than 255 characters is kept whole and listed
// in tooLong(), so that the settings check refuses it instead of using a cut-off value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class IniFile {
public:
    explicit IniFile(std::string path = {});
    virtual ~IniFile() = default;

    /// The longest value a setting may have.
    static constexpr size_t kMaxValue = 255;

    /// A value longer than kMaxValue, with the section and key as the file spells them.
    struct LongValue {
        std::string section;
        std::string key;
        size_t length;
    };

    /// The key's value, or def when the section or key is absent.
    /// A key that is present with an empty value gives the empty text.
    std::string ReadString(const std::string& section, const std::string& key, const std::string& def);
    /// The key's value as a decimal integer, or def when absent or empty. Text that does not start
    /// with a number reads as 0; a number beyond 32 bits keeps its low 32 bits.
    int32_t ReadInt(const std::string& section, const std::string& key, int32_t def);

    /// The key's value as written (trimmed), or nothing when the section
    /// or key is absent; for checking a value beyond what ReadString and ReadInt tell.
    std::optional<std::string> ReadRaw(const std::string& section, const std::string& key);

    /// After the first read: the keys whose value is longer than kMaxValue, in file order (only
    /// the key that is used, the first of equal ones).
    const std::vector<LongValue>& tooLong();

    /// After the first read: true when the file was there and read, false when it does not exist.
    bool fileFound();
    /// After the first read: why a file that exists could not be read (empty when it was read or
    /// is missing).
    const std::string& fileError();

    /// The INI path that belongs to an executable: its file name's extension replaced by "ini",
    /// or ".ini" appended when the name has none. A dot in a folder name is never used.
    static std::string iniPathFor(const std::string& executablePath);

    std::string iniPath;

private:
    const std::string* find(const std::string& section, const std::string& key);
    void loadOnce();

    bool loaded_ = false;
    bool found_ = false;
    std::string fileError_;
    std::map<std::string, std::string> values_;  // "section\nkey", both lower-cased
    std::vector<LongValue> tooLong_;
};
