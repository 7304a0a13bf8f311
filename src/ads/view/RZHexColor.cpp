/*
 * Parses colour text of 3, 4, 6 or 8 hex digits, with alpha first in the 4 and 8 digit forms, and
 * gives nullopt for other lengths or characters; "#" is skipped wherever it stands.
 */
#include "ads/view/RZHexColor.h"

#include <cctype>
#include <vector>

namespace ads {

std::optional<plat::Color> colorWithHexString(const std::string& text) {
    std::vector<int> digits;
    for (char c : text) {
        if (c == '#')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        digits.push_back(std::isdigit(static_cast<unsigned char>(c))
                             ? c - '0'
                             : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    // Times 17 doubles the digit: 8 becomes 0x88, or 136, and f becomes 255.
    auto one = [&](size_t i) { return digits[i] * 17 / 255.0; };
    auto two = [&](size_t i) { return (digits[i] * 16 + digits[i + 1]) / 255.0; };
    switch (digits.size()) {
    case 3:
        return plat::Color::rgba(one(0), one(1), one(2), 1);
    case 4:
        return plat::Color::rgba(one(1), one(2), one(3), one(0));
    case 6:
        return plat::Color::rgba(two(0), two(2), two(4), 1);
    case 8:
        return plat::Color::rgba(two(2), two(4), two(6), two(0));
    default:
        return std::nullopt;
    }
}

} // namespace ads
