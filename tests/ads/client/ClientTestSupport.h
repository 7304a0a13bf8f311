#pragma once
// What the ad client's tests share: a fresh client (facade, tracker, configuration, stored
// files and preferences) on the virtual clock against the loopback ad server, a delegate that
// records what it hears and on which thread, and helpers to read the server's requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "ads/client/RZConfig.h"
#include "ads/client/RZTrack.h"
#include "ads/client/Roriziviva.h"
#include "ads/client/RorizivivaDelegate.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZPersistenceStore.h"
#include "ads/net/RZVideoPrefetcher.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/FileManager.h"
#include "platform/Paths.h"
#include "platform/Reachability.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/AdServer.h"
#include "support/VirtualTime.h"

namespace clienttest {

inline constexpr const char* kAppId = "6a1c93e0d45b7f28e9c0b113";
inline constexpr const char* kSignature = "3b9e0c7d21a84f56e0d9c3b2a17f48e6d5c0b9a1";

// A process's worth of client state, forgotten: the next facade and tracker start from disk.
inline void forgetClient() {
    ads::Roriziviva::purgeSharedInstance();
    ads::RZTrack::purgeSharedInstance();
    ads::RZTrack::setStoredObserver(nullptr);
    ads::RZConfig::resetForTesting();
}

// Also the stored preferences, batches and session file, as a fresh installation.
inline void wipeClient() {
    forgetClient();
    plat::UserDefaults::resetStandardUserDefaults();
    plat::FileManager::removeItem(plat::Paths::preferences() + "/pingpong.plist");
    ads::RZPersistenceStore::deleteDirectory(ads::RZTrack::kTrackDirectory);
}

struct Heard {
    std::string callback, location;
    uint64_t code = 0;
    bool onMain = false;
};

// Implements the callbacks it is given (all by default) and records them.
class RecordingDelegate : public ads::RorizivivaDelegate {
public:
    explicit RecordingDelegate(std::set<ads::RorizivivaCallback> implemented = {}) : implemented_(std::move(implemented)) {}
    bool respondsTo(ads::RorizivivaCallback c) const override { return implemented_.empty() || implemented_.count(c); }

    void didInitialize(bool status) override { add("didInitialize", status ? "YES" : "NO"); }
    bool shouldRequestInterstitial(const std::string& l) override {
        add("shouldRequestInterstitial", l);
        return allowRequests;
    }
    void didCacheInterstitial(const std::string& l) override { add("didCacheInterstitial", l); }
    void didFailToLoadInterstitial(const std::string& l, uint64_t code) override {
        add("didFailToLoadInterstitial", l, code);
    }
    void didFailToRecordClick(const std::string& l, uint64_t code) override { add("didFailToRecordClick", l, code); }
    void didFailToLoadInPlay(const std::string& l, uint64_t code) override { add("didFailToLoadInPlay", l, code); }
    void didFailToLoadMoreApps(const std::string& l, uint64_t code) override { add("didFailToLoadMoreApps", l, code); }
    void didCompleteRewardedVideo(const std::string& l, int32_t reward) override {
        add("didCompleteRewardedVideo", l, static_cast<uint64_t>(reward));
    }
    void didDisplayInterstitial(const std::string& l) override { add("didDisplayInterstitial", l); }
    void willDisplayView() override { add("willDisplayView", ""); }
    bool shouldDisplayInterstitial(const std::string& l) override {
        add("shouldDisplayInterstitial", l);
        return allowDisplays;
    }
    void didDismissInterstitial(const std::string& l) override { add("didDismissInterstitial", l); }
    void didCloseInterstitial(const std::string& l) override { add("didCloseInterstitial", l); }
    void didClickInterstitial(const std::string& l) override { add("didClickInterstitial", l); }
    bool shouldDisplayMoreApps(const std::string& l) override {
        add("shouldDisplayMoreApps", l);
        return allowDisplays;
    }
    void didDisplayMoreApps(const std::string& l) override { add("didDisplayMoreApps", l); }
    void didCacheMoreApps(const std::string& l) override { add("didCacheMoreApps", l); }
    void didDismissMoreApps(const std::string& l) override { add("didDismissMoreApps", l); }
    void didCloseMoreApps(const std::string& l) override { add("didCloseMoreApps", l); }
    void didClickMoreApps(const std::string& l) override { add("didClickMoreApps", l); }
    bool shouldDisplayRewardedVideo(const std::string& l) override {
        add("shouldDisplayRewardedVideo", l);
        return allowDisplays;
    }
    void didDisplayRewardedVideo(const std::string& l) override { add("didDisplayRewardedVideo", l); }
    void didCacheRewardedVideo(const std::string& l) override { add("didCacheRewardedVideo", l); }
    void didFailToLoadRewardedVideo(const std::string& l, uint64_t code) override {
        add("didFailToLoadRewardedVideo", l, code);
    }
    void didDismissRewardedVideo(const std::string& l) override { add("didDismissRewardedVideo", l); }
    void didCloseRewardedVideo(const std::string& l) override { add("didCloseRewardedVideo", l); }
    void didClickRewardedVideo(const std::string& l) override { add("didClickRewardedVideo", l); }
    void didCacheInPlay(const std::string& l) override { add("didCacheInPlay", l); }
    void willDisplayVideo(const std::string& l) override { add("willDisplayVideo", l); }
    void didPauseClickForConfirmation() override { add("didPauseClickForConfirmation", ""); }
    void didCompleteAppStoreSheetFlow() override { add("didCompleteAppStoreSheetFlow", ""); }
    void didDismissView() override { add("didDismissView", ""); }

    // The callbacks heard, in order, without the given ones.
    std::vector<std::string> sequence(const std::set<std::string>& without = {}) const {
        std::vector<std::string> out;
        for (const auto& h : heard())
            if (!without.count(h.callback))
                out.push_back(h.callback);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        heard_.clear();
    }

    std::vector<Heard> heard() const {
        std::lock_guard lock(mutex_);
        return heard_;
    }
    int count(const std::string& callback) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(heard_.begin(), heard_.end(),
                                              [&](const Heard& h) { return h.callback == callback; }));
    }
    bool allowRequests = true;
    bool allowDisplays = true;

private:
    void add(std::string callback, std::string location, uint64_t code = 0) {
        std::lock_guard lock(mutex_);
        heard_.push_back({std::move(callback), std::move(location), code, plat::RunLoop::isMainThread()});
    }
    std::set<ads::RorizivivaCallback> implemented_;
    mutable std::mutex mutex_;
    std::vector<Heard> heard_;
};

inline std::vector<std::string> paths(const testsupport::AdServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.received())
        out.push_back(r.request.path);
    return out;
}

inline int countOf(const testsupport::AdServer& server, const std::string& path) {
    const auto all = paths(server);
    return static_cast<int>(std::count(all.begin(), all.end(), path));
}

// A fresh client on the virtual clock, talking to the loopback server.
class ClientTest : public testing::Test {
protected:
    void SetUp() override {
        ads::RZNetworkManager::resetForTesting();
        wipeClient();
        ads::RZConfig::setCapturesUserAgent(false);
        ads::RZNetworkManager::shared();
        ASSERT_TRUE(adstest::setNetwork(plat::Reachability::kReachable, 2));
    }
    void TearDown() override {
        settle(); // what is under way ends here, not in the next test
        // Requests this test left waiting or running are dropped, and their failures heard now.
        ads::RZNetworkManager::resetForTesting();
        settle();
        forgetClient();
        ads::RZLogLevel = savedLevel;
    }

    // Runs the main loop until `done` holds: requests travel on real threads, so waits on them
    // go by condition (virtual time creeps on meanwhile), never by a guessed span.
    bool until(const std::function<bool()>& done, double realSeconds = 30) {
        return adstest::runMainUntil(done, realSeconds);
    }
    // Until no request or worker is under way and the main queue is empty. A transfer waiting
    // for the server's answer keeps no thread busy, so the requests are counted too.
    void settle() {
        const auto quiet = [] { return !plat::Clock::anyBusy() && ads::RZNetworkManager::requestsInFlight() == 0; };
        until(quiet);
        time.runUntilIdle();
        until(quiet);
        time.runUntilIdle();
    }

    // A configuration answer that enables these tracking levels.
    static plat::Value levelsOf(const std::map<std::string, bool>& levels) {
        plat::Value out = plat::Value::object();
        for (const auto& [level, on] : levels)
            out[level] = on;
        return out;
    }
    void enableLevels(const std::map<std::string, bool>& levels) {
        plat::Value response = plat::Value::object();
        response["trackingLevels"] = levelsOf(levels);
        server.scriptBody("/api/config", {{"status", 200}, {"response", response}});
    }
    void storeLevels(const std::map<std::string, bool>& levels) { ads::RZConfig::setTrackingLevels(levelsOf(levels)); }

    std::shared_ptr<RecordingDelegate> start(std::set<ads::RorizivivaCallback> implemented = {}) {
        auto delegate = std::make_shared<RecordingDelegate>(std::move(implemented));
        delegates.push_back(delegate);
        ads::Roriziviva::startWithAppId(kAppId, kSignature, delegate);
        return delegate;
    }

    int savedLevel = ads::RZLogLevel.load();
    testsupport::VirtualTime time;
    testsupport::AdServer server{kSignature};
    adstest::EndpointGuard endpoint{server.baseURL()};
    adstest::NetworkOverride network;
    std::vector<std::shared_ptr<RecordingDelegate>> delegates;
};

} // namespace clienttest
