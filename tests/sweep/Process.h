#pragma once
// One program run by the sweep: started in a process group of its own with the sweep's
// environment and the variables given, its standard output and error read together, waited for
// with a time limit (past it the group is killed and the run said to hang).
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sweep {

// Variables set for a run; a name that starts with '-' is taken out of its environment instead.
using Variables = std::vector<std::pair<std::string, std::string>>;

struct Run {
    std::string what;     // "prepare", "road", "recovery 1", ...
    bool started = false; // false: the program could not be started at all
    int status = -1;      // exit status, or 128 + the signal that ended it
    bool killed = false;  // ended by SIGKILL (the shim's kill)
    bool hung = false;    // still running at the time limit: the sweep killed it
    pid_t pid = -1;
    std::string output; // standard output and error, as they came

    // The shim failed or cut a call in this run (it says "fault: ..." at each).
    bool faulted() const;
    bool says(const std::string& text) const { return output.find(text) != std::string::npos; }
    // A sanitizer reported an error in the program.
    bool sanitizerSpoke() const;
    // The shim failed a call of this run with a shortage of the moment (EMFILE, ENFILE, ENOMEM,
    // EINTR, ENOLCK), which says nothing of the files.
    bool shortOfTheMoment() const;
    // The shim's lines: "fault: <call> <path>: <what>", one for each call it failed or cut.
    std::vector<std::string> faults() const;
    std::string tail(size_t lines = 12) const; // the last lines, for a finding's log
    // "status N", with the signal's name where a signal ended it: "status 135 (SIGBUS)".
    std::string statusText() const;
};

// Whether the fault shim's rule among `fault` fails one call, and no more: a failure of the moment,
// where a rule that fails a call for the rest of the run is one that lasts.
bool failsOneCall(const Variables& fault);

// `stopWhen`, when given, sees the output so far after each read: once it says so, the program
// is killed (SIGKILL) there, as a crash or a power cut would stop it.
Run runProgram(const std::string& what, const std::string& program, const std::vector<std::string>& args,
               const Variables& variables, double timeLimitSeconds,
               const std::function<bool(const std::string& output)>& stopWhen = {});

} // namespace sweep
