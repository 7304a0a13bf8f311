#pragma once
// The ad views that play (the native video, the web video ad) pause when the application leaves
// the foreground and resume when it comes back: one way to hear both notifications. Main thread.
#include <functional>
#include <memory>
#include <vector>

#include "platform/NotificationCenter.h"

namespace ads {

// Adds to `tokens` the observers of the application's becoming active and resigning active; each
// calls its function on the main thread until its token is dropped.
void RZObserveApplicationActivity(std::vector<plat::NotificationCenter::Token>& tokens,
                                  std::function<void()> didBecomeActive,
                                  std::function<void()> willResignActive);

// The same for a view's two methods, called while the view lives.
template <class T>
void RZObserveApplicationActivity(std::vector<plat::NotificationCenter::Token>& tokens,
                                  const std::weak_ptr<T>& view, void (T::*didBecomeActive)(),
                                  void (T::*willResignActive)()) {
    auto call = [view](void (T::*method)()) {
        return [view, method] {
            if (auto self = view.lock())
                ((*self).*method)();
        };
    };
    RZObserveApplicationActivity(tokens, call(didBecomeActive), call(willResignActive));
}

} // namespace ads
