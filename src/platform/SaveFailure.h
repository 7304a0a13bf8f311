#pragma once
// A file that keeps the player's progress could not be written. The stores say so here, and the
// game tells the player (once) that progress cannot be kept and where: a line on standard error
// alone goes unseen. The notification is posted on the main queue, never from inside the store
// that failed, with the user info {"path", "folder", "reason"}. A failure stays outstanding until
// a save of that file succeeds, so a watch that starts later (the game's menus come up after its
// first saves) still hears of it. Any thread.
#include <optional>
#include <string>

#include "platform/ValueFwd.h"

namespace plat {

inline constexpr const char* kSaveFailedNotification = "PingPongSaveFailedNotification";

void reportSaveFailure(const std::string& path, const std::string& reason);
// The file was written again: its failure is no longer outstanding.
void reportSaveRecovered(const std::string& path);
// The user info of the oldest failure still outstanding, if any.
std::optional<Value> outstandingSaveFailure();

} // namespace plat
