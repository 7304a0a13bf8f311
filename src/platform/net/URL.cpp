#include "platform/net/URL.h"

#include <curl/curl.h>

#include <memory>

namespace plat::net {

namespace {
struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
};

std::string get(CURLU* h, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out)
        return {};
    std::string s(out);
    curl_free(out);
    return s;
}

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
} // namespace

std::optional<URL> URL::parse(const std::string& text) {
    if (text.empty() || text.find('\0') != std::string::npos)
        return std::nullopt;
    UrlHandle u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, text.c_str(), kParseFlags) != CURLUE_OK)
        return std::nullopt;
    return URL(get(u.h, CURLUPART_URL));
}

std::optional<URL> URL::resolve(const std::string& reference, const URL& base) {
    if (reference.find('\0') != std::string::npos)
        return std::nullopt;
    UrlHandle u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, base.absolute_.c_str(), kParseFlags) != CURLUE_OK)
        return std::nullopt;
    if (!reference.empty() && curl_url_set(u.h, CURLUPART_URL, reference.c_str(), kParseFlags) != CURLUE_OK)
        return std::nullopt;
    return URL(get(u.h, CURLUPART_URL));
}

std::string URL::part(int which) const {
    UrlHandle u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, absolute_.c_str(), kParseFlags) != CURLUE_OK)
        return {};
    return get(u.h, static_cast<CURLUPart>(which));
}

std::string URL::scheme() const {
    return part(CURLUPART_SCHEME);
}
std::string URL::host() const {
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
    return part(CURLUPART_PATH);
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

std::string URL::lastPathComponent() const {
    std::string p = path();
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    return percentDecode(slash == std::string::npos ? p : p.substr(slash + 1));
}

std::string URL::percentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace plat::net
