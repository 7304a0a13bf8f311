#pragma once
// Leaving the game for a page (a store page, the social page, the sibling game): when nothing on
// the computer can open it, the player is told in an alert instead of seeing nothing happen.
// Main thread only.
#include <functional>
#include <string>

namespace menus {

inline constexpr const char* kLinkNotOpenedKey = "LinkNotOpenedMessageKey";

// Opens `url`; `then` hears (on the main queue) whether a program took it, after the alert when
// none did.
void openLink(const std::string& url, std::function<void(bool opened)> then = {});

} // namespace menus
