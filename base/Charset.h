#pragma once
// The character conversions between GBK (the wire, the database and the classic log files) and
// UTF-8 (consoles, the administration page, UTF-8 log files).

#include <cstddef>
#include <string>

/// Converts GBK text to UTF-8; bytes that do not convert are kept as '?'. Any thread.
std::string gbkToUtf8(const std::string& gbk);
/// Converts UTF-8 text to GBK; characters without a GBK form become '?'. Any thread.
std::string utf8ToGbk(const std::string& utf8);
/// The length of the longest beginning of gbk text that has at most limit bytes and does not end
/// inside a two-byte character. Any thread.
size_t gbkPrefixLength(const std::string& gbk, size_t limit);
/// True when the locale of the environment (LC_ALL, LC_CTYPE, LANG) uses UTF-8: console output
/// is then converted from GBK. Any thread.
bool consoleWantsUtf8();

/// GBK text made safe for one line of a text file or the console, and one word of it: control
/// bytes, space, '=' and backslash (outside a two-byte character) become \r, \n, \t, \\ or \xNN;
/// two-byte characters stay as they are. unescapeWord reverses it (false on a broken escape).
std::string escapeWord(const std::string& gbk);

/// Writes the escape of a control byte (below 0x20, and 0x7F) to out: \r, \n, \t or \xNN, as
/// escapeWord writes them; returns its length, 0 for any other byte (GBK bytes, 0x80 and above,
/// are no control bytes). Any thread.
size_t escapeControlByte(unsigned char c, char out[4]);
/// Text with every control byte escaped as escapeControlByte does; every other byte, GBK
/// characters included, stays as it is. For outside text (nicknames, room messages) that goes
/// into a line of a text file or the console. Any thread.
std::string escapeControls(const std::string& text);
bool unescapeWord(const std::string& word, std::string& gbk);
