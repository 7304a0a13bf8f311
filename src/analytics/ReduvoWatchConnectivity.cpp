/*
 * Puts a proxy between the platform's watch session and the application's delegate, and keeps it
 * there when the application changes its delegate. An observer on the session reports each new
 * delegate; the bridge remembers it as the real one and puts the proxy back in front. Incoming
 * dictionaries and transfer reports hop to the bridge's queue, where the client's delegate is
 * asked first and the application's gets the rest. The bridge's state lives in a shared Impl that
 * queued work holds on to. Its flags are touched only on the queue, while the proxy's pointers
 * have a mutex of their own.
 */
#include "analytics/ReduvoWatchConnectivity.h"

#include "analytics/ReduvoUtil.h"
#include "platform/DispatchQueue.h"
#include "platform/Value.h"
#include "platform/WatchConnectivity.h"

namespace analytics {

namespace {

// Stands in front of the application's delegate.
class Proxy : public plat::WatchConnectivityDelegate {
public:
    // Only the reference may be stored here. In Impl the queue is declared after the proxy, so it
    // is not yet constructed when this runs.
    explicit Proxy(plat::DispatchQueue& queue) : queue_(queue) {}

    // Both run on the bridge's queue.
    plat::WatchConnectivityDelegate* realObject() {
        // The lock matters because handlesActivation and activationDidComplete read the pointer on
        // whatever thread calls them, without going through queue_.
        std::lock_guard lock(mutex_);
        // A proxy that held itself as the real delegate would forward to itself without end, so
        // the pointer is cleared.
        if (realObject_ == this) {
            ReduvoUtil::log(1, "%s, invalid state", __func__);
            realObject_ = nullptr;
        }
        return realObject_;
    }
    void setRealObject(plat::WatchConnectivityDelegate* object) {
        std::lock_guard lock(mutex_);
        realObject_ = object;
    }
    void setSdkDelegate(std::weak_ptr<ReduvoWatchConnectivityDelegate> d) {
        std::lock_guard lock(mutex_);
        sdkDelegate_ = std::move(d);
    }

    // True whatever the application's delegate handles, since the client needs both callbacks. The
    // real delegate's own answer is checked before anything is forwarded to it.
    bool handlesReceivedUserInfo() const override { return true; }
    bool handlesFinishedUserInfoTransfer() const override { return true; }
    // The client has no use for activation, so the proxy answers as the application's delegate
    // would. The cast is needed because realObject() may clear the pointer.
    bool handlesActivation() const override {
        auto* real = const_cast<Proxy*>(this)->realObject();
        return real && real->handlesActivation();
    }
    void activationDidComplete(plat::WatchConnectivity& session) override {
        if (auto* real = realObject(); real && real->handlesActivation())
            real->activationDidComplete(session);
    }
    void didReceiveUserInfo(plat::WatchConnectivity& session, const plat::Value& info) override {
        // The dictionary is copied into the closure, but the session is held by reference and has
        // to live until the closure has run.
        queue_.async([this, &session, info] {
            if (auto sdk = sdkDelegate(); sdk && sdk->didReceiveUserInfo(info))
                return;
            if (auto* real = realObject(); real && real->handlesReceivedUserInfo())
                real->didReceiveUserInfo(session, info);
        });
    }
    void didFinishUserInfoTransfer(plat::WatchConnectivity& session, const plat::Value& info,
                                   const std::string& error) override {
        queue_.async([this, &session, info, error] {
            // The application never hears of the client's own transfers.
            if (auto sdk = sdkDelegate(); sdk && sdk->isReduvoUserInfo(info))
                return;
            if (auto* real = realObject(); real && real->handlesFinishedUserInfoTransfer())
                real->didFinishUserInfoTransfer(session, info, error);
        });
    }

private:
    std::shared_ptr<ReduvoWatchConnectivityDelegate> sdkDelegate() {
        // The returned shared_ptr keeps the client's delegate alive during the call made on it.
        // Once that delegate is gone the result is null, and everything goes to the application.
        std::lock_guard lock(mutex_);
        return sdkDelegate_.lock();
    }
    plat::DispatchQueue& queue_;
    std::mutex mutex_;
    // Not owned: the application keeps its delegate alive for as long as it is set.
    plat::WatchConnectivityDelegate* realObject_ = nullptr;
    std::weak_ptr<ReduvoWatchConnectivityDelegate> sdkDelegate_;
};

} // namespace

struct ReduvoWatchConnectivity::Impl : std::enable_shared_from_this<Impl> {
    // Members are destroyed in reverse order, so the session goes last and work still waiting in
    // the queue can use it.
    std::shared_ptr<plat::WatchConnectivity> session;
    // The proxy outlives the queue: the queue's destructor waits for work that uses it.
    Proxy proxy{queue};
    plat::DispatchQueue queue{"net.reduvo.watchConnectivity"};
    // Read and written on the queue, hence no lock. Nothing sets disabled or disableTransferInfo
    // back to false.
    bool disabled = false, disableTransferInfo = false, observing = false;

    // Everything below runs on the queue.
    void setupKVO() {
        if (observing)
            return;
        // The session stores the observer and Impl owns the session, so a strong pointer here
        // would form a cycle and neither would be freed.
        std::weak_ptr<Impl> weak = weak_from_this();
        session->setDelegateObserver([weak](plat::WatchConnectivityDelegate* d) {
            if (auto self = weak.lock())
                self->queue.async([self, d] { self->checkNewDelegate(d); });
        });
        observing = true;
    }
    void removeKVO() {
        if (!observing)
            return;
        session->setDelegateObserver(nullptr);
        observing = false;
    }
    void setSessionDelegate(plat::WatchConnectivityDelegate* d) {
        // The bridge's own change is not a foreign one.
        bool was = observing;
        // Without this, installing the proxy would report the proxy itself as a new delegate.
        // Observation resumes only if it was on before, so a teardown that has already switched it
        // off does not start it again.
        removeKVO();
        session->setDelegate(d);
        if (was)
            setupKVO();
    }
    void cacheAndReplaceSessionDelegate() {
        // Setting up twice must not make the proxy its own real delegate, so an installed proxy is
        // left as it is.
        if (disabled || session->delegate() == &proxy)
            return;
        // The real delegate is stored before the proxy goes in, so a callback arriving right after
        // the switch already finds it. With delegate A set, the session ends up pointing to the
        // proxy and the proxy to A.
        proxy.setRealObject(session->delegate());
        setSessionDelegate(&proxy);
    }
    void restoreCachedSessionDelegate() {
        // A delegate that someone else has put in place of the proxy is left alone. The remembered
        // one is forgotten in both cases.
        if (session->delegate() == &proxy)
            setSessionDelegate(proxy.realObject());
        proxy.setRealObject(nullptr);
    }
    void checkNewDelegate(plat::WatchConnectivityDelegate* d) {
        // The check runs later than the change it reports. If the application sets A and then B,
        // the work for A finds B in place and returns, and the work for B wraps B.
        if (disabled || d == &proxy || session->delegate() != d)
            return; // a later change will be seen on its own
        // The application has set the delegate the proxy already forwards to, so only the proxy
        // has to go back. A null delegate takes the other branch and leaves the proxy in front of
        // nothing.
        if (d && d == proxy.realObject())
            setSessionDelegate(&proxy);
        else
            cacheAndReplaceSessionDelegate();
    }
};

// One of the two keys is enough, and their values are not looked at.
bool ReduvoWatchConnectivityDelegate::holdsReduvoIDs(const plat::Value& userInfo) {
    return userInfo.is_object() &&
           (userInfo.contains(kUserInfoVendorIdKey) || userInfo.contains(kUserInfoInstallIdKey));
}

namespace {
std::mutex gDefaultMutex;
std::shared_ptr<ReduvoWatchConnectivity> gDefault;
} // namespace

std::shared_ptr<ReduvoWatchConnectivity> ReduvoWatchConnectivity::defaultConnectivity() {
    std::lock_guard lock(gDefaultMutex);
    // An idle bridge is kept too, so the constructor's log line about a missing platform session
    // is not repeated on each request.
    if (!gDefault)
        gDefault = std::make_shared<ReduvoWatchConnectivity>(plat::WatchConnectivity::defaultSession());
    return gDefault;
}

void ReduvoWatchConnectivity::resetDefaultConnectivity() {
    // Declared before the lock so that it is destroyed after the lock is released. The bridge's
    // destructor waits for its queue, and work there that asked for defaultConnectivity() would
    // otherwise block on this mutex.
    std::shared_ptr<ReduvoWatchConnectivity> dropped;
    std::lock_guard lock(gDefaultMutex);
    dropped = std::move(gDefault);
}

// Without a session impl_ stays null, and the other methods test for that before they do anything.
ReduvoWatchConnectivity::ReduvoWatchConnectivity(std::shared_ptr<plat::WatchConnectivity> session) {
    if (!session) {
        ReduvoUtil::log(1, "%s: WatchConnectivity isn't linked, Reduvo Analytics will be disabled for any paired watch",
                        "ReduvoWatchConnectivity");
        return;
    }
    impl_ = std::make_shared<Impl>();
    impl_->session = std::move(session);
}

// Waits until the proxy is out of the session. The last reference must not be dropped on the
// bridge's own queue, where sync would wait for itself.
ReduvoWatchConnectivity::~ReduvoWatchConnectivity() {
    if (!impl_)
        return;
    // Nothing of this bridge may stay reachable from the platform's session.
    impl_->queue.sync([impl = impl_.get()] {
        // Observation ends first, so that putting the application's delegate back is not taken for
        // a change to wrap.
        impl->removeKVO();
        impl->restoreCachedSessionDelegate();
    });
}

bool ReduvoWatchConnectivity::isIdle() const { return !impl_; }

// The closure holds Impl and not the bridge, so it stays valid if the bridge is destroyed first.
void ReduvoWatchConnectivity::setup() {
    if (impl_)
        impl_->queue.async([impl = impl_] {
            if (impl->disabled)
                return;
            // The proxy goes in before activation, so the activation callback already passes
            // through it.
            impl->cacheAndReplaceSessionDelegate();
            impl->setupKVO();
            impl->session->activate();
        });
}

void ReduvoWatchConnectivity::teardown() {
    if (impl_)
        impl_->queue.async([impl = impl_] {
            impl->removeKVO();
            impl->restoreCachedSessionDelegate();
        });
}

void ReduvoWatchConnectivity::transferUserInfo(const plat::Value& userInfo) {
    if (impl_)
        impl_->queue.async([impl = impl_, userInfo] {
            // Tested when the work runs, not when the call is made. A dictionary that fails the
            // test is dropped, not kept for a later pairing.
            if (impl->session->isPaired() && impl->session->isWatchAppInstalled() && !impl->disableTransferInfo)
                impl->session->transferUserInfo(userInfo);
        });
}

void ReduvoWatchConnectivity::setDelegate(std::weak_ptr<ReduvoWatchConnectivityDelegate> delegate) {
    if (impl_)
        impl_->queue.async([impl = impl_, delegate] { impl->proxy.setSdkDelegate(delegate); });
}

void ReduvoWatchConnectivity::disableWatchConnectivity() {
    // Stops later installs and re-installs. A proxy already in place stays until teardown or
    // destruction.
    if (impl_)
        impl_->queue.async([impl = impl_] { impl->disabled = true; });
}

void ReduvoWatchConnectivity::disableTransferReduvoInfo() {
    if (impl_)
        impl_->queue.async([impl = impl_] { impl->disableTransferInfo = true; });
}

void ReduvoWatchConnectivity::flush() {
    // An empty piece of work at the end of a serial queue finishes only after everything queued
    // before it. Calling this from the bridge's queue would wait forever.
    if (impl_)
        impl_->queue.sync([] {});
}

} // namespace analytics
