// Tracking sessions: the id, the session file and counter, the 180-second rule across
// restarts, and the records of resigning active.
#include "ClientTestSupport.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"

using namespace clienttest;
using ads::RZTrack;

namespace {

// Runs the tracker on a clock the tests can move and reads the result from the session file, the
// counter in the user defaults and the records passed to the stored observer. SetUp() stores the
// levels and sets the observer before a test first calls RZTrack::shared(), which starts the
// tracker. Tests call settle() or wait for records before they read. restartAfter() drops the
// tracker but keeps its files, so the next one has to decide from them whether the session goes
// on.
class SessionTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        storeLevels({{"session", true}, {"system", true}});
        // The observer can be called while the test reads, so the list is touched only under the
        // mutex.
        RZTrack::setStoredObserver([this](const plat::Value& record) {
            std::lock_guard lock(mutex);
            stored.push_back(record);
        });
    }
    // A copy is returned, so callers can walk it without the lock while more records arrive.
    std::vector<plat::Value> records() {
        std::lock_guard lock(mutex);
        return stored;
    }
    // A missing session file gives a null value here, not an exception from an empty optional.
    plat::Value sessionFile() {
        return ads::RZPersistenceStore::loadObjectInDirectory(RZTrack::kTrackDirectory, RZTrack::kSessionFile)
            .value_or(plat::Value());
    }
    long long counter() { return plat::UserDefaults::standardUserDefaults().integerForKey(RZTrack::kSessionCountKey); }
    // A new process: the tracker starts again from its files, `seconds` of wall time later.
    void restartAfter(double seconds) {
        // Pending work ends first, so that the old tracker's last writes are there for the new one
        // to read. The clock moves while no tracker exists, which makes the whole gap count as
        // idle time.
        settle();
        ads::RZTrack::purgeSharedInstance();
        plat::Clock::setWallTime(plat::Clock::wallTime() + seconds);
        RZTrack::shared();
        settle();
    }

    std::mutex mutex;
    std::vector<plat::Value> stored;
};

bool isLowerHex40(const std::string& s) {
    // The length is checked as well because an empty string has no wrong character either.
    return s.size() == 40 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(SessionTest, AFirstRunStartsSessionOne) {
    RZTrack::shared();
    settle();
    EXPECT_EQ(counter(), 1);
    const plat::Value file = sessionFile();
    // Nothing has happened since the start yet, so the time of last activity equals the start
    // time.
    EXPECT_EQ(file["start_timestamp"], file["timestamp"]);
    EXPECT_TRUE(isLowerHex40(file["session_id"].get<std::string>()));
    EXPECT_EQ(RZTrack::getSessionID().value_or(""), file["session_id"]);
}

TEST_F(SessionTest, ARestartContinuesTheSessionUpTo180SecondsIdle) {
    struct Case {
        double idle;
        bool continues;
    };
    // The limit is inclusive: 180 seconds idle still continue the session, 181 begin a new one.
    for (const Case c : {Case{100, true}, Case{180, true}, Case{181, false}}) {
        SCOPED_TRACE(c.idle);
        // Each round needs a client with no session behind it. The wipe is followed by a new
        // SetUp(), and the TearDown() at the end of the round closes it.
        wipeClient();
        SetUp();
        {
            // The inner block frees the mutex before the tracker starts; the observer needs it to
            // store a record.
            std::lock_guard lock(mutex);
            stored.clear();
        }
        RZTrack::shared();
        settle();
        const std::string first = RZTrack::getSessionID().value();
        // These times are read before the restart, since the new tracker may replace them with
        // those of a new session.
        const int64_t start = RZTrack::shared().sessionStartTime();
        const int64_t last = RZTrack::shared().sessionLastTime();
        restartAfter(c.idle);
        // Session times are whole seconds, so the clock is rounded down before comparing.
        const int64_t restart = static_cast<int64_t>(std::floor(plat::Clock::wallTime()));
        if (c.continues) {
            EXPECT_EQ(RZTrack::getSessionID().value(), first);
            EXPECT_EQ(counter(), 1);
            EXPECT_EQ(RZTrack::shared().sessionCurrentTime(), restart);
            EXPECT_EQ(RZTrack::shared().sessionStartTime(), start);
            // The session clock restarts; the total keeps counting from the session's start.
            RZTrack::trackAdShow("interstitial", "L", "a");
            ASSERT_TRUE(until([&] { return !records().empty(); }));
            EXPECT_LE(records().back()["currentSessionTime"].get<int64_t>(), 1);
            // After 100 seconds idle, the current time is at most 1 while the total is at least
            // 100.
            EXPECT_GE(records().back()["totalSessionTime"].get<int64_t>(), static_cast<int64_t>(c.idle));
        } else {
            EXPECT_NE(RZTrack::getSessionID().value(), first);
            EXPECT_EQ(counter(), 2);
            ASSERT_TRUE(until([&] { return !records().empty(); }));
            // The end of the old session must be the first record, ahead of whatever the new
            // session stores.
            const plat::Value end = records().front();
            EXPECT_EQ(end["event"], "session");
            EXPECT_EQ(end["kingdom"], "end");
            EXPECT_EQ(end["meta"], (plat::Value{{"complete", true}}));
            // The end belongs to the session it ends, not to the one that follows.
            EXPECT_EQ(end["session_id"], first);
            // The total runs to the last activity, not to the restart, so the 181 idle seconds are
            // left out.
            EXPECT_EQ(end["totalSessionTime"].get<int64_t>(), last - start);
        }
        TearDown();
    }
}

TEST_F(SessionTest, TheCounterCountsOnFromItsStoredValue) {
    // The value has to be stored before the tracker exists; its new session then makes the 7 an 8.
    plat::UserDefaults::standardUserDefaults().setObject(RZTrack::kSessionCountKey, 7);
    RZTrack::shared();
    settle();
    EXPECT_EQ(counter(), 8);
}

TEST_F(SessionTest, ResigningActiveEndsTheSessionIncompleteAndSavesItsLastActivity) {
    RZTrack::shared();
    settle();
    const std::string id = RZTrack::getSessionID().value();
    // The 30 seconds set the time of resigning apart from the start, so the file check below can
    // tell whether the timestamp was really updated.
    plat::Clock::setWallTime(plat::Clock::wallTime() + 30);
    plat::NotificationCenter::defaultCenter().post(plat::Application::WillResignActiveNotification);
    ASSERT_TRUE(until([&] { return records().size() >= 2; }));
    // Two records are enough to end the wait; settling afterwards lets a surplus one appear and
    // fail the comparison.
    settle();
    std::vector<std::string> kingdoms;
    for (const auto& r : records()) {
        kingdoms.push_back(r["kingdom"].get<std::string>());
        EXPECT_EQ(r["session_id"], id);
        if (r["kingdom"] == "end") {
            // Resigning marks the end as not complete, unlike the end after too long an idle time,
            // which carries true.
            EXPECT_EQ(r["meta"], (plat::Value{{"complete", false}}));
        }
    }
    // Sorting leaves the order in which the two records were stored out of the check.
    std::sort(kingdoms.begin(), kingdoms.end());
    EXPECT_EQ(kingdoms, (std::vector<std::string>{"did-enter-background", "end"}));
    EXPECT_FALSE(RZTrack::shared().active());
    EXPECT_EQ(sessionFile()["timestamp"].get<int64_t>(), static_cast<int64_t>(std::floor(plat::Clock::wallTime())));
    EXPECT_EQ(sessionFile()["session_id"], id);
}

} // namespace
