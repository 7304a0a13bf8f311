/*
 * Fetches the ad client's configuration, keeps it in the user defaults and answers typed questions
 * about it. A reply's top-level members are stripped of nulls and stored under a common key
 * prefix; the getters read the store afresh at each call and fall back to a default when a value
 * is absent or of the wrong type. One request runs at a time, guarded by isUpdating_. A missing
 * user agent is asked for along the way, and completion may wait for it for a limited time.
 * RZHUtils at the end reads and changes values nested inside a stored dictionary.
 */
#include "ads/client/RZConfig.h"

#include <algorithm>

#include "ads/client/RZAnalytics.h"
#include "ads/net/RZDiskFailureLog.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZHURLUtility.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZThreadingHelper.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"

namespace ads {

namespace {

constexpr double kReferenceDateOffset = 978307200.0; // 2001-01-01 in seconds since 1970
// While this is off, neither requesting nor processing a configuration asks for a user agent, and
// completion does not wait for one.
std::atomic<bool> capturesUserAgent{true};

plat::UserDefaults& store() {
    return plat::UserDefaults::standardUserDefaults();
}

plat::Value stored(const std::string& key) {
    return store().objectForKey(RZConfig::namespacedKey(key));
}

// Accepts numbers as well as text, since a server may send either: 12345 becomes "12345".
// Booleans, arrays, objects and null give nullopt.
std::optional<std::string> stringValue(const plat::Value& v) {
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_number_integer())
        return std::to_string(v.get<long long>());
    if (v.is_number())
        return v.dump();
    return std::nullopt;
}

bool boolValue(const plat::Value& v) {
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0;
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        // The match is exact: other spellings, such as "True" or "on", count as false. So does an
        // absent value, which arrives here as null.
        return s == "1" || s == "YES" || s == "yes" || s == "true" || s == "TRUE";
    }
    return false;
}

plat::Value webviewMember(const std::string& member) {
    const plat::Value webview = stored("webview");
    if (!webview.is_object() || !webview.contains(member))
        return nullptr;
    return webview[member];
}

// The fallback serves an absent member alone. A value that is present but unusable gives 0: "abc"
// makes stoll throw, and a boolean reaches the last line. A fraction is truncated, 1.9 to 1, and
// "12abc" reads as 12.
int64_t integerMember(const std::string& member, int64_t fallback) {
    const plat::Value v = webviewMember(member);
    if (v.is_number())
        return v.is_number_float() ? static_cast<int64_t>(v.get<double>()) : v.get<int64_t>();
    if (v.is_string()) {
        try {
            return std::stoll(v.get<std::string>());
        } catch (...) {
            return 0;
        }
    }
    return v.is_null() ? fallback : 0;
}

// The store holds no null: drop it at every level.
std::optional<plat::Value> withoutNulls(const plat::Value& v) {
    if (v.is_null())
        return std::nullopt;
    if (v.is_object()) {
        plat::Value out = plat::Value::object();
        for (auto it = v.begin(); it != v.end(); ++it)
            if (auto clean = withoutNulls(it.value()))
                out[it.key()] = std::move(*clean);
        return out;
    }
    if (v.is_array()) {
        plat::Value out = plat::Value::array();
        for (const auto& item : v)
            if (auto clean = withoutNulls(item))
                out.push_back(std::move(*clean));
        return out;
    }
    return v;
}

} // namespace

RZConfig::RZConfig() {
    store().registerDefaults(plat::Value::object());
}

RZConfig& RZConfig::shared() {
    static RZConfig* config = new RZConfig(); // lives for the process, as the blocks may
    return *config;
}

void RZConfig::requestConfig(std::function<void(bool)> completion) {
    shared().requestConfigInternal(std::move(completion));
}

void RZConfig::requestConfigInternal(std::function<void(bool)> completion) {
    bool expected = false;
    // The exchange tests and sets the flag in one step, so of two simultaneous calls one goes on.
    // The other returns here, and its completion is not called.
    if (!isUpdating_.compare_exchange_strong(expected, true))
        return;
    RZLogVerbose("RZConfig requestConfig= %f", plat::Clock::wallTime() - kReferenceDateOffset);
    // Without a user agent (a first start) the engine's is asked for first: this request, and
    // every one after it, waits for the answer in the network manager and carries it.
    if (!currentUserAgent() && capturesUserAgent.load())
        captureUserAgent(nullptr);
    auto request = RZHTTPAPIRequest::create(kConfigPath);
    // Shared because the success and the failure block both need the one completion.
    auto done = std::make_shared<std::function<void(bool)>>(std::move(completion));
    RZNetworkManager::shared().addAPIRequest(
        request,
        [this, done](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any& object) {
            // Cleared before the completion runs, so that the completion may itself start another
            // request.
            isUpdating_ = false;
            auto complete = [done] {
                if (*done)
                    (*done)(true);
            };
            // A reply without a "response" member leaves the stored settings alone and still
            // completes with true.
            if (const auto* json = std::any_cast<plat::Value>(&object);
                json && json->is_object() && json->contains("response"))
                processConfig((*json)["response"], complete);
            else
                complete();
        },
        [this, done](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&,
                     const plat::Error&) {
            isUpdating_ = false;
            if (*done)
                (*done)(false);
        },
        true);
}

void RZConfig::processConfig(const plat::Value& config, std::function<void()> captured) {
    RZLogVerbose("RZConfig processConfig %f", plat::Clock::wallTime() - kReferenceDateOffset);
    // Decided once, before anything is stored, because it settles who calls `captured`. If the
    // configuration brings a user agent, a second test at the end would say no capture is needed,
    // although `captured` has already been moved into captureUserAgent().
    const bool capture = !currentUserAgent() && capturesUserAgent.load();
    if (capture)
        captureUserAgent(std::move(captured));
    if (config.is_object()) {
        for (auto it = config.begin(); it != config.end(); ++it) {
            // A member that is null in the reply is skipped, so the value stored earlier stays in
            // force. The same holds for members the reply leaves out.
            if (auto clean = withoutNulls(it.value()))
                store().setObject(namespacedKey(it.key()), *clean);
        }
        store().synchronize();
        // Must follow the loop: autoIAPTrackingEnabled() reads the store, and earlier it would
        // still give the former setting.
        RZIAPPaymentObserver::sharedPaymentObserver().setConfigPreference(autoIAPTrackingEnabled());
    }
    if (!capture && captured)
        captured();
}

void RZConfig::captureUserAgent(std::function<void()> then) {
    // The answer comes from a process of its own, which can take seconds to start: nothing
    // waits for it but `then`, and that no longer than kUserAgentWait. An answer that comes
    // later is still kept, for the requests made after it.
    auto once = std::make_shared<std::function<void()>>(std::move(then));
    // Called by the timer and by the answer, whichever comes first. The exchange empties the
    // function before running it, so the later call finds nothing to do.
    auto proceed = [once] {
        if (auto next = std::exchange(*once, nullptr))
            next();
    };
    std::shared_ptr<plat::Timer> wait;
    // With no `then`, as when requestConfig asks ahead of its own request, there is nothing to
    // time out and no timer is made.
    if (*once)
        wait = plat::Timer::scheduled(
            kUserAgentWait, false, [proceed](plat::Timer&) { proceed(); }, &plat::RunLoop::main());
    RZHURLUtility::requestUserAgent([proceed, wait](std::optional<std::string> agent) {
        if (wait)
            wait->invalidate();
        // A configuration that named one meanwhile keeps it.
        if (agent && !currentUserAgent()) {
            setCurrentUserAgent(*agent);
            store().synchronize();
        }
        // Comes last, so that `then` finds the new agent already stored; it runs as well when no
        // agent was found.
        proceed();
    });
}

// Expects the full key: the setters add the prefix themselves, while the getters leave that to
// stored().
void RZConfig::setObject(const plat::Value& value, const std::string& fullKey) {
    store().setObject(fullKey, value);
    // The preferences say their own failure once, naming the file and the cause.
    if (!store().synchronize())
        RZLogDiskFailure(kSyncFailedLog, fullKey.c_str());
    else
        RZDiskWriteHeld();
}

// Readers and writers must agree on this key. A different prefix would hide everything saved under
// the present one.
std::string RZConfig::namespacedKey(const std::string& key) {
    return RZConfigKeyPrefix + key;
}

// Changes a setting the configuration has already made. With no stored "enabled" nothing is
// written, and webviewEnabled() goes on answering true.
void RZConfig::changeWebviewEnabling(bool enabled) {
    const std::vector<std::string> path = {namespacedKey("webview"), "enabled"};
    const plat::Value current = RZHUtils::valueForKeyPath(store(), path);
    if (!current.is_null())
        RZHUtils::setObject(store(), enabled, path);
}

std::optional<std::string> RZConfig::appId() {
    return stringValue(stored("appId"));
}
void RZConfig::setAppId(const std::string& appId) {
    setObject(appId, namespacedKey("appId"));
}
std::optional<std::string> RZConfig::appSignature() {
    return stringValue(stored("appSignature"));
}
void RZConfig::setAppSignature(const std::string& signature) {
    setObject(signature, namespacedKey("appSignature"));
}
plat::Value RZConfig::trackingLevels() {
    plat::Value v = stored("trackingLevels");
    // Anything but a dictionary is reported as null, so callers need to test for one case only;
    // apiRetryRules() does the same.
    return v.is_object() ? v : plat::Value(nullptr);
}
void RZConfig::setTrackingLevels(const plat::Value& levels) {
    setObject(levels, namespacedKey("trackingLevels"));
}
bool RZConfig::prefetchDisabled() {
    return boolValue(stored("prefetchDisable"));
}
bool RZConfig::publisherDisabled() {
    return boolValue(stored("publisherDisable"));
}
bool RZConfig::autoIAPTrackingEnabled() {
    return boolValue(stored("autoIAPTrackingEnable"));
}
bool RZConfig::webviewEnabled() {
    const plat::Value v = webviewMember("enabled");
    // Unlike the other switches, this one is on when absent.
    return v.is_null() ? true : boolValue(v);
}
int64_t RZConfig::webViewType() {
    const plat::Value v = webviewMember("type");
    // Gives 1 for exactly "wk" and 0 for everything else, an absent member included.
    return v.is_string() && v.get<std::string>() == "wk" ? 1 : 0;
}
std::vector<std::string> RZConfig::webviewDirectories() {
    const plat::Value v = webviewMember("directories");
    // The default pair stands in for a missing or malformed list; a list that is present replaces
    // it. "videos" is added to that list whenever it lacks it, so ["html"] gives "html" and
    // "videos", and an empty list gives "videos" alone.
    if (!v.is_array())
        return {"templates", "videos"};
    std::vector<std::string> out;
    for (const auto& item : v)
        if (auto s = stringValue(item))
            out.push_back(*s);
    if (std::find(out.begin(), out.end(), "videos") == out.end())
        out.push_back("videos");
    return out;
}
// Returns the stored value in its own type. webviewVersionText() makes it text for the endpoint
// paths: 3 becomes "3", while a dictionary falls back to "v2".
plat::Value RZConfig::webviewVersion() {
    const plat::Value v = webviewMember("version");
    return v.is_null() ? plat::Value("v2") : v;
}
std::string RZConfig::webviewVersionText() {
    return stringValue(webviewVersion()).value_or("v2");
}
int64_t RZConfig::cacheTimeToLive() {
    return integerMember("cacheTTLs", 864000);
}
int64_t RZConfig::cacheMaxBytes() {
    return integerMember("cacheMaxBytes", 50000000);
}
std::optional<std::string> RZConfig::configVariant() {
    return stringValue(stored("configVariant"));
}
std::optional<std::string> RZConfig::currentUserAgent() {
    return stringValue(stored("userAgent"));
}
void RZConfig::setCurrentUserAgent(const std::string& agent) {
    setObject(agent, namespacedKey("userAgent"));
}
bool RZConfig::retriesEnabled() {
    return boolValue(stored("retriesEnabledCoreDataSystem"));
}
int64_t RZConfig::cacheMaxAdUnits() {
    return integerMember("cacheMaxUnits", 10);
}
plat::Value RZConfig::apiRetryRules() {
    plat::Value v = stored("apiRetryRules");
    return v.is_object() ? v : plat::Value(nullptr);
}

// With no version stored the path is "/webview/v2/prefetch". The version is read at each call, so
// a new configuration changes the endpoints at once.
std::string RZConfig::getAPIEndpointWebPrefetch() {
    return "/webview/" + webviewVersionText() + "/prefetch";
}
std::string RZConfig::getAPIEndpointRewardedWebGet() {
    return "/webview/" + webviewVersionText() + "/reward/get";
}
std::string RZConfig::getAPIEndpointInterstitialWebGet() {
    return "/webview/" + webviewVersionText() + "/interstitial/get";
}

// Clears the request guard alone; the stored values stay.
void RZConfig::resetForTesting() {
    shared().isUpdating_ = false;
}

void RZConfig::setCapturesUserAgent(bool on) {
    capturesUserAgent = on;
}

// Walks down one dictionary per key and gives null for an empty path, a missing key or a step that
// is no dictionary. A stored null thus looks the same as an absent value.
plat::Value RZHUtils::valueForKeyPath(plat::UserDefaults& defaults, const std::vector<std::string>& keys) {
    if (keys.empty())
        return nullptr;
    plat::Value current = defaults.objectForKey(keys[0]);
    for (size_t i = 1; i < keys.size(); ++i) {
        if (!current.is_object() || !current.contains(keys[i]))
            return nullptr;
        // The member lives inside `current`, so it is copied out before `current` is replaced.
        plat::Value next = current[keys[i]];
        current = std::move(next);
    }
    return current;
}

void RZHUtils::setObject(plat::UserDefaults& defaults, const plat::Value& value,
                         const std::vector<std::string>& keys) {
    // A value is written for a path of exactly two keys whose first names a stored dictionary; in
    // other cases the store is merely synchronized. The whole dictionary is read, changed and put
    // back, so its other members survive: setting "enabled" to false keeps "type" as it was.
    if (keys.size() == 2) {
        plat::Value dictionary = defaults.objectForKey(keys[0]);
        if (dictionary.is_object()) {
            dictionary[keys[1]] = value;
            defaults.removeObjectForKey(keys[0]);
            defaults.setObject(keys[0], dictionary);
        }
    }
    if (!defaults.synchronize()) {
        std::string path;
        for (const auto& k : keys)
            path += (path.empty() ? "" : ".") + k;
        RZLogDiskFailure(kSyncFailedLog, path.c_str());
    } else {
        RZDiskWriteHeld();
    }
}

} // namespace ads
