#pragma once
// What the tests of the ad API road share: a client context whose facts a test sets, which
// records the tracking events and exceptions it is handed; and a guard that points requests at
// a base URL and puts the network on or off through the reachability override.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NetTestHelpers.h"
#include "ads/net/RZClientContext.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/Roriziviva_NetNetworkReachabilityManager.h"
#include "platform/Reachability.h"
#include "platform/Value.h"

namespace adstest {

struct TestContext : ads::RZClientContext {
    std::optional<std::string> appId_ = "app-123";
    std::string appSignature_ = "0123456789abcdef0123456789abcdef01234567";
    bool sandboxed = false;
    std::optional<std::string> templateGUID;
    std::string framework_;
    std::optional<std::string> customId_;
    long orientation_ = 3;
    std::string mediation_, frameworkVersion_, wrapperVersion_;
    std::optional<std::string> sessionID_ = "session-1";
    std::optional<std::string> configVariant_, userAgent_;
    std::string webviewVersion_ = "v2";
    plat::Value trackingLevels_;

    struct Event {
        std::string event, kingdom, phylum;
        plat::Value meta;
    };
    mutable std::mutex mutex;
    std::vector<Event> events;
    std::vector<std::string> exceptions; // "what|class|method"

    std::optional<std::string> appId() const override { return appId_; }
    std::string appSignature() const override { return appSignature_; }
    bool isSandBoxed() const override { return sandboxed; }
    std::optional<std::string> currentTemplateGUID() const override { return templateGUID; }
    std::string framework() const override { return framework_; }
    std::optional<std::string> customId() const override { return customId_; }
    long orientation() const override { return orientation_; }
    std::string mediation() const override { return mediation_; }
    std::string frameworkVersion() const override { return frameworkVersion_; }
    std::string wrapperVersion() const override { return wrapperVersion_; }
    std::optional<std::string> sessionID() const override { return sessionID_; }
    std::optional<std::string> configVariant() const override { return configVariant_; }
    std::optional<std::string> currentUserAgent() const override { return userAgent_; }
    std::string webviewVersion() const override { return webviewVersion_; }
    plat::Value trackingLevels() const override { return trackingLevels_; }
    void trackRequestEvent(const std::string& event, const std::string& kingdom, const std::string& phylum,
                           const plat::Value& meta) override {
        std::lock_guard lock(mutex);
        events.push_back({event, kingdom, phylum, meta});
    }
    void trackException(const std::string& what, const std::string& className,
                        const std::string& method) override {
        std::lock_guard lock(mutex);
        exceptions.push_back(what + "|" + className + "|" + method);
    }
    std::vector<Event> recordedEvents() const {
        std::lock_guard lock(mutex);
        return events;
    }
    std::vector<std::string> recordedExceptions() const {
        std::lock_guard lock(mutex);
        return exceptions;
    }
};

// Installs a fresh TestContext for the life of the object.
struct ContextGuard {
    std::shared_ptr<TestContext> context = std::make_shared<TestContext>();
    ContextGuard() { ads::RZClientContext::setShared(context); }
    ~ContextGuard() { ads::RZClientContext::setShared(nullptr); }
    TestContext* operator->() const { return context.get(); }
};

// Requests go to this base URL for the life of the object.
struct EndpointGuard {
    explicit EndpointGuard(const std::string& baseURL) {
        ads::RZHTTPAPIRequest::initEndpointOverride({"pingpong", "rz_endpoint", baseURL});
    }
    ~EndpointGuard() { ads::RZHTTPAPIRequest::initEndpointOverride({}); }
};

// Makes every reachability target report the flags, and waits until the shared monitor has
// heard of it (the network manager started it).
inline bool setNetwork(uint32_t flags, int64_t expectedStatus) {
    plat::Reachability::setOverride(flags);
    auto monitor = ads::Roriziviva_NetNetworkReachabilityManager::sharedManager();
    return runMainUntil([&] { return monitor->networkReachabilityStatus() == expectedStatus; });
}

struct NetworkOverride {
    ~NetworkOverride() { plat::Reachability::setOverride(std::nullopt); }
};

} // namespace adstest
