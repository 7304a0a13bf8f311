// A partner callback's attempt killed with SIGKILL at each step of its life, the process stopping
// itself there (no timed kill): before its request goes out, just after it is written as fired,
// while the partner holds the request, after the answer, after its report is stored, and after
// that report's acknowledgement. The next start, here in the test's process, finishes what the
// killed one left: every attempt the partner received is reported once, with the outcome when
// one was heard, and none is reported as answered that the partner never received.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>

#include "AgentChildShared.h"
#include "AgentStateFixture.h"
#include "CallbackLedger.h"
#include "ChildProcess.h"
#include "PulseTestSupport.h"
#include "analytics/ReduvoPulseCBReportSender.h"
#include "analytics/ReduvoPulseCallbackReportManager.h"
#include "analytics/ReduvoPulseEventController.h"
#include "analytics/ReduvoPulseRequest.h"
#include "analytics/ReduvoPulseSettings.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/Device.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"
#include "support/AnalyticsService.h"

namespace analytics {
namespace {

using testsupport::AnalyticsService;

class PulseAttemptKillTest : public AgentStateFixture {
protected:
    void TearDown() override {
        ReduvoPulseEventController::cleanup();
        ReduvoPulseCallbackReportManager::purgeSharedInstance();
        ReduvoPulseCBReportSender::cleanup();
        AgentStateFixture::TearDown();
    }
};

// The partner: answers `status`, or holds each request while told to.
struct Partner {
    explicit Partner(AnalyticsService& service) {
        service.setResponder("/busy", [this](const testsupport::HttpRequest&) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return !holding; });
            testsupport::HttpReply reply;
            reply.status = status;
            return reply;
        });
    }
    void hold(bool h) {
        std::lock_guard lock(mutex);
        holding = h;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    int status = 500;
};

TEST_F(PulseAttemptKillTest, EachAttemptThePartnerReceivedIsReportedOnceWhereverTheProcessStops) {
    struct Case {
        const char* step; // where the child stops: "request" is the partner holding its request
        int status;
        size_t receivedBeforeTheKill, withoutOutcome;
    };
    // "filing" stops between the listing of a report's block and the writing of its file.
    // The last case: a success no one heard of is not reported as a failure.
    const std::vector<Case> cases = {
        {"firing", 500, 0, 0}, {"fired", 500, 0, 1}, {"request", 500, 1, 1},      {"answered", 500, 1, 0},
        {"filing", 500, 1, 0}, {"filed", 500, 1, 0}, {"acknowledged", 500, 1, 0}, {"request", 200, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + ", the partner answering " + std::to_string(c.status));
        reset();
        AnalyticsService service;
        Partner partner(service);
        partner.status = c.status;
        partner.hold(std::string(c.step) == "request");
        // The configuration as the service gave it to a former run, kept on disk for the child.
        store()->setApiKey(agentchild::kApiKey);
        plat::Value doc = test::configResponseJson(service.callbackReportURL());
        doc["pulse"]["callbacks"] = plat::Value::array({test::callbackJson(
            1, "GET", service.baseURL() + "/busy?e=%{event_name}&t=%{event_time_millis}", "", {"CALLBACK"})});
        doc["pulse"]["max_callback_attempts_per_report"] = 1;
        doc["analytics"]["analytics_enabled"] = true;
        store()->setLastAdTrackingEnabledSetting(plat::Device::isAdvertisingTrackingEnabled());
        ReduvoPulseRequest::applyResponse(test::configResponse(doc));
        // The install event it set off has run; the files are left to the child alone.
        ReduvoPulseEventController::cleanup();
        ReduvoPulseCallbackReportManager::purgeSharedInstance();
        store()->savePersistentGlobalsToDisk();
        restart(agentchild::kApiKey);
        ASSERT_TRUE(ReduvoPulseSettings::stored());

        std::string childOutput;
        {
            test::ChildProcess child(ANALYTICS_AGENT_CHILD, {"callback", c.step, service.baseURL()});
            if (partner.holding) {
                ASSERT_TRUE(service.waitUntil([&] { return !service.requests("/busy").empty(); }));
                child.killAndWait();
            } else {
                const int status = child.wait();
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << child.received;
                ASSERT_NE(child.received.find(std::string(c.step) + "\n"), std::string::npos)
                    << child.received;
            }
            childOutput = child.received;
        }
        partner.hold(false);
        EXPECT_EQ(service.requests("/busy").size(), c.receivedBeforeTheKill) << childOutput;

        // The next start: what is staged or waiting is fired, what the killed run fired and never
        // heard the end of is settled, what it ended or stored is reported.
        restart(agentchild::kApiKey);
        store()->pulseMonitoringEnabled = true;
        ReduvoNetworkUtil::setPulseCBServerUrl(service.callbackReportURL());
        ReduvoPulseEventController::sharedInstance();
        const auto uploader = ReduvoPulseCBReportSender::instance();
        ASSERT_TRUE(service.waitUntil([&] {
            // Stored reports go with the next pass of the uploader, as when the network comes back.
            if (uploader->runningTaskCount() == 0 && uploader->storedReportCount() != 0)
                plat::NotificationCenter::defaultCenter().post(
                    ReduvoNetworkUtil::kNetworkStatusChangedNotification);
            return test::onlyUnfiredAttemptsLeft() && uploader->runningTaskCount() == 0 &&
                   uploader->storedReportCount() == 0;
        })) << "not everything was reported";

        const auto ledger = test::CallbackLedger::of(service, {"/busy"});
        const auto counts = ledger.counts();
        EXPECT_GE(counts.received, 1u) << childOutput;
        EXPECT_EQ(counts.missing, 0u) << ledger.describe();
        EXPECT_EQ(counts.duplicated, 0u) << ledger.describe();
        EXPECT_EQ(counts.answeredUnreceived, 0u) << ledger.describe();
        EXPECT_EQ(counts.withoutOutcome, c.withoutOutcome) << ledger.describe();
        ReduvoPulseEventController::cleanup();
        ReduvoPulseCallbackReportManager::purgeSharedInstance();
        ReduvoPulseCBReportSender::cleanup();
    }
}

} // namespace
} // namespace analytics
