#pragma once
// The temporary home goes only once nothing of the run can write in it any more: the process
// started keeps it and runs the showcase as its child. That child, its own children (the session
// bus, the web engine's processes) and whatever they leave behind are all waited for (the keeper
// adopts orphans), then the home is removed and the keeper exits with the run's status. However
// the run ends (a second signal's exit at once, a crash), nothing is written there afterwards.
#include <csignal>
#include <string>

namespace showcase {

// Forks the run off the calling process, which must have no other thread yet and must have
// SIGINT and SIGTERM blocked. Returns true in the run; the keeper never returns: it hands every
// SIGINT and SIGTERM on to the run, and exits with the run's status (128 + the signal when a
// signal ended it) once the home is gone. False, with the reason, when no run could be forked.
bool keepTemporaryHome(const std::string& home, std::string& why);

// After the run has ended, how long its leftover processes may take to end on their own before
// they are killed (real seconds); none get it once a signal came after the run ended.
constexpr int kLeftoverMilliseconds = 3000;

} // namespace showcase
