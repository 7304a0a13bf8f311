#pragma once
// The facade's tests start and end with no agent, no cached events, no report sender, no
// page-view delegate in front of a controller and the default bounds; the session queue can be
// waited for and the stored reports decoded.
#include <vector>

#include "AgentStateFixture.h"
#include "SessionReportDecoder.h"
#include "analytics/Reduvo.h"
#include "analytics/ReduvoAutoIncrement.h"
#include "analytics/ReduvoImpl.h"
#include "analytics/ReduvoPageViewDelegate.h"
#include "analytics/ReduvoPreCacheEventManager.h"
#include "analytics/ReduvoReportSender.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoSessionInfo.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "platform/NotificationCenter.h"
#include "support/VirtualTime.h"

namespace analytics {

class FacadeFixture : public AgentStateFixture {
protected:
    void SetUp() override {
        AgentStateFixture::SetUp();
        resetAgent();
    }
    void TearDown() override {
        resetAgent();
        AgentStateFixture::TearDown();
    }
    static void resetAgent() {
        Reduvo::shutdown();
        ReduvoPreCacheEventManager::sharedInstance().clearForTesting();
        ReduvoReportSender::setInstance(nullptr);
        ReduvoSessionInfo::setMaxSessions(ReduvoSessionInfo::kDefaultMaxSessions);
        ReduvoAutoIncrement::instance().resetAll();
        // Process-wide, and each holds its controller: one a test left would count in the next.
        ReduvoPageViewDelegate::removeAllForTesting();
    }
    // Waits until the session queue has run everything queued so far.
    static void drain() {
        ReduvoImpl::instance()->withSession([](ReduvoSession*) {});
    }
    static void post(const char* name) { plat::NotificationCenter::defaultCenter().post(name); }
    static std::vector<test::DecodedBody> reports() {
        std::vector<test::DecodedBody> out;
        for (const auto& body : ReduvoDataSender::storedReports())
            out.push_back(test::decodeBody(body));
        return out;
    }
    testsupport::VirtualTime time_;
};

} // namespace analytics
