// fault_sweep: the driver behind scripts/fault-sweep (which documents the options). For each
// road it makes a dry run that lists every call of the road's files (opens, reads, writes,
// renames, links, removals, new folders, syncs, size changes, locks: the fault shim's list),
// checks that the run without a fault passes its own ledger, then runs each case of each listed
// call (failed once, failed for the rest of the run, made on a disk filled just before it, killed
// just before and just after it) on a home of its own: the road's run with the fault, clean
// starts, and the ledger's verdict. A case whose fault never met its call is run once more, then
// counted as not reached. Prints a line per finding as the cases end, then each road's count,
// the summary and the time it took. Exit status 0 when every case ran and passed, 1 otherwise, 2
// for a bad command line.
//
// Each home lies on a small file system of its own (tmpfs, in a mount namespace the driver makes
// for itself and its runs, gone with them), so that a case can fill its disk for real and none
// can fill the machine's; where no mount namespace can be made (not root), homes lie in the work
// folder and the full-disk cases cannot run.
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CallList.h"
#include "Road.h"

namespace sweep {
namespace {

namespace fs = std::filesystem;

const char* kUsage =
    "usage: fault_sweep --build DIR --shim FILE --work DIR [--logs DIR] [--road NAME]...\n"
    "                   [--case ID]... [--match TEXT] [--random N [--seed S]] [--jobs N]\n"
    "                   [--list] [--no-recovery] [--time-limit S] [--verbose] [--no-dry-run]\n";

struct Options {
    Programs programs;
    std::string logs;
    std::vector<std::string> roads;
    std::vector<std::string> cases; // exact ids; each must be found
    std::string match;              // a part of the ids to run
    int jobs = 2;
    long random = 0;        // cases picked at random besides those named (a slice of all of them)
    unsigned long seed = 0; // which slice
    bool list = false;
    bool recovery = true;
    bool verbose = false;
    bool dryRun = true; // false: the cases are taken from their ids, as named
};

std::mutex gPrint;

void print(const std::string& text) {
    std::lock_guard lock(gPrint);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

const std::vector<std::string> kRoadNames{"match",   "purchase", "analytics",
                                          "tracker", "crash",    "first-start"};

std::unique_ptr<Road> roadNamed(const std::string& name, const Programs& p) {
    if (name == "match")
        return matchRoad(p);
    if (name == "purchase")
        return purchaseRoad(p);
    if (name == "analytics")
        return analyticsRoad(p);
    if (name == "crash")
        return crashRoad(p);
    if (name == "first-start")
        return firstStartRoad(p);
    return trackerRoad(p);
}

// Whether the homes lie on file systems of their own (a mount namespace was made).
bool gOwnDisks = false;

// The driver's own mount namespace, made before any thread: its mounts are seen by it and its
// runs alone, and go with them.
bool makeMountNamespace() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A home's disk: a folder with a small file system on it (when the driver has disks of its own),
// the home inside it, the case's filler beside the home. Unmounted when it goes.
class Disk {
public:
    Disk(const std::string& folder, const char* size) : folder_(folder) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
        fs::create_directories(folder_, ec);
        mounted_ = gOwnDisks && ::mount("fault-sweep", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                                        (std::string("mode=0700,size=") + size).c_str()) == 0;
        if (gOwnDisks && !mounted_)
            why_ = "cannot mount a small file system on " + folder_ + ": " + std::strerror(errno);
    }
    ~Disk() {
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;

    std::string home() const { return folder_ + "/home"; }
    std::string filler() const { return home() + ".fill"; }
    const std::string& why() const { return why_; } // empty unless a mount failed

private:
    std::string folder_;
    bool mounted_ = false;
    std::string why_;
};

// The room of a home's disk: enough for what a road writes; a full case's is filled anyway.
constexpr const char* kDiskSize = "64m";

// "h:mm:ss" since `began`.
std::string since(std::chrono::steady_clock::time_point began) {
    const long seconds = static_cast<long>(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

// FNV-1a of a case's id: which slice of the random sample it falls in, the same in every run.
uint64_t idHash(const std::string& id) {
    uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : id)
        h = (h ^ c) * 1099511628211ULL;
    return h;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// A road's state through the sweep.
struct RoadRun {
    std::unique_ptr<Road> road;
    std::vector<Call> calls;
    std::vector<Case> cases;                  // those to run
    std::vector<std::string> problems;        // why it could not be swept
    size_t run = 0, failed = 0;               // cases
    std::map<Finding::Kind, size_t> findings; // by kind
    size_t notReached = 0;
    double seconds = 0; // the cases' runs, added up: what the road costs a core
};

// The dry run: the calls the road's run makes with no fault, and its ledger's verdict on that
// run (which must be clean, or no case can say anything).
void list(RoadRun& r, const Options& o) {
    for (const std::string& program : r.road->programs())
        if (!fs::exists(program))
            r.problems.push_back("no " + program + " (build its target)");
    if (!fs::exists(o.programs.shim))
        r.problems.push_back("no fault shim " + o.programs.shim + " (build the fault_shim target)");
    if (!r.problems.empty() || !o.dryRun)
        return;
    const Disk disk(o.programs.work + "/" + r.road->name() + "-dry-run", kDiskSize);
    if (!disk.why().empty()) {
        r.problems.push_back(disk.why());
        return;
    }
    const std::string home = disk.home();
    const std::string listFile = o.programs.work + "/" + r.road->name() + ".calls";
    fs::remove(listFile);
    auto stage = r.road->stage(home);
    std::string why;
    if (!stage->prepare(&why)) {
        r.problems.push_back("cannot prepare its home: " + why);
        return;
    }
    const Run run = stage->road({{"LD_PRELOAD", o.programs.shim},
                                 {"PINGPONG_FAULTS", "every:" + home + "/*:0:-1:list:to=" + listFile}});
    stage->recover();
    for (const Finding& f : stage->verdict())
        r.problems.push_back(std::string("the run without a fault already fails: ") + kindName(f.kind) +
                             ": " + f.what);
    if (!r.problems.empty()) {
        const std::string log = o.logs + "/" + r.road->name() + "-dry-run.log";
        std::ofstream(log) << stage->transcript();
        r.problems.push_back("its runs: " + log);
        return;
    }
    for (const Call& c : readCalls(listFile, run.pid, home))
        if (r.road->swept(c.relative) && c.pattern.find_first_of(":;") == std::string::npos)
            r.calls.push_back(c);
    if (r.calls.empty())
        r.problems.push_back("the dry run listed no call of its files");
}

struct Outcome {
    std::vector<Finding> findings;
    bool reached = true;
    std::string log;
};

Outcome runCase(Road& road, const Case& c, const Options& o, size_t number) {
    Outcome out;
    const bool full = c.variant == "full";
    if (full && !gOwnDisks) {
        out.findings = {{Finding::Kind::NotRun,
                         "a full disk needs a file system of the case's own: the sweep "
                         "could not make a mount namespace (run it as root)"}};
        return out;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Disk disk(o.programs.work + "/" + road.name() + "-" + std::to_string(number) + "-" +
                            std::to_string(attempt),
                        kDiskSize);
        if (!disk.why().empty()) {
            out.findings = {{Finding::Kind::NotRun, disk.why()}};
            return out;
        }
        const std::string home = disk.home();
        auto stage = road.stage(home);
        std::string why;
        if (!stage->prepare(&why)) {
            out.findings = {{Finding::Kind::NotRun, "cannot prepare its home: " + why}};
            return out;
        }
        const Run run = stage->road({{"LD_PRELOAD", o.programs.shim}, {"PINGPONG_FAULTS", c.rule(home)}});
        out.reached = run.faulted();
        if (!out.reached && run.started && attempt == 0)
            continue; // the call may not have come this time: once more
        // The player makes room before starting again.
        std::error_code ec;
        if (full)
            fs::remove(disk.filler(), ec);
        if (o.recovery)
            stage->recover();
        out.findings = stage->verdict();
        if (!out.reached && run.started)
            out.findings.push_back({Finding::Kind::NotReached, "the fault never met its call (in two runs)"});
        out.log = "case: " + c.id() + "\nPINGPONG_FAULTS='" + c.rule(home) + "'\n" + stage->transcript();
        return out;
    }
    return out;
}

int sweep(const Options& o) {
    const auto began = std::chrono::steady_clock::now();
    if (!gOwnDisks)
        print("fault-sweep: no mount namespace (not root?): the homes lie on the work folder's disk, and "
              "the full-disk cases cannot run\n");
    std::vector<RoadRun> roads;
    for (const std::string& name : o.roads.empty() ? kRoadNames : o.roads) {
        roads.emplace_back();
        roads.back().road = roadNamed(name, o.programs);
    }
    // The dry runs, side by side.
    {
        std::vector<std::thread> dry;
        for (auto& r : roads)
            dry.emplace_back([&r, &o] { list(r, o); });
        for (auto& t : dry)
            t.join();
    }
    std::set<std::string> wanted(o.cases.begin(), o.cases.end()), found;
    bool missing = false;
    // The random sample: the slice of every case whose id hashes to the seed's, as many slices as
    // it takes to make slices of about --random cases each.
    uint64_t slices = 1;
    if (o.random > 0) {
        size_t all = 0;
        for (const auto& r : roads)
            for (const Call& call : r.calls)
                all += casesOf(r.road->name(), call).size();
        slices = std::max<uint64_t>(1, (all + o.random - 1) / o.random);
        print("sample: slice " + std::to_string(o.seed % slices) + " of " + std::to_string(slices) + " of " +
              std::to_string(all) + " cases (--seed " + std::to_string(o.seed) + ")\n");
    }
    const auto inSlice = [&](const std::string& id) {
        return o.random > 0 && idHash(id) % slices == o.seed % slices;
    };
    for (auto& r : roads) {
        // Without a dry run a case whose call never comes is found not reached.
        if (!o.dryRun && r.problems.empty())
            for (const std::string& id : o.cases) {
                Case c;
                if (id.rfind(r.road->name() + " ", 0) == 0 && caseOfId(id, &c) && found.insert(id).second)
                    r.cases.push_back(c);
            }
        for (const Call& call : r.calls)
            for (const Case& c : casesOf(r.road->name(), call)) {
                const std::string id = c.id();
                const bool named = (o.cases.empty() && o.random == 0) || wanted.count(id);
                const bool chosen =
                    (named || inSlice(id)) && (o.match.empty() || id.find(o.match) != std::string::npos);
                if (chosen && found.insert(id).second)
                    r.cases.push_back(c);
            }
        std::string head = "road " + r.road->name() + ": " + r.road->summary() + "\n";
        if (!r.problems.empty()) {
            for (const auto& p : r.problems)
                head += "  FAILED: cannot sweep: " + p + "\n";
        } else {
            head += "  " +
                    (o.dryRun ? std::to_string(r.calls.size()) + " calls of its files listed; "
                              : std::string("no dry run; ")) +
                    std::to_string(r.cases.size()) + " cases to run\n";
        }
        print(head);
        if (o.list)
            for (const Call& call : r.calls)
                for (const Case& c : casesOf(r.road->name(), call))
                    print("  #" + std::to_string(call.ordinal) + " " + c.id() + "\n");
    }
    for (const std::string& id : o.cases)
        if (!found.count(id)) {
            const std::string road = id.substr(0, id.find(' '));
            const bool roadSwept = std::any_of(roads.begin(), roads.end(), [&](const RoadRun& r) {
                return r.road->name() == road && r.problems.empty();
            });
            // A case of a road that could not be swept is counted there.
            if (roadSwept || std::find(kRoadNames.begin(), kRoadNames.end(), road) == kRoadNames.end()) {
                print("FAILED: case '" + id +
                      (o.dryRun ? "' is not among the calls its road's run made\n" : "' is not a case\n"));
                missing = true;
            }
        }
    if (o.list)
        return missing ||
               std::any_of(roads.begin(), roads.end(), [](const RoadRun& r) { return !r.problems.empty(); });

    // The cases, `jobs` at a time over every road.
    struct Job {
        RoadRun* road;
        const Case* c;
        size_t number;
    };
    // The roads' cases taken in turn: the game's, which want the processor, beside the clients',
    // which mostly wait on their servers and timers.
    std::vector<Job> jobs;
    for (size_t i = 0, more = 1; more; ++i) {
        more = 0;
        for (auto& r : roads)
            if (i < r.cases.size()) {
                jobs.push_back({&r, &r.cases[i], jobs.size()});
                more = 1;
            }
    }
    std::atomic<size_t> next{0};
    std::mutex counts;
    size_t done = 0, failedSoFar = 0; // guarded by `counts`
    std::vector<std::thread> workers;
    for (int w = 0; w < std::max(1, o.jobs); ++w)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < jobs.size();) {
                const Job& job = jobs[i];
                const Case& c = *job.c;
                const auto caseBegan = std::chrono::steady_clock::now();
                const Outcome out = runCase(*job.road->road, c, o, job.number);
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - caseBegan).count();
                std::string text;
                const std::string log = o.logs + "/case-" + std::to_string(job.number) + ".log";
                if (!out.findings.empty() || o.verbose)
                    std::ofstream(log) << out.log;
                // A picked case whose call did not come again in two runs (a call whose count hangs
                // on timing, such as a folder's syncs between batches) tested nothing: said apart,
                // and counted against the road below. A case asked for by name must come.
                const bool unreached =
                    !out.findings.empty() && !wanted.count(c.id()) &&
                    std::all_of(out.findings.begin(), out.findings.end(),
                                [](const Finding& f) { return f.kind == Finding::Kind::NotReached; });
                if (unreached) {
                    text += "NOT REACHED " + c.id() + ": call #" + std::to_string(c.call.ordinal) + " " +
                            c.call.kind + " " + c.call.relative + " did not come again in two runs  (log " +
                            log + ")\n";
                } else if (!out.findings.empty()) {
                    text += "FAILED " + c.id() + ": " +
                            (c.call.ordinal >= 0 ? "call #" + std::to_string(c.call.ordinal) + " " : "") +
                            c.call.kind + " " + c.call.relative + ", " + c.description() + "\n";
                    for (const Finding& f : out.findings)
                        text += "    " + std::string(kindName(f.kind)) + ": " +
                                replaced(f.what, "\n", "\n      ") + "\n";
                    text += "    PINGPONG_FAULTS='" + c.rule("$home") + "'  (log " + log + ")\n";
                } else if (o.verbose) {
                    text += "ok     " + c.id() + "  (" + std::to_string(std::lround(seconds)) + " s, log " +
                            log + ")\n";
                }
                std::lock_guard lock(counts);
                RoadRun& r = *job.road;
                ++r.run;
                r.seconds += seconds;
                r.failed += out.findings.empty() || unreached ? 0 : 1;
                r.notReached += unreached ? 1 : 0;
                for (const Finding& f : out.findings)
                    ++r.findings[f.kind];
                // A long sweep says how far it is now and then.
                ++done;
                failedSoFar += out.findings.empty() || unreached ? 0 : 1;
                if (done % 50 == 0 && done < jobs.size())
                    text += "fault-sweep: " + std::to_string(done) + " of " + std::to_string(jobs.size()) +
                            " cases run, " + std::to_string(failedSoFar) + " failed, after " + since(began) +
                            "\n";
                print(text);
            }
        });
    for (auto& t : workers)
        t.join();

    size_t run = 0, failed = 0, unswept = 0, notReached = 0, unreachedRoads = 0;
    std::string summary = "\n";
    for (const auto& r : roads) {
        summary += "road " + r.road->name() + ": ";
        if (!r.problems.empty()) {
            summary += "could not be swept\n";
            ++unswept;
            continue;
        }
        summary += std::to_string(r.run) + " cases run, " + std::to_string(r.failed) + " failed";
        if (r.run)
            summary += ", " + std::to_string(std::lround(r.seconds / double(r.run))) + " s a case";
        std::string kinds;
        for (const auto& [kind, n] : r.findings)
            kinds += std::string(kinds.empty() ? "" : ", ") + std::to_string(n) + " " + kindName(kind);
        summary += kinds.empty() ? "\n" : " (findings: " + kinds + ")\n";
        // A few calls that come or not with timing are to be expected; many say the dry run's list
        // no longer matches the runs, and the road's cases test little: that fails the sweep.
        if (tooManyNotReached(r.notReached, r.run)) {
            summary += "  FAILED: " + std::to_string(r.notReached) + " of its " + std::to_string(r.run) +
                       " cases not reached: more than one in five\n";
            ++unreachedRoads;
        }
        run += r.run;
        failed += r.failed;
        notReached += r.notReached;
    }
    summary += "fault-sweep: " + std::to_string(run) + " cases run, " + std::to_string(failed) + " failed";
    if (notReached)
        summary += ", " + std::to_string(notReached) + " not reached (their calls did not come again)";
    if (unswept)
        summary += ", " + std::to_string(unswept) + " road(s) could not be swept";
    if (unreachedRoads)
        summary += ", " + std::to_string(unreachedRoads) + " road(s) with too many cases not reached";
    if (missing)
        summary += ", cases asked for that no road listed";
    print(summary + " in " + since(began) + " (" + std::to_string(std::max(1, o.jobs)) + " at a time)\n");
    return failed == 0 && unswept == 0 && unreachedRoads == 0 && !missing ? 0 : 1;
}

} // namespace

const char* kindName(Finding::Kind kind) {
    switch (kind) {
    case Finding::Kind::Lost:
        return "lost";
    case Finding::Kind::Twice:
        return "twice";
    case Finding::Kind::FalselyKept:
        return "falsely kept";
    case Finding::Kind::Broken:
        return "broken run";
    case Finding::Kind::NotRun:
        return "could not run";
    case Finding::Kind::NotReached:
        return "not reached";
    }
    return "?";
}

} // namespace sweep

int main(int argc, char** argv) {
    // Before any thread: the namespace is the whole process's only when made alone.
    sweep::gOwnDisks = sweep::makeMountNamespace();
    sweep::Options o;
    bool seeded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool takesValue = a == "--build" || a == "--shim" || a == "--work" || a == "--logs" ||
                                a == "--road" || a == "--case" || a == "--match" || a == "--jobs" ||
                                a == "--time-limit" || a == "--random" || a == "--seed";
        if (takesValue && i + 1 >= argc) {
            std::fprintf(stderr, "fault_sweep: %s needs a value\n%s", a.c_str(), sweep::kUsage);
            return 2;
        }
        const std::string value = takesValue ? argv[++i] : "";
        if (a == "--build")
            o.programs.build = value;
        else if (a == "--shim")
            o.programs.shim = value;
        else if (a == "--work")
            o.programs.work = value;
        else if (a == "--logs")
            o.logs = value;
        else if (a == "--road") {
            if (std::find(sweep::kRoadNames.begin(), sweep::kRoadNames.end(), value) ==
                sweep::kRoadNames.end()) {
                std::fprintf(
                    stderr,
                    "fault_sweep: no road '%s' (match, purchase, analytics, tracker, crash, first-start)\n",
                    value.c_str());
                return 2;
            }
            o.roads.push_back(value);
        } else if (a == "--case")
            o.cases.push_back(value);
        else if (a == "--match")
            o.match = value;
        else if (a == "--random" || a == "--seed") {
            char* end = nullptr;
            errno = 0;
            const unsigned long n = std::strtoul(value.c_str(), &end, 10);
            if (end == value.c_str() || *end || errno || value[0] == '-') {
                std::fprintf(stderr, "fault_sweep: %s wants a whole number, not '%s'\n", a.c_str(),
                             value.c_str());
                return 2;
            }
            if (a == "--random")
                o.random = static_cast<long>(n);
            else
                seeded = true, o.seed = n;
        } else if (a == "--jobs" || a == "--time-limit") {
            char* end = nullptr;
            const double n = std::strtod(value.c_str(), &end);
            if (end == value.c_str() || *end || n < 1) {
                std::fprintf(stderr, "fault_sweep: %s wants a positive number, not '%s'\n", a.c_str(),
                             value.c_str());
                return 2;
            }
            if (a == "--jobs")
                o.jobs = static_cast<int>(n);
            else
                o.programs.timeLimit = n;
        } else if (a == "--list")
            o.list = true;
        else if (a == "--no-recovery")
            o.recovery = false;
        else if (a == "--verbose")
            o.verbose = true;
        else if (a == "--no-dry-run")
            o.dryRun = false;
        else {
            std::fprintf(stderr, "fault_sweep: unknown option '%s'\n%s", a.c_str(), sweep::kUsage);
            return 2;
        }
    }
    if (o.programs.build.empty() || o.programs.shim.empty() || o.programs.work.empty()) {
        std::fprintf(stderr, "fault_sweep: --build, --shim and --work are needed\n%s", sweep::kUsage);
        return 2;
    }
    if (!seeded)
        o.seed = static_cast<unsigned long>(std::time(nullptr));
    if (!o.dryRun && o.random > 0) {
        std::fprintf(stderr, "fault_sweep: --random picks among the cases the dry runs list\n%s",
                     sweep::kUsage);
        return 2;
    }
    if (!o.dryRun && (o.cases.empty() || o.list)) {
        std::fprintf(stderr, "fault_sweep: --no-dry-run takes its cases from --case, and lists none\n%s",
                     sweep::kUsage);
        return 2;
    }
    if (o.logs.empty())
        o.logs = o.programs.work + "/logs";
    o.programs.logs = o.logs;
    std::error_code ec;
    std::filesystem::create_directories(o.logs, ec);
    // Roads' homes hold the shim's rules: a path with ':' or ';' could not be said in one.
    if (o.programs.work.find_first_of(":;*?[") != std::string::npos) {
        std::fprintf(stderr, "fault_sweep: --work must not hold ':', ';' or a pattern's marks\n");
        return 2;
    }
    return sweep::sweep(o);
}
