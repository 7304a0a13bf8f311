// Remote configuration and partner callbacks against the loopback analytics service, on virtual
// time: the configuration request and its refresh, callbacks fired with their placeholders
// filled and escaped, retries and their limit, redirects, and the callback report.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>

#include "AgentStateFixture.h"
#include "AvroPython.h"
#include "CallbackLedger.h"
#include "PulseTestSupport.h"
#include "analytics/PulseSchemas.h"
#include "analytics/Reduvo.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoPulseCBReportSender.h"
#include "analytics/ReduvoPulseCallbackAttemptInfo.h"
#include "analytics/ReduvoPulseCallbackReportInfo.h"
#include "analytics/ReduvoPulseCallbackReportManager.h"
#include "analytics/ReduvoPulseEventController.h"
#include "analytics/ReduvoPulseRequest.h"
#include "analytics/ReduvoPulseResponse.h"
#include "analytics/ReduvoPulseSettings.h"
#include "analytics/ReduvoPulseTriggerInvokeInfo.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/Clock.h"
#include "platform/Device.h"
#include "platform/Log.h"
#include "platform/Value.h"
#include "support/AnalyticsService.h"
#include "support/OddThings.h"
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
        // As a session's start does: the install's first start is kept, so the install may go.
        ReduvoSession::initialTimestampFor("PULSEKEY", plat::Clock::wallTime());
        ASSERT_TRUE(store()->installFirstStartKept);
        if (getenv("PULSE_DEBUG"))
            ReduvoUtil::setLogLevel(3);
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
    // Stages by hand one attempt of callback 1 for a new invocation of "A"; answers its key.
    static std::string stageOne(const std::string& invokeId, const std::string& url) {
        auto t = std::make_shared<ReduvoPulseTriggerInvokeInfo>();
        t->invokeId = invokeId;
        t->eventName = "A";
        auto a = std::make_shared<ReduvoPulseCallbackAttemptInfo>();
        a->callbackId = 1;
        a->substitutedUrl = url;
        a->creationTime = plat::Clock::wallTime();
        ReduvoPulseCallbackReportManager::sharedInstance()->stageAttempts(t, false, {a});
        return a->key();
    }
    // The attempts still to end: staged, waiting to be tried again, or fired.
    static std::vector<std::shared_ptr<ReduvoPulseCallbackAttemptInfo>> pending() {
        std::vector<std::shared_ptr<ReduvoPulseCallbackAttemptInfo>> out;
        for (const auto& t : ReduvoPulseCallbackReportManager::sharedInstance()->triggers())
            for (const auto& r : t->callbacks())
                for (const auto& a : r->attempts())
                    if (a->step != ReduvoPulseCallbackAttemptInfo::kEnded)
                        out.push_back(a);
        return out;
    }
    // Waits (real time) until every attempt held has ended and gone in an acknowledged report.
    bool allReported() {
        return service.waitUntil([&] {
            auto manager = ReduvoPulseCallbackReportManager::sharedInstance();
            manager->drain();
            return manager->triggers().empty();
        });
    }
    // Waits (real time) until the attempt has its outcome, nothing is in flight and no callback
    // report is still out: the virtual clock moved on under a slow upload would time it out though
    // the service had it, and its report would go again.
    bool settled(size_t partnerRequests) {
        return service.waitUntil([&] {
            if (service.requests(AnalyticsService::kPartnerPath).size() < partnerRequests ||
                controller()->inFlightCount() != 0)
                return false;
            if (const auto manager = ReduvoPulseCallbackReportManager::existingInstance())
                manager->drain(); // a report the outcome set off is posted by now
            const auto uploader = ReduvoPulseCBReportSender::existingInstance();
            return !uploader || uploader->runningTaskCount() == 0;
        });
    }

    // As settled, and every attempt so far has arrived in a callback report (one per attempt).
    bool settledAndReported(size_t firings) {
        if (!settled(firings))
            return false;
        ReduvoPulseCallbackReportManager::sharedInstance()->drain();
        return service.waitUntil([&] {
            size_t attempts = 0;
            for (const auto& request : service.requests(AnalyticsService::kCallbackReportPath))
                attempts += test::reportedAttempts(request.body).size();
            return attempts >= firings && ReduvoPulseCBReportSender::instance()->runningTaskCount() == 0;
        });
    }

    // The partner received `received` requests and the callback reports carry each attempt once:
    // none missing, none answered that the partner never received. The counts, for more checks.
    test::CallbackLedger::Counts expectEachReportedOnce(size_t received) {
        const auto ledger = test::CallbackLedger::of(service, {AnalyticsService::kPartnerPath});
        const auto c = ledger.counts();
        EXPECT_EQ(c.received, received) << ledger.describe();
        EXPECT_EQ(c.duplicated, 0u) << ledger.describe();
        EXPECT_EQ(c.missing, 0u) << ledger.describe();
        EXPECT_EQ(c.answeredUnreceived, 0u) << ledger.describe();
        return c;
    }

    AnalyticsService service;
    testsupport::VirtualTime time;
};

TEST_F(PulseCallbackTest, FirstStartAsksOnceAndWaitsAnHourBeforeAskingAgain) {
    plat::Value doc =
        config(plat::Value::array({test::callbackJson(1, "GET", service.partnerURL(), "", {"SMU_PAD"})}));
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
    ASSERT_TRUE(
        service.waitUntil([&] { return service.requests(AnalyticsService::kConfigPath).size() == 2; }));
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
    service.setConfigResponse(test::configResponse(config(plat::Value::array(
        {test::callbackJson(1, "GET", service.partnerURL() + "?e=%{event_name}", "", {"SMU_PAD"})}))));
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

// Every way the game ends a run (with time to wait, and with none), at each moment of a callback's
// life: only the end's own callbacks staged, a request out, a retry waiting, a report on its way.
// The next start finishes what the exit left: every attempt the partner received is reported
// once, and an attempt out when the exit gave up on it is reported once as having no outcome.
TEST_F(PulseCallbackTest, EveryExitLeavesEachAttemptToBeReportedOnce) {
    struct Case {
        const char* moment;
        double grace;
        size_t withoutOutcome;
    };
    const std::vector<Case> cases = {
        {"the end", 5, 0}, {"the end", 0, 0}, {"a request out", 5, 0},      {"a request out", 0, 1},
        {"a retry", 5, 0}, {"a retry", 0, 0}, {"a report on its way", 5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.moment) + ", " + std::to_string(int(c.grace)) + " s to exit");
        const std::string moment = c.moment;
        reset();
        AnalyticsService local;
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = moment == "a request out" || moment == "a report on its way", exiting = false;
        const auto release = [&] {
            std::lock_guard lock(mutex);
            holding = false;
            changed.notify_all();
        };
        const auto held = [&](int status, bool hold) {
            return [&, status, hold](const testsupport::HttpRequest&) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !hold || !holding; });
                testsupport::HttpReply reply;
                reply.status = status;
                return reply;
            };
        };
        local.setResponder(AnalyticsService::kPartnerPath,
                           held(moment == "a retry" ? 500 : 200, moment == "a request out"));
        local.setResponder(AnalyticsService::kCallbackReportPath, held(200, moment == "a report on its way"));
        // A normal exit waits: what it waits for comes once the exit has begun.
        ReduvoPulseCallbackReportManager::setStepObserver(
            [&](const std::string& step, const std::vector<std::string>&) {
                if (step == "staged" && exiting && c.grace > 0)
                    release();
            });
        plat::Value doc = test::configResponseJson(local.callbackReportURL());
        const std::string query = "&e=%{event_name}&t=%{event_time_millis}";
        doc["pulse"]["callbacks"] = plat::Value::array(
            {test::callbackJson(1, "GET", local.partnerURL() + "?cb=1" + query, "", {"CALLBACK"}),
             test::callbackJson(2, "GET", local.partnerURL() + "?cb=2" + query, "", {"reduvo.session_end"})});
        doc["pulse"]["max_callback_attempts_per_report"] = 1;
        doc["analytics"]["analytics_enabled"] = true;
        const auto start = [&] {
            store()->setApiKey("PULSEKEY");
            Reduvo::setPulseEnabled(true);
            ReduvoNetworkUtil::setPulseServerUrl(local.configURL());
            Reduvo::startSession("PULSEKEY");
        };
        store()->setApiKey("PULSEKEY");
        install(doc);
        ReduvoPulseEventController::cleanup();
        ReduvoPulseCallbackReportManager::purgeSharedInstance();
        start();
        if (moment != "the end") {
            Reduvo::logEvent("CALLBACK");
            const std::string path = moment == "a report on its way" ? AnalyticsService::kCallbackReportPath
                                                                     : AnalyticsService::kPartnerPath;
            ASSERT_TRUE(local.waitUntil([&] { return !local.requests(path).empty(); }));
            if (moment == "a retry") {
                ASSERT_TRUE(local.waitUntil([&] { return controller()->inFlightCount() == 0; }));
            }
        }
        exiting = true;
        Reduvo::finishForExit(c.grace);
        exiting = false;
        release();
        ASSERT_TRUE(local.waitUntil([&] { return local.runningUploads() == 0; }));

        // The next start, a minute on, and its own exit with time to wait.
        time.runFor(60);
        start();
        ASSERT_TRUE(local.waitUntil(test::onlyUnfiredAttemptsLeft));
        EXPECT_TRUE(Reduvo::finishForExit(5));
        ReduvoPulseCallbackReportManager::setStepObserver(nullptr);

        const auto ledger = test::CallbackLedger::of(local, {AnalyticsService::kPartnerPath});
        const auto counts = ledger.counts();
        EXPECT_GE(counts.received, 2u) << ledger.describe();
        EXPECT_EQ(counts.missing, 0u) << ledger.describe();
        EXPECT_EQ(counts.duplicated, 0u) << ledger.describe();
        EXPECT_EQ(counts.answeredUnreceived, 0u) << ledger.describe();
        EXPECT_EQ(counts.withoutOutcome, c.withoutOutcome) << ledger.describe();
    }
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

// A pause and then the end of one session stage the session-end callback twice under one
// invocation, the pause's attempt still waiting to be tried again: the end's staging takes its
// place, the numbers go on across both stagings (three firings in all, as for any callback of an
// invocation), and each attempt is reported once. The service is slow over the first report, as
// a loaded machine makes it: it answers once the retry has gone out, or after 0.6 s.
TEST_F(PulseCallbackTest, ASessionsEndAfterAPauseNumbersItsAttemptsOnAndReportsEachOnce) {
    install(config(plat::Value::array({test::callbackJson(
                       1, "GET", service.partnerURL() + "?e=%{event_name}&t=%{event_time_millis}", "",
                       {"reduvo.session_end"})}),
                   /*perReport=*/1));
    service.scriptFault(AnalyticsService::kPartnerPath, AnalyticsService::Fault::Status500, 100);
    std::atomic<int> reports{0};
    service.setResponder(AnalyticsService::kCallbackReportPath, [&](const testsupport::HttpRequest&) {
        if (reports++ == 0)
            service.waitUntil([&] { return service.requests(AnalyticsService::kPartnerPath).size() >= 2; },
                              0.6);
        return testsupport::HttpReply{};
    });
    Reduvo::startSession("PULSEKEY");
    time.runFor(5);
    Reduvo::pauseSession();
    ASSERT_TRUE(settled(1));
    time.runFor(90); // the pause's retry
    ASSERT_TRUE(settled(2));
    time.runFor(5);
    Reduvo::endSession();
    ASSERT_TRUE(settled(3));
    time.runFor(3 * 270);
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath).size(), 3u);
    ReduvoPulseCallbackReportManager::sharedInstance()->drain();
    ASSERT_TRUE(service.waitUntil([&] {
        return service.requests(AnalyticsService::kCallbackReportPath).size() >= 3 &&
               ReduvoPulseCBReportSender::instance()->runningTaskCount() == 0;
    }));
    EXPECT_EQ(expectEachReportedOnce(3).callbacks, 1u);
    Reduvo::shutdown();
}

// A session's end looks up the invocation its pause staged, then stages under it. When the pause's
// attempts were reported and acknowledged in between, the invocation has left the manager: the
// end's attempt is held all the same, numbered on, fired and reported.
TEST_F(PulseCallbackTest, AnEndStagedUnderAnInvocationThatLeftMeanwhileIsStillHeldAndFired) {
    const std::string event = "reduvo.session_end";
    install(config(plat::Value::array({test::callbackJson(1, "GET", service.partnerURL(), "", {event})}),
                   /*perReport=*/1));
    const auto manager = ReduvoPulseCallbackReportManager::sharedInstance();
    const auto attempt = [&] {
        auto a = std::make_shared<ReduvoPulseCallbackAttemptInfo>();
        a->callbackId = 1;
        a->substitutedUrl = service.partnerURL();
        a->creationTime = plat::Clock::wallTime();
        return a;
    };
    auto pause = std::make_shared<ReduvoPulseTriggerInvokeInfo>();
    pause->invokeId = "pause";
    pause->triggerType = ReduvoPulseTriggerInvokeInfo::kSessionEnd;
    pause->eventName = event;
    pause->sessionId = 1'700'000'000'000;
    manager->stageAttempts(pause, false, {attempt()});
    const auto held = manager->sessionEndInvocation(event, pause->sessionId);
    ASSERT_EQ(held, pause);

    controller()->fireAllConfigUrls();
    ASSERT_TRUE(settled(1));
    ASSERT_TRUE(allReported()) << "the pause's report was acknowledged";

    manager->stageAttempts(held, true, {attempt()});
    EXPECT_TRUE(manager->sessionEndInvocation(event, pause->sessionId) == held) << "held again";
    EXPECT_EQ(ReduvoPulseCallbackReportManager::savedTriggers().size(), 1u) << "not on disk";
    const auto staged = pending();
    ASSERT_EQ(staged.size(), 1u) << "held nowhere";
    EXPECT_EQ(staged[0]->key(), "pause|1|2");
    controller()->fireAllConfigUrls();
    ASSERT_TRUE(settled(2));
    ASSERT_TRUE(allReported());
    EXPECT_EQ(expectEachReportedOnce(2).reported, 2u);
}

// A start that takes up a session stopped between staging its end and noting it in the session's
// files asks for that end again: the manager holding it stages nothing, while a later end of the
// same session (the end after a pause) still goes.
TEST_F(PulseCallbackTest, ASessionsEndStagedAgainForTheSameEndStagesNothing) {
    const std::string event = "reduvo.session_end";
    install(config(plat::Value::array(
        {test::callbackJson(1, "GET", service.partnerURL() + "?t=%{event_time_millis}", "", {event})})));
    const double start = plat::Clock::wallTime() - 60;
    const auto end = [&](double at) {
        return plat::Value{{ReduvoPulseEventController::kSessionStartKey, plat::makeDate(start)},
                           {ReduvoPulseEventController::kSessionEndKey, plat::makeDate(at)},
                           {"totalSessionBgTime", 0.0}};
    };
    controller()->processEvent(event, end(start + 30));
    ASSERT_TRUE(settled(1));
    time.runFor(1);
    controller()->processEvent(event, end(start + 30));
    time.runFor(1);
    controller()->waitForFirings(5);
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath).size(), 1u) << "that end went twice";
    controller()->processEvent(event, end(start + 50));
    ASSERT_TRUE(settled(2)) << "a later end of the session";
}

// A full disk, as the staging thread meets it: the agent folder takes no new file from it (the
// manager's own thread, root in a test, still would).
class FullFolder {
public:
    FullFolder() : folder_(ReduvoUtil::filePathDirectory()) {
        std::filesystem::create_directories(folder_);
        EXPECT_EQ(::chmod(folder_.c_str(), 0500), 0);
    }
    ~FullFolder() { ::chmod(folder_.c_str(), 0700); }
    // Runs `work` as a player's process would, on this thread (root writes into any folder).
    void run(const std::function<void()>& work) const {
        testsupport::AsAPlayer player;
        work();
    }

private:
    std::string folder_;
};

// A staging the archive cannot take is not fired (its firing waits for the note) and not
// forgotten: the archive is written again a few seconds on, and then it fires, once.
TEST_F(PulseCallbackTest, ACallbackStagedWhileItsArchiveCannotBeWrittenFiresOnceAWriteHoldsIt) {
    install(config(plat::Value::array(
        {test::callbackJson(1, "GET", service.partnerURL() + "?e=%{event_name}", "", {"A"})})));
    // The install's block and what the controller's making fires (nothing) are over.
    ReduvoPulseRequest::cleanUp();
    controller()->waitForFirings(0);
    {
        FullFolder full;
        bool written = true;
        full.run([&] { written = controller()->processEvent("A", plat::Value::object(), false); });
        EXPECT_FALSE(written);
        ASSERT_EQ(pending().size(), 1u) << "held in memory";
        time.runFor(1);
        EXPECT_TRUE(ReduvoPulseCallbackReportManager::savedTriggers().empty());
    }
    time.runFor(ReduvoPulseCallbackReportManager::kRewriteDelay);
    ASSERT_TRUE(settled(1)) << "fired once the archive held it";
    EXPECT_EQ(ReduvoPulseCallbackReportManager::savedTriggers().size(), 1u);
    time.runFor(2 * ReduvoPulseCallbackReportManager::kMaxRewriteDelay);
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath).size(), 1u);
    Reduvo::shutdown();
}

// What the archive never took by the end stays in the manager's journal: the next start stages it
// again and fires it, and a start after that stages it no more, though the attempt was reported
// and has left the archive since.
TEST_F(PulseCallbackTest, AStagingNoArchiveTookIsTakenUpFromTheJournalOnce) {
    install(config(plat::Value::array(
                       {test::callbackJson(1, "GET", service.partnerURL() + "?e=%{event_name}", "", {"A"})}),
                   /*perReport=*/1));
    ReduvoPulseRequest::cleanUp();
    controller()->waitForFirings(0);
    const size_t leftBefore = ReduvoPulseCallbackReportManager::attemptsLeftInJournal();
    {
        FullFolder full;
        full.run([&] { controller()->processEvent("A", plat::Value::object(), false); });
        plat::LogCapture log;
        full.run([] { ReduvoPulseCallbackReportManager::purgeSharedInstance(); });
        EXPECT_TRUE(log.contains("its journal keeps them for the next start")) << log.text();
    }
    EXPECT_EQ(ReduvoPulseCallbackReportManager::attemptsLeftInJournal() - leftBefore, 1u);
    EXPECT_TRUE(ReduvoPulseCallbackReportManager::savedTriggers().empty());
    const auto start = [&] {
        ReduvoPulseCallbackReportManager::purgeSharedInstance();
        ReduvoPulseCallbackReportManager::sharedInstance(); // takes up what its journal kept
        controller()->fireAllConfigUrls();
    };
    start();
    ASSERT_TRUE(settledAndReported(1));
    ASSERT_TRUE(allReported()) << "reported, and gone from the archive";
    start();
    time.runFor(1);
    controller()->waitForFirings(5);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath).size(), 1u) << "staged again";
}

// An outcome heard while the archive cannot take it is kept in the journal: the next start finds
// the attempt answered, not fired and never heard of, so it neither tries it again nor reports it
// without its outcome.
TEST_F(PulseCallbackTest, AnOutcomeTheArchiveCouldNotTakeIsNotTakenForOneNeverHeard) {
    install(config(plat::Value::array({test::callbackJson(1, "GET", service.partnerURL(), "", {"A"})})));
    ReduvoPulseRequest::cleanUp();
    const std::string key = stageOne("1700000000.000001", service.partnerURL());
    auto manager = ReduvoPulseCallbackReportManager::sharedInstance();
    ASSERT_TRUE(manager->beginFiring(key)) << "fired, on disk";
    {
        FullFolder full;
        ReduvoPulseCallbackReportManager::Outcome answered;
        answered.requestState = ReduvoPulseCallbackAttemptInfo::kSucceeded;
        answered.httpStatus = 200;
        full.run([&] { manager->recordOutcome(key, answered); });
        manager.reset();
        full.run([] { ReduvoPulseCallbackReportManager::purgeSharedInstance(); });
    }
    std::vector<std::shared_ptr<ReduvoPulseCallbackAttemptInfo>> held;
    for (const auto& t : ReduvoPulseCallbackReportManager::sharedInstance()->triggers())
        for (const auto& r : t->callbacks())
            for (const auto& a : r->attempts())
                held.push_back(a);
    ASSERT_EQ(held.size(), 1u) << "a retry was made for an attempt that was answered";
    EXPECT_EQ(held[0]->key(), key);
    EXPECT_EQ(held[0]->requestState, ReduvoPulseCallbackAttemptInfo::kSucceeded);
    EXPECT_EQ(held[0]->httpStatus, 200);
    EXPECT_TRUE(held[0]->finalAttempt);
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

// The install is asked for from several threads at once (an answer stored while the first start is
// kept asks twice): the partner hears of it once.
TEST_F(PulseCallbackTest, AnInstallAskedForFromSeveralThreadsAtOnceReachesThePartnerOnce) {
    store()->setLastAdTrackingEnabledSetting(plat::Device::isAdvertisingTrackingEnabled());
    ReduvoPulseSettings::store(ReduvoPulseResponse().parsePulseResponse(
        test::configResponse(config(plat::Value::array(
            {test::callbackJson(9, "GET", service.partnerURL() + "?install", "", {"reduvo.app_install"})}))),
        ReduvoProtocolData::milliseconds(plat::Clock::wallTime())));
    ASSERT_TRUE(ReduvoPulseSettings::stored());
    std::atomic<bool> go{false};
    std::vector<std::thread> askers;
    for (int i = 0; i < 8; ++i)
        askers.emplace_back([&go] {
            while (!go)
                std::this_thread::yield();
            ReduvoPulseRequest::installIfNotDone();
        });
    go = true;
    for (auto& t : askers)
        t.join();
    ASSERT_TRUE(service.waitUntil([&] { return store()->appInstallProcessDone(); }));
    ReduvoPulseEventController::cleanup(); // every install block asked for has run
    ASSERT_TRUE(settled(1));
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath).size(), 1u);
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
    ASSERT_TRUE(
        service.waitUntil([&] { return service.requests(AnalyticsService::kConfigPath).size() == 1; }));
    controller()->makePulseRequest();
    controller()->makePulseRequest();
    ReduvoPulseRequest::cleanUp(); // waits for the queue, then cancels the stalled request
    EXPECT_EQ(service.requests(AnalyticsService::kConfigPath).size(), 1u);
    ASSERT_TRUE(service.waitUntil([&] { return !store()->pulseRequestPending; }));
    controller()->makePulseRequest();
    EXPECT_TRUE(
        service.waitUntil([&] { return service.requests(AnalyticsService::kConfigPath).size() == 2; }));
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
    install(config(plat::Value::array({test::callbackJson(1, "GET", service.partnerURL() + "?e=%{event_name}",
                                                          "", {"SMU_PAD"})}),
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
    ASSERT_TRUE(service.waitUntil(
        [&] { return service.requests(AnalyticsService::kCallbackReportPath).size() == 1; }));
    const std::string body = service.requests(AnalyticsService::kCallbackReportPath)[0].body;
    ASSERT_GT(body.size(), 4u);
    const auto crc = int32_t(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size() - 4)));
    const auto tail = reinterpret_cast<const uint8_t*>(body.data() + body.size() - 4);
    EXPECT_EQ(int32_t(uint32_t(tail[0]) << 24 | uint32_t(tail[1]) << 16 | uint32_t(tail[2]) << 8 | tail[3]),
              crc);
    const std::string url = service.partnerURL() + "?e=SMU_PAD";
    const size_t at = body.find(url);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(uint8_t(body[at + url.size()]), 0);
    EXPECT_EQ(uint8_t(body[at + url.size() + 1]), 3) << "three attempts in the report";
    EXPECT_TRUE(allReported());
}

// With a report at every attempt, each firing of a failing callback is reported once, numbered in
// the order of the firings.
TEST_F(PulseCallbackTest, EveryAttemptOfARetriedCallbackIsReportedOnce) {
    const std::string url = service.partnerURL() + "?e=SMU_PAD";
    install(
        config(plat::Value::array({test::callbackJson(1, "GET", url, "", {"SMU_PAD"})}), /*perReport=*/1));
    service.scriptFault(AnalyticsService::kPartnerPath, AnalyticsService::Fault::Status500, 10);
    controller()->processEvent("SMU_PAD", plat::Value::object());
    ASSERT_TRUE(settledAndReported(1));
    time.runFor(90);
    ASSERT_TRUE(settledAndReported(2));
    time.runFor(270);
    ASSERT_TRUE(settledAndReported(3));
    ASSERT_EQ(service.requests(AnalyticsService::kCallbackReportPath).size(), 3u);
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
    EXPECT_TRUE(allReported()) << "finished and reported";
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
    const auto reported = [&] {
        std::map<std::pair<int64_t, int>, std::vector<bool>> out; // (callback, attempt) -> final flags
        for (const auto& request : service.requests(AnalyticsService::kCallbackReportPath))
            for (const auto& a : test::reportedAttempts(request.body))
                out[{a.callbackId, a.attemptNumber}].push_back(a.finalAttempt);
        return out;
    };
    controller()->processEvent("A", plat::Value::object()); // callback 1 fires at 0, 90, 360
    ASSERT_TRUE(settledAndReported(1));
    time.runFor(30);
    controller()->processEvent("B", plat::Value::object()); // callback 2 fires at 30, 120, 390
    ASSERT_TRUE(settledAndReported(2));
    for (const auto& [seconds, firings] :
         {std::pair{60, 3u}, std::pair{30, 4u}, std::pair{240, 5u}, std::pair{30, 6u}}) {
        time.runFor(seconds);
        ASSERT_TRUE(settledAndReported(firings)) << firings << " firings";
    }
    std::map<std::pair<int64_t, int>, std::vector<bool>> expected;
    for (int64_t callback : {1, 2})
        for (int attempt : {1, 2, 3})
            expected[{callback, attempt}] = {attempt == 3};
    EXPECT_EQ(reported(), expected);
    time.runFor(3 * 86400);
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath).size(), 6u) << "fired after the third failure";
    EXPECT_TRUE(allReported()) << "finished and reported";
}

// An attempt whose last firing is 3 days old is dropped unfired, whether its retry timer or the
// walk over the stored attempts finds it; the walk runs when the controller is made in an active
// application, since the activation at launch came before it.
TEST_F(PulseCallbackTest, ExpiredAttemptsAreDroppedWithoutFiring) {
    install(config(plat::Value::array({test::callbackJson(1, "GET", service.partnerURL() + "?e=%{event_name}",
                                                          "", {"SMU_PAD"})}),
                   15, /*retries=*/10));
    service.scriptFault(AnalyticsService::kPartnerPath, AnalyticsService::Fault::Status500, 10);
    controller()->processEvent("SMU_PAD", plat::Value::object());
    ASSERT_TRUE(settled(1));
    ASSERT_EQ(pending().size(), 1u);
    plat::Clock::setWallTime(plat::Clock::wallTime() + ReduvoPulseEventController::kExpirationSeconds);
    time.runFor(90); // the retry timer
    controller()->waitForFirings(20);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath).size(), 1u);

    // A later start finds two attempts waiting to be tried again, one of them expired.
    ReduvoPulseEventController::cleanup();
    ReduvoPulseCallbackReportManager::purgeSharedInstance();
    const double now = plat::Clock::wallTime();
    std::vector<std::shared_ptr<ReduvoPulseTriggerInvokeInfo>> triggers;
    for (const auto& [query, expiration] : {std::pair{"old", now}, std::pair{"fresh", now + 60}}) {
        auto a = std::make_shared<ReduvoPulseCallbackAttemptInfo>();
        a->invokeId = query;
        a->callbackId = 1;
        a->attemptNumber = 2;
        a->step = ReduvoPulseCallbackAttemptInfo::kWaiting;
        a->substitutedUrl = service.partnerURL() + "?e=" + query;
        a->creationTime = now - 100;
        a->expiration = expiration;
        auto r = std::make_shared<ReduvoPulseCallbackReportInfo>(query, 1);
        r->addAttempt(a);
        auto t = std::make_shared<ReduvoPulseTriggerInvokeInfo>();
        t->invokeId = query;
        t->eventName = "SMU_PAD";
        t->addCallback(r);
        triggers.push_back(t);
    }
    // Written once the manager and the uploader are done with the first run's report, which
    // would otherwise rewrite the archive after it.
    ASSERT_TRUE(
        service.waitUntil([] { return ReduvoPulseCBReportSender::instance()->runningTaskCount() == 0; }));
    {
        const auto manager = ReduvoPulseCallbackReportManager::sharedInstance();
        manager->drain();
        manager->setSavedTriggers(triggers);
    }
    ReduvoPulseCallbackReportManager::purgeSharedInstance();
    controller();
    ASSERT_TRUE(settled(2));
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath).back().query, "e=fresh");
    for (const auto& t : ReduvoPulseCallbackReportManager::sharedInstance()->triggers())
        EXPECT_NE(t->invokeId, "old");
}

TEST_F(PulseCallbackTest, RedirectLimitZeroFollowsNone) {
    service.setResponder("/moved", [&](const testsupport::HttpRequest&) {
        testsupport::HttpReply reply;
        reply.status = 302;
        reply.headers = {{"Location", service.partnerURL()}};
        return reply;
    });
    install(config(
        plat::Value::array({test::callbackJson(1, "GET", service.baseURL() + "/moved", "", {"A"}, 0),
                            test::callbackJson(2, "GET", service.baseURL() + "/moved?two", "", {"B"}, 1)}),
        15, 1));
    controller()->processEvent("A", plat::Value::object());
    ASSERT_TRUE(
        service.waitUntil([&] { return service.requests("/moved").size() == 1 && pending().empty(); }));
    EXPECT_EQ(service.requests(AnalyticsService::kPartnerPath).size(), 0u);
    controller()->processEvent("B", plat::Value::object());
    ASSERT_TRUE(settled(1));
    EXPECT_EQ(service.requests("/moved").size(), 2u);
}

TEST_F(PulseCallbackTest, AnEscapedUrlIsKeptAndFiredOnce) {
    install(config(plat::Value::array({test::callbackJson(
        1, "GET", service.partnerURL() + "?note=two words&e=%{event_name}", "", {"SMU_PAD"})})));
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
    for (const std::string& bad :
         {good.substr(0, good.size() / 2), good + "!", std::string(2 << 20, '\x02')}) {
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

// The report manager: a report once the configured count of attempts ended, each attempt in it
// once and gone from the archive once the service took it; an opted-out user's outcomes are
// never reported, while the tries still to come keep their numbers.
TEST_F(PulseCallbackTest, ReportManagerSendsAtTheCountAndForgetsOptedOutData) {
    install(config(plat::Value::array({test::callbackJson(1, "GET", service.partnerURL(), "", {"A"})}), 2));
    ReduvoPulseEventController::cleanup(); // the attempts here are fired by hand
    auto manager = ReduvoPulseCallbackReportManager::sharedInstance();
    const auto stage = [](const std::string& id) { return stageOne(id, "http://partner.example/" + id); };
    // Fires and fails the attempt; answers the key of its retry.
    const auto fail = [&](const std::string& key) {
        EXPECT_TRUE(manager->beginFiring(key)) << key;
        ReduvoPulseCallbackReportManager::Outcome outcome;
        outcome.httpStatus = 500;
        const auto retry = manager->recordOutcome(key, outcome);
        return retry ? retry->key : std::string();
    };
    const std::string second = fail(stage("first"));
    manager->drain();
    EXPECT_EQ(manager->totalAttemptCount(), 1u);
    EXPECT_TRUE(service.requests(AnalyticsService::kCallbackReportPath).empty());
    EXPECT_EQ(ReduvoPulseCallbackReportManager::savedTriggers().size(), 1u) << "kept in the archive";
    const std::string third = fail(second);
    manager->drain();
    ASSERT_TRUE(service.waitUntil(
        [&] { return service.requests(AnalyticsService::kCallbackReportPath).size() == 1; }));
    const auto reported =
        test::reportedAttempts(service.requests(AnalyticsService::kCallbackReportPath)[0].body);
    ASSERT_EQ(reported.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(reported[i].attemptNumber, i + 1);
        EXPECT_EQ(reported[i].httpStatus, 500);
        EXPECT_EQ(reported[i].url, "http://partner.example/first");
        EXPECT_EQ(reported[i].eventName, "A");
    }
    // Acknowledged: only the third try, waiting, stays.
    ASSERT_TRUE(service.waitUntil([&] {
        manager->drain();
        return manager->triggers().size() == 1 && manager->triggers()[0]->attemptCount() == 1;
    }));
    EXPECT_EQ(manager->totalAttemptCount(), 0u);
    EXPECT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0]->key(), third);

    ReduvoUtil::setReduvoOptOut(true);
    fail(stage("second"));
    fail(third);
    manager->drain();
    ReduvoUtil::setReduvoOptOut(false);
    EXPECT_EQ(service.requests(AnalyticsService::kCallbackReportPath).size(), 1u);
    EXPECT_EQ(manager->totalAttemptCount(), 0u);
    std::vector<std::string> left;
    for (const auto& t : ReduvoPulseCallbackReportManager::savedTriggers())
        for (const auto& r : t->callbacks())
            for (const auto& a : r->attempts())
                left.push_back(a->key());
    EXPECT_EQ(left, (std::vector<std::string>{manager->triggers()[0]->callbacks()[0]->attempts()[0]->key()}));
    EXPECT_EQ(pending().size(), 1u) << "the second invocation's retry keeps its number";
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

// The archive stands there but cannot be read at the start (no descriptor left: a shortage of the
// moment, not damage). While it still cannot be read nothing takes its place and nothing is fired
// unrecorded; once it can, whichever write comes first keeps its records beside those made since,
// settling what its process left out. The former layout's maps wait for an archive to take them.
TEST_F(PulseCallbackTest, AnArchiveThatCannotBeReadForNowIsNeverOverwrittenWithLess) {
    using A = ReduvoPulseCallbackAttemptInfo;
    const auto stage = [](const std::string& id) { return stageOne(id, "http://partner.example/" + id); };
    // Invocation -> its attempts' numbers and steps, as the archive holds them.
    using Records = std::map<std::string, std::vector<std::pair<int64_t, int32_t>>>;
    const auto stored = [] {
        Records out;
        for (const auto& t : ReduvoPulseCallbackReportManager::savedTriggers())
            for (const auto& r : t->callbacks())
                for (const auto& a : r->attempts())
                    out[t->invokeId].emplace_back(a->attemptNumber, a->step);
        return out;
    };
    const auto formerMapEntries = [&] {
        size_t n = 0;
        maps()->readSync(Map::PulsePrepUrls, [&](plat::Value& map) { n = map.size(); });
        return n;
    };
    // What the first write once readable does: stage, fire, or file an outcome.
    for (const std::string firstWrite : {"a staging", "a firing", "an outcome"}) {
        SCOPED_TRACE(firstWrite);
        reset();
        store()->setApiKey("PULSEKEY");
        // Reports wait for 15 attempts or 10 minutes: the ended attempts stay in the archive.
        install(config(plat::Value::array({test::callbackJson(1, "GET", service.partnerURL(), "", {"A"})})));
        ReduvoPulseEventController::cleanup(); // the attempts here are fired by hand
        // A former run: one attempt out when it stopped, one staged.
        const std::string out = stage("out");
        ASSERT_TRUE(ReduvoPulseCallbackReportManager::sharedInstance()->beginFiring(out));
        stage("staged");
        ReduvoPulseCallbackReportManager::purgeSharedInstance();
        const Records before = stored();
        ASSERT_EQ(before, (Records{{"out", {{1, A::kFired}}}, {"staged", {{1, A::kStaged}}}}));
        auto formerStaged = std::make_shared<A>();
        formerStaged->invokeId = "former";
        formerStaged->callbackId = 1;
        formerStaged->substitutedUrl = "http://partner.example/former";
        maps()->writeSync(Map::PulsePrepUrls, [&](plat::Value& map) {
            map["1700000000000"] = {{"A", plat::Value::array({formerStaged->encodeWithCoder()})}};
        });

        // Checked once the descriptors are back: a failure's message needs some.
        std::string fresh;
        bool startedEmpty = false, firedUnrecorded = false;
        plat::LogCapture log;
        {
            testsupport::NoDescriptorsLeft none;
            ASSERT_TRUE(none.active());
            startedEmpty = ReduvoPulseCallbackReportManager::sharedInstance()->triggers().empty();
            fresh = stage("fresh");
            firedUnrecorded =
                ReduvoPulseCallbackReportManager::sharedInstance()->beginFiring(fresh) != nullptr;
        }
        EXPECT_TRUE(startedEmpty);
        EXPECT_FALSE(firedUnrecorded) << "fired with no record of it on disk";
        EXPECT_TRUE(log.contains("still cannot be read; not overwritten")) << log.text();
        EXPECT_EQ(stored(), before);
        EXPECT_EQ(formerMapEntries(), 1u);

        auto manager = ReduvoPulseCallbackReportManager::sharedInstance();
        if (firstWrite == "a staging") {
            stage("later");
        } else {
            ASSERT_TRUE(manager->beginFiring(fresh));
            if (firstWrite == "an outcome") {
                ReduvoPulseCallbackReportManager::Outcome outcome;
                outcome.requestState = A::kSucceeded;
                outcome.httpStatus = 200;
                manager->recordOutcome(fresh, outcome);
            }
        }
        manager->drain();
        Records expected = {{"out", {{1, A::kEnded}, {2, A::kWaiting}}}, {"staged", {{1, A::kStaged}}}};
        if (firstWrite == "a staging") {
            expected["fresh"] = {{1, A::kStaged}};
            expected["later"] = {{1, A::kStaged}};
        } else {
            expected["fresh"] = {{1, firstWrite == "a firing" ? A::kFired : A::kEnded}};
        }
        EXPECT_EQ(stored(), expected);
        const auto toFire = manager->attemptsToFire(false);
        EXPECT_NE(std::find(toFire.begin(), toFire.end(), "staged|1|1"), toFire.end());

        // The next start reads it all, and takes the former maps over.
        ReduvoPulseCallbackReportManager::purgeSharedInstance();
        ReduvoPulseCallbackReportManager::sharedInstance();
        std::set<std::string> invocations;
        for (const auto& t : ReduvoPulseCallbackReportManager::sharedInstance()->triggers())
            invocations.insert(t->invokeId);
        for (const std::string id : {"staged", "fresh", "former"})
            EXPECT_TRUE(invocations.count(id)) << id;
        EXPECT_EQ(formerMapEntries(), 0u);
        ReduvoPulseCallbackReportManager::purgeSharedInstance();
        ReduvoPulseCBReportSender::cleanup();
    }
}

// A former run paused a session (its session-end callback staged, or fired and failed with its
// retry waiting) and stopped; this start ends that session again while the archive cannot be read
// for a moment. Once it can, the session still has one session-end callback to fire, as when the
// archive read at once, whether the archive came back before this start's staging or after it,
// and through a later end of it.
TEST_F(PulseCallbackTest, ASessionEndedAgainWhileTheArchiveCannotBeReadFiresItsCallbackOnce) {
    using A = ReduvoPulseCallbackAttemptInfo;
    const std::string name = "reduvo.session_end";
    const double sessionStart = plat::Clock::wallTime() - 60;
    const plat::Value params = {
        {ReduvoPulseEventController::kSessionStartKey, plat::makeDate(sessionStart)},
        {ReduvoPulseEventController::kSessionEndKey, plat::makeDate(sessionStart + 5)}};
    // The session-end attempts of that session still to fire.
    const auto toFire = [&] {
        size_t n = 0;
        for (const auto& t : ReduvoPulseCallbackReportManager::sharedInstance()->triggers())
            if (t->eventName == name)
                for (const auto& r : t->callbacks())
                    for (const auto& a : r->attempts())
                        n += a->step == A::kStaged || a->step == A::kWaiting ? 1 : 0;
        return n;
    };
    for (const auto& [readableAtStaging, formerFailed] :
         std::vector<std::pair<bool, bool>>{{true, false}, {false, false}, {true, true}, {false, true}}) {
        SCOPED_TRACE(readableAtStaging ? "readable again at the staging" : "readable again after it");
        SCOPED_TRACE(formerFailed ? "the former run's firing failed" : "the former run's staging unfired");
        reset();
        store()->setApiKey("PULSEKEY");
        install(config(plat::Value::array({test::callbackJson(1, "GET", service.partnerURL(), "", {name})})));
        // Stages without firing: nothing here is to reach the partner.
        const auto stager = controller();
        ReduvoPulseEventController::cleanup();
        stager->processEvent(name, params);
        if (formerFailed) {
            auto manager = ReduvoPulseCallbackReportManager::sharedInstance();
            const auto keys = manager->attemptsToFire(false);
            ASSERT_EQ(keys.size(), 1u);
            ASSERT_TRUE(manager->beginFiring(keys[0]));
            ReduvoPulseCallbackReportManager::Outcome outcome;
            outcome.requestState = A::kFailed;
            outcome.httpStatus = 500;
            ASSERT_TRUE(manager->recordOutcome(keys[0], outcome)) << "a retry waits";
            manager->drain();
        }
        ReduvoPulseCallbackReportManager::purgeSharedInstance();
        ASSERT_EQ(ReduvoPulseCallbackReportManager::savedTriggers().size(), 1u);
        time.runFor(10); // this start

        {
            testsupport::NoDescriptorsLeft none;
            ASSERT_TRUE(none.active());
            ReduvoPulseCallbackReportManager::sharedInstance();
            if (!readableAtStaging)
                stager->processEvent(name, params);
        }
        if (readableAtStaging)
            stager->processEvent(name, params);
        else
            stageOne("later", "http://partner.example/later"); // the first write once readable
        EXPECT_EQ(toFire(), 1u);
        // The session ends once more (a pause, then its end): still one.
        stager->processEvent(name, params);
        EXPECT_EQ(toFire(), 1u);
        ReduvoPulseCallbackReportManager::purgeSharedInstance();
        ReduvoPulseCallbackReportManager::sharedInstance();
        EXPECT_EQ(toFire(), 1u) << "as the archive holds them";
        ReduvoPulseCallbackReportManager::purgeSharedInstance();
    }
}

// A firing a killed process never heard the end of is reported once, as gone out with no outcome,
// and tried again under the next number.
TEST_F(PulseCallbackTest, AFiringAFormerProcessNeverHeardTheEndOfIsReportedOnceWithoutOutcome) {
    install(config(plat::Value::array({test::callbackJson(1, "GET", service.partnerURL(), "", {"A"})}), 1));
    ReduvoPulseEventController::cleanup(); // the attempt here is fired by hand
    std::string key;
    {
        auto manager = ReduvoPulseCallbackReportManager::sharedInstance();
        auto t = std::make_shared<ReduvoPulseTriggerInvokeInfo>();
        t->invokeId = "killed";
        t->eventName = "A";
        auto a = std::make_shared<ReduvoPulseCallbackAttemptInfo>();
        a->callbackId = 1;
        a->substitutedUrl = service.partnerURL();
        a->creationTime = plat::Clock::wallTime();
        manager->stageAttempts(t, false, {a});
        key = a->key();
        ASSERT_TRUE(manager->beginFiring(key));
    }
    for (int start = 0; start < 2; ++start) { // the process ends, twice
        SCOPED_TRACE("start " + std::to_string(start));
        ReduvoPulseCallbackReportManager::purgeSharedInstance();
        plat::Clock::setWallTime(1'700'000'000 + 5);
        auto manager = ReduvoPulseCallbackReportManager::sharedInstance();
        ASSERT_TRUE(service.waitUntil([&] {
            manager->drain();
            return service.requests(AnalyticsService::kCallbackReportPath).size() == 1 &&
                   manager->totalAttemptCount() == 0 &&
                   ReduvoPulseCBReportSender::instance()->runningTaskCount() == 0;
        }));
        const auto reported =
            test::reportedAttempts(service.requests(AnalyticsService::kCallbackReportPath)[0].body);
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0].attemptNumber, 1);
        EXPECT_EQ(reported[0].requestState, ReduvoPulseCallbackAttemptInfo::kNotEnded);
        EXPECT_EQ(reported[0].httpStatus, 0);
        EXPECT_FALSE(reported[0].finalAttempt);
        const auto left = pending();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0]->attemptNumber, 2);
        EXPECT_EQ(left[0]->step, ReduvoPulseCallbackAttemptInfo::kWaiting);
    }
}

// The former layout kept a staged attempt in the prepared callback map beside a stand-in
// (attempt 0) in the report archive, and a fired one in the pending map under the number of its
// latest firing. A start takes each over as one record: a firing whose end was never heard is
// reported once as having no outcome and tried again, a staging is fired, and a start cut short
// before the maps were emptied takes nothing over twice.
TEST_F(PulseCallbackTest, AStoreOfTheFormerLayoutIsTakenOverOnce) {
    install(config(plat::Value::array({test::callbackJson(1, "GET", service.partnerURL(), "", {"A"})})));
    ReduvoPulseEventController::cleanup();
    ReduvoPulseCallbackReportManager::purgeSharedInstance();
    const double now = plat::Clock::wallTime();
    const auto attempt = [&](const std::string& invokeId, int64_t number) {
        auto a = std::make_shared<ReduvoPulseCallbackAttemptInfo>();
        a->invokeId = invokeId;
        a->callbackId = 1;
        a->attemptNumber = number;
        a->substitutedUrl = service.partnerURL() + "?" + invokeId;
        a->creationTime = now - 200;
        return a;
    };
    // Archived as the former layout wrote them: no steps, no record of the highest number.
    const auto former = [](plat::Value archived) {
        archived.erase("step");
        archived.erase("lastAttemptNumber");
        if (auto it = archived.find("attempts"); it != archived.end())
            for (auto& a : *it)
                a.erase("step");
        return archived;
    };
    plat::Value archive = plat::Value::array();
    for (const std::string id : {"fired", "staged", "alone"}) {
        ReduvoPulseTriggerInvokeInfo t;
        t.invokeId = id;
        t.eventName = "A";
        auto r = std::make_shared<ReduvoPulseCallbackReportInfo>(id, 1);
        r->addAttempt(attempt(id, 0)); // the stand-in
        if (id == "fired") {
            auto first = attempt(id, 1); // filed: failed
            first->requestState = ReduvoPulseCallbackAttemptInfo::kFailed;
            first->httpStatus = 500;
            r->addAttempt(first);
        }
        t.addCallback(r);
        plat::Value encoded = t.encodeWithCoder();
        for (auto& callback : encoded["callbacks"])
            callback = former(callback);
        archive.push_back(encoded);
    }
    auto kept = attempt("fired", 2); // fired again at `now`, its outcome never heard
    kept->requestState = ReduvoPulseCallbackAttemptInfo::kFailed; // the first firing's
    kept->duration = 10;
    kept->expiration = now + ReduvoPulseEventController::kExpirationSeconds;
    auto staged = attempt("staged", 0);
    const auto writeFormerStore = [&] {
        ASSERT_TRUE(ReduvoUtil::archiveObject(archive, ReduvoPulseCallbackReportManager::archivePath()));
        maps()->writeSync(Map::PulseUrls,
                          [&](plat::Value& map) { map["hash"] = former(kept->encodeWithCoder()); });
        maps()->writeSync(Map::PulsePrepUrls, [&](plat::Value& map) {
            map["1700000000000"] = {{"A", plat::Value::array({former(staged->encodeWithCoder())})}};
        });
    };
    writeFormerStore();
    using A = ReduvoPulseCallbackAttemptInfo;
    std::map<std::string, std::vector<std::pair<int64_t, int32_t>>> expected = {
        {"fired", {{1, A::kEnded}, {2, A::kEnded}, {3, A::kWaiting}}},
        {"staged", {{1, A::kStaged}}},
        {"alone", {{1, A::kStaged}}},
    };
    const auto records = [] {
        std::map<std::string, std::vector<std::pair<int64_t, int32_t>>> out;
        for (const auto& t : ReduvoPulseCallbackReportManager::sharedInstance()->triggers())
            for (const auto& r : t->callbacks())
                for (const auto& a : r->attempts())
                    out[t->invokeId].emplace_back(a->attemptNumber, a->step);
        return out;
    };
    EXPECT_EQ(records(), expected);
    bool emptied = true;
    for (Map map : {Map::PulseUrls, Map::PulsePrepUrls})
        maps()->readSync(map, [&](plat::Value& m) { emptied = emptied && m.empty(); });
    EXPECT_TRUE(emptied);
    for (const auto& t : ReduvoPulseCallbackReportManager::sharedInstance()->triggers())
        if (t->invokeId == "fired") {
            const auto second = t->callbacks()[0]->attemptNumbered(2);
            EXPECT_EQ(second->requestState, A::kNotEnded) << "its outcome was never heard";
        }

    // A start stopped after the archive was written and before the maps were emptied.
    ReduvoPulseCallbackReportManager::purgeSharedInstance();
    maps()->writeSync(Map::PulseUrls,
                      [&](plat::Value& map) { map["hash"] = former(kept->encodeWithCoder()); });
    maps()->writeSync(Map::PulsePrepUrls, [&](plat::Value& map) {
        map["1700000000000"] = {{"A", plat::Value::array({former(staged->encodeWithCoder())})}};
    });
    EXPECT_EQ(records(), expected);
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
        return service.requests(AnalyticsService::kCallbackReportPath).size() == 1 &&
               sender->storedReportCount() == 1;
    }));
    // A moment later: the same moment would make a report of the same bytes, stored once.
    plat::Clock::setWallTime(1'700'000'001);
    controller()->processEvent("A", plat::Value::object());
    ASSERT_TRUE(settled(2));
    ASSERT_TRUE(service.waitUntil([&] { return sender->storedReportCount() == 0; }));
    EXPECT_EQ(service.requests(AnalyticsService::kCallbackReportPath).size(), 3u)
        << "refused, second, first again";
}

} // namespace
} // namespace analytics
