#pragma once
// How many times a kill test kills its child. ctest runs the short count, which fits a slow
// two-core machine well inside ctest's limit; PINGPONG_KILL_ROUNDS=<n> asks every kill test
// for n kills instead (scripts/fuzz runs them long this way).
namespace testsupport {

inline constexpr const char* kKillRoundsVariable = "PINGPONG_KILL_ROUNDS";

// `quick` unless the variable is set; a value that is not a whole number from 1 to 100000
// throws std::invalid_argument, so a typo fails the test instead of running a silent default.
int killRounds(int quick);

} // namespace testsupport
