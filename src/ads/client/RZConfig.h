#pragma once
// The ad network's configuration of this client: fetched once per start from "/api/config",
// every key of its "response" kept in the preferences store under the client's own prefix, and
// read back through typed getters with the client's defaults. The same store keeps the
// application id and signature the host started with. Getters and setters: any thread (the
// store locks itself); the request's blocks run on the main queue.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace plat {
class UserDefaults;
}

namespace ads {

inline constexpr const char* RZConfigKeyPrefix = "com.roriziviva.config.";

class RZConfig {
public:
    static constexpr const char* kSyncFailedLog = "RZConfig: Could not synchronize key - %s";
    static constexpr const char* kConfigPath = "/api/config";

    static RZConfig& shared();

    // Sends the configuration request unless one is in flight (then the completion is never
    // called); the completion hears true on success, false on failure, on the main queue. With
    // no user agent stored yet, the web engine's is asked for first (RZHURLUtility::
    // requestUserAgent): the request, and every ad request after it, waits for the answer
    // (RZNetworkManager::addAPIRequest) and carries it.
    static void requestConfig(std::function<void(bool)> completion);
    void requestConfigInternal(std::function<void(bool)> completion);
    // Stores every key of the configuration. A null (or a null inside a dictionary or array)
    // is left out: the store cannot hold it, and the getter keeps its earlier or default value.
    // With no user agent stored yet, the engine's is asked for (without waiting for it), and
    // `captured` runs on the main queue once it is stored, or kUserAgentWait seconds have
    // passed without it; otherwise `captured` runs at once.
    void processConfig(const plat::Value& config, std::function<void()> captured = nullptr);
    // The longest the configuration's completion waits for the user agent (the requests
    // themselves wait for it in the network manager, up to the question's own bound).
    static constexpr double kUserAgentWait = 5;
    bool isUpdating() const { return isUpdating_.load(); }

    static void setObject(const plat::Value& value, const std::string& fullKey);
    static std::string namespacedKey(const std::string& key);
    static void changeWebviewEnabling(bool enabled);

    static std::optional<std::string> appId();
    static void setAppId(const std::string& appId);
    static std::optional<std::string> appSignature();
    static void setAppSignature(const std::string& signature);
    static plat::Value trackingLevels(); // null when none is stored
    static void setTrackingLevels(const plat::Value& levels);
    static bool prefetchDisabled();
    static bool publisherDisabled();
    static bool autoIAPTrackingEnabled();
    static bool webviewEnabled();
    static int64_t webViewType();
    static std::vector<std::string> webviewDirectories();
    static plat::Value webviewVersion();
    static std::string webviewVersionText(); // the version as a path component
    static int64_t cacheTimeToLive();
    static int64_t cacheMaxBytes();
    static std::optional<std::string> configVariant();
    static std::optional<std::string> currentUserAgent();
    static void setCurrentUserAgent(const std::string& agent);
    static bool retriesEnabled();
    static int64_t cacheMaxAdUnits();
    static plat::Value apiRetryRules();

    static std::string getAPIEndpointWebPrefetch();
    static std::string getAPIEndpointRewardedWebGet();
    static std::string getAPIEndpointInterstitialWebGet();

    // Tests: a fresh configuration state (the store itself is the test's).
    static void resetForTesting();
    // Whether the web engine's user agent is asked for when none is stored (a program is run
    // for it). Tests of the client's own roads turn it off.
    static void setCapturesUserAgent(bool on);

private:
    RZConfig();
    static void captureUserAgent(std::function<void()> then);
    std::atomic<bool> isUpdating_{false};
};

// Values at a path of keys inside the preferences store's dictionaries.
class RZHUtils {
public:
    static constexpr const char* kSyncFailedLog =
        "NSUserDefaults+RZHUtils: Could not synchronize keypath - %s";
    // Null when a level is missing or not a dictionary.
    static plat::Value valueForKeyPath(plat::UserDefaults& defaults, const std::vector<std::string>& keys);
    // Two keys (A, B): sets B inside the dictionary stored under A; nothing when A holds none.
    static void setObject(plat::UserDefaults& defaults, const plat::Value& value,
                          const std::vector<std::string>& keys);
};

} // namespace ads
