// The facade's remaining calls: game events, syndication, errors from error objects, launch
// options, the session-created delegate, the remote switch, the session builder; and the actor.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "FacadeFixture.h"
#include "analytics/Exception.h"
#include "analytics/ReduvoActor.h"
#include "analytics/ReduvoError.h"
#include "analytics/ReduvoEvent.h"
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoRecordTransactionRequestManager.h"
#include "analytics/ReduvoSessionBuilder.h"
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/Value.h"

namespace analytics {
namespace {

constexpr const char* kCallsKey = "CALLSKEY";

// Starts a session before each test and waits for it, so that the calls under test have a session
// to record into. The helpers read back what it recorded.
class FacadeCallsTest : public FacadeFixture {
protected:
    void SetUp() override {
        FacadeFixture::SetUp();
        Reduvo::startSession(kCallsKey);
        drain();
    }
    // The last event the session recorded: its name and parameters.
    std::pair<std::string, plat::Value> lastEvent() {
        // Name and parameters are copied inside the callback, so nothing refers to the session's
        // event once withSession returns. Without a session or an event the pair stays empty.
        std::pair<std::string, plat::Value> out;
        ReduvoImpl::instance()->withSession([&](ReduvoSession* s) {
            if (!s || s->eventLog().empty())
                return;
            auto& e = s->eventLog().back();
            out.first = e->name();
            // An event without parameters gives a null value, which keeps it distinct from one
            // with an empty dictionary.
            out.second = e->parameters() ? *e->parameters() : plat::Value(nullptr);
        });
        return out;
    }
    // The exception text and type of the last error the session recorded.
    std::pair<std::string, int> lastError() {
        std::pair<std::string, int> out;
        ReduvoImpl::instance()->withSession([&](ReduvoSession* s) {
            // ASSERT needs a function that returns void, which this lambda is. On failure it
            // leaves just the lambda, so the caller then compares an empty text and 0.
            ASSERT_TRUE(s && !s->errors().empty());
            out = {s->errors().back()->exceptionString().value_or(""), s->errors().back()->errorType()};
        });
        return out;
    }
    size_t eventCount() {
        size_t n = 0;
        // No session counts as no events.
        ReduvoImpl::instance()->withSession([&](ReduvoSession* s) { n = s ? s->eventLog().size() : 0; });
        return n;
    }
};

TEST_F(FacadeCallsTest, GameEventsCheckTheirArgumentsAndSendCoreParameters) {
    using V = plat::Value;
    // Uses the core key fl.LevelID on purpose, to show which side wins when the game passes a key
    // that the call also sets.
    const V optional{{"fl.LevelID", "from-optional"}, {"mode", "hard"}};
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        const char* name; // null: refused
        V parameters;
    };
    // One row per call, with the event expected or null for a refusal. Numbers arrive as text in
    // plain form, so 1000000.0 is "1000000" and 0.0 is "0". A player level of 0 is valid where a
    // missing one is refused. For the end of a level, the result 0 reads "True", 1 reads "False"
    // and 2 is refused.
    const std::vector<Case> cases = {
        {"level start", [] { return Reduvo::logGameLevelStart("L1"); }, "Reduvo.LevelStart",
         V{{"fl.LevelID", "L1"}}},
        {"optional wins", [&] { return Reduvo::logGameLevelStart("L1", &optional); }, "Reduvo.LevelStart",
         V{{"fl.LevelID", "from-optional"}, {"mode", "hard"}}},
        {"empty level", [] { return Reduvo::logGameLevelStart(""); }, nullptr, {}},
        {"level end", [] { return Reduvo::logGameLevelEnd("L1", 1); }, "Reduvo.LevelEnd",
         V{{"fl.LevelID", "L1"}, {"fl.Success", "False"}}},
        {"level end scored", [] { return Reduvo::logGameLevelEnd("L1", 0, 1234.5); }, "Reduvo.LevelEnd",
         V{{"fl.LevelID", "L1"}, {"fl.Success", "True"}, {"fl.Score", "1234.5"}}},
        {"bad result", [] { return Reduvo::logGameLevelEnd("L1", 2); }, nullptr, {}},
        {"player level 0", [] { return Reduvo::logGamePlayerLevel(0.0); }, "Reduvo.PlayerLevel",
         V{{"fl.Level", "0"}}},
        {"no level", [] { return Reduvo::logGamePlayerLevel(std::nullopt); }, nullptr, {}},
        {"achievement", [] { return Reduvo::logGamePlayerAchievement("ace"); }, "Reduvo.Achievement",
         V{{"fl.AchievementID", "ace"}}},
        {"character", [] { return Reduvo::logGameCharacter("c", 1000000.0); }, "Reduvo.CharacterLevel",
         V{{"fl.CharacterID", "c"}, {"fl.Level", "1000000"}}},
        {"character no level", [] { return Reduvo::logGameCharacter("c", std::nullopt); }, nullptr, {}},
        {"death", [] { return Reduvo::logGameCharacterDeath("c"); }, "Reduvo.CharacterDeath",
         V{{"fl.CharacterID", "c"}}},
        {"acquired", [] { return Reduvo::logGameCurrencyAcquired(5.0, "gold", 3); }, "Reduvo.VCAcquired",
         V{{"fl.Amount", "5"}, {"fl.CurType", "gold"}, {"fl.Reason", "Ad Rewarded"}}},
        {"bad reason", [] { return Reduvo::logGameCurrencyAcquired(5.0, "gold", 5); }, nullptr, {}},
        {"spent", [] { return Reduvo::logGameCurrencySpent(2.5, "gold", 10.0); }, "Reduvo.VCSpent",
         V{{"fl.Amount", "2.5"}, {"fl.CurType", "gold"}, {"fl.Balance", "10"}}},
        {"spent no type", [] { return Reduvo::logGameCurrencySpent(2.5, ""); }, nullptr, {}},
        {"item", [] { return Reduvo::logGameItemAcquired("bat", 1.0, 2.0, 3.0, "gold"); },
         "Reduvo.ItemAcquired",
         V{{"fl.ItemID", "bat"},
           {"fl.Amount", "1"},
           {"fl.Balance", "2"},
           {"fl.Cost", "3"},
           {"fl.CurType", "gold"}}},
        {"empty item", [] { return Reduvo::logGameItemAcquired("", 1.0); }, nullptr, {}},
        {"disposed", [] { return Reduvo::logGameItemDisposed("bat", 1.0); }, "Reduvo.ItemDisposed",
         V{{"fl.ItemID", "bat"}, {"fl.Amount", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the call so that a refusal can be shown to have recorded nothing, and not
        // just to have returned 0.
        const size_t before = eventCount();
        const int32_t status = c.call();
        if (!c.name) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(eventCount(), before);
            // Skips the checks below, which would otherwise read the event of an earlier row.
            continue;
        }
        EXPECT_EQ(status, 1);
        auto [name, parameters] = lastEvent();
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(parameters, c.parameters);
    }
    // Five core entries and six optional ones of their own: more than ten parameters.
    const V six{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 1}};
    // The arguments themselves are good, so the answer is not the 0 of a refusal. The merged total
    // of 11 passes the limit of ten, which has its own status, 3.
    EXPECT_EQ(Reduvo::logGameItemAcquired("bat", 1.0, 2.0, 3.0, "gold", &six), 3);
}

TEST_F(FacadeCallsTest, SyndicationEventsCarryDigestsAndTheirIdentifier) {
    const plat::Value p{{"iurl", "abc"}, {"other", "kept"}};
    // The number 3 selects the event name "Like". The identifier is not an event parameter of the
    // caller's; the call adds it under a key of its own.
    EXPECT_EQ(Reduvo::logEventSyndicationID(3, std::string("post-9"), &p), 1);
    auto [name, parameters] = lastEvent();
    EXPECT_EQ(name, "Like");
    // This is the SHA-1 digest of "abc" in hex, so the value of "iurl" is replaced by its digest
    // while "other" passes through unchanged.
    EXPECT_EQ(parameters.value("iurl", ""), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(parameters.value("other", ""), "kept");
    EXPECT_EQ(parameters.value("\xEE\xA3\xBFsid+Tumblr", ""), "post-9");
    // 6 and -1 lie outside the accepted numbers. Those calls, the one without an identifier and
    // the one whose parameters are an array all give 0.
    EXPECT_EQ(Reduvo::logEventSyndicationID(6, std::string("x"), nullptr), 0);
    EXPECT_EQ(Reduvo::logEventSyndicationID(-1, std::string("x"), nullptr), 0);
    EXPECT_EQ(Reduvo::logEventSyndicationID(0, std::nullopt, nullptr), 0);
    const plat::Value notADictionary = plat::Value::array();
    EXPECT_EQ(Reduvo::logEventSyndicationID(0, std::string("x"), &notADictionary), 0);
}

TEST_F(FacadeCallsTest, AnErrorObjectIsRecordedWithItsDescriptionAndReason) {
    plat::Error error("NSURLErrorDomain", -1001, "The request timed out.");
    error.userInfo["NSLocalizedFailureReason"] = "No answer";
    Reduvo::logError("net", "upload", error);
    // The description and the failure reason from userInfo are joined with a colon. Type 1 marks
    // an error object, where the exceptions in the next test have type 2.
    EXPECT_EQ(lastError(), (std::pair<std::string, int>{"The request timed out.: No answer", 1}));
}

// An exception is recorded as its name and reason: its class, or the agent's own name for one of
// its own; "nil" without one.
TEST_F(FacadeCallsTest, AnExceptionIsRecordedWithItsClassAndReason) {
    const std::out_of_range outOfRange("index 9");
    const Exception own("Malformed data", "short by 2 bytes");
    struct Case {
        const std::exception* thrown;
        std::string recorded;
    };
    // All three go in as a pointer to the base class, so the name has to come from the object
    // itself. The agent's own Exception gives the name it was built with instead of its class, and
    // a null pointer is accepted and recorded as "nil".
    for (const Case& c : {Case{&outOfRange, "std::out_of_range: index 9"},
                          Case{&own, "Malformed data: short by 2 bytes"}, Case{nullptr, "nil"}}) {
        SCOPED_TRACE(c.recorded);
        Reduvo::logError("e", "m", c.thrown);
        EXPECT_EQ(lastError(), (std::pair<std::string, int>{c.recorded, 2}));
    }
}

// The verbose lines of recording: an event kept, a timed event ended, the open ones ended at the
// pause, a location, a resume, and both forms of error, each with what it names.
TEST_F(FacadeCallsTest, RecordingWritesItsVerboseLines) {
    // Level 2 lets the verbose lines through. Both settings outlast the test, so they are put back
    // once the calls are done; the capture still holds its lines for the checks.
    Reduvo::setLogLevel(2);
    Reduvo::setCrashReportingEnabled(true);
    plat::LogCapture log;
    const plat::Value p = {{"k", "v"}};
    Reduvo::logEvent("kept", &p);
    Reduvo::logEventTimed("timed", true);
    // Left open on purpose, so that the pause has a timed event to end by force. "timed" is ended
    // by its own call and gives the other form of the line.
    Reduvo::logEventTimed("open", true);
    Reduvo::endTimedEvent("timed", nullptr);
    // The two accuracies, 10 and 20, are logged as one value, their mean of 15.
    Reduvo::setLatitude(48.5, 2.25, 10, 20);
    const std::runtime_error thrown("boom");
    Reduvo::logError("ex", "went wrong", &thrown);
    plat::Error error("Domain", 7, "Failed");
    Reduvo::logError("er", "also wrong", error);
    Reduvo::pauseSession();
    // Recording has to finish before the clock moves on and the session resumes, or the lines of
    // pause and resume could mix.
    drain();
    time_.runFor(2);
    Reduvo::applicationWillEnterForeground();
    Reduvo::applicationDidBecomeActive();
    drain();
    Reduvo::setLogLevel(1);
    Reduvo::setCrashReportingEnabled(false);
    // Lines that carry a time are matched up to its first digit, since the rest depends on the
    // clock. The last two error lines read "(null)" because that error was given no failure
    // reason.
    for (const char* line : {
             R"(ReduvoSession: Recording event eventName[kept] with parameters[{"k":"v"}] complete)",
             "ReduvoSession: event named[timed] ended at 1",
             "ReduvoSession: ending all unterminated timed events with _endTime[1",
             "ReduvoSession: forcefully terminated event named[open]",
             "ReduvoSession: ...finished ending un-ended timed events.",
             "ReduvoSession: New location set with lat[48.5] long[2.25] accuracy[15.000000] truncated[0]",
             "ReduvoSession: Resume session with resumeTime[1",
             "ReduvoSession: Failed to generate crash report: (null)",
             "ReduvoSession: Recording error id[ex] with message[went wrong] and "
             "exception[std::runtime_error: boom]",
             "ReduvoSession: Recording error id[ex] with message[went wrong] and "
             "exception[std::runtime_error: boom] complete",
             "ReduvoSession: Recording error id[er] with message[also wrong] and error[Failed: (null)]",
             "ReduvoSession: Recording error id[er] with message[also wrong] and error[Failed: (null)] "
             "complete",
         })
        EXPECT_TRUE(log.contains(line)) << line;
    // contains would be satisfied by a single line, so these are counted: with crash reporting on,
    // the exception and the error object must each produce one.
    size_t crashLines = 0;
    for (const auto& [level, text] : log.lines())
        crashLines += text.find("Failed to generate crash report") != std::string::npos;
    EXPECT_EQ(crashLines, 2u) << "one for each form of error";
}

TEST_F(FacadeCallsTest, LaunchOptionsAreKeptAsStringArrays) {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    // The storage is shared by the whole process, so it is cleared to keep options from elsewhere
    // out of the checks.
    store->resetLaunchOptions();
    Reduvo::setLaunchOptions(nullptr);
    EXPECT_TRUE(store->launchOptions().empty());
    // Known keys are each treated in their own way. The URL becomes an array of one, the location
    // is stored under its key with "Flag" added, and the annotation's entries move up to the top
    // level, where the number 7 becomes the text "7".
    const plat::Value known{{"UIApplicationLaunchOptionsURLKey", "pingpong://match"},
                            {"UIApplicationLaunchOptionsLocationKey", true},
                            {"UIApplicationLaunchOptionsAnnotationKey", {{"note", 7}}}};
    Reduvo::setLaunchOptions(&known);
    auto launch = store->launchOptions();
    EXPECT_EQ(launch["UIApplicationLaunchOptionsURLKey"], plat::Value::array({"pingpong://match"}));
    EXPECT_EQ(launch["UIApplicationLaunchOptionsLocationKeyFlag"], plat::Value::array({true}));
    EXPECT_EQ(launch["note"], plat::Value::array({"7"}));

    // Only unknown keys: the options are read as a plain dictionary.
    store->resetLaunchOptions();
    // Here values are converted by type: a date becomes milliseconds as text, so 1.5 s is "1500",
    // and a list keeps its strings and numbers as text but drops the null. A nested dictionary is
    // left out altogether.
    const plat::Value unknown{{"source", "menu"},
                              {"when", plat::makeDate(1.5)},
                              {"list", {"a", 2, nullptr}},
                              {"nested", {{"x", 1}}}};
    Reduvo::setLaunchOptions(&unknown);
    launch = store->launchOptions();
    EXPECT_EQ(launch["source"], plat::Value::array({"menu"}));
    EXPECT_EQ(launch["when"], plat::Value::array({"1500"}));
    EXPECT_EQ(launch["list"], plat::Value::array({"a", "2"}));
    EXPECT_FALSE(launch.contains("nested"));
}

TEST_F(FacadeCallsTest, SwitchingRemoteConfigurationOffLetsEventsInAgain) {
    // Writes the setting straight into the stored globals, as if a remote configuration had
    // switched analytics off. The write is synchronous, so the next logEvent already sees it and
    // answers 6.
    ReduvoGlobalPersistentManager::sharedInstance()->writeSync(
        ReduvoGlobalPersistentManager::Map::Globals, [](plat::Value& m) {
            m[ReduvoGlobalVariableStorage::kPulseSettingsKey] = {
                {"analytics", {{"analytics_enabled", false}}}};
        });
    EXPECT_EQ(Reduvo::logEvent("x"), 6);
    Reduvo::setPulseEnabled(false);
    // Lets work queued on the globals finish, so that the second logEvent does not run ahead of
    // the switch.
    AgentStateFixture::drain(ReduvoGlobalPersistentManager::Map::Globals);
    EXPECT_EQ(Reduvo::logEvent("x"), 1);
}

// Starts no session of its own, so a test can set the delegate or the options before the first
// start.
class FacadeStartTest : public FacadeFixture {};

TEST_F(FacadeStartTest, TheDelegateHearsOfEachNewSession) {
    auto delegate = std::make_shared<ReduvoDelegate>();
    std::vector<plat::Value> heard;
    // The callback keeps a reference to the local vector, which is destroyed before the delegate
    // is, so the delegate has to be taken off before the test ends.
    delegate->reduvoSessionDidCreateWithInfo = [&](const plat::Value& info) { heard.push_back(info); };
    Reduvo::setDelegate(delegate);
    Reduvo::startSession(kCallsKey);
    // There is no drain in between: the delegate must have been called by the time startSession
    // returns.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0]["apiKey"], kCallsKey);
    EXPECT_EQ(heard[0]["sessionId"], Reduvo::getSessionID());
    // Without this check, two empty identifiers would pass the comparison above.
    EXPECT_FALSE(Reduvo::getSessionID().empty());
    Reduvo::setDelegate(std::make_shared<ReduvoDelegate>()); // without the callback: never called
    Reduvo::setDelegate(nullptr);
}

TEST_F(FacadeStartTest, ABuilderAppliesItsOptionsBeforeTheStart) {
    Reduvo::setSessionContinueSeconds(25);
    ReduvoSessionBuilder untouched;
    // A builder on which nothing was set must not write defaults over what the application chose
    // earlier, so 25 and log level 1 stay.
    untouched.build();
    EXPECT_EQ(Reduvo::sessionContinueSeconds(), 25) << "left alone when never set";
    EXPECT_EQ(ReduvoUtil::logLevel(), 1);

    ReduvoSessionBuilder builder;
    // Zero is passed for two options on purpose. It has to count as a value that was set, not as
    // one left out.
    builder.withAppVersion("3.1").withSessionContinueSeconds(0).withLogLevel(0).withIAPReportingEnabled(true);
    const plat::Value options{{"UIApplicationLaunchOptionsURLKey", "pingpong://x"}};
    // build is not called here: the start itself applies the builder, so its options are in force
    // by the time the call returns.
    Reduvo::startSessionWithOptionsWithSessionBuilder(kCallsKey, &options, &builder);
    EXPECT_EQ(Reduvo::sessionContinueSeconds(), 0) << "set explicitly";
    EXPECT_EQ(ReduvoUtil::logLevel(), 0);
    EXPECT_EQ(ReduvoGlobalVariableStorage::sharedInstance()->appVersion(), "3.1");
    EXPECT_TRUE(ReduvoRecordTransactionRequestManager::sharedInstance().isObserverRegistered());
    EXPECT_TRUE(Reduvo::activeSessionExists());
    // Reporting and the log level belong to the process, not to the session, so they are put back
    // for the tests that follow.
    Reduvo::setIAPReportingEnabled(false);
    drain();
    time_.runUntilIdle();
    ReduvoUtil::setLogLevel(1);
}

TEST(ReduvoActorTest, BlocksRunOneAtATimeAndANestedSyncRunsAtOnce) {
    // Without a name there is no actor, so callers of create must check the result.
    EXPECT_FALSE(ReduvoActor::create(std::nullopt));
    auto actor = ReduvoActor::create(std::string("net.reduvo.test.actor"));
    ASSERT_TRUE(actor);
    std::vector<std::string> order;
    ReduvoActor* seen = nullptr;
    // The outer block occupies the actor while the inner syncBlock is called. The order recorded
    // below shows the inner one run in place, between "outer" and "after", instead of being queued
    // behind the block that waits for it.
    actor->syncBlock([&] {
        seen = ReduvoActor::currentActor();
        order.push_back("outer");
        actor->syncBlock([&] { order.push_back("inner"); }); // would wait for itself on the queue
        order.push_back("after");
    });
    EXPECT_EQ(seen, actor.get());
    // The actor counts as current just while its block runs. Once the block is over, both this and
    // the active thread are cleared again, so a later call is not mistaken for a nested one.
    EXPECT_EQ(ReduvoActor::currentActor(), nullptr);
    EXPECT_FALSE(actor->activeThread());
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "after"}));

    // A synchronous block's exception reaches the caller; an asynchronous one's is dropped.
    EXPECT_THROW(actor->syncBlock([] { throw std::runtime_error("sync"); }), std::runtime_error);
    // Atomic because asynchronous blocks may run on another thread than the one that reads the
    // count.
    std::atomic<int> ran{0};
    plat::DispatchGroup group;
    // The throwing block still has to leave the group. If the exception skipped that step,
    // group.wait would never return.
    actor->asyncBlock([] { throw std::runtime_error("async"); }, &group);
    actor->asyncBlock([&] { ++ran; }, &group);
    group.wait();
    actor->asyncBlock([&] { ++ran; });
    // Blocks run in order, so this empty one returns only after the asynchronous block queued
    // before it. It takes the place of a group for that block.
    actor->syncBlock([] {});
    // Two blocks counted. The second of them ran after the one that threw, so a dropped exception
    // does not stop the actor.
    EXPECT_EQ(ran, 2);
}

TEST(ReduvoActorTest, AnActorOnATargetQueueRunsThere) {
    // Declared before the actor so that it is destroyed after it, since the actor is given a
    // pointer to this queue.
    plat::DispatchQueue target("net.reduvo.test.target");
    ReduvoActor actor("net.reduvo.test.onTarget", &target);
    const plat::DispatchQueue* ranOn = nullptr;
    actor.syncBlock([&] { ranOn = plat::DispatchQueue::current(); });
    // Inside the block the current queue is the target itself, so work on this actor is ordered
    // with whatever else runs on that queue.
    EXPECT_EQ(ranOn, &target);
}

} // namespace
} // namespace analytics
