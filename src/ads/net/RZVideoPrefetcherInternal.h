#pragma once
// What the parts of RZVideoPrefetcher share (RZVideoPrefetcher*.cpp), and nothing outside them:
// the reading of listing entries, the notifications, and the check every server-named file
// passes before the cache writes it.
#include <string>

#include "platform/ValueFwd.h"

namespace ads::prefetch {

// A string member of a listing entry; "" when it is missing or not a string.
std::string stringOf(const plat::Value& dict, const char* key);
void post(const char* name);
// Whether a server-named file may be written: its category and name stay inside the cache.
// Refusals are logged.
bool safeLocation(const std::string& category, const std::string& name);
// The same check, silent: for names read back from the records or the disk.
bool isSafeFile(const std::string& category, const std::string& name);

} // namespace ads::prefetch
