/*
 * Decides whether a finished HTTP response is acceptable and, when it is not, packs the reason
 * into an error whose details are flat strings and which can carry further errors beneath it. The
 * MIME type is tested before the status code, so a response failing both ends up as a status error
 * with the content-type error nested inside. The decoding gate walks that nesting to tell a body
 * of the wrong type from one that merely came with a bad status. The functions that attach and
 * read nested errors share one key scheme and must change together.
 */
#include "ads/net/Roriziviva_NetHTTPResponseSerializer.h"

#include <cstdlib>

#include "ads/net/NetClient.h"
#include "platform/Bundle.h"
#include "platform/net/URLError.h"
#include "platform/net/URLResponse.h"

namespace ads {

const std::string Roriziviva_NetResponseErrorDomain = RZNetName(".error.serialization.response");
const std::string Roriziviva_NetFailingResponseKey = RZNetName(".serialization.response.error.response");
const std::string Roriziviva_NetFailingResponseDataKey = RZNetName(".serialization.response.error.data");

namespace {

// The underlying error lives in the user info as flat entries: its domain under the key
// itself, its code and each of its own entries under keys derived from it. Flat strings keep any
// bytes (a refused body need not be UTF-8), and an error beneath it nests the same way.
const std::string kUnderlyingCodeKey = std::string(NSUnderlyingErrorKey) + "#code";
// Each level of nesting adds one prefix: the code of an error two levels down sits under
// "NSUnderlyingError/NSUnderlyingError#code", and stripping one prefix gives the key its direct
// parent uses.
const std::string kUnderlyingInfoPrefix = std::string(NSUnderlyingErrorKey) + "/";

std::string describeResponse(const plat::net::URLResponse& response) {
    plat::Value headers = plat::Value::object();
    for (const auto& [name, value] : response.allHeaderFields)
        headers[name] = value;
    // Header bytes that are not valid UTF-8 are substituted here; with the default handler dump
    // would throw on them.
    return plat::Value{{"url", response.url}, {"statusCode", response.statusCode}, {"headers", headers}}.dump(
        -1, ' ', false, plat::Value::error_handler_t::replace);
}

plat::Error refusal(long code, std::string description, const plat::net::URLResponse& response,
                    const std::string& data) {
    plat::Error error(Roriziviva_NetResponseErrorDomain, code, std::move(description));
    error.userInfo[NSURLErrorFailingURLErrorKey] = response.url;
    error.userInfo[Roriziviva_NetFailingResponseKey] = describeResponse(response);
    // An empty body adds no key, so a reader has to look the key up rather than rely on it.
    if (!data.empty())
        error.userInfo[Roriziviva_NetFailingResponseDataKey] = data;
    return error;
}

// Replaces the first "%@" only; a translated text without one comes back unchanged.
std::string fill(std::string text, const std::string& value) {
    const size_t at = text.find("%@");
    if (at != std::string::npos)
        text.replace(at, 2, value);
    return text;
}

} // namespace

std::string Roriziviva_NetLocalizedString(const std::string& key) {
    return plat::Bundle::mainBundle().localizedString(key, "NetClient");
}

ResponseError Roriziviva_NetAttachUnderlyingError(ResponseError error, const ResponseError& underlying) {
    if (!error)
        return underlying;
    // Attaching a second error would overwrite the domain and code and mix two sets of entries
    // under one prefix, so the first one stays.
    if (!underlying || error->userInfo.count(NSUnderlyingErrorKey))
        return error;
    error->userInfo[NSUnderlyingErrorKey] = underlying->domain;
    error->userInfo[kUnderlyingCodeKey] = std::to_string(underlying->code);
    // Errors nested deeper are already flat entries of `underlying`, so this one loop carries the
    // whole chain along.
    for (const auto& [key, value] : underlying->userInfo)
        error->userInfo[kUnderlyingInfoPrefix + key] = value;
    return error;
}

ResponseError Roriziviva_NetUnderlyingError(const plat::Error& error) {
    const auto domain = error.userInfo.find(NSUnderlyingErrorKey);
    const auto code = error.userInfo.find(kUnderlyingCodeKey);
    if (domain == error.userInfo.end() || code == error.userInfo.end())
        return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(code->second.c_str(), &end, 10);
    // The code must be a number to its last character: "12x" gives no error at all instead of code
    // 12. The empty string needs its own test because strtol stops at its terminator as well.
    if (code->second.empty() || *end != '\0')
        return std::nullopt;
    plat::Error underlying(domain->second, value);
    // The map is ordered, so the keys sharing the prefix lie side by side: the scan starts at the
    // first and stops at the first key without it.
    for (auto it = error.userInfo.lower_bound(kUnderlyingInfoPrefix);
         it != error.userInfo.end() &&
         it->first.compare(0, kUnderlyingInfoPrefix.size(), kUnderlyingInfoPrefix) == 0;
         ++it)
        underlying.userInfo[it->first.substr(kUnderlyingInfoPrefix.size())] = it->second;
    return underlying;
}

bool Roriziviva_NetIsUnacceptableContentTypeError(const ResponseError& error) {
    // Each step rebuilds the next error with one prefix stripped, and the walk ends at the level
    // that has no readable domain and code.
    for (ResponseError e = error; e; e = Roriziviva_NetUnderlyingError(*e)) {
        if (e->domain == Roriziviva_NetResponseErrorDomain &&
            e->code == plat::net::URLErrorCannotDecodeContentData)
            return true;
    }
    return false;
}

std::shared_ptr<Roriziviva_NetHTTPResponseSerializer> Roriziviva_NetHTTPResponseSerializer::serializer() {
    return std::make_shared<Roriziviva_NetHTTPResponseSerializer>();
}

// Accepts 200 to 299. The content types stay unset, so a new serializer refuses on status alone.
Roriziviva_NetHTTPResponseSerializer::Roriziviva_NetHTTPResponseSerializer() {
    std::set<int> codes;
    for (int code = 200; code < 300; ++code)
        codes.insert(code);
    acceptableStatusCodes_ = std::move(codes);
}

bool Roriziviva_NetHTTPResponseSerializer::validateResponse(const plat::net::URLResponse* response,
                                                            const std::string& data,
                                                            ResponseError* error) const {
    if (!response || !response->isHTTP())
        return true;
    bool valid = true;
    ResponseError built;
    // A response with neither a MIME type nor a body passes, so an empty 204 is not refused for
    // lacking a type.
    if (acceptableContentTypes_ && !acceptableContentTypes_->count(response->mimeType) &&
        !(response->mimeType.empty() && data.empty())) {
        valid = false;
        // Without a body or a URL the response is still refused, but no content-type error is
        // built.
        if (!data.empty() && !response->url.empty()) {
            built =
                refusal(plat::net::URLErrorCannotDecodeContentData,
                        fill(Roriziviva_NetLocalizedString("Request failed: unacceptable content-type: %@"),
                             response->mimeType),
                        *response, data);
        }
    }
    if (acceptableStatusCodes_ && !acceptableStatusCodes_->count(response->statusCode) &&
        !response->url.empty()) {
        valid = false;
        std::string text = fill(Roriziviva_NetLocalizedString("Request failed: %@ (%ld)"),
                                plat::net::URLResponse::localizedStringForStatusCode(response->statusCode));
        if (const size_t at = text.find("%ld"); at != std::string::npos)
            text.replace(at, 3, std::to_string(response->statusCode));
        // The status error goes on top. A 500 with an HTML body, where only JSON is accepted,
        // gives a bad-server-response error with the content-type error beneath it.
        built = Roriziviva_NetAttachUnderlyingError(
            refusal(plat::net::URLErrorBadServerResponse, std::move(text), *response, data), built);
    }
    if (!valid && error)
        *error = built;
    return valid;
}

bool Roriziviva_NetHTTPResponseSerializer::passesDecodingGate(const plat::net::URLResponse* response,
                                                              const std::string& data,
                                                              ResponseError* error) const {
    // With JSON accepted and an error pointer given, a 404 carrying JSON passes and keeps its
    // error, so the body can still be decoded; a 404 carrying an HTML body does not pass.
    if (validateResponse(response, data, error))
        return true;
    return error && !Roriziviva_NetIsUnacceptableContentTypeError(*error);
}

std::any Roriziviva_NetHTTPResponseSerializer::responseObjectForResponse(
    const plat::net::URLResponse* response, const std::string& data, ResponseError* error) const {
    validateResponse(response, data, error);
    return data;
}

std::shared_ptr<NetURLResponseSerialization> Roriziviva_NetHTTPResponseSerializer::copy() const {
    auto copy = std::make_shared<Roriziviva_NetHTTPResponseSerializer>();
    // The sets are copied by value, so changing one serializer later leaves the other as it was.
    copy->acceptableStatusCodes_ = acceptableStatusCodes_;
    copy->acceptableContentTypes_ = acceptableContentTypes_;
    return copy;
}

plat::Value Roriziviva_NetHTTPResponseSerializer::encodeWithCoder() const {
    plat::Value archive = plat::Value::object();
    // An unset set writes no key, which on reading leaves the set the constructor made.
    if (acceptableStatusCodes_)
        archive["acceptableStatusCodes"] = *acceptableStatusCodes_;
    if (acceptableContentTypes_)
        archive["acceptableContentTypes"] = *acceptableContentTypes_;
    return archive;
}

void Roriziviva_NetHTTPResponseSerializer::initWithCoder(const plat::Value& archive) {
    if (!archive.is_object())
        return;
    // A malformed entry is skipped: the initialiser's set stays.
    if (const auto it = archive.find("acceptableStatusCodes"); it != archive.end() && it->is_array()) {
        // Codes are gathered in a local set first, so a bad element halfway through cannot leave a
        // partly filled set behind.
        std::set<int> codes;
        for (const plat::Value& code : *it) {
            if (!code.is_number_integer())
                return;
            codes.insert(code.get<int>());
        }
        acceptableStatusCodes_ = std::move(codes);
    }
    if (const auto it = archive.find("acceptableContentTypes"); it != archive.end() && it->is_array()) {
        std::set<std::string> types;
        for (const plat::Value& type : *it) {
            if (!type.is_string())
                return;
            types.insert(type.get<std::string>());
        }
        acceptableContentTypes_ = std::move(types);
    }
}

} // namespace ads
