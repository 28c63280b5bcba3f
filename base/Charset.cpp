/*
 * Converts text between GBK and UTF-8 through iconv, finds out whether the console expects UTF-8,
 * and escapes text so that it fits on one line or in one word. Both conversions share one loop
 * that replaces what it cannot convert and carries on, so they report no error to the caller. The
 * escaping functions build on one routine for control bytes, and unescapeWord must split the text
 * into characters by the same test as escapeWord, or the round trip breaks. No function here keeps
 * state between calls.
 */
#include "base/Charset.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

// If iconv does not know the pair of charsets, the input comes back unchanged.
std::string convert(const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return in;
    std::string out;
    out.resize(in.size() * 2 + 16);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    while (srcLeft > 0) {
        // iconv moves src and dst past whatever it managed to convert, so after an error the next
        // round resumes there instead of starting again.
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) {
            size_t used = static_cast<size_t>(dst - out.data());
            out.resize(out.size() * 2);
            // The resize may move the buffer, so dst is rebuilt from its offset.
            dst = out.data() + used;
            dstLeft = out.size() - used;
        } else {
            // An invalid or cut sequence: show one '?' and go on after the byte.
            if (dstLeft == 0) {
                size_t used = static_cast<size_t>(dst - out.data());
                out.resize(out.size() * 2);
                dst = out.data() + used;
                dstLeft = out.size() - used;
            }
            *dst++ = '?';
            --dstLeft;
            ++src;
            --srcLeft;
        }
    }
    out.resize(static_cast<size_t>(dst - out.data()));
    iconv_close(cd);
    return out;
}

}  // namespace

std::string gbkToUtf8(const std::string& gbk) { return convert("UTF-8", "GB18030", gbk); }
std::string utf8ToGbk(const std::string& utf8) { return convert("GBK//TRANSLIT", "UTF-8", utf8); }

bool consoleWantsUtf8() {
    // A locale object of its own: the process's locale stays "C" for everything else.
    if (locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
        // Copied into a string because the text belongs to the locale object, which is freed next.
        std::string codeset = ::nl_langinfo_l(CODESET, loc);
        ::freelocale(loc);
        return codeset == "UTF-8";
    }
    // A locale that is named but not installed: go by its name.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        // The first variable that is not empty decides, even when a later one names UTF-8.
        if (v && *v) {
            std::string s(v);
            for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
        }
    }
    return false;
}


size_t escapeControlByte(unsigned char c, char out[4]) {
    static const char kHex[] = "0123456789ABCDEF";
    out[0] = '\\';
    switch (c) {
        case '\r': out[1] = 'r'; return 2;
        case '\n': out[1] = 'n'; return 2;
        case '\t': out[1] = 't'; return 2;
        default: break;
    }
    // By now out[0] already holds a backslash, so out means something only when the result is
    // above 0. It is never null-terminated: 0x1B gives the four characters \x1B and the length 4.
    if (c >= 0x20 && c != 0x7F) return 0;
    out[1] = 'x';
    out[2] = kHex[c >> 4];
    out[3] = kHex[c & 0x0F];
    return 4;
}

// Backslashes are not doubled, so the result is for reading and cannot be reliably turned back.
std::string escapeControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    char escape[4];
    for (char c : text) {
        const size_t n = escapeControlByte(static_cast<unsigned char>(c), escape);
        if (n == 0) out += c;
        else out.append(escape, n);
    }
    return out;
}

std::string escapeWord(const std::string& gbk) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(gbk.size());
    for (size_t i = 0; i < gbk.size(); ++i) {
        const auto c = static_cast<unsigned char>(gbk[i]);
        // A GBK lead byte and its trail byte (which may be a backslash) are one character.
        if (c >= 0x81 && c <= 0xFE && i + 1 < gbk.size() && static_cast<unsigned char>(gbk[i + 1]) >= 0x40) {
            out += gbk[i];
            out += gbk[++i];
            continue;
        }
        char escape[4];
        if (const size_t n = escapeControlByte(c, escape); n > 0) {
            out.append(escape, n);
            continue;
        }
        if (c == '\\') {
            out += "\\\\";
            continue;
        }
        // A byte from 0x80 up that gets here has no partner. Left raw before an escape, it would
        // pair with that escape's backslash (0x5C, above 0x40) when unescapeWord reads it.
        if (c == ' ' || c == '=' || c >= 0x80) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
            continue;
        }
        out += gbk[i];
    }
    return out;
}

// word and gbk must be different strings, since gbk is cleared first. On false, gbk holds what was
// decoded before the broken escape.
bool unescapeWord(const std::string& word, std::string& gbk) {
    gbk.clear();
    auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < word.size(); ++i) {
        const auto c = static_cast<unsigned char>(word[i]);
        if (c >= 0x81 && c <= 0xFE && i + 1 < word.size() && static_cast<unsigned char>(word[i + 1]) >= 0x40) {
            gbk += word[i];
            gbk += word[++i];
            continue;
        }
        if (c != '\\') {
            gbk += word[i];
            continue;
        }
        if (++i >= word.size()) return false;
        switch (word[i]) {
            case 'r': gbk += '\r'; break;
            case 'n': gbk += '\n'; break;
            case 't': gbk += '\t'; break;
            case '\\': gbk += '\\'; break;
            case 'x': {
                // i stands on the x, so both digits must still lie inside the word.
                if (i + 2 >= word.size()) return false;
                const int hi = hex(word[i + 1]), lo = hex(word[i + 2]);
                if (hi < 0 || lo < 0) return false;
                gbk += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default: return false;
        }
    }
    return true;
}

size_t gbkPrefixLength(const std::string& gbk, size_t limit) {
    size_t i = 0;
    while (i < gbk.size()) {
        // A lead byte 0x81-0xFE starts a two-byte character; the text is walked from its start, as
        // a trail byte (0x40-0xFE) alone cannot tell which half it is.
        const unsigned char c = static_cast<unsigned char>(gbk[i]);
        const size_t width = c >= 0x81 && c <= 0xFE && i + 1 < gbk.size() ? 2 : 1;
        // With a one-byte character, two two-byte ones and limit 4, i goes 0, 1, 3 and stops, as 3
        // + 2 exceeds 4; the result is 3.
        if (i + width > limit) break;
        i += width;
    }
    return i;
}
