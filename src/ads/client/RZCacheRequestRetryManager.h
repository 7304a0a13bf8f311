#pragma once
// Loads that met a prefetch cache not yet ready wait here, per kind, in parking order, and go
// out again as cache requests through the facade's public calls (with their guards) whenever
// the prefetch cache has news: its listing was answered, a video downloaded, a prefetch cycle
// ended, or prefetching will not run. A location parked twice is re-issued twice; the second finds the first
// pending.
//
// Threads: parking and re-issuing from any thread; one lock guards both lists and is never
// held while a location is re-issued.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/NotificationCenter.h"

namespace ads {

class RZCacheRequestRetryManager {
public:
    static RZCacheRequestRetryManager& shared();
    static void purgeSharedInstance(); // tests: nothing parked, as in a new process
    RZCacheRequestRetryManager();
    ~RZCacheRequestRetryManager();

    void addInterstitialRetryLocation(const std::string& location);
    void addRewardedRetryLocation(const std::string& location);
    void retryAllLocations();

    std::vector<std::string> interstitialRetries() const;
    std::vector<std::string> rewardedRetries() const;

private:
    void addLocation(const std::string& location, std::vector<std::string>& list);
    template <typename Block> void retryLocations(std::vector<std::string>& list, Block block);

    mutable std::mutex mutex_;
    std::vector<std::string> interstitialRetries_, rewardedRetries_;
    std::vector<plat::NotificationCenter::Token> observers_;
};

} // namespace ads
