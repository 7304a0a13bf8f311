// The analytics demo program against the loopback service: the events named on its command line
// reach the service in the ended session's report, and it prints one line per upload with its
// outcome; against a dead port it says the reports are kept.
#ifdef ANALYTICS_DEMO
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "ChildProcess.h"
#include "PulseTestSupport.h"
#include "SessionReportDecoder.h"
#include "platform/Paths.h"
#include "platform/Value.h"
#include "support/AnalyticsService.h"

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
    const std::string out = runDemo(service.baseURL(),
                                    {"--home", home, "--key", "DEMOKEY", "--event", "opened", "--event",
                                     "level:n=3,mode=arcade", "--wait", "20"},
                                    &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("event level {\"n\":\"3\",\"mode\":\"arcade\"} -> 1"), std::string::npos) << out;
    EXPECT_NE(out.find("upload POST " + service.reportURL() + ": 200 ok"), std::string::npos) << out;
    EXPECT_NE(out.find("uploader idle; 0 report(s) kept"), std::string::npos) << out;
    std::map<std::string, std::string> levelParameters;
    for (const auto& u : service.uploads()) {
        ASSERT_TRUE(u.envelope) << u.problem;
        EXPECT_EQ(u.envelope->apiKey, "DEMOKEY");
        for (const auto& r : u.envelope->reports)
            for (const auto& e : test::decodeBody(r).events)
                if (e.name == "level")
                    levelParameters = e.parameters;
    }
    EXPECT_EQ(levelParameters, (std::map<std::string, std::string>{{"mode", "arcade"}, {"n", "3"}}));
    EXPECT_EQ(service.duplicateCount(), 0u);
}

// With --remote-config the configuration's answer is printed, and the callback it schedules for
// the installation reaches the partner.
TEST(AnalyticsDemoTest, RemoteConfigurationAnswerAndItsInstallCallbackArePrinted) {
    testsupport::AnalyticsService service;
    plat::Value doc = test::configResponseJson(service.callbackReportURL());
    doc["pulse"]["callbacks"] = plat::Value::array(
        {test::callbackJson(1, "GET", service.partnerURL() + "?e=%{event_name}", "", {"reduvo.app_install"})});
    doc["analytics"]["analytics_enabled"] = true;
    service.setConfigResponse(test::configResponse(doc));
    const std::string home = plat::Paths::tmp() + "/demo-home-remote-config";
    std::filesystem::remove_all(home);
    int status = -1;
    const std::string out =
        runDemo(service.baseURL(), {"--home", home, "--remote-config", "--event", "SMU_PAD", "--wait", "20"}, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("configuration POST " + service.configURL() + ": 200 ok"), std::string::npos) << out;
    EXPECT_NE(out.find("request GET " + service.partnerURL() + "?e=reduvo.app_install: 200 ok"), std::string::npos)
        << out;
    EXPECT_EQ(service.requests(testsupport::AnalyticsService::kConfigPath).size(), 1u);
    EXPECT_EQ(service.requests(testsupport::AnalyticsService::kPartnerPath).size(), 1u);
}

TEST(AnalyticsDemoTest, WithoutAServiceTheReportsAreKeptAndBadArgumentsAreRefused) {
    int status = -1;
    const std::string home = plat::Paths::tmp() + "/demo-home-dead";
    std::string out = runDemo("http://127.0.0.1:1", {"--home", home, "--event", "x", "--wait", "20"}, &status);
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
