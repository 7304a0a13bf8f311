/*
 * Turns a URL opened by the host into a call of a registered show function. handleUrl strips the
 * scheme, cuts out and decodes the query, then runs the handler of the first pattern that fits,
 * and the handler passes a location to show(). The two show functions are process-wide state
 * behind one mutex. They need to be registered before a link arrives: until then a matching link
 * is merely logged, yet still reported as handled.
 */
#include "ads/client/RZAppCall.h"

#include <cctype>
#include <mutex>

#include "ads/net/RZLog.h"

namespace ads {

namespace {

constexpr const char* kHost = "roriziviva";
constexpr const char* kNowhereLog = "deep link to %s: nothing shows that here yet";

std::mutex showMutex;
// Allocated once and never freed, so the function object outlives static destruction at process
// exit; moreAppsShow does the same. Callers hold showMutex while they use the returned reference.
std::function<void(const std::string&)>& interstitialShow() {
    static auto* f = new std::function<void(const std::string&)>();
    return *f;
}
std::function<void(const std::string&)>& moreAppsShow() {
    static auto* f = new std::function<void(const std::string&)>();
    return *f;
}

// Takes the accessor rather than the function, so that the slot is read under the lock. The copy
// is called after the lock is released: showMutex is not recursive, and a show function that
// registered another one would otherwise deadlock.
void show(std::function<void(const std::string&)>& (*slot)(), const char* what, const std::string& location) {
    std::function<void(const std::string&)> f;
    {
        std::lock_guard lock(showMutex);
        f = slot();
    }
    if (f)
        f(location);
    else
        RZLogWarn(kNowhereLog, what);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool validUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte tells how many bytes follow it. A stray continuation byte such as 0x80
        // fits no lead pattern, gets 4 and is refused.
        const size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
        // A sequence cut off by the end is refused before the loop below could read past it: a
        // lone 0xC3 has i = 0, extra = 1 and size 1, and 1 >= 1.
        if (extra == 4 || i + extra >= s.size() + (extra == 0 ? 1 : 0))
            return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

// Percent escapes decoded; nullopt when one is malformed or the result is no UTF-8 text.
std::optional<std::string> decode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A plus sign is copied as it stands, not turned into a space.
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it. "%41"
        // passes and gives 4 * 16 + 1 = 65, the letter A.
        if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
            return std::nullopt;
        out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
    }
    // Checked on the whole result, since one character may be spread over several escapes, as in
    // "%C3%A9".
    if (!validUtf8(out))
        return std::nullopt;
    return out;
}

bool startsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

} // namespace

// The patterns begin with two slashes because resourceSpecifier() keeps everything after the
// colon. Neither is a prefix of the other, so their order does not decide a match.
std::vector<RZAppCall::Pattern> RZAppCall::deepLinkPatterns() {
    return {
        {std::string("//") + kHost + "/ui/moreapps", &RZAppCall::handleShowMoreApplicationsURL},
        {std::string("//") + kHost + "/ui/interstitial", &RZAppCall::handleShowInterstitialURL},
    };
}

std::optional<std::string> RZAppCall::resourceSpecifier(const std::string& url) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
        return std::nullopt;
    for (size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.'))
            return std::nullopt;
    }
    return url.substr(colon + 1);
}

bool RZAppCall::handleOpenURL(const std::string& url, const std::optional<std::string>&) {
    return handleUrl(url);
}

bool RZAppCall::handleOpenURL(const std::string& url, const std::optional<std::string>&,
                              const std::optional<std::string>&) {
    return handleUrl(url);
}

bool RZAppCall::handleUrl(const std::string& url) {
    const auto resource = resourceSpecifier(url);
    if (!resource)
        return false;
    std::optional<std::string> query;
    const size_t mark = resource->find('?');
    if (mark != std::string::npos) {
        // A fragment is no part of the query: "?location=Shop#top" gives "Shop".
        const size_t hash = resource->find('#', mark);
        query = resource->substr(mark + 1, hash == std::string::npos ? std::string::npos : hash - mark - 1);
    }
    const Query values = parseQueryString(query);
    for (const Pattern& p : deepLinkPatterns()) {
        if (startsWithIgnoringCase(*resource, p.pattern)) {
            p.handler({}, values); // the patterns capture nothing
            return true;
        }
    }
    return false;
}

void RZAppCall::handleShowInterstitialURL(const std::vector<std::string>&, const Query& query) {
    const auto location = query.find("location");
    show(&interstitialShow, "an interstitial", location != query.end() ? location->second : kDefaultLocation);
}

void RZAppCall::handleShowMoreApplicationsURL(const std::vector<std::string>&, const Query&) {
    show(&moreAppsShow, "more apps", kDefaultLocation);
}

RZAppCall::Query RZAppCall::parseQueryString(const std::optional<std::string>& query) {
    Query out;
    if (!query)
        return out;
    size_t start = 0;
    // After a trailing "&" start equals the size; substr then gives an empty component, which has
    // no "=" and is dropped. The last component moves start to size + 1 and ends the loop.
    while (start <= query->size()) {
        size_t end = query->find('&', start);
        if (end == std::string::npos)
            end = query->size();
        const std::string component = query->substr(start, end - start);
        // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its value.
        // The first "=" divides: "a=b=c" gives a the value "b=c".
        const size_t equals = component.find('=');
        if (equals != std::string::npos) {
            auto key = decode(component.substr(0, equals));
            auto value = decode(component.substr(equals + 1));
            if (key && value)
                out[*key] = *value;
        }
        start = end + 1;
    }
    return out;
}

std::vector<std::string> RZAppCall::parsePath(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        // Empty segments are skipped: "/ui//x/" gives "ui" and "x".
        if (end > start)
            out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// An empty function takes the registration back; show() then logs instead.
void RZAppCall::setShowInterstitial(std::function<void(const std::string&)> f) {
    std::lock_guard lock(showMutex);
    interstitialShow() = std::move(f);
}

void RZAppCall::setShowMoreApps(std::function<void(const std::string&)> f) {
    std::lock_guard lock(showMutex);
    moreAppsShow() = std::move(f);
}

} // namespace ads
