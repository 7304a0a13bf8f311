#pragma once
// In-play ads: the host draws them itself. The manager fetches them in batches of 10 while a
// location's queue holds fewer than 20, loads each ad's large icon before the ad joins the
// queue, and reports the host's display ("/inplay/show") and taps (the facade's click road).
// RZInPlay is the ad object the host receives.
//
// Threads: the queues sit under the manager's lock (filled on the main thread, emptied on the
// host's thread, read from the facade's global queue). Icons load off the main thread through
// the network layer, with the image cache's time and size limits. Each tap on a shown ad goes to
// the facade's click road, which counts it against the ad's own impression (one click at a time,
// one per gesture; RZClickRecord).
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ads/client/RZImpression.h"
#include "platform/Error.h"
#include "platform/Value.h"

namespace ads {

class RZInPlayManager;

enum RZInPlayState : int { RZInPlayStateNew = 0, RZInPlayStateReady = 1, RZInPlayStateShown = 2 };

class RZInPlay {
public:
    RZInPlay();
    void show();  // the host put it on screen (once, from ready)
    void click(); // the user tapped it (once shown)
    void clearCache();

    std::optional<std::string> location;
    std::string appIcon; // the bytes of the large icon image
    std::optional<std::string> appName;
    plat::Value metaData; // the batch entry it was made from
    std::atomic<int> inPlayState{RZInPlayStateNew};

private:
    friend class RZInPlayManager;
    std::weak_ptr<RZInPlayManager> inPlayManager_;
    std::shared_ptr<RZImpression> impression_; // made at the first tap, under the manager's lock
};

class RZInPlayManager : public std::enable_shared_from_this<RZInPlayManager> {
public:
    using Str = std::optional<std::string>;
    using Success = std::function<void(const plat::Value& body)>;
    using Failure = std::function<void(const plat::Error& error, const plat::Value& body)>;
    static constexpr size_t kQueueTarget = 20;
    static constexpr unsigned kBatchSize = 10;
    static constexpr const char* kGetWithoutLocationWarning =
        "\n \n Roriziviva Integration Warning: A valid location parameter is required for getInPlay:\n \n ";
    static constexpr const char* kGetBeforeStartWarning =
        "\n \n Roriziviva Integration Warning: startWithAppId:appSignature:delegate must be called before "
        "getInPlay:\n \n ";

    static RZInPlayManager& shared();
    static std::shared_ptr<RZInPlayManager> sharedPointer();
    static void purgeSharedInstance(); // tests
    RZInPlayManager();

    void startCachingInPlay(const std::string& location);
    // Without a location nothing is cached: the refill it asks for reports load error 11.
    std::shared_ptr<RZInPlay> getInPlay(const Str& location);
    bool hasInPlay(const std::string& location);
    void getBatch(const std::string& location, unsigned amount, Success success, Failure failure);
    // One in-play ad asked for at "/inplay/get"; the host's queue is not touched (no flow of the
    // client calls it).
    void get(const Str& location, Success success, Failure failure);
    void show(const plat::Value& data, const Str& location, Success success, Failure failure);
    // A tap on a shown ad, handed to the facade's click road.
    void click(RZInPlay& ad);
    void addInPlayRequest(const Str& location, const std::shared_ptr<class RZHTTPAPIRequest>& request,
                          Success success, Failure failure);
    void clearCache();
    size_t queued(const std::string& location);

private:
    void queueBatch(const std::string& location, const plat::Value& entries);

    std::mutex mutex_;
    std::map<std::string, std::deque<std::shared_ptr<RZInPlay>>> cacheDictionary_;
    std::shared_ptr<RZImpression> impression_; // the last tap's
};

} // namespace ads
