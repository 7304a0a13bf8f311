// The analytics client's records, run through analytics_demo with remote configuration against
// the loopback analytics service and its partner: a first start settles (the install, its
// callback), a second (the tests' agent child) logs two events and is killed, so that its session
// waits in the journal; then the road's start, which takes that session up, logs three events
// R0, R1, R2 of known ids, then clean starts of one event each follow until one keeps nothing. The
// partner's callbacks fire at the install, at each session's start and end, and at each of those
// events. The ledger counts at the
// service every event acknowledged by its id, every session reported, and every callback the partner heard
// against those the callback reports carry; a second end of one session heard by the partner after its first
// was answered is a fault, as is any second install.
#include <algorithm>
#include <regex>
#include <set>

#include "Road.h"
#include "analytics/CallbackLedger.h"
#include "analytics/SessionReportDecoder.h"
#include "support/AnalyticsService.h"

namespace sweep {
namespace {

using testsupport::AnalyticsService;

constexpr int kRoadEvents = 3;
// The key every run starts the client with (the agent child's own).
constexpr const char* kApiKey = "KILLTESTKEY";

// What one run of the demo said.
struct DemoRun {
    Run run;
    std::vector<std::string> made; // events answered 1, by id
    std::optional<size_t> kept, keptAttempts;
    bool saidLost = false;
    std::optional<int64_t> session;
    size_t partnerBefore = 0, partnerAfter = 0; // the partner's requests before and after it
    std::set<std::string> arrivedAfter;         // the events acknowledged once it had ended
    bool prepared = false;                      // the killed start before the road's
    bool momentary = false;                     // its fault failed one call and no more
    // Its end said that the callbacks of some events were never staged: the stored configuration
    // could not be read for the whole run and no answer brought one.
    bool saidUnstaged = false;
};

// The events whose arrival the ledger counts: the agent child's "R", and this road's "R0", "R1",
// ... Each of a start's events has a name of its own, so that its partner callback has a URL and
// a place in the callback reports of its own even where two are logged in the same millisecond.
bool isRecord(const std::string& name) {
    return name.size() <= 2 && name[0] == 'R' &&
           (name.size() == 1 || std::isdigit(static_cast<unsigned char>(name[1])));
}

// Each event "R" by its id: the acknowledgements of uploads carrying it and the distinct reports;
// the sessions reported, by their start.
struct Arrived {
    std::map<std::string, int> events;
    std::map<std::string, std::set<std::string>> bodies;
    std::set<int64_t> sessions;
};

Arrived arrivedAt(const AnalyticsService& service) {
    Arrived a;
    for (const auto& [bytes, times] : service.acknowledged()) {
        analytics::test::DecodedBody body;
        try {
            body = analytics::test::decodeBody(bytes);
        } catch (const std::exception&) {
            continue; // none of this road's
        }
        a.sessions.insert(body.start);
        for (const auto& e : body.events)
            if (isRecord(e.name)) {
                const std::string id = e.parameters.count("id") ? e.parameters.at("id") : "?";
                a.events[id] += times;
                a.bodies[id].insert(bytes);
            }
    }
    return a;
}

// A query's value of `key` ("e", "s").
std::string queryValue(const std::string& query, const std::string& key) {
    const std::regex pattern("(^|&)" + key + "=([^&]*)");
    std::smatch m;
    return std::regex_search(query, m, pattern) ? m[2].str() : "";
}

class AnalyticsStage : public Stage {
public:
    AnalyticsStage(const Programs& p, std::string home) : p_(p), home_(std::move(home)) {
        plat::Value doc = analytics::test::configResponseJson(service_.callbackReportURL());
        const std::string query = "?e=%{event_name}&t=%{event_time_millis}&s=%{timestamp_epoch_millis}";
        doc["pulse"]["callbacks"] = plat::Value::array({analytics::test::callbackJson(
            1, "GET", service_.partnerURL() + query, "",
            {"reduvo.app_install", "reduvo.session_start", "reduvo.session_end", "R0", "R1", "R2"})});
        doc["pulse"]["max_callback_attempts_per_report"] = 1;
        doc["analytics"]["analytics_enabled"] = true;
        doc["refresh_ttl"] = 0; // asked for at every start
        service_.setConfigResponse(analytics::test::configResponse(doc));
    }

    bool prepare(std::string* why) override {
        std::filesystem::remove_all(home_);
        std::filesystem::create_directories(home_);
        const DemoRun& first = demo("prepare", "p", 1, {});
        if (first.run.status != 0 || first.kept != size_t(0) || first.keptAttempts != size_t(0)) {
            *why = "the first start did not settle (status " + std::to_string(first.run.status) + "):\n" +
                   first.run.tail();
            return false;
        }
        // Killed once both its events are in the journal: the road's start takes the session up.
        DemoRun killed;
        killed.prepared = true;
        killed.partnerBefore = killed.partnerAfter = service_.requests(AnalyticsService::kPartnerPath).size();
        killed.run = runProgram(
            "prepare, killed", agentChild(), {"hand-over", "wait", "-", "2", "k"},
            {{"PINGPONG_HOME", home_}, {"AGENT_CHILD_SERVER_URL", service_.reportURL()}}, p_.timeLimit,
            [](const std::string& out) { return out.find("event 1 -> ") != std::string::npos; });
        for (const char* line : {"event 0 -> 1", "event 1 -> 1"})
            if (killed.run.says(line))
                killed.made.push_back(std::string("k.") + line[6]);
        const bool ok = killed.run.killed && killed.made.size() == 2;
        if (!ok)
            *why = "the second start was not killed with its two events made:\n" + killed.run.tail();
        runs_.push_back(std::move(killed));
        return ok;
    }

    Run road(const Variables& fault) override { return demo("road", "f", kRoadEvents, fault).run; }

    void recover() override {
        for (int i = 1; i <= 3; ++i) {
            const DemoRun& r = demo("recovery " + std::to_string(i), "r" + std::to_string(i), 1, {});
            if (!r.run.killed && r.run.status == 0 && r.kept == size_t(0) && r.keptAttempts == size_t(0))
                break;
        }
    }

    std::vector<Finding> verdict() override {
        std::vector<Finding> found;
        std::set<std::string> made, saidLost;
        std::set<int64_t> sessions;
        bool anyKilled = false;
        for (const DemoRun& r : runs_) {
            if (!r.prepared)
                checkDemo(r, found);
            made.insert(r.made.begin(), r.made.end());
            if (r.saidLost)
                saidLost.insert(r.made.begin(), r.made.end());
            if (r.session && !r.saidLost) // a session said lost is not owed
                sessions.insert(*r.session);
            // A kill where an upload's answer may go unheard lets its report go again.
            anyKilled = anyKilled || (!r.prepared && (r.run.killed || r.run.hung));
        }
        const Arrived a = arrivedAt(service_);
        for (const std::string& id : made) {
            const int n = a.events.count(id) ? a.events.at(id) : 0;
            const size_t reports = a.bodies.count(id) ? a.bodies.at(id).size() : 0;
            if (n == 0 && !saidLost.count(id))
                found.push_back({Finding::Kind::Lost, "event " + id + " never arrived"});
            else if (reports > 1)
                found.push_back({Finding::Kind::Twice, "event " + id + " arrived in " +
                                                           std::to_string(reports) + " different reports"});
            else if (n > 1 && !anyKilled)
                found.push_back(
                    {Finding::Kind::Twice, "event " + id + " arrived " + std::to_string(n) +
                                               " times in one report, though every answer was heard"});
        }
        for (int64_t s : sessions)
            if (!a.sessions.count(s))
                found.push_back({Finding::Kind::Lost, "session " + std::to_string(s) + " never reported"});
        callbackVerdict(found);
        return found;
    }

    std::string transcript() const override {
        std::string text;
        for (const DemoRun& r : runs_)
            text += "--- " + r.run.what + (r.run.killed ? " (killed)" : "") + ", status " +
                    std::to_string(r.run.status) + "\n" + r.run.output;
        return text + "--- partner\n" + callbackLedger().describe();
    }

private:
    std::string agentChild() const { return p_.build + "/tests/analytics/analytics_agent_child"; }

    const DemoRun& demo(const std::string& what, const std::string& prefix, int events,
                        const Variables& fault) {
        std::vector<std::string> args{"--home", home_, "--key", kApiKey, "--wait", "10", "--remote-config"};
        for (int i = 0; i < events; ++i)
            args.insert(args.end(),
                        {"--event", "R" + std::to_string(i) + ":id=" + prefix + "." + std::to_string(i)});
        Variables v{{"PINGPONG_HOME", home_}, {"PINGPONG_ANALYTICS_URL", service_.baseURL()}};
        v.insert(v.end(), fault.begin(), fault.end());
        DemoRun r;
        r.momentary = failsOneCall(fault);
        r.partnerBefore = service_.requests(AnalyticsService::kPartnerPath).size();
        r.run = runProgram(what, p_.build + "/tools/analytics_demo/analytics_demo", args, v, p_.timeLimit);
        r.partnerAfter = service_.requests(AnalyticsService::kPartnerPath).size();
        for (const auto& [id, n] : arrivedAt(service_).events)
            r.arrivedAfter.insert(id);
        static const std::regex event(R"re(event R\d \{"id":"([^"]+)"\} -> 1)re");
        static const std::regex kept(R"((\d+) report\(s\) kept for a later start; (\d+) callback attempt)");
        static const std::regex started(R"(session (\d+) started)");
        const std::string& out = r.run.output;
        for (std::sregex_iterator it(out.begin(), out.end(), event), end; it != end; ++it)
            r.made.push_back((*it)[1]);
        std::smatch m;
        if (std::regex_search(out, m, kept)) {
            r.kept = size_t(std::stoul(m[1]));
            r.keptAttempts = size_t(std::stoul(m[2]));
        }
        if (std::regex_search(out, m, started))
            r.session = std::stoll(m[1]);
        r.saidLost = r.run.says("could be neither sent nor kept");
        r.saidUnstaged = r.run.says("were never staged: the stored configuration could not be read");
        runs_.push_back(std::move(r));
        return runs_.back();
    }

    // A run's end tells the truth: it exits 1 exactly when it says something could not be kept,
    // and one that keeps nothing for a later start has delivered everything it made.
    void checkDemo(const DemoRun& r, std::vector<Finding>& found) const {
        const Run& run = r.run;
        if (!run.started) {
            found.push_back({Finding::Kind::NotRun, run.what + ": " + run.output});
            return;
        }
        if (run.hung) {
            found.push_back({Finding::Kind::Broken, run.what + " did not end in time:\n" + run.tail()});
            return;
        }
        if (run.sanitizerSpoke()) {
            found.push_back({Finding::Kind::Broken, run.what + ": the sanitizer reported:\n" + run.tail(30)});
            return;
        }
        if (run.killed)
            return;
        const bool refused = run.status == 4 && run.says("cannot be used") && r.made.empty();
        if (!refused && (r.saidLost != (run.status == 1) || (run.status != 0 && run.status != 1)))
            found.push_back({Finding::Kind::Broken, run.what + " exited with " + run.statusText() +
                                                        " against its lines:\n" + run.tail()});
        // A home that "cannot be used" is one nothing can be kept in, not one short of a
        // descriptor for a moment (one call failed: a lock file that cannot be opened for 10 s
        // is a home it cannot use).
        const bool once = r.momentary;
        if (refused && once && run.shortOfTheMoment())
            found.push_back({Finding::Kind::Broken,
                             run.what + " refused its home for a shortage of the moment:\n" + run.tail(4)});
        // Its lock file that could not be opened once, whatever the error, is a wait, tried again.
        else if (refused && once && run.faults().front().find("/pingpong.lock: ") != std::string::npos)
            found.push_back(
                {Finding::Kind::Broken,
                 run.what + " refused its home for one failed open of its lock file:\n" + run.tail(4)});
        if (r.kept == size_t(0) && !r.saidLost)
            for (const std::string& id : r.made)
                if (!r.arrivedAfter.count(id))
                    found.push_back(
                        {Finding::Kind::FalselyKept, run.what +
                                                         " said nothing was kept for a later start, "
                                                         "yet its event " +
                                                         id + " had not arrived"});
    }

    // What the partner heard against what the callback reports carried (a report posted again
    // after a stop before its acknowledgement was kept counts once: see the ledger).
    analytics::test::CallbackLedger callbackLedger() const {
        return analytics::test::CallbackLedger::of(service_, {AnalyticsService::kPartnerPath});
    }

    void callbackVerdict(std::vector<Finding>& found) const {
        const auto ledger = callbackLedger();
        const auto c = ledger.counts();
        const std::string counts = analytics::test::CallbackLedger::summary(c);
        if (c.missing)
            found.push_back({Finding::Kind::Lost,
                             "callbacks: " + std::to_string(c.missing) +
                                 " attempt(s) heard by the partner and never reported (" + counts + ")"});
        if (c.duplicated)
            found.push_back({Finding::Kind::Twice, "callbacks: " + std::to_string(c.duplicated) +
                                                       " attempt(s) reported twice (" + counts + ")"});
        if (c.answeredUnreceived)
            found.push_back(
                {Finding::Kind::FalselyKept, "callbacks: " + std::to_string(c.answeredUnreceived) +
                                                 " attempt(s) reported answered that the partner never "
                                                 "heard (" +
                                                 counts + ")"});
        // Ends and installs the partner heard, in order, with the run each came in.
        const auto requests = service_.requests(AnalyticsService::kPartnerPath);
        const auto runOf = [&](size_t index) -> const DemoRun* {
            for (const DemoRun& r : runs_)
                if (index >= r.partnerBefore && index < r.partnerAfter)
                    return &r;
            return nullptr;
        };
        std::map<std::string, std::vector<size_t>> ends;
        std::set<std::string> installs;
        for (size_t i = 0; i < requests.size(); ++i) {
            const std::string event = queryValue(requests[i].query, "e");
            if (event == "reduvo.session_end")
                ends[queryValue(requests[i].query, "s")].push_back(i);
            if (event == "reduvo.app_install")
                installs.insert(requests[i].query); // a try again carries the moment it was staged
        }
        for (const auto& [session, heard] : ends) {
            // A run killed after its end went out may try it again once: its answer went unheard.
            const DemoRun* first = runOf(heard.front());
            const size_t allowed = first && (first->run.killed || first->run.hung) ? 2 : 1;
            if (heard.size() > allowed)
                found.push_back(
                    {Finding::Kind::Twice, "the partner heard the end of session " + session + " " +
                                               std::to_string(heard.size()) + " times (first in " +
                                               (first ? first->run.what : std::string("no run")) + ")"});
        }
        if (installs.size() != 1)
            found.push_back({installs.empty() ? Finding::Kind::Lost : Finding::Kind::Twice,
                             "the partner heard of " + std::to_string(installs.size()) + " installs"});
        // Each session of a start that found the configuration stored and ran to its end fires its
        // start's callback, one for each event "R" it made, and its end's, at once or, where they
        // could not be fired then, at a later start: none of them may go with a process. (A killed
        // start may lose what it had not staged yet; a session said lost, its callbacks.)
        std::map<std::string, std::map<std::string, size_t>> heard; // session -> event -> requests
        for (const auto& r : requests)
            ++heard[queryValue(r.query, "s")][queryValue(r.query, "e")];
        for (size_t i = 1; i < runs_.size(); ++i) {
            const DemoRun& r = runs_[i];
            if (r.prepared || !r.session || r.saidLost || r.run.killed || r.run.hung || !r.run.started ||
                r.saidUnstaged)
                continue;
            const std::string session = std::to_string(*r.session);
            const auto& got = heard[session];
            const auto count = [&](const char* event) {
                const auto it = got.find(event);
                return it == got.end() ? size_t(0) : it->second;
            };
            std::string missing;
            if (count("reduvo.session_start") == 0)
                missing += " its start's";
            size_t records = 0;
            for (size_t i = 0; i < r.made.size(); ++i)
                records += count(("R" + std::to_string(i)).c_str());
            if (records < r.made.size())
                missing += " " + std::to_string(r.made.size() - records) + " of its " +
                           std::to_string(r.made.size()) + " events'";
            if (count("reduvo.session_end") == 0)
                missing += " its end's";
            if (!missing.empty())
                found.push_back({Finding::Kind::Lost, "session " + session + " of " + r.run.what +
                                                          ": the partner never heard" + missing +
                                                          " callback(s)"});
        }
    }

    const Programs& p_;
    std::string home_;
    AnalyticsService service_;
    std::vector<DemoRun> runs_;
};

class AnalyticsRoad : public Road {
public:
    explicit AnalyticsRoad(const Programs& p) : p_(p) {}
    std::string name() const override { return "analytics"; }
    std::string summary() const override {
        return "analytics_demo --remote-config logs 3 events, taking up a killed start's session, then clean "
               "starts";
    }
    std::vector<std::string> programs() const override {
        return {p_.build + "/tools/analytics_demo/analytics_demo",
                p_.build + "/tests/analytics/analytics_agent_child"};
    }
    bool swept(const std::string& path) const override {
        // The client's folder (its own syncs too) and the installation's keychain.
        return path.rfind("ApplicationSupport/ReduvoFiles", 0) == 0 || path.rfind("keychain/", 0) == 0;
    }
    std::unique_ptr<Stage> stage(const std::string& home) override {
        return std::make_unique<AnalyticsStage>(p_, home);
    }

private:
    const Programs& p_;
};

} // namespace

std::unique_ptr<Road> analyticsRoad(const Programs& programs) {
    return std::make_unique<AnalyticsRoad>(programs);
}

} // namespace sweep
