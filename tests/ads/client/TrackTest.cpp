// Event tracking: the reporting table, levels from the stored configuration, the batch file
// rewritten after every record, and uploads (at 50 records, after errors, every 240 s) that
// keep a batch on disk until the server has acknowledged it.
#include "ClientTestSupport.h"
#include "ads/client/RZHError.h"
#include "platform/Clock.h"

#include <cmath>
#include <string>

using namespace clienttest;
using ads::RZTrack;

namespace {

// The observer set in SetUp copies each stored record into `stored`, and the upload side is read
// back from the loopback server. A test turns levels on with storeLevels, reports, waits with
// until for a count to be reached, and then looks at the contents. A test that never calls
// storeLevels runs with no level on.
class TrackTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        // The uploads are signed with the host's secret, known once the host has started.
        ads::Roriziviva::sharedRoriziviva()->setAppId(kAppId);
        ads::Roriziviva::sharedRoriziviva()->setAppSignature(kSignature);
        // The callback takes the same lock as the three helpers below, so a record that arrives
        // while a test is polling cannot change the vector under a reader.
        RZTrack::setStoredObserver([this](const plat::Value& record) {
            std::lock_guard lock(mutex);
            stored.push_back(record);
        });
    }
    size_t storedCount() {
        std::lock_guard lock(mutex);
        return stored.size();
    }
    // Returns a copy, so a caller can walk the records without holding the lock while more arrive.
    std::vector<plat::Value> storedRecords() {
        std::lock_guard lock(mutex);
        return stored;
    }
    void clearStored() {
        std::lock_guard lock(mutex);
        stored.clear();
    }
    // Records n "ad-show" reports and waits until they are on disk.
    void recordShows(int n, const std::string& location = "Game Over") {
        // The count is taken before reporting, so the helper also works on top of earlier records:
        // after 49 records, one more report waits for 50.
        const size_t before = storedCount();
        // Each report gets its own location, which ends up in the record's phylum. recordShows(2,
        // "second") gives "second#0" and "second#1", and the upload tests tell batches apart by
        // these.
        for (int i = 0; i < n; ++i)
            RZTrack::trackAdShow("interstitial", location + "#" + std::to_string(i), "ad-1");
        // A failed ASSERT here leaves only this helper; the calling test goes on with its next
        // line.
        ASSERT_TRUE(until([&] { return storedCount() >= before + static_cast<size_t>(n); }));
    }
    std::vector<std::string> batchFiles() {
        std::vector<std::string> out;
        // A directory that cannot be listed counts as one without files. skipFile leaves out the
        // session file and hidden names, so an empty result means that no batch is waiting, not
        // that the directory is empty.
        for (const auto& name : ads::RZPersistenceStore::namesOfFilesInDirectory(RZTrack::kTrackDirectory)
                                    .value_or(std::vector<std::string>{}))
            if (!RZTrack::skipFile(name))
                out.push_back(name);
        // Sorted so that comparisons do not depend on the order in which the directory is listed.
        std::sort(out.begin(), out.end());
        return out;
    }
    // The events of every "/api/track" request, in arrival order.
    std::vector<plat::Value> uploaded() {
        std::vector<plat::Value> out;
        for (const auto& r : server.received())
            if (r.request.path == "/api/track") {
                // The signature check runs on each call, for each track request so far, including
                // those the server was scripted to refuse. Events of a batch that was sent twice
                // therefore appear twice in the result.
                EXPECT_TRUE(r.signatureValid);
                for (const auto& e : r.body["track"]["events"])
                    out.push_back(e);
            }
        return out;
    }
    void flushNow() {
        // The flush is only queued on the main queue and has not run when this returns, so callers
        // follow it with until or settle.
        plat::DispatchQueue::main().async([] { RZTrack::shared().flushNow(); });
    }

    std::mutex mutex;
    std::vector<plat::Value> stored;
};

TEST_F(TrackTest, BeforeAnyConfigurationNothingIsRecordedStoredOrSent) {
    // Both calls come before any storeLevels, so no level is on. The four checks below look at the
    // observer, the tracker's memory, the disk and the server in turn.
    RZTrack::trackAdShow("interstitial", "Game Over", "ad-1");
    RZTrack::trackLoadError("interstitial", "Game Over", 5);
    time.runFor(2); // the load error's upload request comes and finds nothing
    settle();
    EXPECT_EQ(storedCount(), 0u);
    EXPECT_TRUE(RZTrack::shared().events().empty());
    EXPECT_TRUE(batchFiles().empty());
    EXPECT_EQ(countOf(server, "/api/track"), 0);
}

TEST_F(TrackTest, EveryReportFillsItsFieldsAtItsLevel) {
    struct Row {
        const char* name;
        std::function<void()> report;
        std::vector<std::string> fields; // event, kingdom, phylum, class, family, genus
        const char* level;
        // A row that names no meta expects an empty object in the record.
        plat::Value meta = plat::Value::object();
    };
    // The code 6 turns up as the text "6" in the class field of both error rows, and the status
    // added on the next line becomes their meta.
    auto error = ads::RZHError::errorWithCBLoadError(6, "-[X y]");
    error.addMetaData({{"status", 404}});
    // The number is the impression type: 3 is reported as "rewarded-video" here, and the 5 of the
    // errorWithType row as "interstitial". The location goes to phylum and the ad id to family.
    const ads::RZImpressionFacts impression{3, "Store", "ad-9"};
    // The stack is stored as one string with a carriage return after each frame, the last one
    // included, so two frames give "frame 0\rframe 1\r".
    RZTrack::Exception exception{"NSRangeException", "index 3 beyond bounds", {"frame 0", "frame 1"}};
    using S = std::vector<std::string>;
    // Flags are expected as "1" or "0" and numbers as decimal text, so -4 stays "-4" and
    // 18446744073709551615 must not pass through a signed or floating type. Arguments do not
    // always land in the order they are passed: the install click takes video "v" before ad "a"
    // but stores "a" in phylum and "v" in class.
    const std::vector<Row> rows = {
        {"sessionStart", [] { RZTrack::trackSessionStart(); }, S{"session", "start", "", "", "", ""}, "session"},
        {"sessionEvent", [] { RZTrack::trackSessionEvent("pause"); }, S{"session", "pause", "", "", "", ""}, "session"},
        {"adGet", [] { RZTrack::trackAdGet("interstitial", "L", true); }, S{"ad-get", "interstitial", "L", "1", "single", ""}, "system"},
        {"adGetBatch", [] { RZTrack::trackAdGetBatch("in-play", "L"); }, S{"ad-get", "in-play", "L", "1", "batch", ""}, "system"},
        {"adHas", [] { RZTrack::trackAdHas("interstitial", "L", false); }, S{"ad-has", "interstitial", "L", "0", "", ""}, "system"},
        {"adShow", [] { RZTrack::trackAdShow("interstitial", "L", "a"); }, S{"ad-show", "interstitial", "L", "a", "", ""}, "system"},
        {"adClick", [] { RZTrack::trackAdClick("interstitial", "L", "a"); }, S{"ad-click", "interstitial", "L", "a", "", ""}, "system"},
        {"moreAppsClick", [] { RZTrack::trackAdMoreAppsClick("more-apps", "L", "a", -4); }, S{"ad-click", "more-apps", "L", "a", "-4", ""}, "system"},
        {"videoClick", [] { RZTrack::trackAdVideoClick("rewarded-video", "L", "a", "install"); }, S{"ad-click", "rewarded-video", "L", "a", "install", ""}, "system"},
        {"adClose", [] { RZTrack::trackAdClose("interstitial", "L", "a"); }, S{"ad-close", "interstitial", "L", "a", "", ""}, "system"},
        {"adLoaded", [] { RZTrack::trackAdLoaded("interstitial", "a", true); }, S{"ad-loaded", "interstitial", "a", "1", "", ""}, "system"},
        {"loadError", [] { RZTrack::trackLoadError("interstitial", "L", 18446744073709551615ull); }, S{"load-error", "interstitial", "L", "18446744073709551615", "", ""}, "error"},
        {"errorWithImpression", [&] { RZTrack::trackErrorWithImpression(impression, error); }, S{"load-error", "rewarded-video", "Store", "6", "ad-9", *error.getErrorLocationDetails()}, "error", {{"status", 404}}},
        {"errorWithType", [&] { RZTrack::trackErrorWithImpressionType(5, "L", error); }, S{"load-error", "interstitial", "L", "6", "", *error.getErrorLocationDetails()}, "error", {{"status", 404}}},
        {"appSheet", [] { RZTrack::trackAppSheetEvent("open", "42"); }, S{"app-sheet", "open", "42", "", "", ""}, "system"},
        {"webviewError", [] { RZTrack::trackWebviewError("k", "e", "d", plat::Value{{"m", 1}}, "u"); }, S{"webview-error", "k", "e", "u", "d", ""}, "system", {{"m", 1}}},
        {"webviewCritical", [] { RZTrack::trackWebviewCriticalError("k", "e", "d", plat::Value{{"m", 1}}, "u"); }, S{"webview-error", "k", "e", "u", "d", ""}, "critical", {{"m", 1}}},
        {"webviewWarning", [] { RZTrack::trackWebviewWarning("k", "e", "d", std::nullopt, "u"); }, S{"webview-warning", "k", "e", "u", "d", ""}, "system", ""},
        {"webviewEvent", [] { RZTrack::trackWebviewEvent("k", "e", "d", plat::Value{{"m", 2}}, "u"); }, S{"webview-event", "k", "e", "u", "d", ""}, "system", {{"m", 2}}},
        {"exception", [&] { RZTrack::trackException(&exception, "RZTrack", "flush", plat::Value{{"x", 1}}); }, S{"exception", "RZTrack", "flush", "NSRangeException", "index 3 beyond bounds", "frame 0\rframe 1\r"}, "critical", {{"x", 1}}},
        {"prefetchBegin", [] { RZTrack::trackVideoPrefetchBegin(); }, S{"video-prefetcher", "begin", "", "", "", ""}, "system"},
        {"prefetchCacheEvent", [] { RZTrack::trackVideoPrefetchCacheEvent("cache", "hit", "f"); }, S{"cache", "hit", "f", "", "", ""}, "system"},
        {"prefetchSynchronize", [] { RZTrack::trackVideoPrefetchSynchronize(1, 2, 3); }, S{"video-prefetcher", "synchronize", "1", "2", "3", ""}, "system"},
        {"downloadStart", [] { RZTrack::trackVideoPrefetchDownloadStart("u", "f"); }, S{"video-prefetcher", "start", "u", "f", "", ""}, "system"},
        {"downloadFailure", [] { RZTrack::trackVideoPrefetchDownloadFailure("u", "f", "t", "e"); }, S{"video-prefetcher", "failure", "u", "f", "t", "e"}, "system"},
        {"downloadSuccess", [] { RZTrack::trackVideoPrefetchDownloadSuccess("u", "f", "t"); }, S{"success", "u", "f", "t", "", ""}, "system"},
        {"prefetchComplete", [] { RZTrack::trackVideoPrefetchComplete(); }, S{"video-prefetcher", "complete", "", "", "", ""}, "system"},
        {"confirmationShow", [] { RZTrack::trackVideoConfirmationShow("k", "a"); }, S{"confirmation-show", "k", "a", "", "", ""}, "system"},
        {"confirmationDismiss", [] { RZTrack::trackVideoConfirmationDismiss("k", "a", true); }, S{"confirmation-dismiss", "k", "a", "1", "", ""}, "system"},
        {"playAnotherDismiss", [] { RZTrack::trackVideoPlayAnotherDismiss("k", "a", false, true); }, S{"play-another-dismiss", "k", "a", "0", "1", ""}, "system"},
        {"installClick", [] { RZTrack::trackVideoInstallClick("k", "v", "a", 10, -20); }, S{"install-click", "k", "a", "v", "10", "-20"}, "system"},
        {"closeShow", [] { RZTrack::trackVideoPlayerCloseShow("k", "a", 5); }, S{"close-show", "k", "a", "5", "", ""}, "system"},
        {"replay", [] { RZTrack::trackVideoPlayerReplay("k", "a"); }, S{"replay", "k", "a", "", "", ""}, "system"},
        {"openExternalUrl", [] { RZTrack::trackOpenExternalUrl("http://x", "click"); }, S{"open-external-url", "click", "http://x", "", "", ""}, "debug"},
        {"openExternalUrlError", [] { RZTrack::trackOpenExternalUrlError("http://x", "click"); }, S{"open-external-url-error", "click", "http://x", "", "", ""}, "error"},
        {"playerStart", [] { RZTrack::trackVideoPlayerStart("k", "a", 2); }, S{"playback-start", "k", "a", "2", "", ""}, "system"},
        {"playerStop", [] { RZTrack::trackVideoPlayerStop("k", "a"); }, S{"playback-stop", "k", "a", "", "", ""}, "system"},
        {"controlsToggle", [] { RZTrack::trackVideoPlayerControlsToggle("k", "a", true); }, S{"controls-toggle", "k", "a", "1", "", ""}, "system"},
        {"requestEvent", [] { RZTrack::trackRequestEvent("e", "k", "p", std::nullopt, "f", "g", plat::Value{{"r", 1}}); }, S{"e", "k", "p", "", "f", "g"}, "debug", {{"r", 1}}},
    };
    RZTrack::shared(); // the tracker's own session start is not part of the table
    // Lets the session start's own work land before the first row clears the list and counts to
    // one.
    settle();
    const char* keys[] = {"event", "kingdom", "phylum", "class", "family", "genus"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Only the row's level is on: a report at another level records nothing.
        storeLevels({{row.level, true}});
        // Cleared after the levels change and before the report, so the single record waited for
        // below can only be this row's.
        clearStored();
        row.report();
        ASSERT_TRUE(until([&] { return storedCount() == 1; }));
        const plat::Value record = storedRecords()[0];
        for (size_t i = 0; i < 6; ++i)
            EXPECT_EQ(record[keys[i]], row.fields[i]) << keys[i];
        EXPECT_EQ(record["meta"], row.meta);
        // The fallback "?" turns a missing session id into a failed comparison instead of an
        // exception that would end the test.
        EXPECT_EQ(record["session_id"], RZTrack::shared().sessionID().value_or("?"));
        // The exact number of keys catches one that is added or dropped without being compared
        // above.
        EXPECT_EQ(record.size(), 11u);
    }
}

TEST_F(TrackTest, ADisabledErrorLevelRecordsNothingButStillAsksForAnUpload) {
    storeLevels({{"system", true}, {"error", false}});
    recordShows(1);
    // Its level is off, so it leaves no record, yet it is what causes the upload: the single show
    // before it is far below the fifty that would send a batch by themselves.
    RZTrack::trackLoadError("interstitial", "Game Over", 5);
    ASSERT_TRUE(until([&] { return countOf(server, "/api/track") == 1; }));
    settle();
    const auto events = uploaded();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "ad-show");
}

TEST_F(TrackTest, TheFiftiethRecordUploadsTheWholeBatchAndOpensANewOne) {
    // With only this level on, the tracker's own session start is not recorded, so the fifty shows
    // are exactly the batch.
    storeLevels({{"system", true}});
    // Read before the first record, because the name changes once the batch is closed for upload.
    const std::string first = RZTrack::shared().currentFileCacheName();
    recordShows(49);
    settle();
    // Two seconds outlast the one-second delay of an upload, so one wrongly asked for at 49
    // records would have arrived by the check below.
    time.runFor(2);
    EXPECT_EQ(countOf(server, "/api/track"), 0);
    recordShows(1);
    ASSERT_TRUE(until([&] { return countOf(server, "/api/track") == 1; }));
    settle();
    EXPECT_EQ(uploaded().size(), 50u);
    EXPECT_NE(RZTrack::shared().currentFileCacheName(), first);
    EXPECT_TRUE(batchFiles().empty()); // acknowledged, so deleted
}

TEST_F(TrackTest, AFailedUploadKeepsTheBatchForTheNextUpload) {
    storeLevels({{"system", true}});
    // The script stays in force for this path until server.clear() below, so the first upload is
    // refused.
    server.scriptBody("/api/track", {{"status", 500}}, 500);
    recordShows(3, "first");
    // The name has to be read before the flush, which closes this batch and opens another under a
    // new name.
    const std::string kept = RZTrack::shared().currentFileCacheName();
    flushNow();
    ASSERT_TRUE(until([&] { return countOf(server, "/api/track") == 1; }));
    settle();
    // Only the refused batch is on disk. The batch opened after it has no record yet and so no
    // file.
    EXPECT_EQ(batchFiles(), std::vector<std::string>{kept});

    // This drops the scripted refusal but keeps the list of requests. The count of three below is
    // the refused upload, its repeat and the second batch.
    server.clear();
    time.runFor(RZTrack::kRetryDelay); // a refused batch goes again once its back-off has passed
    recordShows(2, "second");
    flushNow();
    ASSERT_TRUE(until([&] { return countOf(server, "/api/track") == 3; }));
    settle();
    EXPECT_TRUE(batchFiles().empty());
    // A multiset, because how often an event was sent matters here and not just whether it was.
    std::multiset<std::string> phyla;
    for (const auto& e : uploaded())
        phyla.insert(e["phylum"].get<std::string>());
    // The first batch went twice (refused, then accepted); the second once.
    EXPECT_EQ(phyla.count("first#0"), 2u);
    EXPECT_EQ(phyla.count("second#1"), 1u);
}

TEST_F(TrackTest, TwoBatchesOpenedInOneSecondHaveTwoNames) {
    // Whole seconds as text: a wall time of 1000.7 gives "1000", which both names must begin with.
    const std::string second = std::to_string(static_cast<long long>(std::floor(plat::Clock::wallTime())));
    const std::string a = RZTrack::generateFileCacheName(), b = RZTrack::generateFileCacheName();
    EXPECT_NE(a, b);
    // rfind with position 0 can match only at the start of the string, which makes it a prefix
    // test.
    EXPECT_EQ(a.rfind(second, 0), 0u) << a; // named by the second they opened in
    EXPECT_EQ(b.rfind(second, 0), 0u) << b;

    // Two refused uploads of batches opened back to back: both batches stay, whole.
    storeLevels({{"system", true}});
    // Both uploads are refused, so neither file is deleted. If the two batches shared a name, the
    // second would overwrite the first and "a#0" would be gone from disk.
    server.scriptBody("/api/track", {{"status", 500}}, 500);
    recordShows(1, "a");
    flushNow();
    ASSERT_TRUE(until([&] { return countOf(server, "/api/track") == 1; }));
    recordShows(1, "b");
    flushNow();
    // At least two and not exactly two, since the upload of "b" may take the refused batch along
    // again.
    ASSERT_TRUE(until([&] { return countOf(server, "/api/track") >= 2; }));
    settle();
    const auto files = batchFiles();
    ASSERT_EQ(files.size(), 2u);
    std::set<std::string> phyla;
    for (const auto& f : files) {
        const auto batch = RZTrack::loadBatch(f);
        ASSERT_TRUE(batch);
        for (const auto& e : (*batch)["events"])
            phyla.insert(e["phylum"].get<std::string>());
    }
    EXPECT_EQ(phyla, (std::set<std::string>{"a#0", "b#0"}));
}

TEST_F(TrackTest, TheTimerOnTheMainLoopUploadsEvery240Seconds) {
    storeLevels({{"system", true}});
    RZTrack::shared();
    settle();
    EXPECT_TRUE(RZTrack::shared().hasFlushTimer());
    // Taken once the tracker exists and has its timer, so the 240 seconds are measured from about
    // the moment the timer began.
    const double started = time.now();
    // The request carries a wall-clock stamp, which cannot be compared with time.now(), so the
    // start is noted on both clocks.
    const double startedWall = plat::Clock::wallTime();
    recordShows(2);
    // Recording may itself have used up virtual time. If it took 3 seconds this runs for 235, so
    // the check for no upload falls at 238 seconds after the start, just short of the timer.
    time.runFor(238 - (time.now() - started));
    settle();
    EXPECT_EQ(countOf(server, "/api/track"), 0);
    ASSERT_TRUE(until([&] { return countOf(server, "/api/track") == 1; }));
    // When the upload was made (the request is stamped as it is signed), not when it arrived:
    // virtual time goes on while the bytes travel on real threads.
    const auto all = server.received();
    // Dereferenced without a check for end, which the wait above allows: a track request has
    // already been received.
    const auto upload = *std::find_if(all.begin(), all.end(), [](const auto& r) { return r.request.path == "/api/track"; });
    ASSERT_TRUE(upload.body.contains("timestamp"));
    const double madeAt = std::stod(upload.body["timestamp"].get<std::string>());
    // Rounding the start down can add almost a second: a start at 100.9 counts as 100, so an
    // upload made 241 seconds later, at 341.9, reads as 241.9 and still fits.
    EXPECT_LE(madeAt - std::floor(startedWall), 242.0); // 240 s, then the upload's one-second delay
    EXPECT_GE(madeAt - std::floor(startedWall), 238.0);
    EXPECT_EQ(uploaded().size(), 2u);
}

TEST_F(TrackTest, LeftOverBatchesGoWithTheNextUploadButNotTheSessionFileOrHiddenFiles) {
    storeLevels({{"system", true}});
    RZTrack::shared();
    settle();
    // Written straight to disk in the form of a batch, with an "events" array, as if an earlier
    // run had left it there.
    ads::RZPersistenceStore::persistDictionary(
        {{"events", plat::Value::array({{{"event", "left-over"}}})}}, RZTrack::kTrackDirectory, "1000-1-1");
    ads::RZPersistenceStore::persistDictionary({{"x", 1}}, RZTrack::kTrackDirectory, ".DS_Store");
    // No new record: an upload finds nothing to do, left-overs included.
    flushNow();
    settle();
    EXPECT_EQ(countOf(server, "/api/track"), 0);

    recordShows(1);
    flushNow();
    // Each batch travels in a request of its own, one for the left-over and one for the new
    // record.
    ASSERT_TRUE(until([&] { return countOf(server, "/api/track") == 2; }));
    settle();
    std::vector<std::string> events;
    for (const auto& e : uploaded())
        events.push_back(e["event"].get<std::string>());
    // The two requests may arrive in either order, so the events are sorted before comparing.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"ad-show", "left-over"}));
    const auto names = ads::RZPersistenceStore::namesOfFilesInDirectory(RZTrack::kTrackDirectory).value();
    // The hidden file and the session file must survive the upload: they are neither sent nor
    // deleted with the batches.
    EXPECT_NE(std::find(names.begin(), names.end(), ".DS_Store"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), RZTrack::kSessionFile), names.end());
    EXPECT_TRUE(batchFiles().empty());
}

TEST_F(TrackTest, TimestampsAfter2038AreKeptWhole) {
    storeLevels({{"system", true}, {"session", true}});
    // This is above 2147483647, the largest signed 32-bit value, so a timestamp narrowed anywhere
    // on its way would differ below. The half second is dropped in both stored timestamps.
    plat::Clock::setWallTime(4102444800.5); // 2100-01-01
    recordShows(1);
    const plat::Value record = storedRecords().back();
    EXPECT_EQ(record["clientTimestamp"].get<int64_t>(), 4102444800);
    // The session length is a difference of times, and a narrowed operand could turn it negative.
    EXPECT_GE(record["totalSessionTime"].get<int64_t>(), 0);
    const auto file = ads::RZPersistenceStore::loadObjectInDirectory(RZTrack::kTrackDirectory, RZTrack::kSessionFile);
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["timestamp"].get<int64_t>(), 4102444800);
}

TEST_F(TrackTest, AnExceptionReportWithoutAMethodRecordsNothingAndDoesNotUpload) {
    storeLevels({{"critical", true}, {"system", true}});
    // One record gives an upload something to send. With an empty batch no request would be made
    // anyway, and the count of zero at the end would prove nothing.
    recordShows(1);
    RZTrack::Exception exception{"E", "r", {}};
    RZTrack::trackException(&exception, "RZTrack", std::nullopt, plat::Value::object());
    RZTrack::trackException(nullptr, "RZTrack", "flush", plat::Value::object());
    // Longer than the upload's one-second delay, so a request caused by either call would have
    // been made by now.
    time.runFor(3);
    settle();
    EXPECT_EQ(storedCount(), 1u);
    EXPECT_EQ(countOf(server, "/api/track"), 0);
}

} // namespace
