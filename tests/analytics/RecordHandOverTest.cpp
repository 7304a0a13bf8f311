// Every record the analytics client hands on, at each step of its life, against a stop, a write
// that fails, a read that fails for the moment and a second copy of the program: the session
// reports with their events, the partner-callback attempts with their reports, and a crashed
// run's report. Each row runs the real programs (analytics_demo, the agent child) one after the
// other on one home against a loopback service, with the fault in the run it names, then plain
// runs; the service's count then says whether each record made arrived once, and whether each
// run's closing lines ("N report(s) kept", "could be neither sent nor kept") were true.
#if defined(ANALYTICS_DEMO) && defined(PINGPONG_FAULT_SHIM)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentChildShared.h"
#include "CallbackLedger.h"
#include "ChildProcess.h"
#include "PulseTestSupport.h"
#include "SessionReportDecoder.h"
#include "platform/Paths.h"
#include "platform/Value.h"
#include "support/AnalyticsService.h"

// Its own namespace: the test programs are built in batches of files that share one scope.
namespace analytics::records {
namespace {

using testsupport::AnalyticsService;

// A call made to fail by the preloaded shim (tests/support/FaultShim.c).
struct Fault {
    const char* path;             // a shell pattern
    const char* call;             // read, update, create (writing, or a temporary), any
    int at = 1;                   // the first matching call that fails
    int times = 1;                // how many fail from there; 0: all
    const char* error = "EMFILE"; // "-" with a delay
    int every = 1;                // only every n-th of those
    int delayMs = 0;              // instead of failing, each waits that long (a slow disk)

    // As a PINGPONG_FAULTS rule.
    std::string rule() const {
        std::string text = std::string(call) + ":" + path + ":" + std::to_string(at - 1) + ":" +
                           std::to_string(times == 0 ? -1 : times) + ":" + error;
        if (every > 1)
            text += ":every=" + std::to_string(every);
        if (delayMs > 0)
            text += ":delay=" + std::to_string(delayMs);
        return text;
    }
};

// The block files of an uploader.
constexpr const char* kBlockFile =
    "*/ReduvoFiles/\?\?\?\?\?\?\?\?-\?\?\?\?-\?\?\?\?-\?\?\?\?-\?\?\?\?\?\?\?\?\?\?\?\?";
// The session archive's writes from the third on take 300 ms: the moments between a report's
// hand-over and the archive's next write last long enough to stop a process in.
constexpr Fault kSlowArchive{"*reduvoCurrent*", "create", 3, 0, "-", 1, 300};
// A process near its descriptor limit: every third open or socket fails, from the one after the
// folder's lock (a run that cannot take its lock starts nothing, so the steps would go untried).
constexpr Fault kNoDescriptors{"*", "any", 2, 0, "EMFILE", 3};

enum class Program { Demo, Child };
enum class Stop {
    None,
    AtLines,          // once the agent child printed its events
    AtFirstAck,       // once the demo heard (and took in) its first upload's acknowledgement
    AtExitAck,        // once it heard the acknowledgement of the upload after its events (or pause)
    AtExitPost,       // once the service received the upload carrying the run's events
    AtPartnerRequest, // once the partner received a callback
};

// One process of a row.
struct Launch {
    Program program = Program::Demo;
    int events = 3;
    std::optional<Fault> fault{};
    int nofile = 0; // a descriptor limit (prlimit)
    const char* wait = "10";
    bool pause = false;               // demo: --pause 0.2 (reports on pause) before the exit
    bool offline = false;             // the service's port refuses: everything stays stored
    Stop stop = Stop::None;           // SIGKILL when this happens
    std::vector<std::string> child{}; // the agent child's arguments after its mode
    bool alongside = false;           // starts with the next run, on the same home (a second copy)
    // With `alongside`: the next run starts only once this one reached its stop, and this one is
    // stopped once the next has started its session or said it waits for this one.
    bool copyJoinsAtStop = false;
    bool endAtStop = false; // at its stop it is asked to end (SIGTERM), not killed
    int stopDelayMs = 0;    // measurement: the kill comes this long after the moment
    bool fill = false;      // measurement: the home's small file system is filled before it starts
    bool free = false;      // measurement: and its space given back before it starts
    // Stopped where an upload may have been answered unheard: the same report may go again
    // (never one rebuilt with other bytes).
    bool mayResend = false;
};

struct Row {
    const char* record;
    const char* step;
    const char* fault;
    std::vector<Launch> runs;
    bool remoteConfig = false;
    bool crash = false;       // a crashed run comes first, and the agent child takes it up
    uint64_t tmpfsBytes = 0;  // measurement: the home is a file system of this size (root only)
    bool sessionEnds = false; // the callback also follows each session's end
    // Every run after the first (which asks for the configuration its events come too early for)
    // has its session's start and each of its events reach the partner, and reported.
    bool everyCallback = false;
};

std::string homeFor(const std::string& name) {
    std::string safe;
    for (char c : name)
        safe += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return plat::Paths::tmp() + "/records-" + safe;
}

// What one process did: its status, all it printed, the events it made (answered 1, with the id
// its run gave them), and what its closing lines said.
struct Outcome {
    int status = -1;
    bool killed = false;
    std::string out;
    std::vector<std::string> made;
    std::optional<size_t> kept;
    std::optional<size_t> keptAttempts;
    bool saidLost = false;
};

Outcome parse(int status, std::string out, bool killed, const std::string& prefix) {
    Outcome o;
    o.status = status;
    o.killed = killed;
    o.out = std::move(out);
    static const std::regex demoEvent(R"re(event R \{"id":"([^"]+)"\} -> 1)re");
    static const std::regex childEvent(R"(event (\d+) -> 1)");
    static const std::regex kept(R"((\d+) report\(s\) kept for a later start; (\d+) callback attempt)");
    for (std::sregex_iterator it(o.out.begin(), o.out.end(), demoEvent), end; it != end; ++it)
        o.made.push_back((*it)[1]);
    for (std::sregex_iterator it(o.out.begin(), o.out.end(), childEvent), end; it != end; ++it)
        o.made.push_back(prefix + "." + (*it)[1].str());
    std::smatch m;
    if (std::regex_search(o.out, m, kept)) {
        o.kept = size_t(std::stoul(m[1]));
        o.keptAttempts = size_t(std::stoul(m[2]));
    }
    o.saidLost = o.out.find("could be neither sent nor kept") != std::string::npos;
    return o;
}

// Each event "R" by its id, and how many acknowledged uploads carried it; the sessions reported
// by their start; the crash reports carried.
struct Arrived {
    std::map<std::string, int> events;                   // acknowledgements of uploads carrying it
    std::map<std::string, std::set<std::string>> bodies; // the distinct reports carrying it
    std::set<int64_t> sessions;
    int crashReports = 0;
    int crashedEvents = 0; // the crashed run's "before-crash", 3 per report carrying them
};

Arrived arrived(const AnalyticsService& service) {
    Arrived a;
    for (const auto& [bytes, times] : service.acknowledged()) {
        test::DecodedBody body;
        try {
            body = test::decodeBody(bytes);
        } catch (const std::exception&) {
            continue; // a watch body or a foreign one: none of these rows make any
        }
        a.sessions.insert(body.start);
        for (const auto& e : body.events)
            if (e.name == "R") {
                const std::string id = e.parameters.count("id") ? e.parameters.at("id") : "?";
                a.events[id] += times;
                a.bodies[id].insert(bytes);
            }
        for (const auto& e : body.errors)
            a.crashReports += e.type == 3 && e.report ? times : 0;
        if (body.counts.count("before-crash"))
            a.crashedEvents += body.counts.at("before-crash") * times;
    }
    return a;
}

// What a row came to, counted (the measurement reports these).
struct Figures {
    int processes = 0;
    size_t made = 0, lost = 0, inTwoReports = 0, sentAgain = 0;
    size_t sessions = 0, sessionsUnreported = 0;
    size_t falseKeptLines = 0, lostLines = 0;
    test::CallbackLedger::Counts callbacks;
    size_t installs = 0;
    size_t callbacksNeverArrived = 0; // of sessions and events made with the configuration stored
    size_t faultsMet = 0;             // calls the shim failed in the faulted runs
};

// Runs one row on its own home and service; answers what went wrong, one line each.
std::vector<std::string> runRow(const Row& row, const std::string& name, Figures* figures) {
    std::vector<std::string> problems;
    AnalyticsService service;
    if (row.remoteConfig) {
        plat::Value doc = test::configResponseJson(service.callbackReportURL());
        const std::string query = "?e=%{event_name}&t=%{event_time_millis}&s=%{timestamp_epoch_millis}"
                                  "&d=%{session_duration_millis}";
        std::vector<plat::Value> events = {"reduvo.app_install", "reduvo.session_start", "R"};
        if (row.sessionEnds)
            events.push_back("reduvo.session_end");
        doc["pulse"]["callbacks"] =
            plat::Value::array({test::callbackJson(1, "GET", service.partnerURL() + query, "", events)});
        doc["pulse"]["max_callback_attempts_per_report"] = 1;
        doc["analytics"]["analytics_enabled"] = true;
        doc["refresh_ttl"] = 0; // asked for at every start: each answer may fire the install
        service.setConfigResponse(test::configResponse(doc));
    }
    const std::string home = homeFor(name);
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    const std::string filler = home + "/filler";
    struct Unmount {
        std::string at;
        ~Unmount() {
            if (!at.empty())
                ::umount2(at.c_str(), MNT_DETACH);
        }
    } unmount;
    if (row.tmpfsBytes > 0) {
        const std::string size = "size=" + std::to_string(row.tmpfsBytes);
        if (::mount("tmpfs", home.c_str(), "tmpfs", 0, size.c_str()) != 0)
            return {"no small file system for the home: " + std::string(std::strerror(errno))};
        unmount.at = home;
    }
    std::set<std::string> made;
    std::set<int64_t> sessions;
    std::vector<std::pair<int64_t, size_t>> demoSessions; // each demo run's session, its events made
    int crashes = 0;
    std::set<std::string> saidLost; // events of runs that said they could not keep something
    std::string transcript;         // every run's output, for a failure's log
    bool mayResend = false;

    // The runs that start together (a second copy) are started, then each is waited for or
    // stopped as it says.
    const auto start = [&](const Launch& run, const std::string& prefix) {
        testsupport::ChildEnvironment env;
        env.set("PINGPONG_HOME", home);
        env.set("PINGPONG_ANALYTICS_URL", run.offline ? "http://127.0.0.1:1" : service.baseURL());
        env.set("AGENT_CHILD_SERVER_URL", run.offline ? "http://127.0.0.1:1/aas.do" : service.reportURL());
        if (run.fault) {
            env.set("LD_PRELOAD", PINGPONG_FAULT_SHIM);
            env.set("PINGPONG_FAULTS", run.fault->rule());
        }
        std::vector<std::string> args;
        if (run.program == Program::Demo) {
            args = {"--home", home, "--key", agentchild::kApiKey, "--wait", run.wait};
            for (int i = 0; i < run.events; ++i)
                args.insert(args.end(), {"--event", "R:id=" + prefix + "." + std::to_string(i)});
            if (row.remoteConfig)
                args.push_back("--remote-config");
            if (run.pause)
                args.insert(args.end(), {"--pause", "0.2"});
        } else {
            args = run.child;
            for (auto& a : args)
                if (a == "$PREFIX")
                    a = prefix;
        }
        // RECORDS_DEMO and RECORDS_AGENT_CHILD name other builds of the two programs (tooling: the
        // same table run against an earlier build, or a release build).
        const char* demo = std::getenv("RECORDS_DEMO") ? std::getenv("RECORDS_DEMO") : ANALYTICS_DEMO;
        const char* agent =
            std::getenv("RECORDS_AGENT_CHILD") ? std::getenv("RECORDS_AGENT_CHILD") : ANALYTICS_AGENT_CHILD;
        const char* program = run.program == Program::Demo ? demo : agent;
        if (run.nofile > 0) {
            args.insert(args.begin(), {"--nofile=" + std::to_string(run.nofile), "--", program});
            program = "/usr/bin/prlimit";
            // Out of descriptors, the sanitizer's own type check cannot look up the program's
            // images and reports every virtual call: that check is left out here.
            std::string options = std::getenv("UBSAN_OPTIONS") ? std::getenv("UBSAN_OPTIONS") : "";
            std::string lines = "vptr_check:*\n";
            if (const size_t at = options.find("suppressions="); at != std::string::npos) {
                const size_t end = options.find(':', at);
                std::string theirs;
                plat::Paths::readFile(options.substr(at + 13, end == std::string::npos ? end : end - at - 13),
                                      theirs);
                lines += theirs;
                options.erase(at, end == std::string::npos ? end : end - at + 1);
            }
            const std::string suppressions = home + "/no-vptr.supp";
            plat::Paths::writeFileAtomically(suppressions, lines);
            env.set("UBSAN_OPTIONS", options + (options.empty() || options.back() == ':' ? "" : ":") +
                                         "suppressions=" + suppressions);
        }
        return std::make_unique<test::ChildProcess>(program, std::move(args), std::move(env), true);
    };
    const auto acknowledgedUploads = [&] {
        size_t n = 0;
        for (const auto& u : service.uploads())
            n += u.status >= 200 && u.status < 300 && u.request.path == AnalyticsService::kReportPath ? 1 : 0;
        return n;
    };
    const auto finish = [&](const Launch& run, test::ChildProcess& child, const std::string& prefix,
                            const std::function<void()>& atStop) {
        const size_t acknowledgedBefore = acknowledgedUploads();
        bool killed = false;
        if (run.stop != Stop::None) {
            const auto due = [&] {
                const std::string& out = child.received;
                const auto heard = [&](size_t from) {
                    const size_t at = out.find("upload POST ", from);
                    return at != std::string::npos && out.find(": 200 ok", at) != std::string::npos &&
                           out.find('\n', at) != std::string::npos;
                };
                switch (run.stop) {
                case Stop::AtLines:
                    return parse(0, out, false, prefix).made.size() >= size_t(run.events);
                case Stop::AtFirstAck:
                    return heard(0);
                case Stop::AtExitAck: {
                    // Every answer the service gave this run heard, and its events among them.
                    size_t heardLines = 0;
                    for (size_t at = out.find(": 200 ok"); at != std::string::npos;
                         at = out.find(": 200 ok", at + 1))
                        heardLines += out.rfind("upload POST ", at) != std::string::npos ? 1 : 0;
                    const auto now = arrived(service);
                    const bool carried =
                        std::any_of(now.events.begin(), now.events.end(),
                                    [&](const auto& e) { return e.first.rfind(prefix + ".", 0) == 0; });
                    return carried && heardLines >= acknowledgedUploads() - acknowledgedBefore;
                }
                case Stop::AtExitPost:
                    for (const auto& request : service.requests(AnalyticsService::kReportPath)) {
                        try {
                            for (const auto& report :
                                 testsupport::decodeAnalyticsEnvelope(request.body).reports)
                                for (const auto& e : test::decodeBody(report).events)
                                    if (e.name == "R" && e.parameters.count("id") &&
                                        e.parameters.at("id").rfind(prefix + ".", 0) == 0)
                                        return true;
                        } catch (const std::exception&) {
                        }
                    }
                    return false;
                case Stop::AtPartnerRequest:
                    return !service.requests(AnalyticsService::kPartnerPath).empty();
                case Stop::None:
                    break;
                }
                return false;
            };
            // Waits for the moment itself, reading what the child prints meanwhile.
            // The moments are lines the child prints, but for the partner's request, which is
            // looked for every few milliseconds.
            const bool watchService = run.stop == Stop::AtPartnerRequest || run.stop == Stop::AtExitPost;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!killed && std::chrono::steady_clock::now() < until) {
                pollfd p{child.out, POLLIN, 0};
                const int ready = ::poll(&p, 1, watchService ? 5 : 1000);
                if (ready == 1 && !child.readSome())
                    break;
                killed = (ready == 1 || watchService) && due();
            }
            killed = killed || due();
            if (!killed)
                problems.push_back("the moment to stop never came");
            else if (atStop)
                atStop();
            if (killed && run.stopDelayMs > 0) {
                const auto kill =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(run.stopDelayMs);
                for (auto now = std::chrono::steady_clock::now(); now < kill;
                     now = std::chrono::steady_clock::now()) {
                    pollfd p{child.out, POLLIN, 0};
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill - now);
                    if (::poll(&p, 1, int(left.count()) + 1) == 1 && !child.readSome())
                        break;
                }
            }
        }
        // A run that does not end in a minute hangs: it is stopped and said so.
        if (!killed && !child.readToEnd(60)) {
            problems.push_back("run " + prefix + " did not end within a minute");
            killed = true;
        }
        if (killed && run.endAtStop) {
            ::kill(child.pid, SIGTERM);
            killed = !child.readToEnd(60);
        }
        const int status = killed ? child.killAndWait() : child.wait();
        return parse(status, child.received, killed, prefix);
    };

    std::vector<Launch> runs = row.runs;
    if (row.crash)
        runs.insert(runs.begin(), Launch{.program = Program::Child, .events = 0, .child = {"crash"}});
    const Launch plain =
        row.crash ? Launch{.program = Program::Child, .child = {"take-up", "-"}} : Launch{.events = 1};
    // Plain runs follow the row's own until one keeps nothing: a run stopped or faulted may
    // leave work for two later ones (its own, and what a start moved aside).
    const size_t own = runs.size();
    for (int i = 0; i < 3; ++i)
        runs.push_back(plain);
    int number = 0;
    for (size_t r = 0; r < runs.size(); ++r) {
        struct Started {
            const Launch* run;
            std::string prefix;
            std::unique_ptr<test::ChildProcess> child;
        };
        std::vector<Started> together;
        for (; r < runs.size(); ++r) {
            together.push_back({&runs[r], std::to_string(number++), nullptr});
            if (!runs[r].alongside)
                break;
        }
        for (const auto& t : together) {
            if (t.run->free)
                std::filesystem::remove(filler);
            if (t.run->fill) {
                // Full: written until the file system has no block left.
                const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                const std::string block(4096, '\0');
                while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
                }
                if (fd >= 0)
                    ::close(fd);
            }
        }
        for (size_t i = 0; i < together.size(); ++i)
            if (i == 0 || !together[i - 1].run->copyJoinsAtStop)
                together[i].child = start(*together[i].run, together[i].prefix);
        bool keptNothing = true;
        for (size_t i = 0; i < together.size(); ++i) {
            auto& [run, prefix, child] = together[i];
            std::function<void()> atStop;
            if (run->copyJoinsAtStop && i + 1 < together.size())
                atStop = [&, next = &together[i + 1]] {
                    next->child = start(*next->run, next->prefix);
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                    while (next->child->received.find("session ") == std::string::npos &&
                           next->child->received.find("waiting for it to end") == std::string::npos &&
                           std::chrono::steady_clock::now() < until) {
                        pollfd p{next->child->out, POLLIN, 0};
                        if (::poll(&p, 1, 50) == 1 && !next->child->readSome())
                            break;
                    }
                };
            mayResend = mayResend || run->mayResend;
            const Outcome o = finish(*run, *child, prefix, atStop);
            const bool crashRun = run->program == Program::Child && run->child.front() == "crash";
            crashes += crashRun ? 1 : 0;
            made.insert(o.made.begin(), o.made.end());
            static const std::regex started(R"(session (\d+) started)");
            std::smatch m;
            if (std::regex_search(o.out, m, started)) {
                sessions.insert(std::stoll(m[1]));
                if (run->program == Program::Demo)
                    demoSessions.emplace_back(std::stoll(m[1]), o.made.size());
            }
            // The agent child says nothing of what it keeps: one plain take-up follows it.
            keptNothing = keptNothing && ((o.kept == size_t(0) && o.keptAttempts == size_t(0)) ||
                                          (r >= own && run->program == Program::Child));
            transcript += "--- run " + prefix + (o.killed ? " (stopped)" : "") + "\n" + o.out;
            if (run->fault)
                for (size_t at = o.out.find("fault: "); at != std::string::npos;
                     at = o.out.find("fault: ", at + 1))
                    ++figures->faultsMet;
            if (!o.killed && run->program == Program::Demo) {
                // The closing lines are true: a run that says it lost something exits 1, and one
                // that keeps nothing for a later start has sent all it made.
                const int code = WIFEXITED(o.status) ? WEXITSTATUS(o.status) : -1;
                const bool refused =
                    code == 4 && o.out.find("cannot be used") != std::string::npos && o.made.empty();
                if (!refused && (o.saidLost != (code == 1) || (code != 0 && code != 1)))
                    problems.push_back("exit status " + std::to_string(code) + " against its lines:\n" +
                                       o.out);
                const auto now = arrived(service);
                bool falseLine = false;
                if (o.kept == size_t(0) && !o.saidLost)
                    for (const auto& id : o.made)
                        if (!now.events.count(id)) {
                            falseLine = true;
                            problems.push_back("said nothing was kept, yet its event " + id +
                                               " had not arrived");
                        }
                figures->falseKeptLines += falseLine ? 1 : 0;
                figures->lostLines += o.saidLost ? 1 : 0;
                if (o.saidLost)
                    saidLost.insert(o.made.begin(), o.made.end());
            }
        }
        if (r + 1 >= own && keptNothing)
            break;
    }

    figures->processes = number;
    figures->made = made.size();
    figures->sessions = sessions.size();
    const Arrived a = arrived(service);
    for (const auto& id : made) {
        const auto it = a.events.find(id);
        const int n = it == a.events.end() ? 0 : it->second;
        const size_t reports = a.bodies.count(id) ? a.bodies.at(id).size() : 0;
        figures->lost += n == 0 ? 1 : 0;
        figures->inTwoReports += reports > 1 ? 1 : 0;
        figures->sentAgain += reports == 1 && n > 1 ? 1 : 0;
        if (n == 0 && !saidLost.count(id))
            problems.push_back("event " + id + " never arrived");
        else if (reports > 1)
            problems.push_back("event " + id + " arrived in " + std::to_string(reports) +
                               " different reports");
        else if (n > 1 && !mayResend)
            problems.push_back("event " + id + " arrived " + std::to_string(n) +
                               " times in one report, though every answer was heard");
    }
    for (const auto& [id, n] : a.events)
        if (!made.count(id))
            problems.push_back("event " + id + " arrived though no run made it");
    for (int64_t s : sessions)
        if (!a.sessions.count(s)) {
            ++figures->sessionsUnreported;
            problems.push_back("session " + std::to_string(s) + " never reported");
        }
    if (crashes > 0 && (a.crashReports != crashes || a.crashedEvents != 3 * crashes))
        problems.push_back("crash reports " + std::to_string(a.crashReports) + " carrying " +
                           std::to_string(a.crashedEvents) + " crashed events, for " +
                           std::to_string(crashes) + " crashes");
    if (row.remoteConfig) {
        const auto ledger = test::CallbackLedger::of(service, {AnalyticsService::kPartnerPath});
        const auto c = ledger.counts();
        figures->callbacks = c;
        if (c.missing || c.duplicated || c.answeredUnreceived || c.endsTwice)
            problems.push_back("callbacks: " + test::CallbackLedger::summary(c) + "\n" + ledger.describe());
        // One install on one home, whatever stopped or failed: its tries all carry the moment it
        // was staged (a try whose answer went unheard is tried again, as every callback is).
        std::set<std::string> installs;
        for (const auto& r : service.requests(AnalyticsService::kPartnerPath))
            if (r.query.find("e=reduvo.app_install") != std::string::npos)
                installs.insert(r.query);
        figures->installs = installs.size();
        if (installs.size() != 1)
            problems.push_back("the partner heard of " + std::to_string(installs.size()) + " installs");
        if (row.everyCallback) {
            std::vector<test::ReportedAttempt> reported;
            for (const auto& r : service.requests(AnalyticsService::kCallbackReportPath))
                try {
                    for (auto& a : test::reportedAttempts(r.body))
                        if (a.requestState != ReduvoPulseCallbackAttemptInfo::kNotEnded &&
                            a.httpStatus == 200)
                            reported.push_back(std::move(a));
                } catch (const std::exception&) {
                }
            for (size_t i = 1; i < demoSessions.size(); ++i) {
                const auto [session, events] = demoSessions[i];
                std::set<int> occurrences;
                std::set<int64_t> starts;
                for (const auto& a : reported)
                    if (a.sessionId == session && a.eventName == "R")
                        occurrences.insert(a.occurrence);
                    else if (a.sessionId == session && a.eventName == "reduvo.session_start")
                        starts.insert(a.sessionOffset);
                figures->callbacksNeverArrived += events - std::min(events, occurrences.size());
                figures->callbacksNeverArrived += starts.empty() ? 1 : 0;
                if (occurrences.size() != events || starts.size() != 1)
                    problems.push_back("session " + std::to_string(session) + ": the callbacks of " +
                                       std::to_string(occurrences.size()) + " of its " +
                                       std::to_string(events) + " events and of " +
                                       std::to_string(starts.size()) + " starts reached the partner");
            }
        }
    }
    if (!problems.empty() || std::getenv("RECORDS_TRANSCRIPT"))
        problems.push_back("what the runs printed:\n" + transcript);
    return problems;
}

// The agent child with those arguments; stopped where an answer may go unheard, it may send a
// report again.
Launch child(std::vector<std::string> args, Stop stop = Stop::None, std::optional<Fault> fault = std::nullopt,
             bool mayResend = false) {
    return Launch{.program = Program::Child,
                  .fault = fault,
                  .stop = stop,
                  .child = std::move(args),
                  .mayResend = mayResend || stop == Stop::AtLines};
}

TEST(RecordHandOverTest, EachRecordArrivesOnceWhateverStopsOrFailsAtEachStep) {
    const auto killedAfterEvents = child({"hand-over", "wait", "-", "3", "$PREFIX"}, Stop::AtLines);
    const auto handOver = [](const char* how, const char* step) {
        return child({"hand-over", how, step, "3", "$PREFIX"}, Stop::None, std::nullopt, true);
    };
    // clang-format off
    const std::vector<Row> rows = {
        // analytics event and session report
        {"session report", "made", "failed write (no journal)", {Launch{.fault = Fault{"*reduvoJournal*", "update", 1, 0}}}},
        {"session report", "stored", "kill", {killedAfterEvents}},
        {"session report", "stored", "failed write (no archive)", {Launch{.fault = Fault{"*reduvoCurrent*", "create", 1, 0, "ENOSPC"}}}},
        {"session report", "stored", "failed read", {killedAfterEvents, Launch{.fault = Fault{"*reduvoCurrent*", "read"}}}},
        {"session report", "stored", "failed read of its journal", {killedAfterEvents, Launch{.fault = Fault{"*reduvoJournal*", "update"}}}},
        {"session report", "stored", "failed read of its journal (EIO)", {killedAfterEvents, Launch{.fault = Fault{"*reduvoJournal*", "update", 1, 1, "EIO"}}}},
        {"session report", "stored", "its journal not to be opened for a whole run (EACCES)", {killedAfterEvents, Launch{.fault = Fault{"*reduvoJournal*", "update", 1, 0, "EACCES"}}}},
        {"session report", "stored", "failed read of the saved reports", {killedAfterEvents, Launch{.fault = Fault{"*reduvoStored*", "read"}}}},
        {"session report", "handed over", "kill after the note", {handOver("end", "report noted")}},
        {"session report", "handed over", "kill after the hand-over", {handOver("end", "report handed over")}},
        {"session report", "handed over", "kill at a pause", {handOver("pause", "report handed over")}},
        {"session report", "handed over", "kill as the exit report arrives (slow disk)",
         {Launch{.fault = kSlowArchive, .stop = Stop::AtExitPost, .mayResend = true}}},
        {"session report", "handed over", "kill as the pause report arrives (slow disk)",
         {Launch{.fault = kSlowArchive, .pause = true, .stop = Stop::AtExitPost, .mayResend = true}}},
        {"session report", "handed over", "failed write", {Launch{.fault = Fault{"*ReduvoSenderIndex.info*", "create", 1, 0, "ENOSPC"}, .wait = "0"}}},
        {"session report", "handed over", "failed read of the index", {Launch{.offline = true}, Launch{.fault = Fault{"*ReduvoSenderIndex.info", "read"}}}},
        {"session report", "sent", "failed read of the blocks", {Launch{.offline = true}, Launch{.fault = Fault{kBlockFile, "read"}}}},
        {"session report", "acknowledged", "kill once the exit report is answered", {Launch{.stop = Stop::AtExitAck}}},
        {"session report", "acknowledged", "kill once the pause report is answered", {Launch{.pause = true, .stop = Stop::AtExitAck}}},
        {"session report", "acknowledged", "failed write", {Launch{.fault = Fault{"*ReduvoSenderIndex.info*", "create", 2, 1, "ENOSPC"}}}},
        {"session report", "acknowledged", "failed write to the end (full disk)", {Launch{.fault = Fault{"*ReduvoSenderIndex.info*", "create", 4, 0, "ENOSPC"}}}},
        {"session report", "removed", "kill", {handOver("end", "session file removed")}},
        {"session report", "every step", "second copy", {Launch{.program = Program::Child, .stop = Stop::AtLines, .child = {"hand-over", "term", "-", "3", "$PREFIX"}, .alongside = true, .copyJoinsAtStop = true, .endAtStop = true}, Launch{}}},
        {"session report", "every step", "descriptor limit", {Launch{.fault = kNoDescriptors}}},
        {"session report", "every step", "full disk, no wait", {Launch{.fault = Fault{"*/ReduvoFiles/*", "create", 1, 0, "ENOSPC"}, .wait = "0"}}},
        // partner-callback attempt and its report
        {"callback attempt", "made", "kill once the install callback went", {Launch{.stop = Stop::AtPartnerRequest, .mayResend = true}}, true},
        {"callback attempt", "made", "failed read of the keychain", {Launch{}, Launch{.fault = Fault{"*/keychain/keychain.plist", "read", 1, 0}}}, true},
        {"callback attempt", "made", "failed read of the keychain at the first start", {Launch{.fault = Fault{"*/keychain/keychain.plist", "read", 1, 0}}, Launch{}, Launch{}}, true},
        {"callback attempt", "made", "failed read of the keychain (EIO)", {Launch{}, Launch{.fault = Fault{"*/keychain/keychain.plist", "read", 1, 1, "EIO"}}}, true},
        {"callback attempt", "made", "failed read of the globals", {Launch{}, Launch{.fault = Fault{"*reduvoPropertiesData*", "read", 1, 0}}}, true, false, 0, false, true},
        {"callback attempt", "made", "failed read of the globals (EIO)", {Launch{}, Launch{.fault = Fault{"*reduvoPropertiesData*", "read", 1, 1, "EIO"}}}, true},
        {"callback attempt", "made", "failed write of the keychain", {Launch{.fault = Fault{"*/keychain/.keychain*", "create", 1, 0, "ENOSPC"}, .wait = "3"}, Launch{}, Launch{}}, true},
        {"callback attempt", "made", "failed write of the globals", {Launch{.fault = Fault{"*reduvoPropertiesData*", "create", 1, 0, "ENOSPC"}}, Launch{}}, true},
        {"callback attempt", "handed over", "failed write", {Launch{.fault = Fault{"*ReduvoCBReportSenderIndex*", "create", 1, 0, "ENOSPC"}}}, true},
        {"callback attempt", "removed", "failed write of the archive", {Launch{.fault = Fault{"*reduvoPulseReports*", "create", 3, 0, "ENOSPC"}}}, true},
        {"callback attempt", "fired", "failed read of the archive", {Launch{.wait = "0"}, Launch{.fault = Fault{"*reduvoPulseReports*", "read"}}}, true},
        {"callback attempt", "handed over", "failed read of the index", {Launch{.wait = "0"}, Launch{.fault = Fault{"*ReduvoCBReportSenderIndex.info", "read"}}}, true},
        {"callback attempt", "sent", "failed read of the blocks", {Launch{.wait = "0"}, Launch{.fault = Fault{kBlockFile, "read"}}}, true},
        {"callback attempt", "every step", "second copy", {Launch{.wait = "0"}, Launch{.alongside = true}, Launch{}}, true},
        {"callback attempt", "every step", "descriptor limit", {Launch{.fault = kNoDescriptors}}, true},
        // a session's end, once for each time the session ended: not again when a later start takes
        // up a session whose report its end could not hand over (its archive, or only its journal)
        {"callback attempt", "made", "a session's end taken up after a failed hand-over", {Launch{.fault = Fault{"*ReduvoSenderIndex.info*", "create", 1, 0, "ENOSPC"}}}, true, false, 0, true},
        {"callback attempt", "made", "a session's end taken up from its journal (no archive)", {Launch{.fault = Fault{"*reduvoCurrent*", "create", 1, 0, "ENOSPC"}}}, true, false, 0, true},
        {"callback attempt", "made", "staged on a full disk", {Launch{}, Launch{.fault = Fault{"*/ReduvoFiles/*", "create", 1, 0, "ENOSPC"}, .wait = "2"}}, true, false, 0, true, true},
        {"callback attempt", "made", "a session's end after a pause, taken up", {Launch{.fault = Fault{"*ReduvoSenderIndex.info*", "create", 1, 0, "ENOSPC"}, .pause = true}}, true, false, 0, true},
        // crash report, after crash time
        {"crash report", "attached", "kill", {child({"take-up", "crash report saved"})}, false, true},
        {"crash report", "attached", "failed write", {child({"take-up", "-"}, Stop::None, Fault{"*reduvoStored*", "create", 1, 0, "ENOSPC"})}, false, true},
        {"crash report", "attached", "failed read of the former session", {child({"take-up", "-"}, Stop::None, Fault{"*reduvoCurrent*", "read"})}, false, true},
        {"crash report", "attached", "failed read of the crash report", {child({"take-up", "-"}, Stop::None, Fault{"*/live_report.rvcrash", "read"})}, false, true},
        {"crash report", "attached", "failed read of the crash report (EIO)", {child({"take-up", "-"}, Stop::None, Fault{"*/live_report.rvcrash", "read", 1, 1, "EIO"})}, false, true},
    };
    // clang-format on
    // Rows run side by side, each on its own home and service.
    std::vector<std::vector<std::string>> problems(rows.size());
    std::vector<double> seconds(rows.size());
    std::vector<Figures> figures(rows.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            // RECORDS_ROWS=<text>[|<text>...] runs only the rows whose name holds one (tooling).
            const char* only = std::getenv("RECORDS_ROWS");
            const auto picked = [&](const std::string& name) {
                if (!only)
                    return true;
                std::istringstream texts(only);
                for (std::string text; std::getline(texts, text, '|');)
                    if (name.find(text) != std::string::npos)
                        return true;
                return false;
            };
            for (size_t i; (i = next++) < rows.size();) {
                const Row& row = rows[i];
                const std::string name = std::string(row.record) + " " + row.step + " " + row.fault;
                if (!picked(name))
                    continue;
                const auto began = std::chrono::steady_clock::now();
                problems[i] =
                    runRow(row, std::string(row.record) + " " + row.step + " " + row.fault, &figures[i]);
                seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            }
        });
    for (auto& w : workers)
        w.join();
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string name = std::string(rows[i].record) + ", " + rows[i].step + ", " + rows[i].fault;
        std::printf("%-75s %d runs %5.1f s%s\n", name.c_str(), figures[i].processes, seconds[i],
                    problems[i].empty() ? "" : "  FAILED");
        SCOPED_TRACE(name);
        for (const auto& p : problems[i])
            ADD_FAILURE() << p;
    }
}

// The figures of the closing note, measured with any build of the two programs (RECORDS_DEMO,
// RECORDS_AGENT_CHILD): a descriptor limit of 10 to 12, a full 1 MB home (then its space given back),
// two copies at once, kills 0 to 100 ms after the exit report's answer was heard, and a full 1 MB
// home with partner callbacks; each followed by plain runs. Tooling: it runs only when
// RECORDS_MEASURE names how many rounds of each.
TEST(RecordHandOverTest, MeasureUnderLimitsFullDisksCopiesAndKills) {
    const char* rounds = std::getenv("RECORDS_MEASURE");
    if (!rounds)
        GTEST_SKIP() << "RECORDS_MEASURE=<rounds> measures";
    const int n = std::max(1, std::atoi(rounds));
    std::mt19937 random(20241216);
    struct Scenario {
        std::string name;
        std::vector<Row> rows;
    };
    std::vector<Scenario> scenarios(5);
    scenarios[0].name = "descriptor limit 10-12, --remote-config, 4 events a run, 3 limited runs";
    scenarios[1].name = "full 1 MB home: 2 full runs of 4 events (the second --wait 0), then space returns";
    scenarios[2].name = "two copies at once on one home, --remote-config, 4 events each";
    scenarios[3].name = "killed 0-100 ms after the exit report's answer was heard";
    scenarios[4].name =
        "full 1 MB home, --remote-config (callbacks on the start, the end and every event): a run, "
        "a full run of 4 events, then space returns";
    for (int i = 0; i < n; ++i) {
        Row limit{"measure", "limit", "", {}, true};
        for (int nofile : {10, 11, 12})
            limit.runs.push_back(Launch{.events = 4, .nofile = nofile});
        scenarios[0].rows.push_back(limit);
        Row full{"measure",
                 "full",
                 "",
                 {Launch{.events = 1}, Launch{.events = 4, .fill = true}, Launch{.events = 4, .wait = "0"},
                  Launch{.events = 1, .free = true}}};
        full.tmpfsBytes = 1 << 20;
        scenarios[1].rows.push_back(full);
        scenarios[2].rows.push_back(Row{
            "measure", "copies", "", {Launch{.events = 4, .alongside = true}, Launch{.events = 4}}, true});
        scenarios[3].rows.push_back(
            Row{"measure",
                "kill",
                "",
                {Launch{.events = 4, .stop = Stop::AtExitAck, .stopDelayMs = int(random() % 101)}}});
        Row fullCallbacks{"measure",
                          "full-callbacks",
                          "",
                          {Launch{.events = 1}, Launch{.events = 4, .wait = "3", .fill = true},
                           Launch{.events = 1, .free = true}},
                          true};
        fullCallbacks.tmpfsBytes = 1 << 20;
        fullCallbacks.sessionEnds = fullCallbacks.everyCallback = true;
        scenarios[4].rows.push_back(fullCallbacks);
    }
    for (const auto& scenario : scenarios) {
        // RECORDS_ROWS=<text> measures only the scenarios whose name holds it.
        if (const char* only = std::getenv("RECORDS_ROWS");
            only && scenario.name.find(only) == std::string::npos)
            continue;
        Figures total;
        size_t falseRuns = 0;
        for (size_t i = 0; i < scenario.rows.size(); ++i) {
            Figures f;
            runRow(scenario.rows[i], scenario.rows[i].step + std::to_string(i), &f);
            total.made += f.made;
            total.lost += f.lost;
            total.inTwoReports += f.inTwoReports;
            total.sentAgain += f.sentAgain;
            total.sessions += f.sessions;
            total.sessionsUnreported += f.sessionsUnreported;
            total.falseKeptLines += f.falseKeptLines;
            total.lostLines += f.lostLines;
            total.callbacks.received += f.callbacks.received;
            total.callbacks.reported += f.callbacks.reported;
            total.callbacks.missing += f.callbacks.missing;
            total.callbacks.duplicated += f.callbacks.duplicated;
            total.installs += f.installs > 1 ? f.installs - 1 : 0;
            total.callbacks.endsTwice += f.callbacks.endsTwice;
            total.callbacksNeverArrived += f.callbacksNeverArrived;
            falseRuns += f.falseKeptLines;
        }
        std::printf("%s, %d rounds: %zu events made, %zu lost, %zu in two reports, %zu sent again alike; "
                    "%zu sessions, %zu unreported; callbacks: %zu received, %zu reported, %zu missing, "
                    "%zu twice, %zu extra installs, %zu session ends twice, %zu of sessions and events "
                    "never at the partner; %zu false \"kept\" lines, %zu \"not kept\" lines\n",
                    scenario.name.c_str(), n, total.made, total.lost, total.inTwoReports, total.sentAgain,
                    total.sessions, total.sessionsUnreported, total.callbacks.received,
                    total.callbacks.reported, total.callbacks.missing, total.callbacks.duplicated,
                    total.installs, total.callbacks.endsTwice, total.callbacksNeverArrived, falseRuns,
                    total.lostLines);
    }
}

// Each write of the client's files failing (ENOSPC) from its n-th call for the rest of a run of
// analytics_demo --remote-config (callbacks on the start, the end and every event), for every n
// the run reaches, each followed by plain runs: what was lost, twice, or said falsely, and the
// session ends that reached the partner twice. Tooling: it runs only when RECORDS_SWEEP is set
// (RECORDS_ROWS=<text> keeps the files whose name holds it).
TEST(RecordHandOverTest, SweepEachWriteFailingForTheRestOfARun) {
    if (!std::getenv("RECORDS_SWEEP"))
        GTEST_SKIP() << "RECORDS_SWEEP=1 sweeps";
    const std::vector<std::pair<const char*, const char*>> files = {
        {"the current-session archive", "*reduvoCurrent*"},
        {"the saved reports", "*reduvoStored*"},
        {"the report blocks", "*/ReduvoFiles/.\?\?\?\?\?\?\?\?-\?\?\?\?-*"},
        {"the sender index", "*ReduvoSenderIndex.info*"},
        {"the callback archive", "*reduvoPulseReports*"},
        {"the callback sender index", "*ReduvoCBReportSenderIndex.info*"},
        {"the globals", "*reduvoPropertiesData*"},
        {"the keychain", "*/keychain/*"},
    };
    const char* only = std::getenv("RECORDS_ROWS");
    size_t cases = 0, endsTwiceCases = 0;
    Figures total;
    for (const auto& file : files) {
        const char* name = file.first;
        const char* pattern = file.second;
        if (only && std::string(name).find(only) == std::string::npos)
            continue;
        // Rounds of four cases side by side, until the file's writes run out.
        for (int first = 1;; first += 4) {
            std::vector<Figures> figures(4);
            std::vector<std::vector<std::string>> problems(4);
            std::vector<std::thread> workers;
            for (int i = 0; i < 4; ++i)
                workers.emplace_back([&, i] {
                    Row row{"sweep",
                            name,
                            "",
                            {Launch{.fault = Fault{pattern, "create", first + i, 0, "ENOSPC"}, .wait = "3"}},
                            true};
                    row.sessionEnds = true;
                    problems[i] = runRow(row, std::string("sweep ") + name + " " + std::to_string(first + i),
                                         &figures[i]);
                });
            for (auto& w : workers)
                w.join();
            bool more = false;
            for (int i = 0; i < 4; ++i) {
                if (figures[i].faultsMet == 0)
                    continue; // that write never came
                more = true;
                ++cases;
                const Figures& f = figures[i];
                endsTwiceCases += f.callbacks.endsTwice > 0 ? 1 : 0;
                total.made += f.made;
                total.lost += f.lost;
                total.inTwoReports += f.inTwoReports;
                total.falseKeptLines += f.falseKeptLines;
                total.callbacks.missing += f.callbacks.missing;
                total.callbacks.duplicated += f.callbacks.duplicated;
                total.callbacks.endsTwice += f.callbacks.endsTwice;
                std::printf("%s from its write %d on: %s\n", name, first + i,
                            problems[i].empty() ? "ok" : problems[i].front().substr(0, 300).c_str());
            }
            if (!more)
                break;
        }
    }
    std::printf("%zu cases: %zu events made, %zu lost, %zu in two reports; %zu false \"kept\" lines; "
                "callbacks %zu missing, %zu twice; %zu session ends twice (in %zu cases)\n",
                cases, total.made, total.lost, total.inTwoReports, total.falseKeptLines,
                total.callbacks.missing, total.callbacks.duplicated, total.callbacks.endsTwice,
                endsTwiceCases);
}

} // namespace
} // namespace analytics::records
#endif
