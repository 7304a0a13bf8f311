#pragma once
// Helpers of the analytics tests: expected bytes written by hand as hex text.
#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

namespace analytics::test {

// "00 03 61 62 63" -> the five bytes; blanks are ignored.
inline std::string hexBytes(std::string_view text) {
    std::string out;
    int high = -1;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw std::invalid_argument("not hex: " + std::string(text));
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd hex: " + std::string(text));
    return out;
}

// Bytes as "0a ff" for readable failures.
inline std::string hexText(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += kDigits[static_cast<unsigned char>(c) >> 4];
        out += kDigits[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

} // namespace analytics::test
