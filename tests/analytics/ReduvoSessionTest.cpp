// The session on its own (recording, limits, report body and envelope, archive, journal, saved
// reports) and the controller's status forecast.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "AgentStateFixture.h"
#include "AnalyticsTestSupport.h"
#include "SessionReportDecoder.h"
#include "analytics/ReduvoAutoIncrement.h"
#include "analytics/ReduvoError.h"
#include "analytics/ReduvoEvent.h"
#include "analytics/ReduvoImpl.h"
#include "analytics/ReduvoKeychainWrapper.h"
#include "analytics/ReduvoPreCacheEventManager.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoReportSender.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoSessionInfo.h"
#include "analytics/ReduvoTransaction.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Value.h"
#include "support/VirtualTime.h"

namespace analytics {
namespace {

constexpr const char* kKey = "SESSIONTESTKEY";

class ReduvoSessionTest : public AgentStateFixture {
protected:
    // Counters, the bound on saved reports and the report sender are shared by the whole process,
    // so each test resets them. The test of the bound, for one, leaves it at -4.
    void SetUp() override {
        AgentStateFixture::SetUp();
        store()->setApiKey(kKey);
        store()->setAppVersion("2.5");
        ReduvoAutoIncrement::instance().resetAll();
        ReduvoSessionInfo::setMaxSessions(ReduvoSessionInfo::kDefaultMaxSessions);
        ReduvoReportSender::setInstance(nullptr);
    }
    void TearDown() override {
        // The controller goes before the base fixture takes down the state it works on.
        ReduvoImpl::cleanup();
        ReduvoReportSender::setInstance(nullptr);
        AgentStateFixture::TearDown();
    }
    // Creates a session directly, without the controller, using the same key and version as the
    // store, so both sources agree in the reports.
    std::shared_ptr<ReduvoSession> newSession() {
        return std::make_shared<ReduvoSession>(kKey, std::string("2.5"), plat::Clock::wallTime());
    }
    static plat::Value params(int n) {
        // Builds n distinct pairs, k0 = v0, k1 = v1 and so on, to reach the parameter limit
        // exactly or pass it by one.
        plat::Value p = plat::Value::object();
        for (int i = 0; i < n; ++i)
            p["k" + std::to_string(i)] = "v" + std::to_string(i);
        return p;
    }
    // Lets a test move the clock itself through runFor, so durations can be compared to the exact
    // millisecond.
    testsupport::VirtualTime time_;
};

TEST_F(ReduvoSessionTest, EmptySessionBodyEndsWithTheFixedTail) {
    auto s = newSession();
    auto body = s->data();
    ASSERT_TRUE(body);
    auto b = test::decodeBody(*body);
    EXPECT_EQ(b.version, 9); // saved at creation
    EXPECT_EQ(b.appVersion, "2.5");
    EXPECT_EQ(b.start, ReduvoProtocolData::milliseconds(s->startTime()));
    // A session that has not been paused has no length yet and reports -1.
    EXPECT_EQ(b.length, -1);
    // 0xFF means that no gender was set. 0 could not serve for that, because it is the value
    // written for "f".
    EXPECT_EQ(b.gender, 0xFF);
    EXPECT_FALSE(b.birth);
    EXPECT_EQ(b.userID, "");
    EXPECT_TRUE(b.complete);
    EXPECT_EQ(b.facts.at("device.locale").first, b.locale);
    EXPECT_EQ(b.facts.at("default.timezone").first, b.timeZone);
    EXPECT_EQ(b.facts.at("dbg").second, 0); // untracked keys carry 0
    // counts, log, complete, errors, reserved, purchases
    const std::string tail = test::hexBytes("0000 0000 01 00000000 0000 00000000 0000 0000 0000 0000");
    // The tail is cut off by subtracting sizes. A shorter body would make the unsigned result
    // wrap, so the test stops here first.
    ASSERT_GE(body->size(), tail.size());
    EXPECT_EQ(test::hexText(body->substr(body->size() - tail.size())), test::hexText(tail));
}

TEST_F(ReduvoSessionTest, RecordingAppliesTheSessionLimits) {
    auto s = newSession();
    // Ten parameters is the most an event may carry; eleven is the first count refused.
    plat::Value ten = params(10), eleven = params(11);
    EXPECT_EQ(s->recordEvent("ten", &ten, false), ReduvoSession::Recorded);
    EXPECT_TRUE(s->eventLogComplete());
    EXPECT_EQ(s->recordEvent("eleven", &eleven, false), ReduvoSession::TooManyParameters);
    // The refused event leaves a trace: the log is marked incomplete, although neither the event
    // nor its name was counted.
    EXPECT_FALSE(s->eventLogComplete());
    EXPECT_EQ(s->eventCounts().count("eleven"), 0u);

    auto t = newSession();
    // Fills names n0 to n98, so n99 below is the hundredth and the last new name accepted.
    for (int i = 0; i < 99; ++i)
        ASSERT_EQ(t->recordEvent("n" + std::to_string(i), nullptr, false), ReduvoSession::Recorded);
    EXPECT_EQ(t->recordEvent("n99", nullptr, false), ReduvoSession::Recorded);
    EXPECT_EQ(t->recordEvent("n100", nullptr, false), ReduvoSession::LogFull); // the 101st name
    EXPECT_EQ(t->eventCounts().size(), 100u);
    EXPECT_EQ(t->recordEvent("n5", nullptr, false), ReduvoSession::Recorded); // a known name goes on
    EXPECT_EQ(t->eventCounts().at("n5"), 2);

    auto u = newSession();
    // The log holds 1000 events. The next one answers LogFull and is not logged, yet its name is
    // still counted, which is why the count reaches 1001 while the log stays at 1000.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(u->recordEvent("same", nullptr, false), ReduvoSession::Recorded);
    // Reaching the limit exactly loses nothing, so the log is still complete. Only the event that
    // finds no room changes that.
    EXPECT_TRUE(u->eventLogComplete());
    EXPECT_EQ(u->recordEvent("same", nullptr, false), ReduvoSession::LogFull);
    EXPECT_EQ(u->eventCounts().at("same"), 1001);
    EXPECT_EQ(u->eventLog().size(), 1000u);
    EXPECT_FALSE(u->eventLogComplete());

    auto v = newSession();
    // With logging off the status is the same as for a full log: the event is counted by name but
    // not kept. An empty name is not counted at all.
    v->setEventLoggingEnabled(false);
    EXPECT_EQ(v->recordEvent("off", nullptr, false), ReduvoSession::LogFull);
    EXPECT_EQ(v->eventCounts().at("off"), 1);
    EXPECT_TRUE(v->eventLog().empty());
    EXPECT_EQ(v->recordEvent("", nullptr, false), ReduvoSession::NotRecorded);

    auto w = newSession();
    // The eleventh error raises the total but is not kept, so a reader of the report can tell that
    // some are missing.
    for (int i = 0; i < 11; ++i)
        w->recordError("e" + std::to_string(i), "m", "nil", 2, std::string());
    EXPECT_EQ(w->totalErrorCount(), 11);
    EXPECT_EQ(w->errors().size(), 10u);
}

TEST_F(ReduvoSessionTest, TimedEventsEndByNameAndAtThePause) {
    auto s = newSession();
    // Two timed events of one name are open at once, begun one second apart, so the name alone
    // does not say which one an end belongs to.
    s->recordEvent("level", nullptr, true);
    time_.runFor(1);
    s->recordEvent("level", nullptr, true);
    time_.runFor(2);
    plat::Value extra = {{"score", "7"}};
    // The end goes to the earliest event still open: begun at 0 s and ended at 3 s, it lasted 3000
    // ms. The extra parameters are added to that event.
    s->endTimedEvent("level", &extra);
    ASSERT_EQ(s->eventLog().size(), 2u);
    EXPECT_EQ(s->eventLog()[0]->duration(), 3000);
    EXPECT_TRUE(s->eventLog()[1]->isUnterminated());
    time_.runFor(4);
    // The pause comes at 7 s and closes whatever is still running. The second event began at 1 s,
    // so it lasted 6000 ms, and it is marked as ended automatically.
    s->pauseSession();
    // Reports on pause are off in a new session: the pause keeps the logs and saves them.
    EXPECT_EQ(s->eventLog()[1]->duration(), 6000);
    EXPECT_TRUE(s->eventLog()[1]->automaticallyEnded());
    auto b = test::decodeBody(*s->data());
    EXPECT_EQ(b.events[0].parameters.at("score"), "7");
    // Offsets count from the start of the session, in milliseconds like its length.
    EXPECT_EQ(b.events[1].startOffset, 1000);
    EXPECT_EQ(b.length, 7000);
}

TEST_F(ReduvoSessionTest, CrashReportIsTheLastErrorRecord) {
    auto s = newSession();
    s->recordError("a", "first", "nil", 1, std::string());
    s->recordError("b", "second", "nil", 2, std::string());
    s->setCrashReportData(std::string("\x01\x02\x03", 3));
    auto b = test::decodeBody(*s->data());
    // Two recorded errors and the crash make 3. The crash takes the next id after them and has an
    // empty error id.
    EXPECT_EQ(b.totalErrors, 3);
    ASSERT_EQ(b.errors.size(), 3u);
    EXPECT_EQ(b.errors[2].id, 3);
    EXPECT_EQ(b.errors[2].type, 3);
    EXPECT_EQ(b.errors[2].report, std::string("\x01\x02\x03", 3));
    EXPECT_EQ(b.errors[2].errorId, "");
}

TEST_F(ReduvoSessionTest, ReceiptsAboveOneHundredKibibytesAreLeftOut) {
    auto s = newSession();
    // 102,400 is 100 * 1024, the largest receipt still sent; one byte more is the first left out.
    for (size_t size : {size_t(102400), size_t(102401)}) {
        auto t = std::make_shared<ReduvoTransaction>();
        t->setReceiptData(std::string(size, 'r'));
        plat::Value p = {{"size", std::to_string(size)}};
        auto e = std::make_shared<ReduvoEvent>("buy", false, &p, t);
        s->putEventIntoLog(e);
    }
    // Each purchase is sent at once, after which the log is empty: build one body with both.
    auto t = newSession();
    for (size_t size : {size_t(102400), size_t(102401)}) {
        auto tx = std::make_shared<ReduvoTransaction>();
        tx->setReceiptData(std::string(size, 'r'));
        // Recorded as a plain event and given its transaction afterwards. Recording it as a
        // purchase would send it at once, and the two receipts would never meet in one body.
        t->recordEvent("plain", nullptr, false);
        const_cast<std::vector<std::shared_ptr<ReduvoEvent>>&>(t->eventLog()).back()->setTransaction(tx);
    }
    auto b = test::decodeBody(*t->data());
    ASSERT_EQ(b.purchases.size(), 2u);
    EXPECT_EQ(b.purchases[0]->size(), 102400u);
    // The entry itself stays and only its data is missing, so the number of purchases still
    // matches the events.
    EXPECT_FALSE(b.purchases[1]);
    EXPECT_TRUE(s->eventLog().empty()); // the purchase events went out at once
    // One stored report for each of the two events put into `s`; the oversized receipt does not
    // stop its event from being sent.
    EXPECT_EQ(ReduvoDataSender::storedReports().size(), 2u);
}

TEST_F(ReduvoSessionTest, ArchiveRoundTripsAndRefusesForeignVersions) {
    auto s = newSession();
    plat::Value p = {{"a", "1"}};
    s->recordEvent("one", &p, false);
    s->recordError("x", "y", "nil", 2, std::string());
    s->setUserID("user-7");
    s->setGenderAsString("f");
    plat::Value archive = s->encodeWithCoder();
    // Restoring yields null when the archive is refused, so the result has to be tested before
    // use.
    auto back = ReduvoSession::initWithCoder(archive);
    ASSERT_TRUE(back);
    // Only the lengths are compared here; the decoded fields below check the contents.
    EXPECT_EQ(test::hexText(*back->data()).size(), test::hexText(*s->data()).size());
    auto b = test::decodeBody(*back->data());
    EXPECT_EQ(b.counts.at("one"), 1);
    EXPECT_EQ(b.events.at(0).parameters.at("a"), "1");
    EXPECT_EQ(b.userID, "user-7");
    EXPECT_EQ(b.gender, 0);
    EXPECT_EQ(b.errors.size(), 1u);

    // A version that differs is refused, while an archive without any version is accepted, so the
    // check has to tell "absent" from "different".
    archive["serializationVersion"] = 8;
    EXPECT_FALSE(ReduvoSession::initWithCoder(archive));
    archive.erase("serializationVersion");
    EXPECT_TRUE(ReduvoSession::initWithCoder(archive));
}

TEST_F(ReduvoSessionTest, EventsAfterTheLastSaveSurviveThroughTheJournal) {
    auto s = newSession(); // saved at creation
    plat::Value p = {{"k", "v"}};
    // With the extra e0 below, four events are logged under three names, which lets the test tell
    // log entries from counts.
    for (int i = 0; i < 3; ++i)
        s->recordEvent("e" + std::to_string(i), &p, false);
    s->recordEvent("e0", nullptr, false);
    // The archive on disk dates from the creation of the session and holds none of these events,
    // so whatever comes back was read from the journal.
    s.reset(); // the process ends without saving
    auto former = ReduvoSession::loadFormerSession();
    ASSERT_TRUE(former);
    // The entries are indexed below, so a shorter log has to end the test here.
    ASSERT_EQ(former->eventLog().size(), 4u);
    EXPECT_EQ(former->eventLog()[1]->name(), "e1");
    EXPECT_EQ(former->eventCounts().at("e0"), 2);
    EXPECT_EQ(*former->eventLog()[0]->parameters(), p);

    // A save takes the journal in: nothing is counted twice.
    former->saveToDisk();
    // Four events are now in the archive and one in the journal, 5 together. If the save left the
    // old records to be replayed, the log would hold 4 + 4 + 1 = 9 events and e0 would count 4.
    former->recordEvent("e9", nullptr, false);
    auto again = ReduvoSession::loadFormerSession();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->eventLog().size(), 5u);
    EXPECT_EQ(again->eventCounts().at("e0"), 2);

    // A torn last record (a call that never returned) is dropped, the rest is read.
    {
        std::fstream f(ReduvoSession::journalFilePath(), std::ios::in | std::ios::out | std::ios::binary);
        // Stream buffer iterators read to the end without setting the stream's end-of-file state,
        // so the same stream can seek and write afterwards.
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // Zero bytes at the end of the file are passed over, so the byte found belongs to the last
        // record.
        size_t last = bytes.find_last_not_of('\0');
        ASSERT_NE(last, std::string::npos);
        f.seekp(std::streamoff(last));
        // XOR with a value other than zero changes the byte whatever it was, so the record is sure
        // to be damaged.
        f.put(char(bytes[last] ^ 0x5a));
    }
    auto torn = ReduvoSession::loadFormerSession();
    ASSERT_TRUE(torn);
    // 5 events less the damaged one. The four before it must not be lost along with it.
    EXPECT_EQ(torn->eventLog().size(), 4u);
}

TEST_F(ReduvoSessionTest, SavedReportsKeepTheNewestWithinTheBound) {
    struct Case {
        // A bound of 0 or below is not taken literally: it falls back to the default of 50 and
        // neither empties the list nor lifts the limit.
        int32_t bound;
        int saves;
        size_t kept;
    };
    for (const Case& c : {Case{ReduvoSessionInfo::kDefaultMaxSessions, 51, 50}, Case{3, 5, 3},
                          Case{0, 51, 50}, Case{-4, 51, 50}}) {
        SCOPED_TRACE(c.bound);
        // The saved reports outlast a row of the table, so each row starts from an empty list.
        ReduvoSession::setSavedSessions({});
        ReduvoSessionInfo::setMaxSessions(c.bound);
        std::vector<int64_t> starts;
        for (int i = 0; i < c.saves; ++i) {
            // One second apart, so each session has its own start time and can be recognised by
            // it.
            time_.runFor(1);
            auto s = newSession();
            starts.push_back(ReduvoProtocolData::milliseconds(s->startTime()));
            ReduvoSession::addToSavedSessions(*s);
        }
        auto saved = ReduvoSession::savedSessions();
        ASSERT_EQ(saved.size(), c.kept);
        // Reports are kept oldest first. With 5 saves and 3 kept, the front one is starts[5 - 3],
        // the third session, since the two oldest were dropped.
        EXPECT_EQ(test::decodeBody(saved.front()).start, starts[starts.size() - c.kept]);
        EXPECT_EQ(test::decodeBody(saved.back()).start, starts.back());
    }
}

// A stored configuration whose events are refused (status 6) has its reports refused as well.
TEST_F(ReduvoSessionTest, ReportsGoOnlyWhereTheConfigurationLetsEventsIn) {
    // Keeps each body handed over and answers that it was stored, so the test sees what would
    // leave the session without any real sending.
    struct Handed : ReduvoReportSender {
        std::vector<std::string> bodies;
        HandOver sendSessionsData(const std::string& body) override {
            bodies.push_back(body);
            return HandOver::Stored;
        }
        bool everSentReportSuccessfully() const override { return false; }
        void setDataSenderDelegate(std::weak_ptr<ReduvoDataSenderDelegate>) override {}
        void retransmitNotSentBlocks() override {}
    };
    store()->pulseMonitoringEnabled = true;
    struct Case {
        const char* name;
        plat::Value settings;
        bool sent;
    };
    // A configuration without an analytics entry counts as switched off, just like an explicit
    // false. Only a stored true lets events and reports through.
    for (const Case& c : {Case{"no analytics entry", {{"pulse", plat::Value::object()}}, false},
                          Case{"switched off", {{"analytics", {{"analytics_enabled", false}}}}, false},
                          Case{"switched on", {{"analytics", {{"analytics_enabled", true}}}}, true}}) {
        SCOPED_TRACE(c.name);
        // Written synchronously, so the settings are in place before the event and the reports
        // below are judged by them.
        maps()->writeSync(ReduvoGlobalPersistentManager::Map::Globals, [&](plat::Value& m) {
            m[ReduvoGlobalVariableStorage::kPulseSettingsKey] = c.settings;
        });
        auto sender = std::make_shared<Handed>();
        ReduvoReportSender::setInstance(sender);
        auto s = newSession();
        // The current session is excluded from the sending below, so a saved report is needed for
        // there to be anything to send.
        ReduvoSession::addToSavedSessions(*s);
        // Ties the two decisions together: the event is refused exactly in those rows where the
        // reports are.
        EXPECT_EQ(ReduvoImpl::instance()->recordEvent("x", nullptr, false) ==
                      ReduvoSession::AnalyticsDisabled,
                  !c.sent);
        s->sendSessionsToServerIncludingCurrentSession(false);
        EXPECT_EQ(!sender->bodies.empty(), c.sent);
        // Holds in every row: refused reports are thrown away, not kept until the configuration
        // changes.
        EXPECT_TRUE(ReduvoSession::savedSessions().empty());
        // Takes this row's sender out again, so the next row cannot hand its bodies to it.
        ReduvoReportSender::setInstance(nullptr);
    }
}

TEST_F(ReduvoSessionTest, EnvelopeChecksumAndChangeFlagsCommittedOnlyAfterSuccess) {
    auto s = newSession();
    auto body = *s->data();
    auto first = s->dataForSessions({body, body});
    ASSERT_TRUE(first);
    // The last four bytes are the checksum, big-endian, over everything before them. It has to be
    // computed last, once all other fields are written.
    const std::string withoutSum = first->substr(0, first->size() - 4);
    EXPECT_EQ(ReduvoProtocolData::getInt32FromData(*first, int32_t(first->size() - 4)),
              ReduvoUtil::dataChecksum(withoutSum));
    // The reader moves forward field by field, so even a field whose value is not checked has to
    // be read to reach the next one.
    test::FieldReader r(*first);
    EXPECT_EQ(r.ushort(), 31);
    EXPECT_EQ(r.ushort(), 4);
    EXPECT_EQ(r.ushort(), 1);
    EXPECT_EQ(r.int64(), 0);
    EXPECT_EQ(r.ushort(), 0);
    r.ushort(); // platform
    EXPECT_EQ(r.ushort(), 194);
    // Equality holds because no time is run between building the envelope and this line.
    EXPECT_EQ(r.int64(), ReduvoProtocolData::milliseconds(plat::Clock::wallTime()));
    EXPECT_EQ(r.string(), kKey);
    EXPECT_EQ(r.string(), "2.5");

    // Without a successful upload, nothing is remembered: the next report still says changed.
    auto flagOf = [&](const std::string& key) {
        auto b = test::decodeBody(*s->data());
        return b.facts.at(key).second;
    };
    EXPECT_EQ(flagOf("device.locale"), 1);
    EXPECT_EQ(flagOf("device.locale"), 1);
    // 1 marks a value as changed and 2 as unchanged. Building a report must not itself remember
    // the value, or a failed upload would lose the news of the change.
    ReduvoSession::commitChangeFlags();
    EXPECT_EQ(flagOf("device.locale"), 2);
}

TEST_F(ReduvoSessionTest, ControllerForecastsTheStatus) {
    auto impl = ReduvoImpl::instance();
    // From here on the controller owns the session, and events go to it through its queue. The
    // returned status is a forecast made before the event is recorded.
    impl->setupForApiKey(std::string(kKey));
    plat::Value eleven = params(11), ten = params(10);
    EXPECT_EQ(impl->recordEvent("x", &eleven, false), ReduvoSession::TooManyParameters);
    EXPECT_EQ(impl->recordEvent("x", &ten, false), ReduvoSession::Recorded);
    EXPECT_EQ(impl->recordEvent("", nullptr, false), ReduvoSession::NotRecorded);
    // With "x" from above, n1 to n99 bring the number of names to exactly 100.
    for (int i = 1; i < 100; ++i)
        impl->recordEvent("n" + std::to_string(i), nullptr, false);
    impl->withSession([](ReduvoSession*) {}); // the forecast reads what the queue has recorded
    // 100 names counted: a new name and a known one both forecast 2; the known one is counted.
    EXPECT_EQ(impl->recordEvent("new", nullptr, false), ReduvoSession::NamesExhausted);
    EXPECT_EQ(impl->recordEvent("x", nullptr, false), ReduvoSession::NamesExhausted);
    impl->withSession([](ReduvoSession* s) {
        ASSERT_TRUE(s);
        // One from the call with ten parameters and one from the call just answered
        // NamesExhausted. The eleven-parameter event was refused and does not count.
        EXPECT_EQ(s->eventCounts().at("x"), 2);
        EXPECT_EQ(s->eventCounts().count("new"), 0u);
    });
    // Comes last, because from here on every event is refused, whatever its name or the room left.
    maps()->writeSync(ReduvoGlobalPersistentManager::Map::Globals, [](plat::Value& m) {
        m[ReduvoGlobalVariableStorage::kPulseSettingsKey] = {{"analytics", {{"analytics_enabled", false}}}};
    });
    EXPECT_EQ(impl->recordEvent("x", nullptr, false), ReduvoSession::AnalyticsDisabled);
}

} // namespace
} // namespace analytics

namespace analytics {
namespace {

TEST_F(ReduvoSessionTest, NewNamesOnTheirWayCountAgainstTheNameLimit) {
    auto impl = ReduvoImpl::instance();
    impl->setupForApiKey(std::string(kKey));
    // Waits until the session exists and is saved before the queue is blocked, so that only the
    // burst is held back.
    impl->withSession([](ReduvoSession* s) { ASSERT_TRUE(s && s->hasArchiveOnDisk()); });
    // The queue held up: every event of the burst is still on its way when the next is answered.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    impl->queue().async([released] { released.wait(); });
    std::vector<int32_t> statuses;
    for (int i = 0; i < 105; ++i)
        statuses.push_back(impl->recordEvent("n" + std::to_string(i), nullptr, false));
    // All answers were collected while the queue stood still. They are checked afterwards,
    // together with what was really recorded.
    release.set_value();
    for (int i = 0; i < 105; ++i)
        EXPECT_EQ(statuses[size_t(i)], i < 100 ? ReduvoSession::Recorded : ReduvoSession::NamesExhausted)
            << i;
    impl->withSession([](ReduvoSession* s) {
        ASSERT_TRUE(s);
        EXPECT_EQ(s->eventCounts().size(), 100u);
        EXPECT_EQ(s->eventCounts().count("n99"), 1u);
    });
}

TEST_F(ReduvoSessionTest, APausedSessionIsGoneOnceReportedUnlessEventsArriveWhilePaused) {
    for (bool eventWhilePaused : {false, true}) {
        SCOPED_TRACE(eventWhilePaused);
        ReduvoSession::setSavedSessions({});
        ReduvoDataSender::removeStoredReports();
        auto s = newSession();
        // With this switched on, the pause sends a report at once, and what it contained no longer
        // belongs to the session.
        s->setSessionReportsOnPauseEnabled(true);
        s->recordEvent("before", nullptr, false);
        s->pauseSession();
        EXPECT_EQ(ReduvoDataSender::storedReports().size(), 1u);
        if (eventWhilePaused) {
            // An event during the pause is kept and answered with Cached, not Recorded.
            EXPECT_EQ(s->recordEvent("while-paused", nullptr, false), ReduvoSession::Cached);
        }
        // Destroys the object without a save, so the next session can learn about it only from
        // what is on disk.
        s.reset(); // killed in the background
        ReduvoPreCacheEventManager::Log none;
        // Starting a new session takes up the former one from disk and turns it into a saved
        // report, provided it still holds something unreported.
        auto next = ReduvoSession::sessionWithApiKey(kKey, plat::Clock::wallTime(), none);
        auto saved = ReduvoSession::savedSessions();
        if (!eventWhilePaused) {
            EXPECT_TRUE(saved.empty()) << "a reported, paused session is not reported again";
            continue;
        }
        ASSERT_EQ(saved.size(), 1u);
        auto b = test::decodeBody(saved[0]);
        // Only the later event is left. "before" already went out with the report at the pause,
        // and sending it again would count it twice.
        ASSERT_EQ(b.events.size(), 1u);
        EXPECT_EQ(b.events[0].name, "while-paused");
        EXPECT_EQ(b.counts.at("while-paused"), 1);
    }
}

} // namespace
} // namespace analytics

namespace analytics {
namespace {

// Every session property is reported, as text whatever its value; each count says how many
// entries follow.
TEST_F(ReduvoSessionTest, EverySessionPropertyIsReportedAsText) {
    // One value of each kind, to cover the conversions: true becomes "1", a date becomes its
    // milliseconds (1700000000.25 s gives 1700000000250), and a nested object becomes JSON text.
    store()->setSessionParameters(plat::Value{{"level", "7"},
                                              {"score", 11},
                                              {"ratio", 0.5},
                                              {"hard", true},
                                              {"since", plat::makeDate(1700000000.25)},
                                              {"nested", {{"a", "b"}}}});
    // The origin has parameters of its own. They must not end up among the session properties, so
    // "k" is absent from the six expected below.
    store()->recordOrigin("partner", "1.0", plat::Value{{"k", "v"}});
    auto s = newSession();
    auto b = test::decodeBody(*s->data()); // a count that disagrees with its entries fails here
    EXPECT_EQ(b.properties, (std::map<std::string, std::string>{{"level", "7"},
                                                                {"score", "11"},
                                                                {"ratio", "0.5"},
                                                                {"hard", "1"},
                                                                {"since", "1700000000250"},
                                                                {"nested", R"({"a":"b"})"}}));
    // The body also has to pass into a full envelope, beyond being decodable on its own.
    EXPECT_TRUE(s->dataForSessions({*s->data()}));
}

// The forecast reads the session's figures while the session queue changes them.
TEST_F(ReduvoSessionTest, EventsFromSeveralThreadsAreAllCounted) {
    auto impl = ReduvoImpl::instance();
    impl->setupForApiKey(std::string(kKey));
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&impl, t] {
            // 3 names and 300 events stay well below the limits of 100 names and 1000 log entries,
            // so any answer but Recorded is a miscount caused by the threads.
            for (int i = 0; i < 100; ++i)
                EXPECT_EQ(impl->recordEvent("thread" + std::to_string(t), nullptr, false),
                          ReduvoSession::Recorded);
        });
    // All calls have to be made before the session is read, or the totals could still grow.
    for (auto& t : threads)
        t.join();
    impl->withSession([](ReduvoSession* s) {
        ASSERT_TRUE(s);
        EXPECT_EQ(s->eventLog().size(), 300u);
        for (int t = 0; t < 3; ++t)
            EXPECT_EQ(s->eventCounts().at("thread" + std::to_string(t)), 100);
    });
}

} // namespace
} // namespace analytics

namespace analytics {
namespace {

TEST_F(ReduvoSessionTest, FirstLaunchTimeOfAnOlderInstallComesFromItsFileAndMoves) {
    auto chain = ReduvoKeychainWrapper::keychainWrapperWithIdentifier("net.reduvo.agent");
    ASSERT_TRUE(chain);
    // The stored key equals the session's, which marks the install as the same one. With the
    // stored timestamp removed, the file is the next place to look.
    chain->setString(kKey, "ReduvoAPIKey"); // the same install
    chain->removeObjectForKey("ReduvoSessionTimestampKey");
    const std::string old = ReduvoSession::oldInitialTimestampFilePathUptilAgentVersion109();
    const double firstLaunch = 1300000000.5;
    ASSERT_TRUE(ReduvoUtil::archiveObject(plat::makeDate(firstLaunch), old));

    // Asking for the timestamp does three things at once: it returns the old date, moves the file
    // to its new path and stores the date in the keychain, so later calls no longer need the old
    // file.
    auto s = newSession();
    auto t = s->initialTimestamp();
    ASSERT_TRUE(t);
    EXPECT_DOUBLE_EQ(*t, firstLaunch);
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_TRUE(std::filesystem::exists(ReduvoSession::initialTimestampFilePath()));
    auto kept = chain->objectForKey("ReduvoSessionTimestampKey");
    ASSERT_TRUE(kept && plat::isDate(*kept));
    EXPECT_DOUBLE_EQ(plat::dateSeconds(*kept), firstLaunch);

    // Another API key is a new install: the file is not consulted.
    chain->setString("OTHERKEY", "ReduvoAPIKey");
    // The moved file still holds the earlier date, but it belongs to another key, so the session's
    // own start counts as the first launch.
    EXPECT_DOUBLE_EQ(*s->initialTimestamp(), s->startTime());
    std::error_code ec;
    // The file and the keychain entries outlive the fixture's session and would pass this first
    // launch on to later tests.
    std::filesystem::remove(ReduvoSession::initialTimestampFilePath(), ec);
    chain->removeObjectForKey("ReduvoSessionTimestampKey");
    chain->removeObjectForKey("ReduvoAPIKey");
}

// The old file goes only once the new one holds its date: a move whose write fails keeps it.
TEST_F(ReduvoSessionTest, AFirstLaunchFileWhoseMoveCannotBeWrittenIsKept) {
    namespace fs = std::filesystem;
    const std::string old = ReduvoSession::oldInitialTimestampFilePathUptilAgentVersion109();
    const std::string folder = ReduvoUtil::filePathDirectory();
    std::error_code ec;
    // The move is expected only while the new file is missing, so one left by another test has to
    // go first.
    fs::remove(ReduvoSession::initialTimestampFilePath(), ec);
    ASSERT_TRUE(ReduvoUtil::archiveObject(plat::makeDate(1300000000.5), old));
    // A file where the new folder should be: nothing can be written there.
    fs::rename(folder, folder + ".aside");
    { std::ofstream(folder) << "not a folder"; }
    // Asking for the path is what triggers the move. The call still returns the path when the
    // write fails, so its result does not tell whether the file is there.
    const std::string path = ReduvoSession::initialTimestampFilePath();
    // Noted while the write is still blocked; the folder is put back before anything is checked,
    // so a failed check leaves no disorder behind.
    const bool oldKept = fs::exists(old);
    fs::remove(folder, ec);
    fs::rename(folder + ".aside", folder);
    EXPECT_TRUE(oldKept) << "the first launch's date was deleted before it was written anew";
    // The failed attempt must not leave a partial file at the new path, which could be mistaken
    // for a finished move.
    EXPECT_FALSE(fs::exists(path));
    // With the folder back, the move completes.
    const std::string moved = ReduvoSession::initialTimestampFilePath();
    EXPECT_FALSE(fs::exists(old));
    // The old file being gone is not enough: the date itself has to be readable at the new path,
    // unchanged down to the half second.
    const auto date = ReduvoUtil::safeUnarchiveObjectWithFile(moved);
    ASSERT_TRUE(date && plat::isDate(*date));
    EXPECT_DOUBLE_EQ(plat::dateSeconds(*date), 1300000000.5);
    fs::remove(moved, ec);
}

} // namespace
} // namespace analytics
