/*
 * Reads a repeat count from an environment variable and accepts it only if the whole text parses
 * and lies in range.
 */
#include "support/KillRounds.h"

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testsupport {

int countFromEnvironment(const char* variable, int quick) {
    const char* text = std::getenv(variable);
    if (!text)
        return quick;
    const std::string s(text);
    int n = 0;
    // from_chars stops at the first character that is no digit, so "12x" gives 12 but leaves end
    // short.
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || error != std::errc() || end != s.data() + s.size() || n < 1 || n > 100000)
        throw std::invalid_argument(std::string(variable) + " takes a whole number from 1 to 100000, not \"" +
                                    s + "\"");
    return n;
}

} // namespace testsupport
