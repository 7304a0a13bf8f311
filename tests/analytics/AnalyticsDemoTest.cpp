// The analytics demo program against the loopback service: the events named on its command line
// reach the service in the ended session's report, and it prints one line per upload with its
// outcome; against a dead port it says the reports are kept.
#ifdef ANALYTICS_DEMO
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "CallbackLedger.h"
#include "ChildProcess.h"
#include "PulseTestSupport.h"
#include "SessionReportDecoder.h"
#include "platform/Paths.h"
#include "platform/Value.h"
#include "support/AnalyticsService.h"
#include "support/KillRounds.h"

namespace analytics {
namespace {

std::string runDemo(const std::string& service, std::vector<std::string> args, int* status) {
    setenv("PINGPONG_ANALYTICS_URL", service.c_str(), 1);
    test::ChildProcess demo(ANALYTICS_DEMO, std::move(args));
    unsetenv("PINGPONG_ANALYTICS_URL");
    *status = demo.wait();
    return demo.received;
}

TEST(AnalyticsDemoTest, LogsTheNamedEventsAndPrintsEachUploadsOutcome) {
    testsupport::AnalyticsService service;
    const std::string home = plat::Paths::tmp() + "/demo-home";
    int status = -1;
    // The last event's value is not UTF-8: it goes repaired, and the demo says so as it goes.
    const std::string out = runDemo(service.baseURL(),
                                    {"--home", home, "--key", "DEMOKEY", "--event", "opened", "--event",
                                     "level:n=3,mode=arcade", "--event", "bytes:k=caf\xE9", "--wait", "20"},
                                    &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("event level {\"n\":\"3\",\"mode\":\"arcade\"} -> 1"), std::string::npos) << out;
    EXPECT_NE(out.find("event bytes {\"k\":\"caf\xEF\xBF\xBD\"} -> 1"), std::string::npos) << out;
    EXPECT_NE(out.find("upload POST " + service.reportURL() + ": 200 ok"), std::string::npos) << out;
    EXPECT_NE(out.find("uploader idle; 0 report(s) kept"), std::string::npos) << out;
    std::map<std::string, std::string> levelParameters, bytesParameters;
    for (const auto& u : service.uploads()) {
        ASSERT_TRUE(u.envelope) << u.problem;
        EXPECT_EQ(u.envelope->apiKey, "DEMOKEY");
        for (const auto& r : u.envelope->reports)
            for (const auto& e : test::decodeBody(r).events) {
                if (e.name == "level")
                    levelParameters = e.parameters;
                if (e.name == "bytes")
                    bytesParameters = e.parameters;
            }
    }
    EXPECT_EQ(levelParameters, (std::map<std::string, std::string>{{"mode", "arcade"}, {"n", "3"}}));
    EXPECT_EQ(bytesParameters, (std::map<std::string, std::string>{{"k", "caf\xEF\xBF\xBD"}}));
    EXPECT_EQ(service.duplicateCount(), 0u);
}

// A relative --home is a folder below the one the demo starts in; nothing goes to the user's
// own folders.
TEST(AnalyticsDemoTest, ARelativeHomeIsTakenFromTheWorkingFolder) {
    namespace fs = std::filesystem;
    const fs::path base = plat::Paths::tmp() + "/demo-relative";
    fs::remove_all(base);
    const fs::path work = base / "work", user = base / "user";
    fs::create_directories(work);
    fs::create_directories(user);
    testsupport::ChildEnvironment env;
    env.set("HOME", user.string());
    env.unset("XDG_DATA_HOME");
    env.unset("XDG_CACHE_HOME");
    env.unset("PINGPONG_HOME");
    env.set("PINGPONG_ANALYTICS_URL", "http://127.0.0.1:9");
    test::ChildProcess demo("/bin/sh",
                            {"-c", "cd \"$0\" && exec \"$@\"", work.string(), ANALYTICS_DEMO, "--home", "rel",
                             "--event", "opened", "--wait", "0"},
                            env);
    const int status = demo.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << demo.received;
    EXPECT_TRUE(fs::is_directory(work / "rel/ApplicationSupport/ReduvoFiles")) << demo.received;
    std::vector<std::string> elsewhere;
    for (const auto& e : fs::recursive_directory_iterator(user))
        elsewhere.push_back(e.path().string());
    EXPECT_TRUE(elsewhere.empty()) << elsewhere.size() << " written in the user's folders, the first "
                                   << elsewhere.front();
}

// With --remote-config the configuration's answer is printed, and the callback it schedules for
// the installation reaches the partner.
TEST(AnalyticsDemoTest, RemoteConfigurationAnswerAndItsInstallCallbackArePrinted) {
    testsupport::AnalyticsService service;
    plat::Value doc = test::configResponseJson(service.callbackReportURL());
    doc["pulse"]["callbacks"] = plat::Value::array({test::callbackJson(
        1, "GET", service.partnerURL() + "?e=%{event_name}", "", {"reduvo.app_install"})});
    doc["analytics"]["analytics_enabled"] = true;
    service.setConfigResponse(test::configResponse(doc));
    const std::string home = plat::Paths::tmp() + "/demo-home-remote-config";
    std::filesystem::remove_all(home);
    int status = -1;
    const std::string out =
        runDemo(service.baseURL(), {"--home", home, "--remote-config", "--event", "SMU_PAD", "--wait", "20"},
                &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("configuration POST " + service.configURL() + ": 200 ok"), std::string::npos) << out;
    EXPECT_NE(out.find("request GET " + service.partnerURL() + "?e=reduvo.app_install: 200 ok"),
              std::string::npos)
        << out;
    EXPECT_EQ(service.requests(testsupport::AnalyticsService::kConfigPath).size(), 1u);
    EXPECT_EQ(service.requests(testsupport::AnalyticsService::kPartnerPath).size(), 1u);
}

// The demo exits as the game does: a callback report still on its way is waited for, never cut
// off after the service took it, which would send it again at the next run. Each attempt of each
// callback reaches the service once over two runs.
TEST(AnalyticsDemoTest, AnExitWaitsForTheCallbackReportOnItsWay) {
    testsupport::AnalyticsService service;
    plat::Value doc = test::configResponseJson(service.callbackReportURL());
    doc["pulse"]["callbacks"] = plat::Value::array(
        {test::callbackJson(1, "GET", service.partnerURL() + "?e=install", "", {"reduvo.app_install"}),
         test::callbackJson(2, "GET", service.partnerURL() + "?e=pad", "", {"SMU_PAD"})});
    doc["pulse"]["max_callback_attempts_per_report"] = 1; // a report at every attempt
    doc["analytics"]["analytics_enabled"] = true;
    service.setConfigResponse(test::configResponse(doc));
    // The first callback report is held until the test lets it go.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = true, first = true;
    service.setResponder(testsupport::AnalyticsService::kCallbackReportPath,
                         [&](const testsupport::HttpRequest&) {
                             std::unique_lock lock(mutex);
                             if (std::exchange(first, false))
                                 changed.wait(lock, [&] { return !held; });
                             return testsupport::HttpReply{};
                         });
    const auto letGo = [&] {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    };
    const std::string home = plat::Paths::tmp() + "/demo-home-callback-report";
    std::filesystem::remove_all(home);
    setenv("PINGPONG_ANALYTICS_URL", service.baseURL().c_str(), 1);
    test::ChildProcess demo(ANALYTICS_DEMO, {"--home", home, "--remote-config", "--wait", "20"});
    unsetenv("PINGPONG_ANALYTICS_URL");
    const bool reportSent = service.waitUntil(
        [&] { return !service.requests(testsupport::AnalyticsService::kCallbackReportPath).empty(); });
    // Waiting for the held report, the demo stays; one that gives it up exits at once.
    pollfd p{demo.out, POLLIN, 0};
    bool exitedWhileHeld = false;
    while (!exitedWhileHeld && ::poll(&p, 1, 2000) == 1)
        exitedWhileHeld = !demo.readSome();
    letGo();
    const int status = demo.wait();
    ASSERT_TRUE(reportSent);
    EXPECT_FALSE(exitedWhileHeld) << demo.received;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << demo.received;

    int secondStatus = -1;
    const std::string out =
        runDemo(service.baseURL(), {"--home", home, "--remote-config", "--event", "SMU_PAD", "--wait", "20"},
                &secondStatus);
    ASSERT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0) << out;
    std::map<std::pair<int64_t, int>, int> reported;
    for (const auto& request : service.requests(testsupport::AnalyticsService::kCallbackReportPath))
        for (const auto& a : test::reportedAttempts(request.body))
            ++reported[{a.callbackId, a.attemptNumber}];
    EXPECT_EQ(reported, (std::map<std::pair<int64_t, int>, int>{{{1, 1}, 1}, {{2, 1}, 1}}));
}

// A callback report the service refuses stays for a later run, as a refused session report does:
// the demo ends once it has heard the refusal, rather than waiting out all of --wait and saying
// it gave up.
TEST(AnalyticsDemoTest, ACallbackReportTheServiceRefusesIsKeptOnceItsRefusalIsHeard) {
    testsupport::AnalyticsService service;
    plat::Value doc = test::configResponseJson(service.callbackReportURL());
    doc["pulse"]["callbacks"] = plat::Value::array(
        {test::callbackJson(1, "GET", service.partnerURL() + "?e=install", "", {"reduvo.app_install"})});
    doc["pulse"]["max_callback_attempts_per_report"] = 1; // a report at every attempt
    doc["analytics"]["analytics_enabled"] = true;
    service.setConfigResponse(test::configResponse(doc));
    service.setResponder(testsupport::AnalyticsService::kCallbackReportPath,
                         [](const testsupport::HttpRequest&) {
                             testsupport::HttpReply reply;
                             reply.status = 500;
                             return reply;
                         });
    const std::string home = plat::Paths::tmp() + "/demo-home-callback-report-refused";
    std::filesystem::remove_all(home);
    int status = -1;
    const std::string out =
        runDemo(service.baseURL(), {"--home", home, "--remote-config", "--wait", "20"}, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_FALSE(service.requests(testsupport::AnalyticsService::kCallbackReportPath).empty()) << out;
    EXPECT_NE(out.find("uploader idle; 0 report(s) kept for a later start; 1 callback attempt(s) kept"),
              std::string::npos)
        << out;
}

// Run after run on one home, each ending as the game ends (with time to wait, and with none),
// against partners that answer 200 and 500 to callbacks of the session's start, an event and the
// session's end: every attempt a partner received is reported once, and none it never received
// is reported as answered. (PINGPONG_CYCLES=<n> asks for n runs of each exit.)
TEST(AnalyticsDemoTest, RunAfterRunEachAttemptThePartnerReceivedIsReportedOnce) {
    // One run and the last suffice to show an attempt of one run reported by the next.
    const int runs = testsupport::soakCycles(1);
    for (const char* wait : {"15", "0"}) {
        SCOPED_TRACE(std::string("--wait ") + wait);
        testsupport::AnalyticsService service;
        service.setResponder("/busy", [](const testsupport::HttpRequest&) {
            testsupport::HttpReply reply;
            reply.status = 500;
            return reply;
        });
        const std::vector<plat::Value> events = {"PLAY_ARCADE", "reduvo.session_start", "reduvo.session_end"};
        const std::string query = "&e=%{event_name}&s=%{timestamp_epoch_millis}&t=%{event_time_millis}";
        plat::Value doc = test::configResponseJson(service.callbackReportURL());
        doc["pulse"]["callbacks"] = plat::Value::array(
            {test::callbackJson(1, "GET", service.partnerURL() + "?cb=1" + query, "", events),
             test::callbackJson(2, "GET", service.baseURL() + "/busy?cb=2" + query, "", events)});
        doc["pulse"]["max_callback_attempts_per_report"] = 1;
        doc["analytics"]["analytics_enabled"] = true;
        service.setConfigResponse(test::configResponse(doc));
        const std::string home = plat::Paths::tmp() + "/demo-home-runs-" + wait;
        std::filesystem::remove_all(home);
        for (int run = 0; run < runs; ++run) {
            int status = -1;
            const std::string out = runDemo(
                service.baseURL(),
                {"--home", home, "--remote-config", "--event", "PLAY_ARCADE", "--wait", wait}, &status);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        }
        // Runs with time send what the others kept: as many as it takes (the runs with no time
        // leave every firing to them) until one ends with nothing left for a later start.
        const int maxFinalRuns = 6;
        int finalRuns = 0;
        bool idle = false;
        std::string out;
        while (!idle && finalRuns < maxFinalRuns) {
            const size_t before = service.requests(testsupport::AnalyticsService::kPartnerPath).size() +
                                  service.requests("/busy").size();
            const auto started = std::chrono::steady_clock::now();
            int status = -1;
            out = runDemo(service.baseURL(), {"--home", home, "--remote-config", "--wait", "15"}, &status);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
            ++finalRuns;
            idle =
                out.find("uploader idle; 0 report(s) kept for a later start; 0 callback attempt(s) kept") !=
                std::string::npos;
            const size_t fired = service.requests(testsupport::AnalyticsService::kPartnerPath).size() +
                                 service.requests("/busy").size() - before;
            std::printf("--wait %s, final run %d: %zu callbacks fired in %.1f s%s\n", wait, finalRuns, fired,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                        idle ? ", nothing left" : "");
        }
        ASSERT_TRUE(idle) << "still not done after " << maxFinalRuns << " runs with time:\n" << out;

        const auto ledger =
            test::CallbackLedger::of(service, {testsupport::AnalyticsService::kPartnerPath, "/busy"});
        const auto c = ledger.counts();
        std::printf("%d runs with --wait %s, then %d with time: %s\n", runs, wait, finalRuns,
                    test::CallbackLedger::summary(c).c_str());
        EXPECT_GT(c.received, 0u);
        EXPECT_EQ(c.missing, 0u) << ledger.describe();
        EXPECT_EQ(c.duplicated, 0u) << ledger.describe();
        EXPECT_EQ(c.answeredUnreceived, 0u) << ledger.describe();
    }
}

// A home where nothing can be kept (a folder this user may not write in, or a path through a file)
// is refused at once with its cause and status 4: no event is taken, nothing is sent, and no
// closing line says a report was kept.
TEST(AnalyticsDemoTest, AHomeWhereNothingCanBeKeptIsRefusedWithItsCause) {
    namespace fs = std::filesystem;
    testsupport::AnalyticsService service;
    // Outside the test's own home, which another user could not even look into.
    const fs::path base =
        fs::temp_directory_path() / ("pingpong-demo-unusable-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "read-only");
    fs::permissions(base, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(base / "read-only", fs::perms::owner_read | fs::perms::owner_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    plat::Paths::writeFileAtomically((base / "a-file").string(), "not a folder");
    struct Case {
        std::string home;
        const char* cause;
    };
    for (const Case& c : {Case{(base / "read-only").string(), "Permission denied"},
                          Case{(base / "a-file" / "home").string(), "Not a directory"}}) {
        SCOPED_TRACE(c.home);
        testsupport::ChildEnvironment env;
        env.set("PINGPONG_ANALYTICS_URL", service.baseURL());
        std::vector<std::string> args = {"--home", c.home, "--event", "x", "--wait", "5"};
        const char* program = ANALYTICS_DEMO;
        if (::geteuid() == 0) {
            // Root writes anywhere: the demo runs as nobody, as a player without the right would.
            args.insert(args.begin(),
                        {"--reuid=65534", "--regid=65534", "--clear-groups", "--", ANALYTICS_DEMO});
            program = "/usr/bin/setpriv";
        }
        test::ChildProcess demo(program, args, env, true);
        const int status = demo.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << demo.received;
        EXPECT_NE(demo.received.find("cannot be used"), std::string::npos) << demo.received;
        EXPECT_NE(demo.received.find(c.cause), std::string::npos) << demo.received;
        EXPECT_EQ(demo.received.find("kept for a later start"), std::string::npos) << demo.received;
        EXPECT_EQ(demo.received.find("-> 1"), std::string::npos) << demo.received;
    }
    EXPECT_EQ(service.uploadCount(), 0u);
    fs::remove_all(base);
}

TEST(AnalyticsDemoTest, WithoutAServiceTheReportsAreKeptAndBadArgumentsAreRefused) {
    int status = -1;
    const std::string home = plat::Paths::tmp() + "/demo-home-dead";
    std::string out =
        runDemo("http://127.0.0.1:1", {"--home", home, "--event", "x", "--wait", "20"}, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("upload POST http://127.0.0.1:1/aas.do: failed"), std::string::npos) << out;
    EXPECT_NE(out.find("report(s) kept for a later start"), std::string::npos) << out;
    EXPECT_EQ(out.find("0 report(s) kept"), std::string::npos) << out;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--event", ":k=v"}, {"--event", "e:novalue"}, {"--pause", "soon"}, {"--bogus"}}) {
        out = runDemo("http://127.0.0.1:1", args, &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args[0] << "\n" << out;
    }
    out = runDemo("ftp://example", {"--home", home}, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << out;
}

} // namespace
} // namespace analytics
#endif
