#pragma once
// Starts a desktop helper (xdg-open, xdg-email) with its output thrown away, so its complaints
// never reach the game's own lines, and reports how it ended on the main queue. The helper may
// run as long as the program it opens, so its end is awaited on a thread of its own. It starts
// with the umask this program was started with, however the game has tightened its own.
#include <functional>
#include <string>
#include <vector>

namespace plat {

// The full path of `name` on PATH, or empty.
std::string findProgram(const std::string& name);

// `done` gets the helper's exit status on the main queue: -1 when it could not be started (not
// installed, or the start failed), 128 + the signal when one ended it.
void spawnQuietly(const std::string& name, const std::vector<std::string>& arguments,
                  std::function<void(int status)> done);

} // namespace plat
