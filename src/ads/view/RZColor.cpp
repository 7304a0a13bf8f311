/*
 * Strips every "#", lets the number of digits decide the form, then reads the components in order,
 * alpha first. The overload with a fallback runs the same parser without an error object and logs
 * the refusal instead.
 */
#include "ads/view/RZColor.h"

#include <cstdio>

#include "ads/net/RZLog.h"
#include "platform/PercentEncoding.h"

namespace ads {
namespace {


// The error is filled only if the caller gave one. The text is quoted as an escaped excerpt, and
// snprintf cuts the reason to the buffer.
std::optional<plat::Color> refuse(const std::string& text, plat::Error* error) {
    if (error) {
        char reason[512];
        std::snprintf(reason, sizeof reason, RZColor::kInvalidReason,
                      RZLog::escapedExcerpt(text, 40).c_str());
        *error = plat::Error(RZColor::kErrorDomain, 1, reason);
        error->userInfo["name"] = RZColor::kInvalidName;
    }
    return std::nullopt;
}

} // namespace

std::optional<plat::Color> RZColor::colorWithHexString(const std::string& text, plat::Error* error) {
    std::string s;
    for (char c : text)
        if (c != '#')
            s += c;
    const size_t n = s.size();
    if (n != 3 && n != 4 && n != 6 && n != 8)
        return refuse(text, error);
    const size_t width = n <= 4 ? 1 : 2; // digits per component
    double parts[4] = {1, 0, 0, 0};      // alpha, red, green, blue
    // With three components the reading starts at red and alpha keeps its 1. "#8F00" has four of
    // one digit each: alpha 8 becomes 136, about 0.53, then red 1, green 0 and blue 0.
    const size_t count = n / width, first = count == 4 ? 0 : 1;
    for (size_t i = 0; i < count; ++i) {
        int value = 0;
        for (size_t k = 0; k < width; ++k) {
            const int d = plat::hexDigitValue(s[i * width + k]);
            if (d < 0)
                return refuse(text, error);
            value = value * 16 + d;
        }
        if (width == 1)
            value *= 17; // "f" is "ff"
        parts[first + i] = value / 255.0;
    }
    return plat::Color::rgba(parts[1], parts[2], parts[3], parts[0]);
}

plat::Color RZColor::colorWithHexString(const std::string& text, const plat::Color& fallback,
                                        const char* what) {
    if (auto colour = colorWithHexString(text))
        return *colour;
    RZLogWarn("%s: '%s' is no colour (#RGB, #ARGB, #RRGGBB or #AARRGGBB); the default is used", what,
              RZLog::escapedExcerpt(text, 40).c_str());
    return fallback;
}

} // namespace ads
