/*
 * Formats the magnitude to three decimals, trims and groups it as text, and puts the sign back
 * last.
 */
#include "analytics/ReduvoGamingFormatter.h"

#include <cmath>
#include <cstdio>

namespace analytics {

std::string ReduvoGamingFormatter::format(double value, bool grouping) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-∞" : "∞";
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", std::fabs(value));
    std::string digits = text;
    const size_t point = digits.find('.');
    std::string whole = digits.substr(0, point), fraction = digits.substr(point + 1);
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    // Inserts from the right so earlier positions stay valid: "1234567" becomes "1234,567", then
    // "1,234,567".
    if (grouping)
        for (int at = int(whole.size()) - 3; at > 0; at -= 3)
            whole.insert(size_t(at), ",");
    // Decided after rounding, so -0.0004 gives "0", not "-0".
    const bool negative = value < 0 && (whole != "0" || !fraction.empty());
    return (negative ? "-" : "") + whole + (fraction.empty() ? "" : "." + fraction);
}

} // namespace analytics
