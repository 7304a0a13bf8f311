/*
 * Parses, resolves and checks URLs with libcurl's URL API. parse and resolve both end in
 * fromHandle, which keeps libcurl's rendering of the URL and its path as strings, so a URL holds
 * no curl handle. The scheme and path come from those strings, and the other parts are found by
 * parsing the absolute text again. isServiceBase stands apart: besides libcurl's parse it searches
 * the text as typed, because libcurl's rendering hides some slips.
 */
#include "platform/net/URL.h"

#include <curl/curl.h>

#include <memory>

namespace plat::net {

namespace {
// Frees the handle on every way out. curl_url gives null when memory runs out, so users test h
// first. A copy would free the same handle twice.
struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
};

// libcurl reports an absent part as an error code, so a missing part and a failed read both come
// back as an empty string.
std::string get(CURLU* h, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out)
        return {};
    std::string s(out);
    curl_free(out);
    return s;
}

// Text with a raw space is not a URL: it would break the request line.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;
} // namespace

// Takes void* so that the header needs no curl types. The handle stays the caller's to free.
URL URL::fromHandle(void* handle) {
    auto* h = static_cast<CURLU*>(handle);
    return URL(get(h, CURLUPART_URL), get(h, CURLUPART_PATH));
}

std::optional<URL> URL::parse(const std::string& text) {
    // libcurl reads a C string and would stop at the NUL, quietly dropping what follows.
    if (text.empty() || text.find('\0') != std::string::npos)
        return std::nullopt;
    UrlHandle u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, text.c_str(), kParseFlags) != CURLUE_OK)
        return std::nullopt;
    return fromHandle(u.h);
}

bool URL::isServiceBase(const std::string& text, std::string* problem) {
    const auto refuse = [problem](std::string why) {
        if (problem)
            *problem = std::move(why);
        return false;
    };
    if (text.empty())
        return refuse("empty");
    if (text.find('\0') != std::string::npos)
        return refuse("holds a NUL character");
    // libcurl mends "http:/host" and "http:///host"; typed by hand, they are slips.
    const size_t slashes = text.find("://");
    if (slashes == std::string::npos)
        return refuse("it must begin with http:// or https://");
    UrlHandle u;
    if (!u.h)
        return refuse("out of memory");
    if (const CURLUcode code = curl_url_set(u.h, CURLUPART_URL, text.c_str(), kParseFlags); code != CURLUE_OK)
        return refuse(curl_url_strerror(code));
    // The parse flags let through schemes libcurl does not support, so the limit to http and https
    // is made here.
    const std::string scheme = get(u.h, CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https")
        return refuse("the scheme is '" + scheme + "', not http or https");
    if (text.compare(slashes + 3, 1, "/") == 0)
        return refuse("a host must follow '//'");
    if (get(u.h, CURLUPART_HOST).empty())
        return refuse("no host");
    // Looked for in the text rather than asked of libcurl, which reports an empty user name,
    // query or fragment ("http://@host", "base?") as none: the clients append their paths to the
    // text as given, and "base?/aas.do" asks for "base".
    const size_t authorityEnd = text.find_first_of("/?#", slashes + 3);
    if (text.find('@', slashes + 3) < authorityEnd)
        return refuse("a user name or password before the host");
    if (const size_t tail = text.find_first_of("?#", slashes + 3); tail != std::string::npos)
        return refuse(text[tail] == '?' ? "a query ('?') after the path" : "a fragment ('#') after the path");
    return true;
}

// Setting a URL on a handle that already holds one makes libcurl resolve it against that one, so
// the base must go in first. An empty reference skips the second step and gives the base itself.
std::optional<URL> URL::resolve(const std::string& reference, const URL& base) {
    if (reference.find('\0') != std::string::npos)
        return std::nullopt;
    UrlHandle u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, base.absolute_.c_str(), kParseFlags) != CURLUE_OK)
        return std::nullopt;
    if (!reference.empty() && curl_url_set(u.h, CURLUPART_URL, reference.c_str(), kParseFlags) != CURLUE_OK)
        return std::nullopt;
    return fromHandle(u.h);
}

std::string URL::part(int which) const {
    UrlHandle u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, absolute_.c_str(), kParseFlags) != CURLUE_OK)
        return {};
    return get(u.h, static_cast<CURLUPart>(which));
}

// The absolute form is libcurl's own rendering: it begins with the scheme in lower case.
std::string URL::scheme() const {
    return absolute_.substr(0, absolute_.find(':'));
}
std::string URL::host() const {
    // libcurl keeps the brackets of an IPv6 host; "[::1]" is returned as "::1".
    std::string h = part(CURLUPART_HOST);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    return h;
}
int URL::port() const {
    const std::string p = part(CURLUPART_PORT);
    return p.empty() ? -1 : std::stoi(p);
}
std::string URL::path() const {
    return path_;
}
std::string URL::query() const {
    return part(CURLUPART_QUERY);
}
std::string URL::fragment() const {
    return part(CURLUPART_FRAGMENT);
}
std::string URL::user() const {
    return part(CURLUPART_USER);
}
std::string URL::password() const {
    return part(CURLUPART_PASSWORD);
}

// For "/a/b%20c/" the closing slash goes, "b%20c" is cut out and "b c" returned; "/" gives an
// empty string. Decoding comes last, so "%2F" does not split the path but can put a slash into the
// result, which callers must expect.
std::string URL::lastPathComponent() const {
    std::string p = path();
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    return percentDecode(slash == std::string::npos ? p : p.substr(slash + 1));
}

std::string URL::percentDecode(const std::string& text) {
    // The length comes from libcurl because a decoded "%00" puts a NUL inside the text. When
    // decoding fails the text is returned as it was.
    int length = 0;
    char* out = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
    if (!out)
        return text;
    std::string decoded(out, static_cast<size_t>(length));
    curl_free(out);
    return decoded;
}

} // namespace plat::net
