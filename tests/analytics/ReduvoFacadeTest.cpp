// The facade on virtual time: start, recording, the application's life cycle through its
// notifications, and what ends up in the store of finished reports.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "FacadeFixture.h"
#include "SessionReportDecoder.h"
#include "analytics/Reduvo.h"
#include "analytics/ReduvoAutoIncrement.h"
#include "analytics/ReduvoFolderLock.h"
#include "analytics/ReduvoImpl.h"
#include "analytics/ReduvoPreCacheEventManager.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoReportSender.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoSessionInfo.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "analytics/upload/ReduvoHttpAsyncTask.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"
#include "support/AnalyticsService.h"
#include "support/VirtualTime.h"

namespace analytics {
namespace {

constexpr const char* kFacadeKey = "FACADETESTKEY";

class FacadeTest : public FacadeFixture {
protected:
    // After an exit that left its last report stored (the one with EVENT): exactly that report is
    // kept, and the next start sends it once, with its own, no report twice.
    void expectKeptAndSentOnceAtTheNextStart(testsupport::AnalyticsService& service, const char* event) {
        store()->setApiKey(kFacadeKey);
        const auto stored = reports();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].counts.at(event), 1);

        Reduvo::startSession(kFacadeKey);
        drain();
        ASSERT_TRUE(service.waitUntil([&] { return service.acknowledgedReportCount() == 3; }));
        EXPECT_EQ(service.duplicateCount(), 0u);
        store()->setApiKey(kFacadeKey);
        ASSERT_TRUE(service.waitUntil([&] { return ReduvoDataSender::storedReports().empty(); }));
    }
};

TEST_F(FacadeTest, LifeCycleReportsExactlyWhatWasRecorded) {
    Reduvo::startSession(kFacadeKey);
    Reduvo::startSession("OTHER"); // only logs
    drain();
    const std::string firstId = Reduvo::getSessionID();
    ASSERT_FALSE(firstId.empty());
    const int64_t start = std::stoll(firstId);

    for (int i = 0; i < 12; ++i) {
        plat::Value p = {{"round", std::to_string(i)}};
        EXPECT_EQ(Reduvo::logEvent(i % 2 ? "odd" : "even", &p), 1);
        time_.runFor(0.5);
    }
    EXPECT_EQ(Reduvo::logEventTimed("match", true), 1);
    time_.runFor(2);
    plat::Value result = {{"won", "yes"}};
    Reduvo::endTimedEvent("match", &result);
    Reduvo::logError("net", "timeout", nullptr);
    EXPECT_EQ(Reduvo::logEvent("Reduvo.internal"), 0);
    drain();

    post(plat::Application::WillResignActiveNotification);
    drain();
    time_.runFor(5);
    post(plat::Application::WillEnterForegroundNotification);
    post(plat::Application::DidBecomeActiveNotification);
    drain();
    EXPECT_EQ(Reduvo::getSessionID(), firstId) << "a pause within the limit resumes";
    EXPECT_EQ(Reduvo::logEvent("after-resume"), 1);
    drain();

    post(plat::Application::WillResignActiveNotification);
    drain();
    time_.runFor(11);
    post(plat::Application::WillEnterForegroundNotification);
    post(plat::Application::DidBecomeActiveNotification);
    drain();
    const std::string secondId = Reduvo::getSessionID();
    EXPECT_NE(secondId, firstId) << "a pause beyond the limit starts a new session";
    EXPECT_EQ(Reduvo::logEvent("second"), 1);
    post(plat::Application::WillTerminateNotification);

    auto r = reports();
    // At creation (empty), at the first pause, at the second pause, the new session's creation,
    // and at the end.
    ASSERT_EQ(r.size(), 5u);
    EXPECT_TRUE(r[0].events.empty());
    EXPECT_EQ(r[0].start, start);

    const auto& first = r[1];
    EXPECT_EQ(first.start, start);
    ASSERT_EQ(first.events.size(), 13u);
    EXPECT_EQ(first.counts.at("even"), 6);
    EXPECT_EQ(first.counts.at("odd"), 6);
    EXPECT_EQ(first.counts.at("match"), 1);
    EXPECT_EQ(first.counts.count("Reduvo.internal"), 0u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(first.events[i].id, i + 1);
        EXPECT_EQ(first.events[i].parameters.at("round"), std::to_string(i));
        EXPECT_EQ(first.events[i].startOffset, i * 500);
    }
    EXPECT_EQ(first.events[12].name, "match");
    EXPECT_EQ(first.events[12].duration, 2000);
    EXPECT_EQ(first.events[12].parameters.at("won"), "yes");
    ASSERT_EQ(first.errors.size(), 1u);
    EXPECT_EQ(first.errors[0].errorId, "net");
    EXPECT_EQ(first.errors[0].message, "timeout");
    EXPECT_EQ(first.errors[0].exception, "nil");
    EXPECT_EQ(first.length, 8000);

    const auto& second = r[2];
    EXPECT_EQ(second.start, start);
    EXPECT_EQ(second.pauseTotal, 5000);
    ASSERT_EQ(second.events.size(), 1u);
    EXPECT_EQ(second.events[0].name, "after-resume");
    EXPECT_EQ(second.events[0].startOffset, 13000);

    EXPECT_EQ(r[3].start, std::stoll(secondId));
    EXPECT_TRUE(r[3].events.empty());
    ASSERT_EQ(r[4].events.size(), 1u);
    EXPECT_EQ(r[4].events[0].name, "second");
    EXPECT_EQ(r[4].start, std::stoll(secondId));
    EXPECT_EQ(r[4].length, 0);
}

TEST_F(FacadeTest, EventsBeforeTheStartAreRecordedFirst) {
    EXPECT_EQ(Reduvo::logEvent("one"), 5);
    plat::Value p = {{"k", "v"}};
    EXPECT_EQ(Reduvo::logEvent("two", &p), 5);
    EXPECT_EQ(Reduvo::logEventTimed("timed-before", true), 0); // never cached
    EXPECT_EQ(Reduvo::logEvent("three"), 5);
    Reduvo::setSessionReportsOnCloseEnabled(true);
    Reduvo::startSession(kFacadeKey);
    EXPECT_EQ(Reduvo::logEvent("four"), 1);
    Reduvo::endSession();
    auto r = reports();
    ASSERT_EQ(r.size(), 2u); // at creation, with the cached events, and at the end
    ASSERT_EQ(r[1].events.size(), 1u);
    EXPECT_EQ(r[1].events[0].name, "four");
    ASSERT_EQ(r[0].events.size(), 3u);
    EXPECT_EQ(r[0].events[0].name, "one");
    EXPECT_EQ(r[0].events[1].parameters.at("k"), "v");
    EXPECT_EQ(r[0].events[2].name, "three");
}

TEST_F(FacadeTest, ThePreSessionCacheIsBounded) {
    for (size_t i = 0; i < ReduvoPreCacheEventManager::kMaxCachedEvents; ++i)
        ASSERT_EQ(Reduvo::logEvent("early"), 5);
    EXPECT_EQ(Reduvo::logEvent("early"), 0);
    size_t cached = 0;
    ReduvoPreCacheEventManager::sharedInstance().processWriteSyncWithBlock(
        [&](ReduvoPreCacheEventManager::Log& log) { cached = log.size(); });
    EXPECT_EQ(cached, ReduvoPreCacheEventManager::kMaxCachedEvents);
}

TEST_F(FacadeTest, ALargeContinueTimeDoesNotWrap) {
    // 3,000,000 s times 1000 wraps in 32 bits to a negative limit, which would replace the
    // session after any pause.
    Reduvo::setSessionContinueSeconds(3000000);
    Reduvo::startSession(kFacadeKey);
    drain();
    const std::string id = Reduvo::getSessionID();
    post(plat::Application::WillResignActiveNotification);
    drain();
    time_.runFor(20);
    post(plat::Application::DidBecomeActiveNotification);
    drain();
    EXPECT_EQ(Reduvo::getSessionID(), id);
}

TEST_F(FacadeTest, SettingsBeforeTheStartReachTheSession) {
    Reduvo::setSessionReportsOnPauseEnabled(false);
    Reduvo::setUserID("player-1");
    Reduvo::setAge(30);
    Reduvo::setGender("m");
    Reduvo::startSession(kFacadeKey);
    Reduvo::logEvent("x");
    Reduvo::pauseSession();
    drain();
    // Reports on pause off: the pause kept the session on disk instead of sending it.
    auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    auto former = ReduvoSession::loadFormerSession();
    ASSERT_TRUE(former);
    EXPECT_EQ(former->eventLog().size(), 1u);
    EXPECT_EQ(former->userID(), "player-1");
    EXPECT_EQ(former->gender(), 1);
    EXPECT_TRUE(former->age());
}

// The real requests, counted as they are made.
struct CountingTaskClass : ReduvoHttpAsyncTaskClass {
    using ReduvoHttpAsyncTaskClass::sendMethod;
    std::shared_ptr<IReduvoHttpAsyncTask>
    sendMethod(const std::string& method, const std::string& url, std::optional<std::string> body,
               const ReduvoHeaderFields& headerFields, int32_t timeout, uint64_t cachePolicy,
               std::shared_ptr<ReduvoHttpAsyncTaskDelegate> delegate, bool startImmediately) const override {
        ++made;
        return ReduvoHttpAsyncTask::taskClass()->sendMethod(method, url, std::move(body), headerFields,
                                                            timeout, cachePolicy, std::move(delegate),
                                                            startImmediately);
    }
    mutable std::atomic<int> made{0};
};

// The host's exit: the session ends and its report goes out while the service answers; a
// stalled upload holds the exit no longer than the grace, and its report stays stored; its upload
// is not cut off, so an answer heard before the process ends still removes the report.
TEST_F(FacadeTest, AnExitSendsTheEndedSessionOrLeavesItStoredWithinTheGrace) {
    testsupport::AnalyticsService service;
    ReduvoNetworkUtil::setServerURL(service.reportURL());
    struct Case {
        bool stalled;
        double grace;
    };
    for (const Case c : {Case{true, 0.1}, Case{false, 30}}) {
        SCOPED_TRACE(c.stalled ? "stalled" : "answering");
        service.holdUploads(c.stalled);
        Reduvo::startSession(kFacadeKey);
        EXPECT_EQ(Reduvo::logEvent("last"), 1);
        drain();
        Reduvo::finishForExit(c.grace);
        EXPECT_FALSE(ReduvoDataSender::instance()) << "nothing of the agent runs on";
        EXPECT_FALSE(Reduvo::activeSessionExists());
        store()->setApiKey(kFacadeKey); // the stored reports are looked up under the key, gone with the agent
        if (c.stalled) {
            auto stored = reports();
            ASSERT_FALSE(stored.empty());
            EXPECT_EQ(stored.back().counts.at("last"), 1);
            // The upload may still take in its answer: no second process may post its blocks.
            EXPECT_TRUE(ReduvoFolderLock::held()) << "the folder was let go with an upload running";
            service.holdUploads(false);
            ASSERT_TRUE(service.waitUntil([&] { return service.runningUploads() == 0; }));
            EXPECT_TRUE(service.waitUntil([&] { return reports().empty(); }))
                << "the answer heard after the exit's wait did not remove the report it acknowledged";
            EXPECT_TRUE(service.waitUntil([] { return !ReduvoFolderLock::held(); }))
                << "the folder stays held once the last upload ended";
        } else {
            EXPECT_TRUE(reports().empty()) << "every report acknowledged before the exit ended";
            bool carried = false;
            for (const auto& [report, times] : service.acknowledged())
                carried = carried || test::decodeBody(report).counts.count("last");
            EXPECT_TRUE(carried);
        }
    }
    ReduvoNetworkUtil::resetForTesting();
}

// A shutdown while work is still queued: a report that work hands over is stored, not posted
// (an upload started then would be cancelled at once, perhaps after the service had it, and go
// again), and the next start sends it, once.
TEST_F(FacadeTest, AShutdownKeepsWhatItsQueuedWorkHandsOverForTheNextStart) {
    testsupport::AnalyticsService service;
    ReduvoNetworkUtil::setServerURL(service.reportURL());
    Reduvo::startSession(kFacadeKey);
    drain();
    ASSERT_TRUE(service.waitUntil([&] { return service.acknowledgedReportCount() == 1; }));
    const auto requests = std::make_shared<CountingTaskClass>();
    ReduvoDataSender::instance()->setHttpAsyncTaskClass(requests);

    std::promise<void> release;
    ReduvoImpl::instance()->queue().async([held = release.get_future().share()] { held.wait(); });
    EXPECT_EQ(Reduvo::logEvent("queued"), 1);
    Reduvo::pauseSession(); // reports on pause: hands the report over once the queue gets there
    std::thread shutdown([] { Reduvo::shutdown(); });
    ASSERT_TRUE(service.waitUntil([] { return ReduvoDataSenderBase::isShuttingDown(); }));
    release.set_value();
    shutdown.join();
    EXPECT_EQ(requests->made, 0) << "an upload was started while shutting down";
    expectKeptAndSentOnceAtTheNextStart(service, "queued");
    ReduvoNetworkUtil::resetForTesting();
}

// An exit with no time left to wait starts no upload: one cut off at once may have reached the
// service unheard and would go again at the next start. The ended session's report stays stored
// and goes at the next start, once.
TEST_F(FacadeTest, AnExitWithNoTimeLeftKeepsTheReportRatherThanCuttingItsUploadOff) {
    testsupport::AnalyticsService service;
    ReduvoNetworkUtil::setServerURL(service.reportURL());
    Reduvo::startSession(kFacadeKey);
    drain();
    ASSERT_TRUE(service.waitUntil([&] { return service.acknowledgedReportCount() == 1; }));
    const auto requests = std::make_shared<CountingTaskClass>();
    ReduvoDataSender::instance()->setHttpAsyncTaskClass(requests);
    EXPECT_EQ(Reduvo::logEvent("last"), 1);
    drain();
    Reduvo::finishForExit(0);
    EXPECT_EQ(requests->made, 0) << "an upload was started that the exit could not wait for";
    EXPECT_FALSE(ReduvoDataSenderBase::isShuttingDown());
    expectKeptAndSentOnceAtTheNextStart(service, "last");
    ReduvoNetworkUtil::resetForTesting();
}

// Session properties set after the session's last report go into its file: a process killed
// then reports them with the session at the next start.
TEST_F(FacadeTest, SessionPropertiesSetAfterTheLastReportSurviveAKill) {
    Reduvo::startSession(kFacadeKey); // reported at once
    drain();                          // the start's report and file written before the properties come
    Reduvo::sessionProperties({{"level", "7"}});
    drain();
    restart(kFacadeKey); // what a new process finds: the file, no properties in memory
    const auto former = ReduvoSession::loadFormerSession();
    ASSERT_TRUE(former);
    const auto body = former->data();
    ASSERT_TRUE(body);
    EXPECT_EQ(test::decodeBody(*body).properties, (std::map<std::string, std::string>{{"level", "7"}}));
}

TEST_F(FacadeTest, ASessionSaysWhenItGoes) {
    ReduvoUtil::setLogLevel(2);
    plat::LogCapture log;
    Reduvo::startSession(kFacadeKey);
    drain();
    EXPECT_FALSE(log.contains("ReduvoSession: dealloc session"));
    Reduvo::shutdown();
    EXPECT_TRUE(log.contains("ReduvoSession: dealloc session"));
}

} // namespace
} // namespace analytics
