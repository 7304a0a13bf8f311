/*
 * Holds the outcome of one HTTP request and turns it into a property list on disk and back. The
 * constructors that take headers lower-case the names, and header() lower-cases its argument, so
 * lookups ignore case. saveToDisk() writes status, body and headers to the path that filePath()
 * builds, and readFromURL() rebuilds an object from such a file. The error is not written, so a
 * restored response has none.
 */
#include "analytics/upload/ReduvoHTTPResponse.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoiOSUtil.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/Value.h"
#include "platform/net/URLResponse.h"

namespace analytics {

namespace {
std::string lower(std::string s) {
    // std::tolower is undefined for negative values, which a plain char above 127 can be, so each
    // character goes through unsigned char first.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}
} // namespace

ReduvoHTTPResponse::ReduvoHTTPResponse(const plat::net::URLResponse* response, std::optional<std::string> body,
                                       std::optional<plat::Error> error)
    : error_(std::move(error)) {
    if (!response)
        return;
    statusCode_ = response->statusCode;
    // With a response, a missing body becomes an empty one, so an unset body_ from this
    // constructor means that no response arrived.
    body_ = body ? std::move(body) : std::string();
    // Names that differ only in case fall onto one key, and the one visited last wins.
    for (const auto& [name, value] : response->allHeaderFields)
        headers_[lower(name)] = value;
}

ReduvoHTTPResponse::ReduvoHTTPResponse(std::optional<std::string> body, int64_t statusCode, const Headers& headers,
                                       std::optional<plat::Error> error)
    : statusCode_(ReduvoUtil::int32FromNSInteger(statusCode)), body_(std::move(body)), error_(std::move(error)) {
    for (const auto& [name, value] : headers)
        headers_[lower(name)] = value;
}

std::optional<std::string> ReduvoHTTPResponse::header(const std::string& name) const {
    auto it = headers_.find(lower(name));
    return it == headers_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::string ReduvoHTTPResponse::description() const {
    return "status:" + std::to_string(statusCode_) + " error:" + (error_ ? error_->localizedDescription() : "(null)") +
           " body:" + (body_ ? *body_ : "(null)");
}

std::string ReduvoHTTPResponse::filePath(int64_t secondsSince1970) {
    std::string folder;
    if (ReduvoiOSUtil::getSystemVersionAsAnInteger() < 50100) {
        folder = plat::Paths::caches();
    } else {
        folder = plat::Paths::applicationSupport() + "/" + ReduvoUtil::kAgentFolderName;
        if (plat::Paths::createDirectories(folder))
            ReduvoUtil::addSkipBackupAttributeToItemAtURL(folder);
    }
    // The prefix is 15 characters and an int takes at most 11, so the name fits; 1700000000 gives
    // "/reduvoResponse1700000000".
    char name[64];
    std::snprintf(name, sizeof name, "/reduvoResponse%d", int(secondsSince1970));
    return folder + name;
}

std::optional<std::string> ReduvoHTTPResponse::saveToDisk() const {
    plat::Value headers = plat::Value::object();
    for (const auto& [k, v] : headers_)
        headers[k] = v;
    plat::Value plist = plat::Value::object();
    plist["statusCode"] = statusCode_;
    // An unset body is stored as empty data and so comes back from readFromURL() as a set, empty
    // string.
    const std::string bytes = body_.value_or("");
    plist["body"] = plat::makeData(bytes.data(), bytes.size());
    plist["headers"] = std::move(headers);
    const std::string path = filePath(int64_t(plat::Clock::wallTime()));
    if (!plat::Plist::writeFile(path, plist))
        return std::nullopt;
    ReduvoUtil::addSkipBackupAttributeToItemAtURL(path);
    return path;
}

std::optional<ReduvoHTTPResponse> ReduvoHTTPResponse::readFromURL(const std::string& path) {
    auto plist = plat::Plist::readFile(path);
    if (!plist || !plist->is_object())
        return std::nullopt;
    // Only an unreadable file or a root that is not an object fails the read. A missing or
    // mistyped status stays 0, such a body stays unset, and header values that are not strings are
    // dropped.
    int64_t status = 0;
    if (auto s = plist->find("statusCode"); s != plist->end() && s->is_number_integer())
        status = s->get<int64_t>();
    std::optional<std::string> body;
    if (auto b = plist->find("body"); b != plist->end() && b->is_binary())
        body = std::string(b->get_binary().begin(), b->get_binary().end());
    Headers headers;
    if (auto h = plist->find("headers"); h != plist->end() && h->is_object())
        for (const auto& [k, v] : h->items())
            if (v.is_string())
                headers[k] = v.get<std::string>();
    return ReduvoHTTPResponse(std::move(body), status, headers, std::nullopt);
}

} // namespace analytics
