#pragma once
// Percent-encoding of bytes: every byte `keep` refuses becomes "%XX" (upper-case hex). The
// callers differ only in which bytes they keep (a path, a query, a URL parameter). Decoders
// read hex digits with hexDigitValue.
#include <string>
#include <string_view>

namespace plat {

// The value of a hexadecimal digit, or -1 for any other character.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

template <typename Keep> std::string percentEncoded(std::string_view text, Keep keep, std::string out = {}) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.reserve(out.size() + text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

} // namespace plat
