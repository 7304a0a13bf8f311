#pragma once
// A phone and a watch joined in process: what one side transfers reaches the other side's
// delegate, and the sender's delegate then hears that it was delivered. Delivery happens on the
// sending thread. Pairing and the watch application's presence can be switched off.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Value.h"
#include "platform/WatchConnectivity.h"

namespace testsupport {

class LoopbackWatchConnectivity : public plat::WatchConnectivity {
public:
    // Two joined sides: first the phone, then the watch.
    static std::pair<std::shared_ptr<LoopbackWatchConnectivity>, std::shared_ptr<LoopbackWatchConnectivity>>
    makePair() {
        auto phone = std::make_shared<LoopbackWatchConnectivity>();
        auto watch = std::make_shared<LoopbackWatchConnectivity>();
        phone->peer_ = watch;
        watch->peer_ = phone;
        return {phone, watch};
    }

    std::atomic<bool> paired{true}, appInstalled{true};
    std::atomic<int> activations{0};

    bool isPaired() const override { return paired; }
    bool isWatchAppInstalled() const override { return appInstalled; }
    void activate() override { ++activations; }
    void transferUserInfo(const plat::Value& userInfo) override {
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(userInfo);
        }
        if (auto peer = peer_.lock())
            if (auto* d = peer->delegate(); d && d->handlesReceivedUserInfo())
                d->didReceiveUserInfo(*peer, userInfo);
        if (auto* d = delegate(); d && d->handlesFinishedUserInfoTransfer())
            d->didFinishUserInfoTransfer(*this, userInfo, "");
    }
    plat::WatchConnectivityDelegate* delegate() const override {
        std::lock_guard lock(mutex_);
        return delegate_;
    }
    void setDelegate(plat::WatchConnectivityDelegate* d) override {
        std::function<void(plat::WatchConnectivityDelegate*)> observer;
        {
            std::lock_guard lock(mutex_);
            delegate_ = d;
            observer = observer_;
        }
        if (observer)
            observer(d);
    }
    void setDelegateObserver(std::function<void(plat::WatchConnectivityDelegate*)> observer) override {
        std::lock_guard lock(mutex_);
        observer_ = std::move(observer);
    }
    bool observed() const {
        std::lock_guard lock(mutex_);
        return bool(observer_);
    }
    std::vector<plat::Value> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    mutable std::mutex mutex_;
    std::weak_ptr<LoopbackWatchConnectivity> peer_;
    plat::WatchConnectivityDelegate* delegate_ = nullptr;
    std::function<void(plat::WatchConnectivityDelegate*)> observer_;
    std::vector<plat::Value> sent_;
};

} // namespace testsupport
