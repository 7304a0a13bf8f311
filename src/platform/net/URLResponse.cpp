/*
 * Works out a response's media type, charset, expected length and file name, and gives status
 * codes a text. deriveFields reads only url and allHeaderFields and overwrites the derived fields,
 * so it must run again after either changes. Header values go through the small text helpers, and
 * the file name falls back on URL's last path component.
 */
#include "platform/net/URLResponse.h"

#include <algorithm>
#include <cctype>

#include "platform/net/URL.h"

namespace plat::net {

namespace {
std::string trim(std::string s) {
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    // base() of the reverse iterator points just past the last character that is not a space. A
    // string of nothing but spaces is already empty by this step.
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
// The value of `name` among the ";"-separated parameters of a header, unquoted.
std::string parameter(const std::string& header, const std::string& name) {
    // Starts at the first ';', so the header's main value is never taken for a parameter. The key
    // is lower-cased before comparing, so `name` must be given in lower case. With "charset", the
    // header text/html; Charset="UTF-8" gives UTF-8, its case kept.
    size_t pos = header.find(';');
    while (pos != std::string::npos) {
        const size_t next = header.find(';', pos + 1);
        std::string item =
            trim(header.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
        const size_t eq = item.find('=');
        if (eq != std::string::npos && lower(trim(item.substr(0, eq))) == name) {
            std::string v = trim(item.substr(eq + 1));
            // The size test keeps a lone quote from counting as both the opening and the closing
            // one.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                v = v.substr(1, v.size() - 2);
            return v;
        }
        pos = next;
    }
    return {};
}
} // namespace

void URLResponse::deriveFields() {
    // "Text/HTML; charset=UTF-8" gives the type "text/html" and the encoding "utf-8". Without a
    // ';' the whole value is the type, and without the header both are empty.
    const std::string type = allHeaderFields.value("Content-Type").value_or("");
    mimeType = lower(trim(type.substr(0, type.find(';'))));
    textEncodingName = lower(parameter(type, "charset"));

    expectedContentLength = -1;
    // Under a content coding such as gzip, Content-Length counts the coded bytes, not those of the
    // decoded body, so the length then stays -1, unknown.
    const std::string encoding = lower(trim(allHeaderFields.value("Content-Encoding").value_or("")));
    if (auto length = allHeaderFields.value("Content-Length");
        length && (encoding.empty() || encoding == "identity")) {
        const std::string digits = trim(*length);
        // At most 18 digits are accepted, which always fit a long long, so std::stoll cannot
        // throw. A sign or a list such as "5, 5" fails the digit test and leaves -1.
        if (!digits.empty() && digits.size() < 19 && std::all_of(digits.begin(), digits.end(), ::isdigit))
            expectedContentLength = std::stoll(digits);
    }

    // Tries the Content-Disposition name, then the URL, then a fixed word, so the field is never
    // empty at the end.
    suggestedFilename.clear();
    if (auto disposition = allHeaderFields.value("Content-Disposition"))
        suggestedFilename = parameter(*disposition, "filename");
    // Only a plain name: a server must not steer where a file lands.
    if (suggestedFilename.find('/') != std::string::npos || suggestedFilename == "." ||
        suggestedFilename == "..")
        suggestedFilename.clear();
    if (suggestedFilename.empty())
        if (auto u = URL::parse(url)) {
            std::string last = u->lastPathComponent();
            if (!last.empty() && last != "/" && last.find('/') == std::string::npos)
                suggestedFilename = last;
        }
    if (suggestedFilename.empty())
        suggestedFilename = "Unknown";
}

// Listed codes get their own text and others the text of their hundred: 299 is "success" and 418
// "client error".
std::string URLResponse::localizedStringForStatusCode(int statusCode) {
    switch (statusCode) {
    case 100:
        return "continue";
    case 101:
        return "switching protocols";
    case 200:
        return "no error";
    case 201:
        return "created";
    case 202:
        return "accepted";
    case 203:
        return "non-authoritative information";
    case 204:
        return "no content";
    case 205:
        return "reset content";
    case 206:
        return "partial content";
    case 300:
        return "multiple choices";
    case 301:
        return "moved permanently";
    case 302:
        return "found";
    case 303:
        return "see other";
    case 304:
        return "not modified";
    case 305:
        return "needs proxy";
    case 307:
        return "temporarily redirected";
    case 308:
        return "permanent redirect";
    case 400:
        return "bad request";
    case 401:
        return "unauthorized";
    case 402:
        return "payment required";
    case 403:
        return "forbidden";
    case 404:
        return "not found";
    case 405:
        return "method not allowed";
    case 406:
        return "unacceptable";
    case 407:
        return "proxy authentication required";
    case 408:
        return "request timed out";
    case 409:
        return "conflict";
    case 410:
        return "no longer exists";
    case 411:
        return "length required";
    case 412:
        return "precondition failed";
    case 413:
        return "request too large";
    case 414:
        return "requested URL too long";
    case 415:
        return "unsupported media type";
    case 416:
        return "requested range not satisfiable";
    case 417:
        return "expectation failed";
    case 500:
        return "internal server error";
    case 501:
        return "unimplemented";
    case 502:
        return "bad gateway";
    case 503:
        return "service unavailable";
    case 504:
        return "gateway timed out";
    case 505:
        return "unsupported version";
    default:
        break;
    }
    if (statusCode >= 100 && statusCode < 200)
        return "informational";
    if (statusCode >= 200 && statusCode < 300)
        return "success";
    if (statusCode >= 300 && statusCode < 400)
        return "redirected";
    if (statusCode >= 400 && statusCode < 500)
        return "client error";
    if (statusCode >= 500 && statusCode < 600)
        return "server error";
    // Reached only by values outside 100 to 599, such as 0 or 600.
    return "server error";
}

} // namespace plat::net
