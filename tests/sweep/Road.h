#pragma once
// A road of the sweep: one program's run through its files (a match, a purchase, the analytics
// client's session, the ad tracker's records), the clean starts that follow it, and the ledger
// that says what of its records was lost, arrived twice or was said kept and was not. Each case
// gets a Stage of its own: its home folder and its loopback servers.
#include <memory>
#include <string>
#include <vector>

#include "Process.h"

namespace sweep {

// What a case's ledger found wrong.
struct Finding {
    enum class Kind {
        Lost,        // a record the table keeps, or that was said kept, never arrived
        Twice,       // a record arrived (or was booked) twice
        FalselyKept, // a run said a record was kept (or delivered) that was not
        Broken,      // the run hung, crashed, or ended with a status its lines belie
        NotRun,      // the case could not run: a program missing, a server or a preparation failed
        NotReached,  // the fault never met its call: the case tested nothing
    };
    Kind kind;
    std::string what;
};
const char* kindName(Finding::Kind kind);

// Where the sweep finds what it runs.
struct Programs {
    std::string build;      // the build folder
    std::string shim;       // the fault shim (LD_PRELOAD)
    std::string work;       // a folder for the runs' homes
    std::string logs;       // where the logs of what failed go
    double timeLimit = 180; // seconds a run may take
};

class Stage {
public:
    virtual ~Stage() = default;
    // Brings the home where the road's run finds it (an earlier start's files); false when that
    // cannot be done, with why.
    virtual bool prepare(std::string* why) = 0;
    // The road's run, with the shim's variables.
    virtual Run road(const Variables& fault) = 0;
    // Clean starts until everything the table keeps has been delivered (or enough of them ran).
    virtual void recover() = 0;
    // What the ledger says of all the runs: nothing for a sound case.
    virtual std::vector<Finding> verdict() = 0;
    // Every run's output, for a failing case's log.
    virtual std::string transcript() const = 0;
};

class Road {
public:
    virtual ~Road() = default;
    virtual std::string name() const = 0;
    virtual std::string summary() const = 0; // what its run does, in one line
    // The programs it runs; each must exist.
    virtual std::vector<std::string> programs() const = 0;
    // Whether a call on this file (relative to the home) is the road's to sweep.
    virtual bool swept(const std::string& relativePath) const = 0;
    virtual std::unique_ptr<Stage> stage(const std::string& home) = 0;
};

std::unique_ptr<Road> matchRoad(const Programs& programs);
std::unique_ptr<Road> purchaseRoad(const Programs& programs);
std::unique_ptr<Road> analyticsRoad(const Programs& programs);
std::unique_ptr<Road> trackerRoad(const Programs& programs);
std::unique_ptr<Road> crashRoad(const Programs& programs);
std::unique_ptr<Road> firstStartRoad(const Programs& programs);

} // namespace sweep
