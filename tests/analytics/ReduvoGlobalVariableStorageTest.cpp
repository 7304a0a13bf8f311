/*
 * Exercises the agent's shared settings store: plain fields that last as long as the store,
 * settings kept in a persisted globals map, and the size limits on session properties and origins.
 * The tests call the store's own getters and setters, and reach the same map from the other side
 * through globals() and putGlobal(), so a value can be planted without a setter or checked without
 * a getter. A new store comes from cleanup() or, with the saved file read back, from restart().
 * File names depend on the API key, so the key has to be set before saving.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "AgentStateFixture.h"
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoUtil.h"
#include "platform/Bundle.h"
#include "platform/KeyedArchiver.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/Value.h"
#include "support/VirtualTime.h"

namespace analytics {
namespace {

using Map = ReduvoGlobalPersistentManager::Map;
using plat::Value;

// Gives the tests direct access to the persisted map beside the store, so a getter's fallback and
// a setter's effect can be checked separately.
class ReduvoGlobalVariableStorageTest : public AgentStateFixture {
protected:
    // The map is copied inside the synchronous read, so the returned value stays unchanged when
    // the live map is written later.
    static Value globals() {
        Value out;
        maps()->readSync(Map::Globals, [&](Value& map) { out = map; });
        return out;
    }
    // Writes past the store's setters, which lets a test plant a value of the wrong type, such as
    // "fast" for a bit rate.
    static void putGlobal(const std::string& key, const Value& value) {
        maps()->writeSync(Map::Globals, [&](Value& map) { map[key] = value; });
    }
    // n properties "k0".."k<n-1>".
    static Value properties(int n, const std::string& prefix = "k") {
        // Starts from an explicit empty object, so n = 0 gives {} and not null; the store's tests
        // tell the two apart.
        Value d = Value::object();
        for (int i = 0; i < n; ++i)
            d[prefix + std::to_string(i)] = i;
        return d;
    }
};

TEST_F(ReduvoGlobalVariableStorageTest, AFreshStoreCarriesTheDefaults) {
    const auto s = store();
    EXPECT_EQ(s->pauseSecondsBeforeStartingNewSession, 10);
    EXPECT_EQ(s->age, -1);
    EXPECT_EQ(s->appApplicationState, -1);
    EXPECT_TRUE(s->sessionReportsOnCloseEnabled);
    EXPECT_TRUE(s->sessionReportsOnPauseEnabled);
    EXPECT_TRUE(s->eventLoggingEnabled);
    EXPECT_TRUE(s->udidEnabled);
    EXPECT_FALSE(s->crashReportingEnabled);
    EXPECT_FALSE(s->backgroundSessionEnabled);
    EXPECT_FALSE(s->pulseMonitoringEnabled);
    EXPECT_FALSE(s->startSessionCalled);
    EXPECT_EQ(s->adsFetchCount, 0);
    EXPECT_FALSE(s->apiKey().has_value());
    EXPECT_FALSE(s->pauseTime().has_value());
    EXPECT_FALSE(s->userID().has_value());
    EXPECT_EQ(s->sessionParameters(), Value::object());
    EXPECT_EQ(s->launchOptions(), Value::object());
    EXPECT_EQ(s->originSets(), Value::array());
    // The expected version is read from the bundle at run time, so the test holds whatever version
    // the test bundle carries.
    const Value bundleVersion = plat::Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleVersion");
    ASSERT_TRUE(bundleVersion.is_string());
    EXPECT_EQ(s->appVersion(), bundleVersion.get<std::string>());
}

TEST_F(ReduvoGlobalVariableStorageTest, CleanupGivesANewStoreWithTheDefaults) {
    // This pointer is held past cleanup(), so the second store cannot reuse the first one's
    // address and the comparison of pointers means something.
    const auto first = store();
    first->age = 30;
    first->setUserID("u");
    ReduvoGlobalVariableStorage::cleanup();
    const auto second = store();
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(second->age, -1);
    EXPECT_FALSE(second->userID().has_value());
}

TEST_F(ReduvoGlobalVariableStorageTest, ApiKeyLosesOnlyItsSpaces) {
    // Spaces go from the middle as well as from the ends, while the tab and the newline stay: "ab
    // c\td \n e" becomes "abc\td\ne".
    store()->setApiKey("  ab c\td \n e  ");
    EXPECT_EQ(store()->apiKey(), "abc\td\ne");
}

TEST_F(ReduvoGlobalVariableStorageTest, MaxBitRateFallsBackTo500) {
    EXPECT_EQ(store()->maxBitRateKbps(), 500);
    // Zero, a negative number and a non-number all give 500, while 1 is already accepted, so the
    // rule is "a number above zero" with no higher minimum.
    for (auto [stored, expected] :
         {std::pair<Value, int>{0, 500}, {-3, 500}, {"fast", 500}, {1, 1}, {300, 300}}) {
        SCOPED_TRACE(stored.dump());
        putGlobal(ReduvoGlobalVariableStorage::kMaxBitRateKbpsKey, stored);
        EXPECT_EQ(store()->maxBitRateKbps(), expected);
    }
    store()->setMaxBitRateKbps(250);
    EXPECT_EQ(store()->maxBitRateKbps(), 250); // the synchronous read follows the asynchronous write
}

TEST_F(ReduvoGlobalVariableStorageTest, AdTrackingSettingIsStoredAsYesWhenNeverSet) {
    // Has to run before the getter below, because that getter writes the default into the map when
    // the key is absent.
    EXPECT_FALSE(globals().contains(ReduvoGlobalVariableStorage::kAdTrackingKey));
    EXPECT_TRUE(store()->lastAdTrackingEnabledSetting());
    // Reading alone has stored the value: the getter returned true and left true behind in the
    // map.
    EXPECT_EQ(globals()[ReduvoGlobalVariableStorage::kAdTrackingKey], true);
    store()->setLastAdTrackingEnabledSetting(false);
    EXPECT_FALSE(store()->lastAdTrackingEnabledSetting());
}

TEST_F(ReduvoGlobalVariableStorageTest, PersistedSettingsDefaultsAndRemoval) {
    const auto s = store();
    EXPECT_FALSE(s->appInstallProcessDone());
    EXPECT_FALSE(s->analyticsEnabled());
    EXPECT_EQ(s->logLevel(), 0);
    EXPECT_FALSE(s->guidAsIDForSessionReports().has_value());
    s->setAppInstallProcessDone(true);
    s->setGuidAsIDForSessionReports("ABC");
    EXPECT_TRUE(s->appInstallProcessDone());
    EXPECT_EQ(s->guidAsIDForSessionReports(), "ABC");
    // Passing no value removes the key from the map instead of storing a null, which the
    // contains() check below tells apart.
    s->setGuidAsIDForSessionReports(std::nullopt);
    EXPECT_FALSE(s->guidAsIDForSessionReports().has_value());
    EXPECT_FALSE(globals().contains(ReduvoGlobalVariableStorage::kGuidAsIDKey));
    // These two are planted in the map while the store already exists; it returns them at once, so
    // it reads the map on each call here and keeps no earlier copy.
    putGlobal(ReduvoGlobalVariableStorage::kAnalyticsEnabledKey, true);
    putGlobal(ReduvoGlobalVariableStorage::kLogLevelKey, 3);
    EXPECT_TRUE(s->analyticsEnabled());
    EXPECT_EQ(s->logLevel(), 3);
}

TEST_F(ReduvoGlobalVariableStorageTest, SixSettingsSurviveARestartAndTheRestDoNot) {
    // The key comes first because its hash is part of the file name; the restart below must use
    // the same key to find the file again.
    store()->setApiKey("KEY");
    const auto s = store();
    s->setMaxBitRateKbps(64);
    s->setAppInstallProcessDone(true);
    s->setGuidAsIDForSessionReports("GUID");
    s->setLastAdTrackingEnabledSetting(false);
    putGlobal(ReduvoGlobalVariableStorage::kAnalyticsEnabledKey, true);
    putGlobal(ReduvoGlobalVariableStorage::kLogLevelKey, 2);
    // The user ID and the age live only in the store, so they are set here to show that saving
    // leaves them out.
    s->setUserID("user");
    s->age = 40;
    // Saving must come before the restart, since the values expected afterwards can only come back
    // from the file.
    s->savePersistentGlobalsToDisk();
    drain(Map::Globals);

    restart("KEY");
    const auto after = store();
    EXPECT_EQ(after->maxBitRateKbps(), 64);
    EXPECT_TRUE(after->appInstallProcessDone());
    EXPECT_EQ(after->guidAsIDForSessionReports(), "GUID");
    EXPECT_FALSE(after->lastAdTrackingEnabledSetting());
    EXPECT_TRUE(after->analyticsEnabled());
    EXPECT_EQ(after->logLevel(), 2);
    EXPECT_FALSE(after->userID().has_value());
    EXPECT_EQ(after->age, -1);
}

TEST_F(ReduvoGlobalVariableStorageTest, SessionPropertiesWithinTheLimit) {
    const auto s = store();
    // The default limit is 20 and a single call must stay below it: 19 properties are taken, 20
    // are refused as a whole and not cut down.
    s->recordSessionProperties(properties(19));
    EXPECT_EQ(s->sessionParameters().size(), 19u);
    s->recordSessionProperties(properties(20, "x"));
    EXPECT_EQ(s->sessionParameters(), properties(19)); // refused, unchanged
    // An empty object and a null both clear the properties, and the result is null, unlike the
    // empty object that a fresh store holds.
    s->recordSessionProperties(Value::object());
    EXPECT_TRUE(s->sessionParameters().is_null());
    s->recordSessionProperties(properties(1));
    s->recordSessionProperties(Value());
    EXPECT_TRUE(s->sessionParameters().is_null());
}

TEST_F(ReduvoGlobalVariableStorageTest, SessionPropertiesMergeOnlyOverTwoOrMore) {
    const auto s = store();
    // With only one property held, the next call replaces it instead of merging, so "a" is gone
    // once "b" is recorded.
    s->recordSessionProperties({{"a", 1}});
    s->recordSessionProperties({{"b", 2}});
    EXPECT_EQ(s->sessionParameters(), Value({{"b", 2}}));

    // One property is held here, so this call replaces it; the next one finds two and merges. The
    // newer value wins for a shared key, so "c" goes from 3 to 4.
    s->recordSessionProperties({{"a", 1}, {"c", 3}});
    s->recordSessionProperties({{"b", 2}, {"c", 4}});
    const Value merged = s->sessionParameters();
    EXPECT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged["a"], 1);
    EXPECT_EQ(merged["b"], 2);
    EXPECT_EQ(merged["c"], 4);
}

TEST_F(ReduvoGlobalVariableStorageTest, MergingStopsWhereTheLimitIsReached) {
    const auto s = store();
    s->recordSessionProperties(properties(15));
    // The limit is tested after a key has gone in, so a merge can end at exactly 20, a size that a
    // single call is refused for.
    s->recordSessionProperties(properties(10, "n")); // 15 + 4 = 19 fit, the 5th new key makes 20
    const Value merged = s->sessionParameters();
    EXPECT_EQ(merged.size(), 20u);
    EXPECT_TRUE(merged.contains("n4"));
    EXPECT_FALSE(merged.contains("n5"));
}

TEST_F(ReduvoGlobalVariableStorageTest, StoredConfigurationSetsThePropertiesLimit) {
    // The class tag is what makes this dictionary a configuration. Its limit of 5 works like the
    // default one: 5 properties are refused and 4 are kept.
    putGlobal(ReduvoGlobalVariableStorage::kPulseSettingsKey,
              {{plat::kClassTag, "ReduvoPulseSettings"},
               {"analytics", {{"analytics_enabled", true}, {"max_session_properties", 5}}}});
    const auto s = store();
    s->recordSessionProperties(properties(5));
    // The refused call leaves the fresh store's empty object in place, where clearing would have
    // left null.
    EXPECT_EQ(s->sessionParameters(), Value::object());
    s->recordSessionProperties(properties(4));
    EXPECT_EQ(s->sessionParameters().size(), 4u);
    // A configuration without a usable limit keeps the default rather than refusing everything.
    putGlobal(
        ReduvoGlobalVariableStorage::kPulseSettingsKey,
        {{plat::kClassTag, "ReduvoPulseSettings"}, {"analytics", {{"max_session_properties", "many"}}}});
    // The four properties already held, k0 to k3, are among these nineteen, so merging adds only
    // fifteen new keys and ends at 19.
    s->recordSessionProperties(properties(19));
    EXPECT_EQ(s->sessionParameters().size(), 19u);
    // A plain dictionary there is no configuration: the default limit holds.
    putGlobal(ReduvoGlobalVariableStorage::kPulseSettingsKey,
              {{"analytics", {{"max_session_properties", 5}}}});
    s->recordSessionProperties(properties(19));
    EXPECT_EQ(s->sessionParameters().size(), 19u);
}

TEST_F(ReduvoGlobalVariableStorageTest, OriginsKeepOneEntryPerNameAtTheEnd) {
    const auto s = store();
    // Nine parameters are the most an origin may bring; ten are refused in the next test.
    s->recordOrigin("first", "1.0", properties(9));
    s->recordOrigin("second", "2.0", {{"reduvoOriginVersion", "mine"}});
    // Recording a known name drops its old entry and appends a new one. That moves "second" to the
    // front, and the nine earlier parameters are lost, not merged.
    s->recordOrigin("first", "1.1", Value::object());
    const Value sets = s->originSets();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0]["originName"], "second");
    EXPECT_EQ(sets[0]["parameters"]["reduvoOriginVersion"], "mine"); // the caller's own wins
    EXPECT_EQ(sets[1]["originName"], "first");
    EXPECT_EQ(sets[1]["parameters"], Value({{"reduvoOriginVersion", "1.1"}}));
}

TEST_F(ReduvoGlobalVariableStorageTest, OriginsRefuseTenParametersAndEmptyNames) {
    const auto s = store();
    // The capture must exist before the calls, or the line logged for the empty name would be
    // missed.
    plat::LogCapture capture;
    s->recordOrigin("o", "1", properties(10));
    s->recordOrigin("", "1", Value::object());
    EXPECT_EQ(s->originSets(), Value::array());
    EXPECT_TRUE(capture.contains("Not logging Event eventName[] due to invalid eventName"));
    EXPECT_FALSE(s->isMoPubIntegration());
    // The flag follows the recorded origins: it is false while the list is empty and true once
    // this one name is in it.
    s->recordOrigin(ReduvoGlobalVariableStorage::kMoPubOriginName, "1", Value::object());
    EXPECT_TRUE(s->isMoPubIntegration());
}

// The facade records on its caller's thread while the session reads on its queue.
TEST_F(ReduvoGlobalVariableStorageTest, RecordingBesideAReaderHandsOutWholeCopies) {
    const auto s = store();
    // The reader only counts bad copies in an atomic, and the main thread judges the total after
    // the join.
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            const Value sets = s->originSets();
            for (const Value& entry : sets)
                if (!entry.contains("originName") || !entry.contains("parameters"))
                    ++torn;
            const Value p = s->sessionParameters();
            if (!p.is_null() && p.size() > 20) // a merge may reach the limit itself
                ++torn;
        }
    });
    // The numbers keep every call acceptable: i % 9 gives at most 8 parameters and 1 + i % 18 at
    // most 18 properties. Three key prefixes make the property sets differ, so merges run up to
    // the limit while the reader looks on.
    for (int i = 0; i < 300; ++i) {
        s->recordOrigin("o" + std::to_string(i % 7), std::to_string(i), properties(i % 9));
        s->recordSessionProperties(properties(1 + i % 18, "p" + std::to_string(i % 3)));
    }
    // Must be set before the join, since the reader loops until it sees it.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // The 300 calls use only the names o0 to o6, and a repeated name replaces its entry, so seven
    // remain.
    EXPECT_EQ(s->originSets().size(), 7u);
}

TEST_F(ReduvoGlobalVariableStorageTest, PendingTimersAreInvalidatedAndForgotten) {
    // Comes before the timer is scheduled, so that the one-second timer runs on the virtual clock.
    testsupport::VirtualTime time;
    int fired = 0;
    auto timer = plat::Timer::scheduled(1.0, false, [&](plat::Timer&) { ++fired; });
    store()->addPendingUrlTimer(timer);
    store()->removePendingUrlTimers();
    EXPECT_FALSE(timer->isValid());
    EXPECT_TRUE(store()->pendingUrlTimers().empty());
    // Passes the timer's due time of one second, so a timer that was forgotten but not invalidated
    // would still fire and be counted.
    time.runFor(2.0);
    EXPECT_EQ(fired, 0);
}

TEST_F(ReduvoGlobalVariableStorageTest, FileNamesComeFromStemKeyHashAndVersion) {
    // FNV-1a of "a" is 0xe40c292c.
    EXPECT_EQ(ReduvoGlobalVariableStorage::apiKeyHash("a"), static_cast<int32_t>(0xe40c292cu));
    // Having no key hashes to 0, which is the 0 in the first file name below.
    EXPECT_EQ(ReduvoGlobalVariableStorage::apiKeyHash(std::nullopt), 0);
    const std::string folder = ReduvoUtil::filePathDirectory();
    EXPECT_EQ(ReduvoGlobalVariableStorage::persistentGlobalsFilePath(),
              folder + "/.reduvoPropertiesData0_194.archive");
    store()->setApiKey("a");
    const auto path = ReduvoGlobalVariableStorage::persistentCookiesFilePath();
    // The hash is printed as a signed number: 0xe40c292c is -468965076 in 32 bits, so the minus
    // sign belongs to the hash and is no separator.
    EXPECT_EQ(path, folder + "/.reduvoCkData-468965076_194.archive");
    // Created holding an empty dictionary.
    const auto stored = plat::KeyedUnarchiver::unarchiveObjectWithFile(*path);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, Value::object());
}

} // namespace
} // namespace analytics
