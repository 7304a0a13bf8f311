// The texts libplist takes on trust: UTF-8 it passes on unchecked, and dates, which its API
// holds in 32 bits but its XML reads and writes at any year.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "platform/detail/PlistInternal.h"

namespace plat::plist {

namespace {

// The length of the valid UTF-8 sequence at `i`, or 0 for a bad byte there (a stray
// continuation, a truncated or overlong sequence, a surrogate, beyond U+10FFFF).
size_t sequenceAt(std::string_view s, size_t i) {
    // Without the cast, a plain char that is signed would make bytes from 0x80 up negative, and
    // the ASCII test below would accept them.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80)
        return 1;
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop, so a sequence cut off at the end of the view never reads past it.
    if (i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs this many bytes. C1 BF decodes to 0x7F, which fits in one
    // byte, so it is refused as overlong.
    const uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

} // namespace

bool validUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t len = sequenceAt(s, i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

bool validText(std::string_view s) {
    // NUL counts as a valid one-byte sequence for validUtf8, so it has to be looked for
    // separately.
    return s.find('\0') == std::string_view::npos && validUtf8(s);
}

std::string repairedUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        // NUL is treated as a bad byte here too, so the result passes validText whatever the
        // input.
        const size_t len = s[i] == '\0' ? 0 : sequenceAt(s, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD
            // Moves on by one byte, not by the length the lead byte announced, so good bytes after
            // a broken sequence survive: E2 82 41 becomes two U+FFFD and then 'A'.
            ++i;
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Dates as text: libplist reads and writes "YYYY-MM-DDTHH:MM:SSZ" at any year.

namespace {

// Days from 1970-01-01 to a Gregorian date. Years are counted from March, which puts the leap day
// last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 +
// 135080 - 719468 gives 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted first to round down. January
    // of year 0 has y = -1, giving era -1 and yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same March-based years and 400-year eras of 146097 days.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era.
    // The last term matters on the era's final day: doe 146096 gives 145999 / 365 = 399, where
    // 146000 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool isLeap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes the table; parseIsoDate tests that first in the
    // same condition.
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

} // namespace

// Parses "YYYY-MM-DDTHH:MM:SS" with an optional fraction and optional "Z" (the forms libplist
// accepts), into seconds since 1970.
bool parseIsoDate(std::string_view s, double& out) {
    auto digits = [&](size_t pos, size_t count, int& v) {
        if (pos + count > s.size())
            return false;
        v = 0;
        for (size_t i = pos; i < pos + count; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return false;
            v = v * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, se;
    // The length test comes first, so the fixed positions up to s[18] exist. Fields have exact
    // widths and take digits only, so no sign gets through.
    if (s.size() < 19 || !digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
        !digits(8, 2, d) || s[10] != 'T' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
        s[16] != ':' || !digits(17, 2, se))
        return false;
    size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
            ++pos;
        // A '.' needs at least one digit after it. The fraction is checked for form only and does
        // not enter `out`.
        if (pos == start)
            return false;
    }
    if (pos < s.size() && s[pos] == 'Z')
        ++pos;
    if (pos != s.size())
        return false;
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    // `out` is still untouched when this fails.
    if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > daysInMonth(y, static_cast<unsigned>(mo)) ||
        h > 23 || mi > 59 || se > 60)
        return false;
    const int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    out = static_cast<double>(days) * 86400.0 + h * 3600.0 + mi * 60.0 + se;
    return true;
}

std::string isoDate(double secondsSince1970) {
    const double whole = std::floor(secondsSince1970);
    // Rounding down keeps the time of day positive before 1970: -1 gives day -1 and rest 86399,
    // written as 1969-12-31T23:59:59Z.
    const auto days = static_cast<int64_t>(std::floor(whole / 86400.0));
    auto rest = static_cast<int64_t>(whole - static_cast<double>(days) * 86400.0);
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return buf;
}

} // namespace plat::plist
