/*
 * Expands a printf-style format straight into a caller's buffer. format wraps its arguments for
 * vformat, which keeps one byte back for the NUL and leaves the work to formatRaw; that parses
 * each conversion, renders its value, pads it and passes the characters to a Sink. Text beyond the
 * buffer is dropped without an error, and the returned length counts only what was stored, unlike
 * that of snprintf.
 */
#include "log/crash/SafeFormat.h"

#include <cstring>

namespace crashreport {

namespace {

// Appends into a fixed buffer; never allocates.
struct Sink {
    char* out;
    size_t cap;
    size_t n = 0;
    void put(char c) {
        // Parsing goes on when the buffer is full and only storing stops, so n never passes cap.
        if (n < cap) out[n++] = c;
    }
    void put(const char* s, size_t len) {
        for (size_t i = 0; i < len; ++i) put(s[i]);
    }
    void fill(char c, int count) {
        for (int i = 0; i < count; ++i) put(c);
    }
};

}  // namespace

size_t formatRaw(char* out, size_t cap, const char* f, va_list ap) {
    Sink sink{out, cap};
    while (*f) {
        if (*f != '%') {
            sink.put(*f++);
            continue;
        }
        ++f;
        bool left = false, zero = false;
        for (;; ++f) {
            if (*f == '-')
                left = true;
            else if (*f == '0')
                zero = true;
            else
                break;
        }
        int width = 0;
        while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
        int longs = 0;
        while (*f == 'l') {
            ++longs;
            ++f;
        }
        if (*f == 'z') {
            longs = 2;
            ++f;
        }
        char conv = *f;
        if (conv) ++f;

        // Enough for the longest number, the 20 decimal digits of 2^64 - 1; the sign is put
        // separately.
        char digits[24];
        const char* text = digits;
        size_t len = 0;
        bool negative = false;
        bool numeric = true;
        switch (conv) {
            case 'd': {
                // A single l also reads a long long, which has the size of long on x86-64.
                long long v = longs ? va_arg(ap, long long) : va_arg(ap, int);
                unsigned long long u = static_cast<unsigned long long>(v);
                if (v < 0) {
                    negative = true;
                    // Negated as unsigned, since the smallest long long has no positive
                    // counterpart: -5 is 2^64 - 5 here and becomes 5.
                    u = 0 - u;
                }
                char* p = digits + sizeof digits;
                // Digits are filled in from the end of the array; the body runs at least once, so
                // 0 still gives one digit.
                do {
                    *--p = static_cast<char>('0' + u % 10);
                    u /= 10;
                } while (u);
                text = p;
                len = static_cast<size_t>(digits + sizeof digits - p);
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                unsigned long long u = longs ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned int);
                unsigned base = conv == 'u' ? 10 : 16;
                const char* set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
                char* p = digits + sizeof digits;
                do {
                    *--p = set[u % base];
                    u /= base;
                } while (u);
                text = p;
                len = static_cast<size_t>(digits + sizeof digits - p);
                break;
            }
            case 's': {
                text = va_arg(ap, const char*);
                if (!text) text = "(null)";
                len = std::strlen(text);
                numeric = false;
                break;
            }
            case 'c':
                digits[0] = static_cast<char>(va_arg(ap, int));
                len = 1;
                numeric = false;
                break;
            case '%':
                digits[0] = '%';
                len = 1;
                numeric = false;
                break;
            default:  // unknown conversion: written as it stands
                sink.put('%');
                if (conv) sink.put(conv);
                // Goes on with the outer loop, past the padding. After a lone % at the end f still
                // stands on the NUL, so that loop ends.
                continue;
        }
        // For %05d and -42, len is 2 and pad is 5 - 2 - 1 = 2, giving -0042: the sign goes before
        // zeros but after blanks. A negative pad, from text wider than the width, fills nothing.
        int pad = width - static_cast<int>(len) - (negative ? 1 : 0);
        if (left) {
            if (negative) sink.put('-');
            sink.put(text, len);
            sink.fill(' ', pad);
        } else if (zero && numeric) {
            if (negative) sink.put('-');
            sink.fill('0', pad);
            sink.put(text, len);
        } else {
            sink.fill(' ', pad);
            if (negative) sink.put('-');
            sink.put(text, len);
        }
    }
    return sink.n;
}

size_t vformat(char* out, size_t cap, const char* fmt, va_list args) {
    if (cap == 0) return 0;
    size_t n = formatRaw(out, cap - 1, fmt, args);
    out[n] = '\0';
    return n;
}

size_t format(char* out, size_t cap, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t n = vformat(out, cap, fmt, ap);
    va_end(ap);
    return n;
}

}  // namespace crashreport
