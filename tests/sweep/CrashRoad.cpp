// A crash report's road, through the analytics tests' agent child against the loopback analytics
// service: a start with crash reporting on logs three events "before-crash" and aborts (its crash
// reporter writes the report); then the road's start takes the crashed session and its report up
// and ends as the game's exit does; clean starts of the same kind follow until the report has
// arrived. The ledger counts at the service the acknowledged reports that carry a crash report and
// the crashed session's events: each once.
#include <csignal>
#include <filesystem>
#include <set>

#include "Road.h"
#include "analytics/SessionReportDecoder.h"
#include "support/AnalyticsService.h"

namespace sweep {
namespace {

using testsupport::AnalyticsService;

constexpr int kCrashedEvents = 3; // the agent child's "before-crash"

// What arrived: the crash reports by the report that carried them, the crashed events, and how
// often each such report was acknowledged.
struct CrashesArrived {
    // Keyed by the body's raw bytes: the same body sent again stays one entry, while the crash
    // report packed into a body that differs by a single byte makes a second.
    std::set<std::string> crashReports; // distinct session reports carrying one
    // Sums how often the service acknowledged those bodies, so one body acknowledged twice gives a
    // set of size 1 and a count of 2. The verdict needs both numbers to tell a repeated upload
    // from a second report.
    int crashReportUploads = 0;         // acknowledged uploads carrying one
    std::set<std::string> crashedBodies;
    int crashedEvents = 0;
};

CrashesArrived crashesAt(const AnalyticsService& service) {
    CrashesArrived a;
    for (const auto& [bytes, times] : service.acknowledged()) {
        analytics::test::DecodedBody body;
        try {
            body = analytics::test::decodeBody(bytes);
        } catch (const std::exception&) {
            // A body that does not decode counts for nothing here; if it was the only one, the
            // verdict finds the report and the events lost.
            continue;
        }
        for (const auto& e : body.errors)
            if (e.type == 3 && e.report) {
                a.crashReports.insert(bytes);
                a.crashReportUploads += times;
            }
        if (body.counts.count("before-crash")) {
            a.crashedBodies.insert(bytes);
            // Weighted by acknowledgements: a body with 3 events acknowledged twice adds 6. The
            // readers therefore test this sum only against a lower bound and find duplicates by
            // the number of distinct bodies.
            a.crashedEvents += body.counts.at("before-crash") * times;
        }
    }
    return a;
}

class CrashStage : public Stage {
public:
    CrashStage(const Programs& p, std::string home) : p_(p), home_(std::move(home)) {}

    // Runs without the fault's variables, so the crash itself is never disturbed and the fault
    // meets only the start that takes the report up.
    bool prepare(std::string* why) override {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
        std::filesystem::create_directories(home_, ec);
        Run crashed = runProgram("crash", child(), {"crash"}, variables(), p_.timeLimit);
        // The status of a run ended by a signal is 128 plus its number, 134 for SIGABRT on Linux.
        // "ready" is asked for as well, so that an abort before that point is not taken for the
        // wanted crash.
        const bool ok = crashed.status == 128 + SIGABRT && crashed.says("ready");
        if (!ok)
            *why = "the start that crashes did not abort after its events (status " +
                   std::to_string(crashed.status) + "):\n" + crashed.tail();
        // Moved only after `why` has quoted it, and kept even on failure. This puts the crash at
        // index 0 of `runs_`, which the verdict relies on.
        runs_.push_back(std::move(crashed));
        return ok;
    }

    // The one run that gets the caller's variables. It is stored for the verdict and the
    // transcript, and the caller receives a copy, which later additions to `runs_` cannot
    // invalidate.
    Run road(const Variables& fault) override {
        Variables v = variables();
        v.insert(v.end(), fault.begin(), fault.end());
        runs_.push_back(runProgram("road", child(), {"take-up", "-"}, v, p_.timeLimit));
        return runs_.back();
    }

    void recover() override {
        for (int i = 1; i <= 3; ++i) {
            // Asked before each start, so a road that has already delivered everything gets no
            // clean start, and one that never delivers stops after three and is left to the
            // verdict.
            const CrashesArrived a = crashesAt(service_);
            if (!a.crashReports.empty() && a.crashedEvents >= kCrashedEvents)
                break;
            runs_.push_back(runProgram("recovery " + std::to_string(i), child(), {"take-up", "-"},
                                       variables(), p_.timeLimit));
        }
    }

    std::vector<Finding> verdict() override {
        std::vector<Finding> found;
        bool anyKilled = false;
        // Starts at 1 because run 0 is the crash, whose abort would otherwise read as a broken
        // run.
        for (size_t i = 1; i < runs_.size(); ++i) {
            const Run& run = runs_[i];
            // A killed or hung run may have ended before it heard the service's answer, so sending
            // the same body again is then legitimate. With one body acknowledged twice, a
            // kill-after case passes, while a case with no killed or hung run is found Twice.
            anyKilled = anyKilled || run.killed || run.hung;
            if (!run.started)
                found.push_back({Finding::Kind::NotRun, run.what + ": " + run.output});
            else if (run.hung)
                found.push_back({Finding::Kind::Broken, run.what + " did not end in time:\n" + run.tail()});
            else if (run.sanitizerSpoke())
                found.push_back(
                    {Finding::Kind::Broken, run.what + ": the sanitizer reported:\n" + run.tail(30)});
            else if (!run.killed && (run.status != 0 || !run.says("done")))
                found.push_back({Finding::Kind::Broken,
                                 run.what + " ended with " + run.statusText() + ":\n" + run.tail()});
        }
        const CrashesArrived a = crashesAt(service_);
        if (a.crashReports.empty())
            found.push_back({Finding::Kind::Lost, "the crash report never arrived"});
        else if (a.crashReports.size() > 1)
            found.push_back({Finding::Kind::Twice, "the crash report arrived in " +
                                                       std::to_string(a.crashReports.size()) +
                                                       " different reports"});
        else if (a.crashReportUploads > 1 && !anyKilled)
            found.push_back({Finding::Kind::Twice, "the report with the crash report was acknowledged " +
                                                       std::to_string(a.crashReportUploads) +
                                                       " times, though every answer was heard"});
        // Judged apart from the crash report, so one case can yield a finding for each. A single
        // body with 2 events acknowledged once gives "2 of 3 arrived".
        if (a.crashedBodies.size() > 1)
            found.push_back({Finding::Kind::Twice, "the crashed session's events arrived in " +
                                                       std::to_string(a.crashedBodies.size()) +
                                                       " different reports"});
        else if (a.crashedBodies.empty() || a.crashedEvents < kCrashedEvents)
            found.push_back(
                {Finding::Kind::Lost, "the crashed session's events: " + std::to_string(a.crashedEvents) +
                                          " of " + std::to_string(kCrashedEvents) + " arrived"});
        return found;
    }

    std::string transcript() const override {
        std::string text;
        for (const Run& run : runs_)
            text += "--- " + run.what + (run.killed ? " (killed)" : "") + ", status " +
                    std::to_string(run.status) + "\n" + run.output;
        const CrashesArrived a = crashesAt(service_);
        return text + "--- service: " + std::to_string(a.crashReports.size()) +
               " report(s) carrying the crash report, " + std::to_string(a.crashReportUploads) +
               " upload(s) of them acknowledged; " + std::to_string(a.crashedEvents) +
               " crashed event(s) in " + std::to_string(a.crashedBodies.size()) + " report(s)\n";
    }

private:
    std::string child() const { return p_.build + "/tests/analytics/analytics_agent_child"; }
    Variables variables() const {
        return {{"PINGPONG_HOME", home_}, {"AGENT_CHILD_SERVER_URL", service_.reportURL()}};
    }

    // Held by reference: the Programs given to the road must outlive every stage made from it.
    const Programs& p_;
    std::string home_;
    // One service per stage, alive from the crash through the last recovery, so the counts span
    // all of a case's runs and do not mix with those of cases running beside it.
    AnalyticsService service_;
    std::vector<Run> runs_;
};

// The driver's workers share one road object and call stage() from several threads, so whatever
// belongs to a case has to live in the stage.
class CrashRoad : public Road {
public:
    explicit CrashRoad(const Programs& p) : p_(p) {}
    std::string name() const override { return "crash"; }
    std::string summary() const override {
        return "a start with crash reporting aborts after 3 events; the next start takes its report up and "
               "sends it, then clean starts";
    }
    std::vector<std::string> programs() const override {
        // The driver looks for this file before the dry run. It must stay the same path as the one
        // CrashStage::child() runs.
        return {p_.build + "/tests/analytics/analytics_agent_child"};
    }
    // Filters the dry run's calls by path relative to the home. The first two tests want the text
    // at the start, so "keychain/a" is taken and "x/keychain/a" is not; the last finds it
    // anywhere.
    bool swept(const std::string& path) const override {
        // The client's folder, the installation's keychain and the crash reporter's reports.
        return path.rfind("ApplicationSupport/ReduvoFiles", 0) == 0 || path.rfind("keychain/", 0) == 0 ||
               path.find("net.pingpong.crashreporter") != std::string::npos;
    }
    std::unique_ptr<Stage> stage(const std::string& home) override {
        return std::make_unique<CrashStage>(p_, home);
    }

private:
    const Programs& p_;
};

} // namespace

std::unique_ptr<Road> crashRoad(const Programs& programs) {
    return std::make_unique<CrashRoad>(programs);
}

} // namespace sweep
