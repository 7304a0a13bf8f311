#pragma once
// Numbers as the analytics reports write them into event parameters: decimal, as in "en_US"
// whatever the machine's locale, at most three fraction digits, with or without the thousands
// separator. One formatter for the game events (no separator) and purchase prices (with it).
// Any thread.
#include <string>

namespace analytics {

class ReduvoGamingFormatter {
public:
    static std::string format(double value, bool grouping); // 1234.5 -> "1234.5" / "1,234.5"
};

} // namespace analytics
