// A process running the agent killed with SIGKILL, or crashing, and the next start taking its
// session up.
#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "AgentChildShared.h"
#include "AgentStateFixture.h"
#include "ChildProcess.h"
#include "SessionReportDecoder.h"
#include "analytics/Reduvo.h"
#include "analytics/ReduvoEvent.h"
#include "analytics/ReduvoImpl.h"
#include "analytics/ReduvoPreCacheEventManager.h"
#include "analytics/ReduvoReportSender.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoSessionInfo.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "crash/ReduvoCrashReporter.h"
#include "platform/Paths.h"
#include "platform/Value.h"
#include "support/ChildEnvironment.h"
#include "support/KillRounds.h"
#include "support/OddThings.h"

namespace analytics {
namespace {

struct Child : test::ChildProcess {
    explicit Child(std::vector<std::string> args) : ChildProcess(ANALYTICS_AGENT_CHILD, std::move(args)) {}
};

class KillTest : public AgentStateFixture {
protected:
    void SetUp() override {
        AgentStateFixture::SetUp();
        resetAgent();
        agentchild::crashReporter()->purgePendingCrashReport();
    }
    void TearDown() override {
        resetAgent();
        agentchild::crashReporter()->purgePendingCrashReport();
        AgentStateFixture::TearDown();
    }
    static void resetAgent() {
        Reduvo::shutdown();
        ReduvoPreCacheEventManager::sharedInstance().clearForTesting();
        ReduvoReportSender::setInstance(nullptr);
    }
    static std::vector<test::DecodedBody> reports() {
        std::vector<test::DecodedBody> out;
        for (const auto& body : ReduvoDataSender::storedReports())
            out.push_back(test::decodeBody(body));
        return out;
    }
};

// A host that starts with its standard error closed and never fills it: no file of the client
// takes descriptor 2, so none of its lines land in one (the folder's lock file held them).
TEST_F(KillTest, AHostWithoutStandardErrorKeepsTheClientsLinesOutOfItsFiles) {
    {
        test::ChildProcess child(ANALYTICS_AGENT_CHILD, {"hand-over", "end", "-", "2", "closed"},
                                 testsupport::ChildEnvironment(), false, true);
        ASSERT_TRUE(child.readToEnd(60)) << child.received;
        EXPECT_NE(child.received.find("done"), std::string::npos) << child.received;
        const int status = child.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(plat::Paths::home())) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        std::string bytes;
        plat::Paths::readFile(entry.path().string(), bytes);
        EXPECT_EQ(bytes.find("Reduvo:"), std::string::npos) << entry.path() << " holds a line of the log";
    }
    EXPECT_GT(files, 0u);
}

TEST_F(KillTest, AKilledSessionIsReportedAtTheNextStart) {
    {
        Child child({"burst", "3"});
        ASSERT_TRUE(child.waitForLines(3));
        ASSERT_TRUE(WIFSIGNALED(child.killAndWait()));
    }
    store()->setApiKey(agentchild::kApiKey); // names the files
    // The child's report at creation, unless the kill came before its queue got to it.
    const size_t before = ReduvoDataSender::storedReports().size();
    EXPECT_LE(before, 1u);
    Reduvo::startSession(agentchild::kApiKey);
    Reduvo::endSession();
    // The former session's report, found by what it holds: a report the child stored just before
    // the kill may be listed only now, when the start takes up block files missing from the index.
    auto r = reports();
    ASSERT_GE(r.size(), before + 1);
    auto it = std::find_if(r.begin(), r.end(), [](const auto& b) { return b.counts.count("burst") != 0; });
    ASSERT_NE(it, r.end()) << "the killed session was not reported";
    EXPECT_EQ(std::count_if(r.begin(), r.end(), [](const auto& b) { return b.counts.count("burst") != 0; }),
              1);
    const auto& former = *it;
    ASSERT_EQ(former.events.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(former.events[i].name, "burst");
        EXPECT_EQ(former.events[i].parameters.at("i"), std::to_string(i));
    }
    EXPECT_EQ(former.counts.at("burst"), 3);
    EXPECT_TRUE(former.errors.empty());
}

TEST_F(KillTest, ACrashReportIsAttachedToTheFormerSessionAndPurged) {
    {
        Child child({"crash"});
        ASSERT_TRUE(child.waitForLines(1));
        const int status = child.wait();
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGABRT);
    }
    auto reporter = agentchild::crashReporter();
    ASSERT_TRUE(reporter->hasPendingCrashReport());
    store()->setApiKey(agentchild::kApiKey);
    const size_t before = ReduvoDataSender::storedReports().size();
    store()->setReduvoCrashReporter(reporter); // the next launch's reporter, not enabled here
    Reduvo::setCrashReportingEnabled(true);
    Reduvo::startSession(agentchild::kApiKey);
    Reduvo::endSession();
    EXPECT_FALSE(reporter->hasPendingCrashReport()) << "purged once attached";
    auto r = reports();
    ASSERT_GE(r.size(), before + 1);
    auto it =
        std::find_if(r.begin(), r.end(), [](const auto& b) { return b.counts.count("before-crash") != 0; });
    ASSERT_NE(it, r.end()) << "the crashed session was not reported";
    EXPECT_EQ(
        std::count_if(r.begin(), r.end(), [](const auto& b) { return b.counts.count("before-crash") != 0; }),
        1);
    const auto& former = *it;
    EXPECT_EQ(former.counts.at("before-crash"), 3);
    ASSERT_EQ(former.errors.size(), 1u);
    EXPECT_EQ(former.totalErrors, 1);
    EXPECT_EQ(former.errors[0].type, 3);
    ASSERT_TRUE(former.errors[0].report);
    EXPECT_GT(former.errors[0].report->size(), 100u);
}

// A crash report with no session file beside it (the run crashed while paused, after the pause
// had sent its session) goes as a session of its own, once (a start that cannot save that session,
// here with no room for the list of saved reports, leaves the report pending); one whose bytes are
// no report is set aside, once. No later start meets either again.
TEST_F(KillTest, AStrayCrashReportIsSentOnceAndADamagedOneSetAsideOnce) {
    {
        Child child({"crash"});
        ASSERT_TRUE(child.waitForLines(1));
        ASSERT_TRUE(WIFSIGNALED(child.wait()));
    }
    auto reporter = agentchild::crashReporter();
    ASSERT_TRUE(reporter->hasPendingCrashReport());
    const auto start = [&] {
        resetAgent();
        store()->setApiKey(agentchild::kApiKey);
        store()->setReduvoCrashReporter(reporter);
        Reduvo::setCrashReportingEnabled(true);
        Reduvo::startSession(agentchild::kApiKey);
        Reduvo::endSession();
    };
    const auto crashReports = [] {
        size_t n = 0;
        for (const auto& body : reports())
            for (const auto& e : body.errors)
                n += e.type == 3 && e.report && e.report->size() > 100 ? 1 : 0;
        return n;
    };
    store()->setApiKey(agentchild::kApiKey);
    std::filesystem::remove(ReduvoSession::currentSessionFilePath());
    {
        // No room for a session that carries the report: it cannot be saved.
        testsupport::NoFileLargerThan small(std::filesystem::file_size(reporter->crashReportPath()) / 2);
        ASSERT_TRUE(small.active());
        start();
    }
    EXPECT_TRUE(reporter->hasPendingCrashReport()) << "purged though its session was not saved";
    start();
    EXPECT_FALSE(reporter->hasPendingCrashReport());
    EXPECT_EQ(crashReports(), 1u);
    start();
    EXPECT_EQ(crashReports(), 1u) << "sent again";

    const std::string path = reporter->crashReportPath();
    const std::string setAside = path + ReduvoSession::kSetAsideCrashReportSuffix;
    std::ofstream(path, std::ios::binary) << "rvcrash\x01 not a report";
    start();
    EXPECT_FALSE(reporter->hasPendingCrashReport());
    EXPECT_TRUE(std::filesystem::exists(setAside));
    EXPECT_EQ(crashReports(), 1u);
    std::filesystem::remove(setAside);
    start();
    EXPECT_FALSE(std::filesystem::exists(setAside)) << "set aside again";
    EXPECT_EQ(crashReports(), 1u);
}

// A crash report that a start cannot read (no descriptor, an I/O error: its first open fails) is
// no damage: it stays pending, is neither deleted nor set aside, and a later start sends it, once.
// With a former session that start reports the session without it; alone, nothing is sent yet.
TEST_F(KillTest, ACrashReportAStartCannotReadIsSentOnceByALaterStart) {
    struct Case {
        const char* name;
        bool alone; // no session of the crashed run beside the report
        const char* error;
    };
    for (const Case& c : {Case{"with its session, EMFILE", false, "EMFILE"},
                          Case{"with its session, EIO", false, "EIO"}, Case{"alone, EIO", true, "EIO"}}) {
        SCOPED_TRACE(c.name);
        resetAgent();
        reset();
        {
            Child child({"crash"});
            ASSERT_TRUE(child.waitForLines(1));
            ASSERT_TRUE(WIFSIGNALED(child.wait()));
        }
        auto reporter = agentchild::crashReporter();
        ASSERT_TRUE(reporter->hasPendingCrashReport());
        std::string report;
        ASSERT_TRUE(plat::Paths::readFile(reporter->crashReportPath(), report));
        store()->setApiKey(agentchild::kApiKey);
        if (c.alone) { // the run's session neither archived nor journalled
            std::filesystem::remove(ReduvoSession::currentSessionFilePath());
            std::filesystem::remove(ReduvoSession::journalFilePath());
        }
        {
            testsupport::ChildEnvironment env;
            env.set("LD_PRELOAD", PINGPONG_FAULT_SHIM);
            env.set("PINGPONG_FAULTS", std::string("read:") +
                                           crash::ReduvoCrashReporter::kCrashReportFileName +
                                           ":0:1:" + c.error);
            test::ChildProcess child(ANALYTICS_AGENT_CHILD, {"take-up", "-"}, std::move(env), true);
            ASSERT_TRUE(child.readToEnd(60)) << child.received;
            ASSERT_EQ(child.wait(), 0) << child.received;
            EXPECT_NE(child.received.find("fault: "), std::string::npos) << child.received;
        }
        EXPECT_TRUE(reporter->hasPendingCrashReport()) << "taken for damage";
        EXPECT_FALSE(
            std::filesystem::exists(reporter->crashReportPath() + ReduvoSession::kSetAsideCrashReportSuffix));
        const auto carried = [&] {
            size_t n = 0, crashed = 0;
            for (const auto& body : reports()) {
                for (const auto& e : body.errors)
                    n += e.report == report ? 1 : 0;
                crashed += body.counts.count("before-crash") ? 1 : 0;
            }
            return std::make_pair(n, crashed);
        };
        EXPECT_EQ(carried(), std::make_pair(size_t(0), size_t(c.alone ? 0 : 1)));
        for (int start = 0; start < 2; ++start) {
            resetAgent();
            store()->setApiKey(agentchild::kApiKey);
            store()->setReduvoCrashReporter(reporter);
            Reduvo::setCrashReportingEnabled(true);
            Reduvo::startSession(agentchild::kApiKey);
            Reduvo::endSession();
            EXPECT_FALSE(reporter->hasPendingCrashReport());
            EXPECT_EQ(carried(), std::make_pair(size_t(1), size_t(c.alone ? 0 : 1)));
        }
    }
}

// A crashed run's report with no session beside it goes in one session, once, wherever the start
// that takes it up is killed: stopped by itself once that session is saved and before the report
// is purged, and killed at moments swept over the whole start.
TEST_F(KillTest, AStrayCrashReportGoesOnceWhereverItsStartIsKilled) {
    {
        Child child({"crash"});
        ASSERT_TRUE(child.waitForLines(1));
        ASSERT_TRUE(WIFSIGNALED(child.wait()));
    }
    auto reporter = agentchild::crashReporter();
    std::string report;
    ASSERT_TRUE(plat::Paths::readFile(reporter->crashReportPath(), report));
    const auto crashReports = [&] {
        size_t n = 0;
        for (const auto& body : reports())
            for (const auto& e : body.errors)
                n += e.report == report ? 1 : 0;
        return n;
    };
    // The kills: at the step, then after a part of a whole start, measured by the first round.
    const int sweeps = testsupport::killRounds(2);
    std::chrono::steady_clock::duration start{};
    for (int round = -1; round <= sweeps; ++round) {
        SCOPED_TRACE(round < 0 ? std::string("at the step") : "kill " + std::to_string(round));
        resetAgent();
        reset();
        ASSERT_TRUE(plat::Paths::writeFileAtomically(reporter->crashReportPath(), report));
        {
            Child child({"stray-start", round < 0 ? "crash report saved" : "none"});
            if (round < 0) {
                const int status = child.wait();
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << child.received;
            } else {
                ASSERT_TRUE(child.waitForLines(1));
                const auto began = std::chrono::steady_clock::now();
                if (round == 0) {
                    ASSERT_TRUE(child.waitForLines(2)) << child.received;
                    start = std::chrono::steady_clock::now() - began;
                } else {
                    pollfd p{child.out, POLLIN, 0};
                    ::poll(&p, 1,
                           int(std::chrono::duration_cast<std::chrono::milliseconds>(start).count() * round /
                               sweeps));
                }
                ASSERT_TRUE(WIFSIGNALED(child.killAndWait()));
            }
        }
        store()->setApiKey(agentchild::kApiKey);
        store()->setReduvoCrashReporter(reporter);
        Reduvo::setCrashReportingEnabled(true);
        Reduvo::startSession(agentchild::kApiKey);
        Reduvo::endSession();
        EXPECT_FALSE(reporter->hasPendingCrashReport());
        EXPECT_EQ(crashReports(), 1u);
    }
}

// Text that is not UTF-8 (and a NUL) handed in by each road is kept repaired, U+FFFD for each
// bad byte: the session still saves, so a kill loses neither it nor what the session held.
TEST_F(KillTest, TextThatIsNotUtf8IsKeptRepairedThroughAKill) {
    using Body = test::DecodedBody;
    const std::string fixed = agentchild::kRepairedText;
    struct Road {
        const char* name;
        std::function<bool(const Body&)> carries;
    };
    const std::vector<Road> roads = {
        {"event-name", [&](const Body& b) { return b.counts.count(fixed) == 1; }},
        {"parameter",
         [&](const Body& b) {
             return b.events.size() == 1 && b.events[0].name == "bad-parameter" &&
                    b.events[0].parameters == std::map<std::string, std::string>{{"k", fixed}};
         }},
        {"user-id", [&](const Body& b) { return b.userID == fixed; }},
        {"error",
         [&](const Body& b) {
             return b.errors.size() == 1 && b.errors[0].errorId == fixed && b.errors[0].message == fixed &&
                    // what() ends at the NUL
                    b.errors[0].exception == "std::runtime_error: caf\xEF\xBF\xBD";
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        resetAgent();
        reset();
        {
            Child child({"bad-text", road.name});
            ASSERT_TRUE(child.waitForLines(1)) << child.received;
            ASSERT_TRUE(WIFSIGNALED(child.killAndWait()));
        }
        store()->setApiKey(agentchild::kApiKey);
        Reduvo::startSession(agentchild::kApiKey);
        Reduvo::endSession();
        const auto r = reports();
        const auto former =
            std::find_if(r.begin(), r.end(), [](const Body& b) { return b.latitude == 48.5; });
        ASSERT_NE(former, r.end()) << "the killed session was not reported as last saved";
        EXPECT_TRUE(road.carries(*former));
    }
}

// Started before the launch has finished, the agent waits for it; a launch that ends in the
// background pauses the new session at once, one that ends active leaves it running.
TEST_F(KillTest, AStartBeforeTheLaunchFinishesWaitsForIt) {
    for (const auto& [state, after] :
         {std::pair{"inactive", "session 1 paused 0"}, std::pair{"background", "session 1 paused 1"}}) {
        SCOPED_TRACE(state);
        Child child({"launch-later", state});
        ASSERT_TRUE(child.waitForLines(2)) << child.received;
        EXPECT_EQ(child.wholeLines(), (std::vector<std::string>{"session 0 paused 0", after}));
        EXPECT_EQ(child.wait(), 0);
    }
}

TEST_F(KillTest, NoRecordedEventIsLostToAKillAtAnyPoint) {
    std::mt19937 random(36);
    // Each kill costs a start of the agent's program under the sanitizers, most of the test's
    // time: twelve fit a slow two-core machine well inside ctest's limit.
    const int kills = testsupport::killRounds(12);
    for (int round = 0; round < kills; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        std::vector<std::string> recorded;
        {
            Child child({"burst", "0"});
            ASSERT_TRUE(child.waitForLines(1));
            pollfd p{child.out, POLLIN, 0};
            ::poll(&p, 1, int(random() % 15));
            ASSERT_TRUE(WIFSIGNALED(child.killAndWait()));
            recorded = child.wholeLines();
        }
        store()->setApiKey(agentchild::kApiKey);
        auto former = ReduvoSession::loadFormerSession();
        ASSERT_TRUE(former) << "the session archive must stay readable";
        std::set<std::string> kept;
        for (const auto& e : former->eventLog())
            kept.insert(e->parameters() ? ReduvoUtil::stringValue(e->parameters()->value("i", plat::Value()))
                                        : "");
        for (const auto& i : recorded)
            ASSERT_TRUE(kept.count(i)) << "event " << i << " was reported recorded and is missing";
        // Counted and kept alike, but for an event that found the log full (counted only).
        const int32_t counted = former->eventCounts().at("burst"),
                      logged = int32_t(former->eventLog().size());
        if (logged < ReduvoSessionInfo::kMaxEventLogCount)
            EXPECT_EQ(counted, logged);
        else
            EXPECT_LE(counted - logged, 1);
        ReduvoSession::removeCurrentSessionFile();
        ReduvoDataSender::removeStoredReports();
    }
}

} // namespace
} // namespace analytics
