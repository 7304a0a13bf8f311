#pragma once
// When a file that keeps the player's progress cannot be written (SaveFailure.h), the player is
// told in an alert that progress cannot be kept and which folder could not be written: once per
// watch, since every later save fails alike until the folder is mended; a failure from before the
// watch began that no save has mended since is told as the watch begins. Main thread only.
#include "platform/NotificationCenter.h"

namespace menus {

inline constexpr const char* kSaveFailedTitleKey = "SaveFailedTitleKey";
inline constexpr const char* kSaveFailedMessageKey = "SaveFailedMessageKey"; // %@ folder, %@ reason

// Watches until the token goes.
[[nodiscard]] plat::NotificationCenter::Token watchSaveFailures();

} // namespace menus
