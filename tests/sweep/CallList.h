#pragma once
// The calls a road's run made on its files, as the fault shim's list gave them, and the cases
// made of each: a call is named by its kind, a pattern of its path relative to the home (the
// parts that change from run to run, a temporary name's letters, a process id, a time, a digest,
// left as wildcards) and how many earlier calls of that kind the pattern matched, so that a
// case names the same call in every run and on every machine, and the shim's rule finds it.
#include <string>
#include <sys/types.h>
#include <vector>

namespace sweep {

struct Call {
    long ordinal = 0;     // in the list
    std::string kind;     // the shim's word: read, update, create, write, data, rename, link, unlink,
                          // mkdir, sync, size, lock
    std::string path;     // as listed
    std::string relative; // to the home
    std::string pattern;  // of `relative`
    int earlier = 0;      // calls of this kind before it that the pattern matches
    int total = 0;        // calls of this kind in the whole list that the pattern matches
};

// The calls of process `pid` in the list file `list`, in their order, those outside `home`
// left out.
std::vector<Call> readCalls(const std::string& list, pid_t pid, const std::string& home);
// The pattern of a path relative to the home: "*" for digits, digests and content hashes,
// "??????" for a temporary file's letters.
std::string patternOf(const std::string& relative);

struct Case {
    std::string road;
    Call call;
    std::string variant; // once:<errno>, file:<errno>, all:<errno>, reads:<errno>, full, kill-before,
                         // kill-after

    // "<road> <kind> <pattern>#<earlier> <variant>": stable across runs.
    std::string id() const;
    // The PINGPONG_FAULTS rule for a run whose home is `home`.
    std::string rule(const std::string& home) const;
    // In words: "failed once (EIO)", "killed just before it", ...
    std::string description() const;
};

// Every case of a call: failed once, failed for the rest of the run (every call of the road's
// files from it on that the error would stop; for a read, also every later read alone; and, from
// a file's first call of several, that file's), made on a disk that a filler made full just
// before it, killed just before and just after it; failed with each error the call can return.
std::vector<Case> casesOf(const std::string& road, const Call& call);
// The errors a kind of call is failed with.
std::vector<std::string> knownErrors(const std::string& kind);

// The case an id names, without a dry run (its call's ordinal unknown: -1); false for an id that
// is not one.
bool caseOfId(const std::string& id, Case* c);

// Whether a road ran too many cases whose call did not come again (`notReached` of `run`): more
// than one in five says its dry run's list no longer matches its runs.
inline bool tooManyNotReached(size_t notReached, size_t run) {
    return notReached * 5 > run;
}

} // namespace sweep
