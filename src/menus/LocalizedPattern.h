#pragma once
// Fills the "%@" places of a localised pattern in order. The pattern is outside input, so it is
// filled by hand and never handed to printf; places beyond the values given stay as written.
#include <initializer_list>
#include <string>

namespace menus {

inline std::string fillPattern(std::string pattern, std::initializer_list<std::string> values) {
    size_t from = 0;
    for (const std::string& value : values) {
        const size_t at = pattern.find("%@", from);
        if (at == std::string::npos)
            break;
        pattern.replace(at, 2, value);
        from = at + value.size(); // a value holding "%@" is not filled again
    }
    return pattern;
}

} // namespace menus
