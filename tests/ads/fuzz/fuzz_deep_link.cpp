// Feeds arbitrary URLs to the deep-link handler and its query parser, as a host hands on
// whatever link opened it. A handled link shows exactly one thing; parsed keys and values are
// valid UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ads/client/RZAppCall.h"

namespace {

int shows = 0;

bool utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
        if (extra == 4 || i + extra >= s.size() + (extra == 0 ? 1 : 0))
            return false;
        i += extra + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        ads::RZAppCall::setShowInterstitial([](const std::string&) { ++shows; });
        ads::RZAppCall::setShowMoreApps([](const std::string&) { ++shows; });
        return true;
    }();
    (void)once;
    const std::string url(reinterpret_cast<const char*>(data), size);
    shows = 0;
    const bool handled = ads::RZAppCall::handleUrl(url);
    if (handled != (shows == 1))
        std::abort();
    for (const auto& [key, value] : ads::RZAppCall::parseQueryString(url))
        if (!utf8(key) || !utf8(value))
            std::abort();
    ads::RZAppCall::parsePath(url);
    return 0;
}
