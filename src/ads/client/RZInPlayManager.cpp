/*
 * Keeps a queue of ready in-play ads per location and reports what the host does with them.
 * startCachingInPlay requests a batch, queueBatch loads the icons and then queues the ads, and
 * getInPlay hands out the oldest one. The ad moves from ready to shown in show(), and only a shown
 * ad passes its taps to the manager. The queues and each ad's impression are guarded by the
 * manager's mutex_, while the shared instance has a lock of its own.
 */
#include "ads/client/RZInPlayManager.h"

#include "ads/client/RZTrack.h"
#include "ads/client/Roriziviva.h"
#include "ads/net/RZHURLUtility.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZWebImageCache.h"
#include "platform/Application.h"
#include "platform/net/URLRequest.h"

namespace ads {

namespace {

// Guards the creation and replacement of the shared manager. purgeSharedInstance takes a manager's
// mutex_ while holding this one, so code holding mutex_ must not call sharedPointer(), nor
// construct an RZInPlay, whose constructor calls it.
std::mutex sharedMutex;
std::shared_ptr<RZInPlayManager>& slot() {
    static auto* s = new std::shared_ptr<RZInPlayManager>();
    return *s;
}

std::optional<std::string> textAt(const plat::Value& object, const char* key) {
    if (object.is_object() && object.contains(key) && object[key].is_string())
        return object[key].get<std::string>();
    return std::nullopt;
}

} // namespace

// ---- the ad the host holds ---------------------------------------------------------------

RZInPlay::RZInPlay() : inPlayManager_(RZInPlayManager::sharedPointer()) {}

void RZInPlay::show() {
    int ready = RZInPlayStateReady;
    // Ready becomes shown in one atomic step, so of several calls only the first sends a report.
    // An ad that is still new is refused as well.
    if (!inPlayState.compare_exchange_strong(ready, RZInPlayStateShown))
        return;
    auto manager = inPlayManager_.lock();
    if (!manager)
        return;
    // No success callback is given; addInPlayRequest tests for that. The state has already moved,
    // so a failed report leaves the ad shown and its taps still count.
    manager->show(metaData, location, nullptr, [](const plat::Error& error, const plat::Value& body) {
        RZLogError("Show InPlay failed with data:%s Error: %s", RZLog::escapedJSON(body).c_str(),
                   RZLog::escapedExcerpt(error.localizedDescription()).c_str());
    });
}

void RZInPlay::click() {
    if (inPlayState.load() != RZInPlayStateShown)
        return;
    if (auto manager = inPlayManager_.lock())
        manager->click(*this);
}

// Empties the queues of every location, not just this ad's.
void RZInPlay::clearCache() {
    RZInPlayManager::shared().clearCache();
}

// ---- the manager -------------------------------------------------------------------------

std::shared_ptr<RZInPlayManager> RZInPlayManager::sharedPointer() {
    std::lock_guard lock(sharedMutex);
    // Made on first use and again after a purge. It has to be owned by a shared_ptr because the
    // caching code calls weak_from_this().
    if (!slot())
        slot() = std::make_shared<RZInPlayManager>();
    return slot();
}

RZInPlayManager& RZInPlayManager::shared() {
    return *sharedPointer();
}

// The old manager is emptied but kept for good in the retired list, so references handed out by
// shared() stay valid. The move leaves the slot null, and the next sharedPointer() call makes a
// new manager.
void RZInPlayManager::purgeSharedInstance() {
    std::lock_guard lock(sharedMutex);
    if (!slot())
        return;
    slot()->clearCache();
    static auto* retired = new std::vector<std::shared_ptr<RZInPlayManager>>();
    retired->push_back(std::move(slot()));
}

RZInPlayManager::RZInPlayManager() = default;

size_t RZInPlayManager::queued(const std::string& location) {
    std::lock_guard lock(mutex_);
    // Uses find, so asking about an unknown location does not add an empty queue for it.
    auto it = cacheDictionary_.find(location);
    return it == cacheDictionary_.end() ? 0 : it->second.size();
}

void RZInPlayManager::startCachingInPlay(const std::string& location) {
    {
        std::lock_guard lock(mutex_);
        // Counts only ads already in the queue. With 19 queued a batch of 10 is still requested,
        // so the queue can grow to 29; with 20 nothing is sent.
        if (cacheDictionary_[location].size() >= kQueueTarget)
            return;
    }
    std::weak_ptr<RZInPlayManager> weak = weak_from_this();
    getBatch(
        location, kBatchSize,
        [weak, location](const plat::Value& body) {
            // The weak pointer lets a reply that arrives after the manager is gone fall away. A
            // body without an "interstitials" array is dropped too.
            auto self = weak.lock();
            if (self && body.is_object() && body.contains("interstitials") && body["interstitials"].is_array())
                self->queueBatch(location, body["interstitials"]);
        },
        [location](const plat::Error& error, const plat::Value& body) {
            RZLogError("InPlay cache call failed with data: %s Error:%s", RZLog::escapedJSON(body).c_str(),
                       RZLog::escapedExcerpt(error.localizedDescription()).c_str());
            if (auto* f = Roriziviva::sharedRoriziviva())
                f->responseHasError(body, RZImpressionTypeInPlay, location);
        });
}

// Starts one icon load per entry and builds the ads only when the last one has answered. The
// shared Batch is kept alive by the callbacks that hold it.
void RZInPlayManager::queueBatch(const std::string& location, const plat::Value& entries) {
    // Icons load off the main thread, all at once; the ads join the queue in the batch's order
    // once every icon has answered. An entry whose icon does not come is left out.
    struct Batch {
        std::vector<plat::Value> entries;
        std::vector<std::optional<std::string>> icons;
        size_t waiting = 0;
    };
    auto batch = std::make_shared<Batch>();
    // Entries that are not objects are dropped before the icon slots are sized, so one index
    // serves both vectors.
    for (const auto& entry : entries)
        if (entry.is_object())
            batch->entries.push_back(entry);
    batch->icons.resize(batch->entries.size());
    // Set to the full count before any load starts. With three entries and no URL on the first,
    // its immediate answer takes this from 3 to 2; counting up inside the loop could reach zero
    // early and finish the batch too soon.
    batch->waiting = batch->entries.size();
    std::weak_ptr<RZInPlayManager> weak = weak_from_this();
    auto finish = [weak, location, batch] {
        auto self = weak.lock();
        auto* f = Roriziviva::sharedRoriziviva();
        if (!self)
            return;
        for (size_t i = 0; i < batch->entries.size(); ++i) {
            // Walking by index keeps the batch's order whatever order the icons came in. If the
            // second of three has no icon, the first and third are queued in that order.
            if (!batch->icons[i] || batch->icons[i]->empty())
                continue;
            // Constructed before mutex_ is taken, because the constructor takes the shared
            // instance's lock.
            auto ad = std::make_shared<RZInPlay>();
            ad->appName = textAt(batch->entries[i], "name");
            ad->metaData = batch->entries[i];
            ad->location = location;
            ad->appIcon = *batch->icons[i];
            // Set before the ad is queued, since hasInPlay() looks for this state and show()
            // starts only from it.
            ad->inPlayState = RZInPlayStateReady;
            {
                // Locked for each push and released before the delegate is told, so a delegate
                // that calls getInPlay() at once does not deadlock and finds the ad queued.
                std::lock_guard lock(self->mutex_);
                self->cacheDictionary_[location].push_back(ad);
            }
            if (f)
                f->delegateManager()->didCacheInPlay(location);
        }
    };
    // With no entries no answer would ever count down, so there is nothing to wait for.
    if (batch->entries.empty())
        return;
    for (size_t i = 0; i < batch->entries.size(); ++i) {
        const plat::Value& entry = batch->entries[i];
        std::optional<std::string> url;
        if (entry.contains("icons") && entry["icons"].is_object())
            url = textAt(entry["icons"], "lg");
        auto answered = [batch, i, finish](std::optional<std::string> bytes) {
            // An icon of exactly the limit is kept; one byte more and it is treated as missing.
            if (bytes && static_cast<int64_t>(bytes->size()) > RZWebImageCache::kMaxImageBytes)
                bytes.reset();
            // Stored before the countdown, because the last answer runs finish, which reads every
            // slot.
            batch->icons[i] = std::move(bytes);
            if (--batch->waiting == 0)
                finish();
        };
        // An entry without a large icon URL still has to answer, or the count would never reach
        // zero and the whole batch would be held back.
        if (!url) {
            answered(std::nullopt);
            continue;
        }
        plat::net::URLRequest request(*url, RZWebImageCache::kDownloadTimeout);
        RZNetworkManager::shared().addURLRequest(
            request,
            [answered](const RZNetworkManager::URLRequestPtr&, const RZNetworkManager::Response& response,
                       const std::any& object) {
                // The pointer form of any_cast gives null for any other content, so an unexpected
                // body counts as no icon, as does a status outside 200 to 299.
                const auto* body = std::any_cast<std::string>(&object);
                const bool ok = response && response->statusCode >= 200 && response->statusCode < 300;
                answered(ok && body ? std::optional<std::string>(*body) : std::nullopt);
            },
            [answered](const RZNetworkManager::URLRequestPtr&, const RZNetworkManager::Response&, const std::any&,
                       const plat::Error&) { answered(std::nullopt); },
            true);
    }
}

// Hands over the oldest ad and removes it from the queue, so a later clearCache() does not affect
// it.
std::shared_ptr<RZInPlay> RZInPlayManager::getInPlay(const Str& location) {
    std::shared_ptr<RZInPlay> ad;
    bool empty = true;
    if (location) {
        std::lock_guard lock(mutex_);
        auto& queue = cacheDictionary_[*location];
        // Taken before the pop. With one ad queued this is false: the ad is returned and no refill
        // is requested, and the next call finds the queue empty, asks for the refill and returns
        // null.
        empty = queue.empty();
        if (!queue.empty()) {
            ad = queue.front();
            queue.pop_front();
        }
    }
    // Called after mutex_ is released, since startCachingInPlay() locks it again and it is not
    // recursive.
    if (empty)
        Roriziviva::cacheInPlay(location);
    if (ad) {
        ad->location = location;
        return ad;
    }
    RZLogError("No InPlay object cached for location: %s", location.value_or("(null)").c_str());
    RZTrack::trackLoadError("in-play", location, RZLoadErrorNoAdFound);
    return nullptr;
}

bool RZInPlayManager::hasInPlay(const std::string& location) {
    RZTrack::trackAdHas("in-play", location, true);
    {
        std::lock_guard lock(mutex_);
        // Only the front ad is tested, as it is the one getInPlay() would return next.
        auto it = cacheDictionary_.find(location);
        if (it != cacheDictionary_.end() && !it->second.empty() &&
            it->second.front()->inPlayState.load() == RZInPlayStateReady)
            return true;
    }
    RZLogError("No InPlay object available");
    return false;
}

void RZInPlayManager::getBatch(const std::string& location, unsigned amount, Success success, Failure failure) {
    auto request = RZHTTPAPIRequest::create("/api/get_batch");
    request->appendBodyArgumentKey("raw", plat::Value(true));
    request->appendShouldCache();
    request->appendBodyArgumentKey("amount", plat::Value(amount));
    addInPlayRequest(location, request, std::move(success), std::move(failure));
    RZTrack::trackAdGetBatch("in-play", location);
}

// Without a location or a started session this only logs and returns; neither callback is called,
// so a caller must not wait for one.
void RZInPlayManager::get(const Str& location, Success success, Failure failure) {
    if (!location) {
        RZLogVerbose("%s", kGetWithoutLocationWarning);
        return;
    }
    if (!Roriziviva::isSessionStarted()) {
        RZLogVerbose("%s", kGetBeforeStartWarning);
        return;
    }
    auto request = RZHTTPAPIRequest::create("/inplay/get");
    request->appendBodyArgumentKey("raw", plat::Value(true));
    request->appendShouldCache();
    addInPlayRequest(location, request, std::move(success), std::move(failure));
    RZTrack::trackAdGet("in-play", location, true);
}

void RZInPlayManager::show(const plat::Value& data, const Str& location, Success success, Failure failure) {
    auto request = RZHTTPAPIRequest::create("/inplay/show");
    request->appendBodyArgumentKey("inplay-dictionary", data);
    // Of the requests built here, only the display report asks to be retried.
    request->setShouldRetry(true);
    addInPlayRequest(location, request, std::move(success), std::move(failure));
    RZTrack::trackAdShow("in-play", location, textAt(data, "ad_id"));
}

void RZInPlayManager::click(RZInPlay& ad) {
    auto* f = Roriziviva::sharedRoriziviva();
    if (!f)
        return;
    const plat::Value data = ad.metaData;
    const Str location = ad.location;
    // The ad keeps one impression for all its taps: the click road counts them against it.
    std::shared_ptr<RZImpression> impression;
    {
        std::lock_guard lock(mutex_);
        // Made at the first tap and reused after that. For a native entry without a "link"
        // initWithResponse gives null, so the tap ends below and the next one tries again. The
        // empty delegate means view events go to no owner; the tap is passed to the facade
        // directly.
        if (!ad.impression_)
            ad.impression_ =
                RZImpression::initWithResponse(data, RZImpressionTypeInPlay, location,
                                               std::weak_ptr<RZImpressionDelegate>(), f->statusBarBehavior());
        impression = ad.impression_;
        // The manager also holds the latest impression, so it lives on if the host drops the ad
        // right after the tap.
        impression_ = impression;
    }
    if (!impression)
        return;
    impression->createView();
    RZHClick click;
    const auto deepLink = textAt(data, "deep-link");
    // The deep link must pass both checks; otherwise the entry's "link" is used, which may be
    // absent and leave the URL empty.
    if (deepLink && RZHURLUtility::isOpenableClickAddress(*deepLink) &&
        plat::Application::sharedApplication().canOpenURL(*deepLink)) {
        click.url = deepLink;
        click.deepLinkActive = true;
    } else {
        click.url = textAt(data, "link");
    }
    // The click is tracked only when the facade took the tap, so a refused repeat is not counted.
    if (f->impressionClickTriggered(impression, std::move(click)))
        RZTrack::trackAdClick("in-play", location, textAt(data, "ad_id"));
}

// Common sending path for the in-play requests. Either callback may be null, and a reply that
// carries no plat::Value is passed on as an empty object, so callbacks always receive a body.
void RZInPlayManager::addInPlayRequest(const Str& location, const std::shared_ptr<RZHTTPAPIRequest>& request,
                                       Success success, Failure failure) {
    if (location)
        request->appendBodyArgumentKey("location", plat::Value(*location));
    RZNetworkManager::shared().addAPIRequest(
        request,
        [success](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any& object) {
            const auto* body = std::any_cast<plat::Value>(&object);
            if (success)
                success(body ? *body : plat::Value::object());
        },
        [failure](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any& object,
                  const plat::Error& error) {
            const auto* body = std::any_cast<plat::Value>(&object);
            if (failure)
                failure(error, body ? *body : plat::Value::object());
        },
        true);
}

// Drops queued ads only. A batch still waiting for its icons is not cancelled and fills a new
// queue when it finishes.
void RZInPlayManager::clearCache() {
    std::lock_guard lock(mutex_);
    cacheDictionary_.clear();
}

} // namespace ads
