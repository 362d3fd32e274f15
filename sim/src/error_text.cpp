/*
 * Walks the bytes of a name once, copying well-formed UTF-8 through and escaping the rest, so that
 * the quoted result is valid UTF-8 whatever the client sent.
 */
#include "error_text.hpp"

#include <cstddef>

namespace vsim {

std::string quote_name(std::string_view name) {
    static const char* hex = "0123456789abcdef";
    std::string out = "'";
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    const std::size_t n = name.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = s[i];
        // Length of a well-formed UTF-8 sequence starting here, or 0.
        std::size_t len = c < 0x80                   ? 1
                          : (c >= 0xC2 && c <= 0xDF) ? 2
                          : (c >= 0xE0 && c <= 0xEF) ? 3
                          : (c >= 0xF0 && c <= 0xF4) ? 4
                                                     : 0;
        if (len > 1) {
            // A sequence cut off by the end of the name counts as malformed. Setting len to 0 also
            // keeps the checks below from reading past the end.
            if (i + len > n) len = 0;
            for (std::size_t k = 1; k < len; ++k)
                if ((s[i + k] & 0xC0) != 0x80) len = 0;
            // Overlong forms, surrogates and code points past U+10FFFF.
            if (len == 3 && ((c == 0xE0 && s[i + 1] < 0xA0) || (c == 0xED && s[i + 1] >= 0xA0))) len = 0;
            if (len == 4 && ((c == 0xF0 && s[i + 1] < 0x90) || (c == 0xF4 && s[i + 1] >= 0x90))) len = 0;
        }
        if (len == 1 && c >= 0x20 && c != 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else if (len == 1 && c == '\\') {
            out += "\\\\";
        } else if (len > 1) {
            out.append(name.data() + i, len);
            i += len;
            continue;
        } else {
            // Only this one byte is escaped and the scan resumes at the next, so a name ending in
            // the bytes E2 82 gives \xe2\x82.
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
        ++i;
    }
    return out + "'";
}

}  // namespace vsim
