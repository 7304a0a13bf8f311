#pragma once
// How many times a kill test kills its child, or a soak test repeats its cycle. ctest runs the
// short count, which fits a slow two-core machine well inside ctest's limit;
// PINGPONG_KILL_ROUNDS=<n> asks every kill test for n kills instead, and PINGPONG_CYCLES=<n>
// every soak test for n cycles (scripts/fuzz runs them long this way).
namespace testsupport {

inline constexpr const char* kKillRoundsVariable = "PINGPONG_KILL_ROUNDS";
inline constexpr const char* kCyclesVariable = "PINGPONG_CYCLES";

// `quick` unless the variable is set; a value that is not a whole number from 1 to 100000
// throws std::invalid_argument, so a typo fails the test instead of running a silent default.
int countFromEnvironment(const char* variable, int quick);

inline int killRounds(int quick) { return countFromEnvironment(kKillRoundsVariable, quick); }
inline int soakCycles(int quick) { return countFromEnvironment(kCyclesVariable, quick); }

} // namespace testsupport
