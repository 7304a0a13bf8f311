#pragma once
// The ad views that play (the native video, the web video ad) pause when the application leaves
// the foreground and resume when it comes back: one way to hear both notifications. Main thread.
#include <functional>
#include <vector>

#include "platform/NotificationCenter.h"

namespace ads {

// Adds to `tokens` the observers of the application's becoming active and resigning active; each
// calls its function on the main thread until its token is dropped.
void RZObserveApplicationActivity(std::vector<plat::NotificationCenter::Token>& tokens,
                                  std::function<void()> didBecomeActive,
                                  std::function<void()> willResignActive);

} // namespace ads
