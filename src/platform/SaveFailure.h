#pragma once
// A file that keeps the player's progress could not be written. The stores say so here, and the
// game tells the player (once) that progress cannot be kept and where: a line on standard error
// alone goes unseen. The notification is posted on the main queue, never from inside the store
// that failed, with the user info {"path", "folder", "reason"}. Any thread.
#include <string>

namespace plat {

inline constexpr const char* kSaveFailedNotification = "PingPongSaveFailedNotification";

void reportSaveFailure(const std::string& path, const std::string& reason);

} // namespace plat
