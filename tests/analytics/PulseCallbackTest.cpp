// Remote configuration and partner callbacks against the loopback analytics service, on virtual
// time: the configuration request and its refresh, callbacks fired with their placeholders
// filled and escaped, retries and their limit, redirects, and the callback report.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "AgentStateFixture.h"
#include "AvroPython.h"
#include "PulseTestSupport.h"
#include "analytics/PulseSchemas.h"
#include "analytics/Reduvo.h"
#include "analytics/ReduvoPulseCBReportSender.h"
#include "analytics/ReduvoPulseCallbackAttemptInfo.h"
#include "analytics/ReduvoPulseCallbackReportManager.h"
#include "analytics/ReduvoPulseCallbackReportInfo.h"
#include "analytics/ReduvoPulseTriggerInvokeInfo.h"
#include "analytics/ReduvoPulseEventController.h"
#include "analytics/ReduvoPulseRequest.h"
#include "analytics/ReduvoPulseSettings.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/Clock.h"
#include "platform/Device.h"
#include "platform/Value.h"
#include "support/AnalyticsService.h"
#include "support/VirtualTime.h"

namespace analytics {
namespace {

using testsupport::AnalyticsService;
using Map = ReduvoGlobalPersistentManager::Map;

class PulseCallbackTest : public AgentStateFixture {
protected:
    void SetUp() override {
        AgentStateFixture::SetUp(); // reports go to a refused port, never to a real host name
        ReduvoNetworkUtil::setPulseServerUrl(service.configURL());
        store()->setApiKey("PULSEKEY");
        store()->pulseMonitoringEnabled = true;
        plat::Clock::setWallTime(1'700'000'000);
        if (getenv("PULSE_DEBUG")) ReduvoUtil::setLogLevel(3);
    }
    void TearDown() override {
        ReduvoPulseEventController::cleanup();
        ReduvoPulseCallbackReportManager::purgeSharedInstance();
        ReduvoPulseCBReportSender::cleanup();
        AgentStateFixture::TearDown();
    }
    static std::shared_ptr<ReduvoPulseEventController> controller() {
        return ReduvoPulseEventController::sharedInstance();
    }
    // A configuration whose callback reports go to the service, one report per `perReport`.
    plat::Value config(plat::Value callbacks, int perReport = 15, int retries = 3) {
        plat::Value doc = test::configResponseJson(service.callbackReportURL());
        doc["pulse"]["callbacks"] = std::move(callbacks);
        doc["pulse"]["max_callback_attempts_per_report"] = perReport;
        doc["pulse"]["max_callback_retries"] = retries;
        doc["analytics"]["analytics_enabled"] = true;
        return doc;
    }
    // As if the service had answered this configuration to a request made now.
    void install(const plat::Value& doc) {
        store()->setLastAdTrackingEnabledSetting(plat::Device::isAdvertisingTrackingEnabled());
        ReduvoPulseRequest::applyResponse(test::configResponse(doc));
        drain(Map::Globals);
        ASSERT_TRUE(ReduvoPulseSettings::stored());
    }
    std::vector<std::shared_ptr<ReduvoPulseCallbackAttemptInfo>> pending() {
        std::vector<std::shared_ptr<ReduvoPulseCallbackAttemptInfo>> out;
        maps()->readSync(Map::PulseUrls, [&](plat::Value& map) {
            for (const auto& [key, value] : map.items())
                out.push_back(ReduvoPulseCallbackAttemptInfo::initWithCoder(value));
        });
        return out;
    }
    // Waits (real time) until the attempt has its outcome and nothing is in flight.
    bool settled(size_t partnerRequests) {
        return service.waitUntil([&] {
            if (service.requests(AnalyticsService::kPartnerPath).size() < partnerRequests)
                return false;
            return controller()->inFlightCount() == 0;
        });
    }

    AnalyticsService service;
    testsupport::VirtualTime time;
};

TEST_F(PulseCallbackTest, FirstStartAsksOnceAndWaitsAnHourBeforeAskingAgain) {
    plat::Value doc = config(plat::Value::array({test::callbackJson(1, "GET", service.partnerURL(), "", {"SMU_PAD"})}));
    service.setConfigResponse(test::configResponse(doc));
    store()->setUserID("player");
    EXPECT_TRUE(controller()->applyRefreshRule());
    ASSERT_TRUE(service.waitUntil([&] { return ReduvoPulseSettings::stored() != nullptr; }));
    ASSERT_TRUE(service.waitUntil([&] { return !store()->pulseRequestPending; }));

    const auto requests = service.requests(AnalyticsService::kConfigPath);
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.header("content-type"), "application/vnd.reduvo.sdk-avrobin;version=2");
    EXPECT_EQ(r.header("accept"), "application/vnd.reduvo.sdk-avrobin; version=2");
    const auto crc = int32_t(::crc32(0, reinterpret_cast<const Bytef*>(r.body.data()), uInt(r.body.size())));
    EXPECT_EQ(r.header("fm-checksum"), std::to_string(crc));
    const auto decoded = test::decodeWithPython({{configRequestSchemaJson(), r.body}});
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0]["left"], 0) << decoded[0].dump();
    EXPECT_EQ(decoded[0]["datum"]["project_key"], "PULSEKEY");
    EXPECT_EQ(decoded[0]["datum"]["publisher_user_id"], "player");
    EXPECT_EQ(decoded[0]["datum"]["sdk_version"], 194);

    const auto settings = ReduvoPulseSettings::stored();
    EXPECT_EQ(settings->agentReportUrl, service.callbackReportURL());
    EXPECT_EQ(settings->nextRefreshTTL, 1'700'000'000'000 + 3'600'000);

    // Within the hour the stored configuration serves; after it a new one is asked for.
    EXPECT_FALSE(controller()->applyRefreshRule());
    plat::Clock::setWallTime(1'700'000'000 + 3599);
    EXPECT_FALSE(controller()->applyRefreshRule());
    plat::Clock::setWallTime(1'700'000'000 + 3600);
    EXPECT_TRUE(controller()->applyRefreshRule());
    ASSERT_TRUE(service.waitUntil([&] { return service.requests(AnalyticsService::kConfigPath).size() == 2; }));
    // The second answer is stored, counting its hour from its own arrival.
    ASSERT_TRUE(service.waitUntil([&] {
        const auto s = ReduvoPulseSettings::stored();
        return s && s->nextRefreshTTL == (1'700'000'000 + 3600) * int64_t(1000) + 3'600'000;
    }));
    // Past the week the stored configuration is dropped.
    ASSERT_TRUE(service.waitUntil([&] { return !store()->pulseRequestPending; }));
    service.setConfigResponse("", 500);
    plat::Clock::setWallTime(1'700'000'000 + 3600 + 604800);
    EXPECT_TRUE(controller()->applyRefreshRule());
    drain(Map::Globals);
    EXPECT_FALSE(ReduvoPulseSettings::stored());
}

// Through the facade as the game drives it: switched on before the start, the session's creation
// asks for the configuration, and a menu event then reaches the partner.
TEST_F(PulseCallbackTest, TheGamesMenuEventReachesThePartner) {
    store()->pulseMonitoringEnabled = false;
    Reduvo::setPulseEnabled(true);
    service.setConfigResponse(test::configResponse(
        config(plat::Value::array({test::callbackJson(1, "GET", service.partnerURL() + "?e=%{event_name}", "",
                                                      {"SMU_PAD"})}))));
    Reduvo::startSession("PULSEKEY");
    ASSERT_TRUE(service.waitUntil([&] { return ReduvoPulseSettings::stored() != nullptr; }));
    EXPECT_EQ(Reduvo::logEvent("SMU_PAD"), 1);
    EXPECT_EQ(Reduvo::logEvent("SMU_FLG"), 1);
    ASSERT_TRUE(settled(1));
    const auto requests = service.requests(AnalyticsService::kPartnerPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "e=SMU_PAD");
    EXPECT_EQ(service.requests(AnalyticsService::kConfigPath).size(), 1u);
    Reduvo::shutdown();
}

// A request records the tracking setting it answers as it is asked for. The session start checks
// the setting right after asking: had the queue not recorded it yet, the check took it for
// changed, asked again and could drop an answer that came meanwhile.
TEST_F(PulseCallbackTest, AskingRecordsTheTrackingSettingAtOnce) {
    const bool tracking = plat::Device::isAdvertisingTrackingEnabled();
    store()->setLastAdTrackingEnabledSetting(!tracking);
    service.setConfigResponse(test::configResponse(
        config(plat::Value::array({test::callbackJson(1, "GET", service.partnerURL(), "", {"SMU_PAD"})}))));
    EXPECT_TRUE(controller()->applyRefreshRule());
    EXPECT_EQ(store()->lastAdTrackingEnabledSetting(), tracking);
    controller()->updatePulseForAdTracking();
    ASSERT_TRUE(
        service.waitUntil([&] { return ReduvoPulseSettings::stored() && !store()->pulseRequestPending; }));
    EXPECT_EQ(service.requests(AnalyticsService::kConfigPath).size(), 1u);
}

// An event the session holds for a pause, or counts no further past the name limit, is still an
// event the partner hears of.
TEST_F(PulseCallbackTest, EventsHeldForAPauseOrRefusedByTheNameLimitReachThePartner) {
    install(config(plat::Value::array(
        {test::callbackJson(1, "GET", service.partnerURL() + "?e=%{event_name}", "", {"refused", "held"})})));
    Reduvo::startSession("PULSEKEY");
    for (int i = 0; i < 100; ++i)
        Reduvo::logEvent("n" + std::to_string(i));
    EXPECT_EQ(Reduvo::logEvent("refused"), 2);
    Reduvo::pauseSession();
    Reduvo::logEvent("held");
    ASSERT_TRUE(settled(2));
    std::vector<std::string> queries;
    for (const auto& r : service.requests(AnalyticsService::kPartnerPath))
        queries.push_back(r.query);
    std::sort(queries.begin(), queries.end());
    EXPECT_EQ(queries, (std::vector<std::string>{"e=held", "e=refused"}));
    Reduvo::shutdown();
}

// The configuration may switch analytics off; switching remote configuration off lifts that.
TEST_F(PulseCallbackTest, SwitchingOffLiftsARemoteSwitchOffOfAnalytics) {
    plat::Value doc = config(plat::Value::array());
    doc["analytics"]["analytics_enabled"] = false;
    install(doc);
    Reduvo::startSession("PULSEKEY");
    EXPECT_EQ(Reduvo::logEvent("SMU_PAD"), 6);
    Reduvo::setPulseEnabled(false);
    EXPECT_EQ(Reduvo::logEvent("SMU_PAD"), 1);
    drain(Map::Globals);
    EXPECT_TRUE(ReduvoPulseSettings::stored()->analyticsEnabled);
    Reduvo::shutdown();
}

// The first answer's install event runs on a worker and may ask for a configuration itself:
// once the clean-up returns it has run, so nothing it asks for reaches a later start.
TEST_F(PulseCallbackTest, CleanUpWaitsForTheInstallEventAnAnswerSetOff) {
    ASSERT_FALSE(store()->appInstallProcessDone());
    install(config(plat::Value::array()));
    ReduvoPulseEventController::cleanup();
    EXPECT_TRUE(store()->appInstallProcessDone());
}

TEST_F(PulseCallbackTest, SwitchedOffNothingIsAskedOrFired) {
    store()->pulseMonitoringEnabled = false;
    Reduvo::startSession("PULSEKEY");
    EXPECT_EQ(Reduvo::logEvent("SMU_PAD"), 1);
    Reduvo::shutdown();
    EXPECT_TRUE(service.requests(AnalyticsService::kConfigPath).empty());
}

TEST_F(PulseCallbackTest, OneRequestInFlightAtATime) {
    service.setResponder(AnalyticsService::kConfigPath, [](const testsupport::HttpRequest&) {
        testsupport::HttpReply reply;
        reply.status = 204;
        return reply;
    });
    service.scriptFault(AnalyticsService::kConfigPath, AnalyticsService::Fault::Stall);
    controller()->makePulseRequest();
    ASSERT_TRUE(service.waitUntil([&] { return service.requests(AnalyticsService::kConfigPath).size() == 1; }));
    controller()->makePulseRequest();
    controller()->makePulseRequest();
    ReduvoPulseRequest::cleanUp(); // waits for the queue, then cancels the stalled request
    EXPECT_EQ(service.requests(AnalyticsService::kConfigPath).size(), 1u);
    ASSERT_TRUE(service.waitUntil([&] { return !store()->pulseRequestPending; }));
    controller()->makePulseRequest();
    EXPECT_TRUE(service.waitUntil([&] { return service.requests(AnalyticsService::kConfigPath).size() == 2; }));
}

TEST_F(PulseCallbackTest, EventFiresOneGetWithPlaceholdersEscaped) {
    install(config(plat::Value::array({test::callbackJson(
        1, "GET", service.partnerURL() + "?e=%{event_name}&u=%{publisher_user_id}&g=%{geo_latitude}&x={y}",
        "ignored for GET", {test::triggerJson("SMU_PAD", "level", {"7"})})})));
    store()->setUserID("a b&c=d/e");
    controller()->processEvent("SMU_PAD", {{"level", 8}});
    controller()->processEvent("SMU_PAD", {{"level", 7}});
    ASSERT_TRUE(settled(1));
    const auto requests = service.requests(AnalyticsService::kPartnerPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].query, "e=SMU_PAD&u=a%20b%26c%3Dd%2Fe&g=&x=");
    EXPECT_EQ(requests[0].params.at("u"), "a b&c=d/e");
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_EQ(requests[0].header("content-type"), "application/octet-stream");
    EXPECT_TRUE(pending().empty()) << "a success finishes the attempt";
}

TEST_F(PulseCallbackTest, PostCarriesItsBodyAndExactlyTheTemplateHeaders) {
    plat::Value cb = test::callbackJson(4, "POST", service.partnerURL(), R"({"event":"%{event_name}"})",
                                        {"%{event_name}"});
    cb["headers"] = {{"map", {{"X-Partner", "pp"}, {"Content-Type", "application/json"}}}};
    install(config(plat::Value::array({cb})));
    // An event whose name is its own placeholder is filled once, never again.
    controller()->processEvent("%{event_name}", plat::Value::object());
    ASSERT_TRUE(settled(1));
    const auto requests = service.requests(AnalyticsService::kPartnerPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, R"({"event":"%{event_name}"})");
    EXPECT_EQ(requests[0].header("x-partner"), "pp");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
}

TEST_F(PulseCallbackTest, FailuresRetryAfter90And270SecondsAndStopAtThreeFirings) {
    install(config(plat::Value::array({test::callbackJson(1, "GET", service.partnerURL() + "?e=%{event_name}", "",
                                                          {"SMU_PAD"})}),
                   /*perReport=*/3));
    service.scriptFault(AnalyticsService::kPartnerPath, AnalyticsService::Fault::Status500, 10);
    controller()->processEvent("SMU_PAD", plat::Value::object());
    ASSERT_TRUE(settled(1));
    time.runFor(89);
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath).size(), 1u);
    time.runFor(1);
    ASSERT_TRUE(settled(2));
    time.runFor(269);
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath).size(), 2u);
    time.runFor(1);
    ASSERT_TRUE(settled(3));
    time.runFor(3 * 86400);
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath).size(), 3u);
    EXPECT_TRUE(pending().empty());

    // Three filed attempts make a report, posted to the configuration's report URL.
    ASSERT_TRUE(service.waitUntil([&] { return service.requests(AnalyticsService::kCallbackReportPath).size() == 1; }));
    const std::string body = service.requests(AnalyticsService::kCallbackReportPath)[0].body;
    ASSERT_GT(body.size(), 4u);
    const auto crc = int32_t(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size() - 4)));
    const auto tail = reinterpret_cast<const uint8_t*>(body.data() + body.size() - 4);
    EXPECT_EQ(int32_t(uint32_t(tail[0]) << 24 | uint32_t(tail[1]) << 16 | uint32_t(tail[2]) << 8 | tail[3]), crc);
    const std::string url = service.partnerURL() + "?e=SMU_PAD";
    const size_t at = body.find(url);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(uint8_t(body[at + url.size()]), 0);
    EXPECT_EQ(uint8_t(body[at + url.size() + 1]), 3) << "three attempts in the report";
    ReduvoPulseCallbackReportManager::sharedInstance()->drain();
    EXPECT_TRUE(ReduvoPulseCallbackReportManager::sharedInstance()->triggers().empty());
}

// With a report at every attempt, each firing of a failing callback is reported once, numbered in
// the order of the firings.
TEST_F(PulseCallbackTest, EveryAttemptOfARetriedCallbackIsReportedOnce) {
    const std::string url = service.partnerURL() + "?e=SMU_PAD";
    install(
        config(plat::Value::array({test::callbackJson(1, "GET", url, "", {"SMU_PAD"})}), /*perReport=*/1));
    service.scriptFault(AnalyticsService::kPartnerPath, AnalyticsService::Fault::Status500, 10);
    controller()->processEvent("SMU_PAD", plat::Value::object());
    ASSERT_TRUE(settled(1));
    time.runFor(90);
    ASSERT_TRUE(settled(2));
    time.runFor(270);
    ASSERT_TRUE(settled(3));
    ReduvoPulseCallbackReportManager::sharedInstance()->drain();
    ASSERT_TRUE(service.waitUntil([&] {
        return service.requests(AnalyticsService::kCallbackReportPath).size() == 3 &&
               ReduvoPulseCBReportSender::instance()->runningTaskCount() == 0;
    })) << service.requests(AnalyticsService::kCallbackReportPath).size() << " reports, "
        << ReduvoPulseCBReportSender::instance()->runningTaskCount() << " still sending";
    std::vector<int> numbers;
    for (const auto& request : service.requests(AnalyticsService::kCallbackReportPath)) {
        const size_t at = request.body.find(url);
        ASSERT_NE(at, std::string::npos);
        const auto byte = [&](size_t i) { return uint8_t(request.body[at + url.size() + i]); };
        EXPECT_EQ(byte(0) << 8 | byte(1), 1) << "one attempt in each report";
        numbers.push_back(byte(2) << 8 | byte(3));
    }
    // Reports go out as their attempts are filed, each on its own request: two in flight at once
    // may arrive either way round.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(ReduvoPulseCallbackReportManager::sharedInstance()->triggers().empty())
        << "finished and reported";
}

// Two callbacks failing on two events, their firings interleaved and a report at every attempt:
// a report made for one callback leaves the other's record in place between its retries, so each
// attempt of each is reported once, the third as the final one.
TEST_F(PulseCallbackTest, WithTwoCallbacksFailingEveryAttemptOfEachIsReportedOnce) {
    install(
        config(plat::Value::array({test::callbackJson(1, "GET", service.partnerURL() + "?cb=1", "", {"A"}),
                                   test::callbackJson(2, "GET", service.partnerURL() + "?cb=2", "", {"B"})}),
               /*perReport=*/1));
    service.scriptFault(AnalyticsService::kPartnerPath, AnalyticsService::Fault::Status500, 100);
    controller()->processEvent("A", plat::Value::object()); // callback 1 fires at 0, 90, 360
    ASSERT_TRUE(settled(1));
    time.runFor(30);
    controller()->processEvent("B", plat::Value::object()); // callback 2 fires at 30, 120, 390
    ASSERT_TRUE(settled(2));
    for (const auto& [seconds, firings] :
         {std::pair{60, 3u}, std::pair{30, 4u}, std::pair{240, 5u}, std::pair{30, 6u}}) {
        time.runFor(seconds);
        ASSERT_TRUE(settled(firings)) << firings << " firings";
    }
    const auto reported = [&] {
        std::map<std::pair<int64_t, int>, std::vector<bool>> out; // (callback, attempt) -> final flags
        for (const auto& request : service.requests(AnalyticsService::kCallbackReportPath))
            for (const auto& a : test::reportedAttempts(request.body))
                out[{a.callbackId, a.attemptNumber}].push_back(a.finalAttempt);
        return out;
    };
    // Every outcome is filed and its report on its way: waited for before the virtual clock moves
    // on, which would put the uploads past their time-out.
    ReduvoPulseCallbackReportManager::sharedInstance()->drain();
    service.waitUntil([&] {
        return reported().size() >= 6 && ReduvoPulseCBReportSender::instance()->runningTaskCount() == 0;
    });
    std::map<std::pair<int64_t, int>, std::vector<bool>> expected;
    for (int64_t callback : {1, 2})
        for (int attempt : {1, 2, 3})
            expected[{callback, attempt}] = {attempt == 3};
    EXPECT_EQ(reported(), expected);
    time.runFor(3 * 86400);
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath).size(), 6u) << "fired after the third failure";
    EXPECT_TRUE(ReduvoPulseCallbackReportManager::sharedInstance()->triggers().empty())
        << "finished and reported";
}

// An attempt whose last firing is 3 days old is dropped unfired, whether its retry timer or the
// walk over the stored attempts finds it; the walk runs when the controller is made in an active
// application, since the activation at launch came before it.
TEST_F(PulseCallbackTest, ExpiredAttemptsAreDroppedWithoutFiring) {
    install(config(plat::Value::array({test::callbackJson(1, "GET", service.partnerURL() + "?e=%{event_name}", "",
                                                          {"SMU_PAD"})}),
                   15, /*retries=*/10));
    service.scriptFault(AnalyticsService::kPartnerPath, AnalyticsService::Fault::Status500, 10);
    controller()->processEvent("SMU_PAD", plat::Value::object());
    ASSERT_TRUE(settled(1));
    ASSERT_EQ(pending().size(), 1u);
    plat::Clock::setWallTime(plat::Clock::wallTime() + ReduvoPulseEventController::kExpirationSeconds);
    time.runFor(90); // the retry timer
    drain(Map::PulseUrls);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath).size(), 1u);

    ReduvoPulseEventController::cleanup(); // a later start finds two stored attempts
    const double now = plat::Clock::wallTime();
    for (const auto& [query, expiration] : {std::pair{"old", now}, std::pair{"fresh", now + 60}}) {
        ReduvoPulseCallbackAttemptInfo a;
        a.invokeId = query;
        a.callbackId = 1;
        a.attemptNumber = 1;
        a.substitutedUrl = service.partnerURL() + "?e=" + query;
        a.creationTime = now - 100;
        a.expiration = expiration;
        maps()->writeSync(Map::PulseUrls,
                          [&](plat::Value& map) { map[ReduvoPulseEventController::attemptHash(a)] = a.encodeWithCoder(); });
    }
    controller();
    ASSERT_TRUE(settled(2));
    drain(Map::PulseUrls);
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath).back().query, "e=fresh");
    for (const auto& a : pending())
        EXPECT_NE(a->invokeId, "old");
}

TEST_F(PulseCallbackTest, RedirectLimitZeroFollowsNone) {
    service.setResponder("/moved", [&](const testsupport::HttpRequest&) {
        testsupport::HttpReply reply;
        reply.status = 302;
        reply.headers = {{"Location", service.partnerURL()}};
        return reply;
    });
    install(config(plat::Value::array({test::callbackJson(1, "GET", service.baseURL() + "/moved", "", {"A"}, 0),
                                       test::callbackJson(2, "GET", service.baseURL() + "/moved?two", "", {"B"}, 1)}),
                   15, 1));
    controller()->processEvent("A", plat::Value::object());
    ASSERT_TRUE(service.waitUntil([&] { return service.requests("/moved").size() == 1 && pending().empty(); }));
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath).size(), 0u);
    controller()->processEvent("B", plat::Value::object());
    ASSERT_TRUE(settled(1));
    EXPECT_EQ(service.requests("/moved").size(), 2u);
}

TEST_F(PulseCallbackTest, AnEscapedUrlIsKeptAndFiredOnce) {
    install(config(plat::Value::array(
        {test::callbackJson(1, "GET", service.partnerURL() + "?note=two words&e=%{event_name}", "", {"SMU_PAD"})})));
    service.scriptFault(AnalyticsService::kPartnerPath, AnalyticsService::Fault::Status500, 1);
    controller()->processEvent("SMU_PAD", plat::Value::object());
    ASSERT_TRUE(settled(1));
    auto kept = pending();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]->substitutedUrl, service.partnerURL() + "?note=two%20words&e=SMU_PAD");
    // The application comes back before the retry timer: the one kept attempt fires once.
    controller()->appWillBackground();
    controller()->appWillResume();
    ASSERT_TRUE(settled(2));
    time.runFor(300);
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath).size(), 2u);
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath)[1].params.at("note"), "two words");
    EXPECT_TRUE(pending().empty());
}

TEST_F(PulseCallbackTest, DamagedAnswersChangeNothingAndKeepTheInstallEvent) {
    const plat::Value doc = config(plat::Value::array(
        {test::callbackJson(9, "GET", service.partnerURL() + "?install", "", {"reduvo.app_install"})}));
    const std::string good = test::configResponse(doc);
    store()->setLastAdTrackingEnabledSetting(plat::Device::isAdvertisingTrackingEnabled());
    for (const std::string& bad : {good.substr(0, good.size() / 2), good + "!", std::string(2 << 20, '\x02')}) {
        ReduvoPulseRequest::applyResponse(bad);
        drain(Map::Globals);
        EXPECT_FALSE(ReduvoPulseSettings::stored());
        EXPECT_FALSE(store()->appInstallProcessDone()) << "the install event waits for a good answer";
    }
    ReduvoPulseRequest::applyResponse(good);
    ASSERT_TRUE(service.waitUntil([&] { return store()->appInstallProcessDone(); }));
    ASSERT_TRUE(settled(1));
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath)[0].query, "install");
    const plat::Value stored = ReduvoPulseSettings::stored()->encodeWithCoder();
    ReduvoPulseRequest::applyResponse(good.substr(0, good.size() - 1));
    drain(Map::Globals);
    EXPECT_EQ(ReduvoPulseSettings::stored()->encodeWithCoder(), stored);
}

// Text from the service that is not UTF-8 (here a stray Latin-1 byte and a NUL) is repaired as
// it is read: the configuration and the install event's flag are saved, and a restart neither
// asks again nor fires the install callback a second time.
TEST_F(PulseCallbackTest, ServerTextThatIsNotUtf8IsRepairedAndSurvivesARestart) {
    plat::Value doc = config(plat::Value::array({test::callbackJson(
        5, "GET", service.partnerURL() + "?install=MARK", "", {"reduvo.app_install", "MARK"})}));
    doc["pulse"]["callbacks"][0]["partner"] = "pp-MARK";
    std::string body = test::configResponse(doc);
    for (size_t at = body.find("MARK"); at != std::string::npos; at = body.find("MARK", at))
        body.replace(at, 4, std::string("\xE9\0AR", 4)); // same length: the Avro framing holds
    const std::string repaired = "\xEF\xBF\xBD\xEF\xBF\xBD"
                                 "AR";
    store()->setLastAdTrackingEnabledSetting(plat::Device::isAdvertisingTrackingEnabled());
    ReduvoPulseRequest::applyResponse(body);
    ASSERT_TRUE(service.waitUntil([&] { return store()->appInstallProcessDone(); }));
    ASSERT_TRUE(settled(1));
    store()->savePersistentGlobalsToDisk();
    drain(Map::Globals);

    ReduvoPulseEventController::cleanup();
    restart("PULSEKEY");
    const auto settings = ReduvoPulseSettings::stored();
    ASSERT_TRUE(settings) << "the configuration was not saved";
    const auto callback = settings->callback(5);
    ASSERT_TRUE(callback);
    EXPECT_EQ(callback->partner, "pp-" + repaired);
    EXPECT_EQ(callback->uriTemplate, service.partnerURL() + "?install=" + repaired);
    EXPECT_EQ(settings->callbackIdsForEvent(repaired, nullptr), std::vector<int64_t>{5});
    EXPECT_TRUE(store()->appInstallProcessDone()) << "the install callback would fire again";
    EXPECT_FALSE(controller()->applyRefreshRule()) << "asked again";
    EXPECT_EQ(service.requests(AnalyticsService::kConfigPath).size(), 0u);
}

// The report manager: a report at the configured count (a re-filed attempt counts again but is
// reported once), pruned once handed over; an opted-out user's outcomes are dropped for good.
TEST_F(PulseCallbackTest, ReportManagerSendsAtTheCountAndForgetsOptedOutData) {
    install(config(plat::Value::array({test::callbackJson(1, "GET", service.partnerURL(), "", {"A"})}), 2));
    auto manager = ReduvoPulseCallbackReportManager::sharedInstance();
    const auto trigger = [](const std::string& id) {
        auto t = std::make_shared<ReduvoPulseTriggerInvokeInfo>();
        t->invokeId = id;
        t->eventName = "A";
        auto r = std::make_shared<ReduvoPulseCallbackReportInfo>(id, 1);
        auto standIn = std::make_shared<ReduvoPulseCallbackAttemptInfo>();
        standIn->invokeId = id;
        standIn->callbackId = 1;
        standIn->beingFired = true;
        r->addAttempt(standIn);
        t->addCallback(r);
        return t;
    };
    const auto outcome = [](const std::string& id, int number, bool final = false) {
        auto a = std::make_shared<ReduvoPulseCallbackAttemptInfo>();
        a->invokeId = id;
        a->callbackId = 1;
        a->attemptNumber = number;
        a->finalAttempt = final;
        a->httpStatus = 500;
        a->requestState = ReduvoPulseCallbackAttemptInfo::kFailed;
        return a;
    };
    manager->addToSavedTriggers(trigger("first"));
    manager->archiveAttempt(outcome("first", 1));
    manager->drain();
    EXPECT_EQ(manager->totalAttemptCount(), 1u);
    EXPECT_EQ(ReduvoPulseCallbackReportManager::savedTriggers().size(), 1u) << "kept in the archive";
    manager->archiveAttempt(outcome("first", 1, /*final=*/true));
    manager->drain();
    ASSERT_TRUE(service.waitUntil([&] { return service.requests(AnalyticsService::kCallbackReportPath).size() == 1; }));
    const std::string body = service.requests(AnalyticsService::kCallbackReportPath)[0].body;
    // Event "A", one record of callback 1 with no URL and one attempt: the re-filed one.
    const std::string record = test::hexBytes("0001") + "A" + test::hexBytes("0001 0000000000000001 0000 0001");
    EXPECT_NE(body.find(record), std::string::npos) << test::hexText(body);
    EXPECT_TRUE(manager->triggers().empty());
    EXPECT_EQ(manager->totalAttemptCount(), 0u);
    EXPECT_TRUE(ReduvoPulseCallbackReportManager::savedTriggers().empty());

    ReduvoUtil::setReduvoOptOut(true);
    manager->addToSavedTriggers(trigger("second"));
    manager->archiveAttempt(outcome("second", 1));
    manager->archiveAttempt(outcome("second", 2));
    manager->archiveAttempt(outcome("second", 3));
    manager->drain();
    ReduvoUtil::setReduvoOptOut(false);
    EXPECT_EQ(service.requests(AnalyticsService::kCallbackReportPath).size(), 1u);
    EXPECT_TRUE(manager->triggers().empty());
    EXPECT_TRUE(ReduvoPulseCallbackReportManager::savedTriggers().empty()) << "nothing written back";
}

// A shutdown clears the API key while the manager may still be filing: its archive stays the one
// of the key it started with, so nothing lands in a file of no key and is reported again.
TEST_F(PulseCallbackTest, TheReportManagerKeepsWritingTheArchiveOfItsKey) {
    auto manager = ReduvoPulseCallbackReportManager::sharedInstance();
    const std::string path = ReduvoPulseCallbackReportManager::archivePath();
    ReduvoGlobalVariableStorage::cleanup(); // as the shutdown does: no key from here on
    auto t = std::make_shared<ReduvoPulseTriggerInvokeInfo>();
    t->invokeId = "late";
    t->eventName = "A";
    manager->addToSavedTriggers(t);
    EXPECT_NE(ReduvoPulseCallbackReportManager::archivePath(), path);
    EXPECT_FALSE(std::filesystem::exists(ReduvoPulseCallbackReportManager::archivePath()));
    store()->setApiKey("PULSEKEY");
    ASSERT_EQ(ReduvoPulseCallbackReportManager::savedTriggers().size(), 1u);
    EXPECT_EQ(ReduvoPulseCallbackReportManager::savedTriggers()[0]->invokeId, "late");
}

// A firing a killed process never heard the end of is reported as that firing, failed.
TEST_F(PulseCallbackTest, AnInterruptedFiringIsReportedAsAFailedFirstAttempt) {
    {
        auto t = std::make_shared<ReduvoPulseTriggerInvokeInfo>();
        t->invokeId = "killed";
        t->eventName = "A";
        auto r = std::make_shared<ReduvoPulseCallbackReportInfo>("killed", 1);
        auto standIn = std::make_shared<ReduvoPulseCallbackAttemptInfo>();
        standIn->invokeId = "killed";
        standIn->callbackId = 1;
        standIn->beingFired = true;
        standIn->creationTime = plat::Clock::wallTime();
        r->addAttempt(standIn);
        t->addCallback(r);
        ReduvoPulseCallbackReportManager::sharedInstance()->addToSavedTriggers(t);
    }
    ReduvoPulseCallbackReportManager::purgeSharedInstance(); // the process ends
    plat::Clock::setWallTime(1'700'000'000 + 5);
    const auto triggers = ReduvoPulseCallbackReportManager::sharedInstance()->triggers();
    ASSERT_EQ(triggers.size(), 1u);
    ASSERT_EQ(triggers[0]->callbacks().size(), 1u);
    const auto attempts = triggers[0]->callbacks()[0]->attempts();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0]->attemptNumber, 1);
    EXPECT_EQ(attempts[0]->requestState, ReduvoPulseCallbackAttemptInfo::kFailed);
    EXPECT_FALSE(attempts[0]->beingFired);
    EXPECT_DOUBLE_EQ(attempts[0]->duration, 5.0);
    // So it stays in the archive.
    const auto saved = ReduvoPulseCallbackReportManager::savedTriggers();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]->callbacks()[0]->attempts()[0]->attemptNumber, 1);
}

// A callback report the service refuses stays stored as a block and goes again, once, after the
// next upload succeeds.
TEST_F(PulseCallbackTest, RefusedCallbackReportIsSentAgainAfterASuccess) {
    install(config(plat::Value::array({test::callbackJson(1, "GET", service.partnerURL(), "", {"A"})}), 1));
    service.scriptFault(AnalyticsService::kCallbackReportPath, AnalyticsService::Fault::Status500, 1);
    controller()->processEvent("A", plat::Value::object());
    ASSERT_TRUE(settled(1));
    ReduvoPulseCallbackReportManager::sharedInstance()->drain();
    auto sender = ReduvoPulseCBReportSender::instance();
    ASSERT_TRUE(service.waitUntil([&] {
        return service.requests(AnalyticsService::kCallbackReportPath).size() == 1 && sender->storedReportCount() == 1;
    }));
    controller()->processEvent("A", plat::Value::object());
    ASSERT_TRUE(settled(2));
    ASSERT_TRUE(service.waitUntil([&] { return sender->storedReportCount() == 0; }));
    EXPECT_EQ(service.requests(AnalyticsService::kCallbackReportPath).size(), 3u) << "refused, second, first again";
}

} // namespace
} // namespace analytics
