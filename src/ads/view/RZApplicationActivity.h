#pragma once
// The ad views that play (the native video, the web video ad) pause when the application leaves
// the foreground or its window loses the focus, and resume when both are back: one way to hear
// those notifications. Main thread.
#include <functional>
#include <memory>
#include <vector>

#include "platform/NotificationCenter.h"

namespace ads {

// Whether the person is away from the ad now: the launched application is not active, or its
// window has not the focus. A video that starts then waits for them (didBecomeActive below).
bool RZApplicationIsAway();

// Adds to `tokens` the observers of the application's activity and its window's focus:
// `willResignActive` is called when the application resigns active or the window loses the
// focus (whichever comes first), `didBecomeActive` when the last of them is back (the
// application active again, the focus back); on the main thread until the tokens are dropped.
// What is away when they are added counts as left already: its return calls didBecomeActive.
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
