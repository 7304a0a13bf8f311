#include "ads/view/RZNativeURL.h"

#include <optional>
#include <vector>

#include "ads/net/RZLog.h"
#include "platform/PercentEncoding.h"
#include "platform/Value.h"

namespace ads {

namespace {

// Well-formed UTF-8 only: no overlong forms, surrogates or code points past U+10FFFF, which
// the JSON the client hands back to the page refuses.
bool validUTF8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const int n = c < 0x80                 ? 0
                      : c >= 0xC2 && c <= 0xDF ? 1
                      : (c >> 4) == 0xE        ? 2
                      : c >= 0xF0 && c <= 0xF4 ? 3
                                               : -1;
        if (n < 0 || i + n >= s.size())
            return false;
        for (int k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
                return false;
        const unsigned char d = n > 0 ? static_cast<unsigned char>(s[i + 1]) : 0;
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) ||
            (c == 0xF4 && d >= 0x90))
            return false;
        i += n + 1;
    }
    return true;
}

// Percent-decoding as UTF-8: nullopt on a broken escape or bytes that are not UTF-8.
std::optional<std::string> percentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size())
            return std::nullopt;
        const int hi = plat::hexDigitValue(s[i + 1]), lo = plat::hexDigitValue(s[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (!validUTF8(out))
        return std::nullopt;
    return out;
}

} // namespace

plat::Value RZParseNativeURL(const std::string& rest) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t slash = rest.find('/', start);
        parts.push_back(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    plat::Value result = plat::Value::object();
    size_t i = 0;
    for (; i < parts.size(); ++i) {
        if (auto name = percentDecode(parts[i])) {
            result["functionName"] = *name;
            break;
        }
        RZLogInfo("parseNativeURL failed on function %s", RZLog::escapedExcerpt(parts[i]).c_str());
    }
    for (i = i + 1; i + 1 < parts.size(); i += 2) {
        const std::string& key = parts[i];
        // The key is used as it stands, but only as text: the arguments go back to the page as JSON.
        if (auto value = percentDecode(parts[i + 1]); value && validUTF8(key))
            result[key] = *value;
        else
            RZLogInfo("parseNativeURL failed: key=%s value=%s", RZLog::escapedExcerpt(key).c_str(),
                      RZLog::escapedExcerpt(parts[i + 1]).c_str());
    }
    return result;
}

} // namespace ads
