/*
 * Carries the client's events to the host's delegate by three routes. Captured notifications fix
 * the receiver when they are raised, late ones look it up when the main thread delivers them, and
 * queries call it directly and return its answer. The public methods are thin wrappers, many of
 * them generated by macros, that pass a callback id and a small lambda to one of these routes.
 * didInitialize is the exception and does its own look-up, both before queueing and at delivery.
 */
#include "ads/client/RZHDelegateManger.h"

#include "ads/net/RZThreadingHelper.h"

namespace ads {

using C = RorizivivaCallback;
using D = RorizivivaDelegate;

void RZHDelegateManger::setDelegate(std::weak_ptr<RorizivivaDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_.reset();
    delegate_ = std::move(delegate);
}

std::shared_ptr<RorizivivaDelegate> RZHDelegateManger::delegate() const {
    // weak_ptr is not safe to read while another thread assigns it: a short lock stands in for
    // the platform's atomic weak load.
    std::lock_guard lock(mutex_);
    // The returned strong reference keeps the delegate alive for the caller after the mutex is
    // released. Callers use it outside the lock, so a delegate may call setDelegate from inside a
    // callback without deadlocking.
    return delegate_.lock();
}

// With delegate A set, a notification raised on a worker thread still reaches A if setDelegate(B)
// runs before the main thread delivers it. The same sequence through late() reaches B.
void RZHDelegateManger::captured(RorizivivaCallback callback, std::string location, Send send) {
    std::shared_ptr<D> held = delegate();
    // The block lets go of the delegate once it has run, however long the queue keeps it.
    RZThreadingHelper::executeBlockOnMainThread([held, callback, location = std::move(location), send]() mutable {
        // Moving out of the capture is what requires the lambda to be mutable, and it means the
        // block can deliver only once.
        std::shared_ptr<D> d = std::move(held);
        if (d && d->respondsTo(callback))
            send(*d, location);
    });
}

void RZHDelegateManger::late(RorizivivaCallback callback, std::string location, uint64_t code, SendCode send) {
    // The block holds the manager itself, so the manager outlives the wait in the queue. This
    // requires the manager to be owned by a shared_ptr; otherwise shared_from_this throws.
    auto self = shared_from_this();
    RZThreadingHelper::executeBlockOnMainThread([self, callback, location = std::move(location), code, send] {
        std::shared_ptr<D> d = self->delegate();
        if (d && d->respondsTo(callback))
            send(*d, location, code);
    });
}

// Runs synchronously, so the answer is ready on return and the delegate must cope with being
// called on the caller's thread.
bool RZHDelegateManger::query(RorizivivaCallback callback, const std::string& location, Ask ask) {
    std::shared_ptr<D> d = delegate();
    if (!d || !d->respondsTo(callback))
        return true;
    return ask(*d, location);
}

void RZHDelegateManger::didInitialize(bool status) {
    std::shared_ptr<D> d = delegate();
    // Without an interested delegate at this moment nothing is queued, so one set afterwards does
    // not hear of this initialization.
    if (!d || !d->respondsTo(C::didInitialize))
        return;
    // The first reference is given up before queueing, so a waiting block does not prolong the
    // delegate's life; the block looks it up again and may find another or none.
    d.reset();
    auto self = shared_from_this();
    RZThreadingHelper::executeBlockOnMainThread([self, status] {
        std::shared_ptr<D> current = self->delegate();
        if (current && current->respondsTo(C::didInitialize))
            current->didInitialize(status);
    });
}

bool RZHDelegateManger::shouldRequestInterstitial(const std::string& l) {
    // The lambda captures nothing because Ask is a plain function pointer; the location therefore
    // travels as an argument.
    return query(C::shouldRequestInterstitial, l, [](D& d, const std::string& s) { return d.shouldRequestInterstitial(s); });
}
bool RZHDelegateManger::shouldDisplayInterstitial(const std::string& l) {
    return query(C::shouldDisplayInterstitial, l, [](D& d, const std::string& s) { return d.shouldDisplayInterstitial(s); });
}
bool RZHDelegateManger::shouldDisplayMoreApps(const std::string& l) {
    return query(C::shouldDisplayMoreApps, l, [](D& d, const std::string& s) { return d.shouldDisplayMoreApps(s); });
}
bool RZHDelegateManger::shouldDisplayRewardedVideo(const std::string& l) {
    return query(C::shouldDisplayRewardedVideo, l,
                 [](D& d, const std::string& s) { return d.shouldDisplayRewardedVideo(s); });
}

// One token names the enumerator, this class's method and the delegate's method, so all three must
// be spelled alike for the expansion to compile.
#define RZ_CAPTURED(name)                                                                                    \
    void RZHDelegateManger::name(const std::string& l) {                                                     \
        captured(C::name, l, [](D& d, const std::string& s) { d.name(s); });                                 \
    }
RZ_CAPTURED(didDisplayInterstitial)
RZ_CAPTURED(didCacheInterstitial)
RZ_CAPTURED(didDismissInterstitial)
RZ_CAPTURED(didCloseInterstitial)
RZ_CAPTURED(didClickInterstitial)
RZ_CAPTURED(didDisplayMoreApps)
RZ_CAPTURED(didCacheMoreApps)
RZ_CAPTURED(didDismissMoreApps)
RZ_CAPTURED(didCloseMoreApps)
RZ_CAPTURED(didClickMoreApps)
RZ_CAPTURED(didDisplayRewardedVideo)
RZ_CAPTURED(didCacheRewardedVideo)
RZ_CAPTURED(didDismissRewardedVideo)
RZ_CAPTURED(didCloseRewardedVideo)
RZ_CAPTURED(didClickRewardedVideo)
RZ_CAPTURED(didCacheInPlay)
RZ_CAPTURED(willDisplayVideo)
#undef RZ_CAPTURED

#define RZ_CAPTURED_PLAIN(name)                                                                              \
    void RZHDelegateManger::name() {                                                                         \
        captured(C::name, {}, [](D& d, const std::string&) { d.name(); });                                   \
    }
RZ_CAPTURED_PLAIN(didCompleteAppStoreSheetFlow)
RZ_CAPTURED_PLAIN(didPauseClickForConfirmation)
RZ_CAPTURED_PLAIN(willDisplayView)
RZ_CAPTURED_PLAIN(didDismissView)
RZ_CAPTURED_PLAIN(didPrefetchVideos)
#undef RZ_CAPTURED_PLAIN

#define RZ_LATE(name)                                                                                        \
    void RZHDelegateManger::name(const std::string& l, uint64_t code) {                                      \
        late(C::name, l, code, [](D& d, const std::string& s, uint64_t c) { d.name(s, c); });                \
    }
RZ_LATE(didFailToLoadInterstitial)
RZ_LATE(didFailToRecordClick)
RZ_LATE(didFailToLoadMoreApps)
RZ_LATE(didFailToLoadRewardedVideo)
RZ_LATE(didFailToLoadInPlay)
#undef RZ_LATE

void RZHDelegateManger::didCompleteRewardedVideo(const std::string& l, int32_t reward) {
    // The reward shares the failure callbacks' 64-bit code slot. Going through uint32_t avoids
    // sign extension: -1 travels as 4294967295.
    late(C::didCompleteRewardedVideo, l, static_cast<uint64_t>(static_cast<uint32_t>(reward)),
         [](D& d, const std::string& s, uint64_t c) {
             // Undoes the packing in the same two steps, so 4294967295 becomes -1 again and
             // negative rewards survive the trip.
             d.didCompleteRewardedVideo(s, static_cast<int32_t>(static_cast<uint32_t>(c)));
         });
}

} // namespace ads
