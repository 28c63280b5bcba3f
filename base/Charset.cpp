#include "base/Charset.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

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
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) {
            size_t used = static_cast<size_t>(dst - out.data());
            out.resize(out.size() * 2);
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
        std::string codeset = ::nl_langinfo_l(CODESET, loc);
        ::freelocale(loc);
        return codeset == "UTF-8";
    }
    // A locale that is named but not installed: go by its name.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            std::string s(v);
            for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
        }
    }
    return false;
}


size_t gbkPrefixLength(const std::string& gbk, size_t limit) {
    size_t i = 0;
    while (i < gbk.size()) {
        // A lead byte 0x81-0xFE starts a two-byte character; the text is walked from its start, as
        // a trail byte (0x40-0xFE) alone cannot tell which half it is.
        const unsigned char c = static_cast<unsigned char>(gbk[i]);
        const size_t width = c >= 0x81 && c <= 0xFE && i + 1 < gbk.size() ? 2 : 1;
        if (i + width > limit) break;
        i += width;
    }
    return i;
}
