/*
 * Keeps archived values on disk, one file per prefix, API key and version. Saving, reading and
 * removing each build the path through the same function, so a value is found again only with the
 * prefix and version flag it was saved under. The mutex covers just the shared pointer; file
 * operations take no lock here.
 */
#include "analytics/ReduvoFileCache.h"

#include <unistd.h>

#include <cstdarg>
#include <mutex>

#include "analytics/ReduvoUtil.h"
#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/Value.h"

namespace analytics {
namespace {

constexpr const char* kNotSaved = "ReduvoFileCache: object[%s] cannot be saved to disk";

std::mutex sharedMutex;
std::shared_ptr<ReduvoFileCache> sharedCache;

// A NUL matters because the name is formatted from C strings: "a\0b" would be cut to "a" and share
// that prefix's file.
bool usableInName(const std::string& part) {
    return part.find('/') == std::string::npos && part.find('\0') == std::string::npos;
}

} // namespace

std::shared_ptr<ReduvoFileCache> ReduvoFileCache::createInstanceWithApiKey(const std::string& apiKey,
                                                                           const std::string& agentVersion) {
    std::lock_guard<std::mutex> lock(sharedMutex);
    if (!sharedCache)
        sharedCache = std::make_shared<ReduvoFileCache>(apiKey, agentVersion);
    return sharedCache;
}

std::shared_ptr<ReduvoFileCache> ReduvoFileCache::instance() {
    std::lock_guard<std::mutex> lock(sharedMutex);
    return sharedCache;
}

void ReduvoFileCache::cleanup() {
    std::lock_guard<std::mutex> lock(sharedMutex);
    // Drops only this reference: callers still holding the cache can go on using it, and the next
    // creation takes new strings.
    sharedCache.reset();
}

ReduvoFileCache::ReduvoFileCache(std::string apiKey, std::string agentVersion)
    : apiKey_(std::move(apiKey)), agentVersion_(std::move(agentVersion)) {}

std::optional<std::string> ReduvoFileCache::createFilePath(const std::string& prefix,
                                                           bool forCurentAgentVersion) const {
    const std::string version = forCurentAgentVersion ? agentVersion_ : std::string();
    if (!usableInName(prefix) || !usableInName(apiKey_) || !usableInName(version))
        return std::nullopt;
    // With prefix "p", key "K" and version "1.2" the name ends in "reduvoCache_p_K_1.2.archive";
    // without the version, in "reduvoCache_p_K_.archive".
    return plat::format(kNameFormat, ReduvoUtil::filePathDirectory().c_str(), prefix.c_str(), apiKey_.c_str(),
                        version.c_str());
}

std::optional<std::string> ReduvoFileCache::save(const plat::Value& object, const std::string& prefix,
                                                 bool forCurentAgentVersion) const {
    const auto path = createFilePath(prefix, forCurentAgentVersion);
    // An unusable name and a failed write both end in the log line below.
    if (path && ReduvoUtil::archiveObject(object, *path))
        return path;
    ReduvoUtil::log(2, kNotSaved, ReduvoUtil::valueText(object).c_str());
    return std::nullopt;
}

std::optional<plat::Value> ReduvoFileCache::get(const std::string& prefix, bool forCurentAgentVersion) const {
    const auto path = createFilePath(prefix, forCurentAgentVersion);
    if (!path || !ReduvoUtil::dataExistsAtPath(*path))
        return std::nullopt;
    return ReduvoUtil::safeUnarchiveObjectWithFile(*path);
}

bool ReduvoFileCache::remove(const std::string& prefix, bool forCurentAgentVersion) const {
    const auto path = createFilePath(prefix, forCurentAgentVersion);
    // False covers a missing file, a failed unlink and an unusable name alike.
    return path && ::unlink(path->c_str()) == 0;
}

} // namespace analytics
