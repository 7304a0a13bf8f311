#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "AdsTestSupport.h"
#include "ApiTestSupport.h"
#include "ImageTestSupport.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZPersistenceStore.h"
#include "ads/net/RZVideoPrefetcher.h"
#include "ads/net/RZWebImageCache.h"
#include "platform/Clock.h"
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/FileManager.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/StoredFile.h"
#include "support/AdServer.h"
#include "support/OddThings.h"
#include "support/VirtualTime.h"

using namespace ads;
using adstest::runMainUntil;

namespace {

struct PrefetchContext : RZPrefetchContext {
    std::atomic<bool> webview{true}, disabled{false};
    std::atomic<int64_t> ttl{864000}, maxBytes{50000000};
    mutable std::mutex mutex;
    std::vector<std::string> events;
    bool prefetchDisabled() const override { return disabled; }
    bool webviewMode() const override { return webview; }
    int64_t cacheTimeToLive() const override { return ttl; }
    int64_t cacheMaxBytes() const override { return maxBytes; }
    void track(const std::string& event, const plat::Value&) override {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
};

// Records the prefetcher's notifications in the order they were posted.
struct NotificationLog {
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<plat::NotificationCenter::Token> tokens;
    NotificationLog() {
        for (const char* name : {RZVideoPrefetchCompleteNotification, RZVideoPrefetchWillNotRunNotification,
                                 RZDownloadCompleteNotification, "video-downloaded", "success"})
            tokens.push_back(plat::NotificationCenter::defaultCenter().addObserver(
                name, nullptr, [this, name](const plat::Notification&) {
                    std::lock_guard lock(mutex);
                    names.push_back(name);
                }));
    }
    int count(const std::string& name) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(names.begin(), names.end(), name));
    }
};

std::string readFile(const std::string& path) {
    return plat::FileManager::contentsAtPath(path).value_or("");
}

class RZVideoPrefetcherTest : public testing::Test {
protected:
    void SetUp() override {
        adstest::clearCachesAndPreferences();
        RZVideoPrefetcher::setContext(prefetchContext);
        RZNetworkManager::shared();
        ASSERT_TRUE(adstest::setNetwork(plat::Reachability::kReachable, 2));
        // Files the listings name; each counts its GETs.
        for (const auto& [name, body] : files)
            server.server().on("GET", "/files/" + name, [this, body = body, name = name](const auto&) {
                std::lock_guard lock(mutex);
                ++gets[name];
                return testsupport::HttpReply{200, "application/octet-stream", body, {}};
            });
    }
    void TearDown() override { RZVideoPrefetcher::setContext(nullptr); }

    std::string url(const std::string& name) { return server.server().url("/files/" + name); }
    int getsOf(const std::string& name) {
        std::lock_guard lock(mutex);
        return gets[name];
    }
    plat::Value webListing() {
        return {{"status", 200},
                {"message", "ok"},
                {"cache_assets",
                 {{"templates",
                   plat::Value::array(
                       {{{"template", "t1"},
                         {"elements",
                          plat::Value::array({
                              {{"type", "html"}, {"name", "page.html"}, {"value", url("page.html")}},
                              {{"type", "js"},
                               {"name", "app.js"},
                               {"value", url("app.js")},
                               {"param", "{{script}}"}},
                              {{"type", "param"}, {"param", "{{title}}"}, {"value", "Hi SUBSTITUTABLE"}},
                          })}}})},
                  {"videos", plat::Value::array({{{"name", "clip.mp4"}, {"value", url("clip.mp4")}}})}}}};
    }
    // A listing of (category, file) pairs, each file served by this fixture.
    plat::Value listingOf(const std::vector<std::pair<std::string, std::string>>& entries) {
        plat::Value assets = plat::Value::object();
        for (const auto& [category, name] : entries)
            assets[category].push_back({{"name", name}, {"value", url(name)}});
        return {{"status", 200}, {"message", "ok"}, {"cache_assets", assets}};
    }
    // Starts a cycle and runs the main loop until it is over.
    bool runCycle(RZVideoPrefetcher& prefetcher, NotificationLog& log) {
        const int before = log.count(RZVideoPrefetchCompleteNotification);
        prefetcher.prefetchVideos();
        return runMainUntil([&] {
            return log.count(RZVideoPrefetchCompleteNotification) > before &&
                   prefetcher.state() == RZVideoPrefetcher::Idle && prefetcher.pendingDownloadCount() == 0;
        });
    }
    std::string listingPath() { return context->getAPIEndpointWebPrefetch(); }

    std::map<std::string, std::string> files{
        {"page.html", "<p>{{title}} <script src=\"{{script}}\"></script></p>"},
        {"app.js", "var x = 1;"},
        {"clip.mp4", std::string(3000, 'v')},
        {"x", "escaped"}};
    std::shared_ptr<PrefetchContext> prefetchContext = std::make_shared<PrefetchContext>();
    // Before the server: its threads may still be answering a late download while it stops.
    std::mutex mutex;
    std::map<std::string, int> gets;
    adstest::ContextGuard context;
    testsupport::AdServer server{context->appSignature_};
    adstest::EndpointGuard endpoint{server.baseURL()};
    adstest::NetworkOverride restore;
};

// The lines that say `path` was moved aside.
size_t linesSettingAside(const plat::LogCapture& lines, const std::string& path) {
    size_t naming = 0;
    for (const auto& [level, line] : lines.lines())
        naming += line.find(path) != std::string::npos && line.find("moved it") != std::string::npos ? 1 : 0;
    return naming;
}

} // namespace

TEST_F(RZVideoPrefetcherTest, ATemplatePageThatCannotBeReadIsSetAsideOnceNotSkippedAtEveryShowing) {
    server.scriptBody(listingPath(), webListing());
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    ASSERT_TRUE(runCycle(*prefetcher, log));
    auto record = prefetcher->fileRecord("page.html");
    ASSERT_TRUE(record);
    const std::string path = record->path();
    for (const auto& thing : testsupport::oddThings()) {
        SCOPED_TRACE(thing.name);
        thing.put(path);
        std::optional<std::string> page = "";
        plat::LogCapture lines;
        EXPECT_TRUE(testsupport::endsWithin(5, path, [&] { page = prefetcher->getTemplateHTML("t1"); }));
        EXPECT_FALSE(page);
        if (std::string(thing.name) == "a file no one may open") {
            // Its read only fails: the page may be whole, and stays for a later read.
            EXPECT_EQ(linesSettingAside(lines, path), 0u) << lines.text();
            EXPECT_TRUE(plat::StoredFile::standsThere(path));
            continue;
        }
        EXPECT_EQ(linesSettingAside(lines, path), 1u) << lines.text();
        EXPECT_FALSE(plat::StoredFile::standsThere(path));
        lines.clear();
        EXPECT_TRUE(testsupport::endsWithin(5, path, [&] { page = prefetcher->getTemplateHTML("t1"); }));
        EXPECT_FALSE(page);
        EXPECT_EQ(lines.text().find("moved it"), std::string::npos) << lines.text();
    }
}

// A cached video is handed to the decoder, whose open of a FIFO holds the caller for ever: only a
// regular file that can be read is handed over; anything else is set aside once, with one line,
// but a file whose open only fails, which stays.
TEST_F(RZVideoPrefetcherTest, ACachedVideoThatCannotBeReadIsSetAsideNotHandedToThePlayer) {
    server.scriptBody(listingPath(), listingOf({{"videos", "clip.mp4"}}));
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    ASSERT_TRUE(runCycle(*prefetcher, log));
    const std::string path = RZVideoPrefetcher::filePath("videos", "clip.mp4");
    ASSERT_TRUE(prefetcher->videoURLWithID("v1", "clip.mp4"));
    for (const auto& thing : testsupport::oddThings()) {
        SCOPED_TRACE(thing.name);
        thing.put(path);
        std::optional<std::string> url = "";
        plat::LogCapture lines;
        EXPECT_TRUE(
            testsupport::endsWithin(5, path, [&] { url = prefetcher->videoURLWithID("v1", "clip.mp4"); }));
        EXPECT_FALSE(url) << *url;
        if (std::string(thing.name) == "a file no one may open") {
            // Its open only fails: not handed over, and left for a later read.
            EXPECT_EQ(linesSettingAside(lines, path), 0u) << lines.text();
            EXPECT_TRUE(plat::StoredFile::standsThere(path));
            continue;
        }
        EXPECT_EQ(linesSettingAside(lines, path), 1u) << lines.text();
        EXPECT_FALSE(plat::StoredFile::standsThere(path));
    }
}

TEST_F(RZVideoPrefetcherTest, AWebCycleDownloadsEachFileOnceWritesTheRecordsAndNotifiesInOrder) {
    server.scriptBody(listingPath(), webListing());
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    ASSERT_TRUE(runCycle(*prefetcher, log));
    for (const char* name : {"page.html", "app.js", "clip.mp4"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(getsOf(name), 1);
        auto record = prefetcher->fileRecord(name);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, RZAdUnitFileData::Ready);
        EXPECT_EQ(readFile(record->path()), files[name]);
    }
    // The stored template is a property list of its listing entry.
    auto stored = plat::Plist::readFile(RZVideoPrefetcher::cacheFolder("templates") + "/t1");
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["template"], "t1");
    EXPECT_TRUE(prefetcher->isTemplateReady("t1"));
    EXPECT_EQ(prefetcher->getTemplateHTML("t1"), "<p>Hi t1 <script src=\"app.js\"></script></p>");
    // Three downloads, each "success" then its download-complete; the cycle's end after the last success.
    {
        std::lock_guard lock(log.mutex);
        const auto end = std::find(log.names.begin(), log.names.end(), RZVideoPrefetchCompleteNotification);
        ASSERT_NE(end, log.names.end());
        EXPECT_EQ(std::count(end, log.names.end(), "success"), 0);
        EXPECT_EQ(std::count(log.names.begin(), end, "success"), 3);
    }
    EXPECT_EQ(log.count("success"), 3);
    EXPECT_EQ(log.count(RZDownloadCompleteNotification), 3);
    EXPECT_EQ(log.count("video-downloaded"), 1);
    // The request reported the empty cache; the next one reports what it now holds.
    ASSERT_TRUE(runCycle(*prefetcher, log));
    const auto received = server.received();
    ASSERT_GE(received.size(), 2u);
    const plat::Value assets = received.back().body["ad"]["cache_assets"];
    EXPECT_EQ(assets["templates"], plat::Value::array({"t1"}));
    EXPECT_EQ(assets["videos"], plat::Value::array({"clip.mp4"}));
    EXPECT_EQ(getsOf("page.html"), 1);
}

TEST_F(RZVideoPrefetcherTest, EveryCycleEndReleasesParkedLoadsNotOnlyTheFirst) {
    server.scriptFault(listingPath(), "/status/500");
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    ASSERT_TRUE(runCycle(*prefetcher, log));
    EXPECT_TRUE(prefetcher->isComplete());
    // A load parked during the second cycle is released when that cycle ends.
    server.clear();
    server.scriptBody(listingPath(), webListing());
    ASSERT_TRUE(runCycle(*prefetcher, log));
    EXPECT_EQ(log.count(RZVideoPrefetchCompleteNotification), 2);
}

// A load that finds the listing unanswered parks itself for a retry while the answer arrives:
// the answer's release (the listed notification, on which parked loads are retried) comes only
// once the load is parked, never between its look and its parking, which would leave it parked
// until the cycle's files have all come.
TEST_F(RZVideoPrefetcherTest, ALoadParkedAsTheListingIsAnsweredIsReleasedByThatAnswer) {
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        bool asked = false, answer = false;
    };
    auto held = std::make_shared<Held>();
    server.server().on("POST", listingPath(), [held](const testsupport::HttpRequest&) {
        std::unique_lock lock(held->mutex);
        held->asked = true;
        held->changed.notify_all();
        held->changed.wait_for(lock, std::chrono::seconds(30), [&] { return held->answer; });
        return testsupport::AdServer::jsonReply(
            {{"status", 200}, {"message", "ok"}, {"cache_assets", plat::Value::object()}});
    });
    std::atomic<bool> parked{false}, listed{false}, releasedBeforeParking{false};
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        RZVideoPrefetchListedNotification, nullptr, [&](const plat::Notification&) {
            releasedBeforeParking = releasedBeforeParking || !parked;
            listed = true;
        });
    auto prefetcher = RZVideoPrefetcher::create();
    prefetcher->prefetchVideos();
    {
        std::unique_lock lock(held->mutex);
        ASSERT_TRUE(held->changed.wait_for(lock, std::chrono::seconds(30), [&] { return held->asked; }));
    }
    // From a thread of its own, as an ad's load comes: the answer reaches the prefetcher through
    // the main queue, which runs meanwhile.
    std::atomic<bool> delayed{false}, asked{false};
    std::thread load([&] {
        delayed = prefetcher->delayRequest([&] {
            // The answer comes while the load parks; the time given it to pass the parking is the
            // point here.
            {
                std::lock_guard lock(held->mutex);
                held->answer = true;
                held->changed.notify_all();
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!listed && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            parked = true;
        });
        asked = true;
    });
    const bool over = runMainUntil([&] { return listed && asked; });
    load.join();
    ASSERT_TRUE(over);
    EXPECT_TRUE(delayed);
    EXPECT_FALSE(releasedBeforeParking)
        << "the listing's answer released the parked loads before this one parked";
    EXPECT_FALSE(prefetcher->delayRequest());
    ASSERT_TRUE(runMainUntil([&] { return prefetcher->state() == RZVideoPrefetcher::Idle; }));
}

TEST_F(RZVideoPrefetcherTest, StartsAreRefusedWhileACycleRunsOrWhenDisabled) {
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    prefetchContext->disabled = true;
    prefetcher->prefetchVideos();
    EXPECT_EQ(log.count(RZVideoPrefetchWillNotRunNotification), 1);
    EXPECT_EQ(prefetcher->state(), RZVideoPrefetcher::Idle);
    prefetchContext->disabled = false;
    server.scriptBody(listingPath(), webListing());
    prefetcher->prefetchVideos();
    prefetcher->prefetchVideos(); // refused: one cycle at a time
    ASSERT_TRUE(runMainUntil([&] {
        return log.count(RZVideoPrefetchCompleteNotification) == 1 && prefetcher->pendingDownloadCount() == 0;
    }));
    EXPECT_EQ(server.receivedCount(), 1u);
    EXPECT_EQ(getsOf("clip.mp4"), 1);
}

TEST_F(RZVideoPrefetcherTest, AListingThatIsNotJSONIsLoggedWithItsBytesEscaped) {
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    testsupport::HttpReply reply{200, "application/json", "\xff\x01garbage", {}};
    server.scriptReply(listingPath(), reply);
    adstest::VerboseLog verbose;
    adstest::StderrCapture capture;
    prefetcher->prefetchVideos();
    std::string text;
    ASSERT_TRUE(runMainUntil([&] {
        text = capture.text();
        return text.find("Getting prefetch list failed") != std::string::npos;
    }));
    capture.restore();
    const size_t line = text.find("Getting prefetch list failed");
    ASSERT_NE(line, std::string::npos) << text;
    const std::string rest = text.substr(line, text.find("\nRoriziviva (", line) - line);
    EXPECT_EQ(rest.find('\xff'), std::string::npos) << rest;
    EXPECT_EQ(rest.find('\x01'), std::string::npos) << rest;
    EXPECT_NE(rest.find("\\xff"), std::string::npos) << rest;
}

TEST_F(RZVideoPrefetcherTest, AFileOlderThanTheTimeToLiveIsEvictedByTheNextCycleAndFetchedAgain) {
    server.scriptBody(listingPath(), listingOf({{"videos", "clip.mp4"}, {"js", "app.js"}}));
    {
        auto prefetcher = RZVideoPrefetcher::create();
        NotificationLog log;
        ASSERT_TRUE(runCycle(*prefetcher, log));
    }
    // Eleven days pass for the video; the script stays fresh.
    const std::string video = RZVideoPrefetcher::videosFolder() + "/clip.mp4";
    ASSERT_TRUE(RZSetModificationDate(video, plat::Clock::wallTime() - 11 * 86400.0));
    // The next process lists only the script: the old video goes and is not fetched again.
    server.scriptBody(listingPath(), listingOf({{"js", "app.js"}}));
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    ASSERT_TRUE(runCycle(*prefetcher, log));
    EXPECT_FALSE(plat::FileManager::fileExists(video));
    EXPECT_FALSE(prefetcher->fileRecord("clip.mp4")) << "the record leaves with its file";
    EXPECT_EQ(getsOf("app.js"), 1);
    // Listed again, it is downloaded again.
    ASSERT_TRUE(RZSetModificationDate(RZVideoPrefetcher::cacheFolder("js") + "/app.js",
                                      plat::Clock::wallTime() - 11 * 86400.0));
    server.scriptBody(listingPath(), listingOf({{"videos", "clip.mp4"}, {"js", "app.js"}}));
    ASSERT_TRUE(runCycle(*prefetcher, log));
    EXPECT_EQ(getsOf("clip.mp4"), 2);
    EXPECT_TRUE(plat::FileManager::fileExists(video));
    EXPECT_EQ(getsOf("app.js"), 1) << "listed and present: the old file is confirmed, not fetched again";
}

// Hidden files are files of the cache like any other, and an interrupted atomic write's temporary
// file is cleared away: nothing stays on disk that eviction cannot see.
TEST_F(RZVideoPrefetcherTest, HiddenFilesAndStrayTemporaryFilesAreEvictedLikeAnyOther) {
    const std::string videos = RZVideoPrefetcher::videosFolder();
    ASSERT_TRUE(plat::FileManager::createDirectory(videos, true));
    struct Case {
        std::string name;
        double ageDays;
        bool kept;
    };
    const Case cases[] = {
        {".hidden.mp4", 11, false},         // too old, not listed
        {".clip.mp4.tmp-a1B2c3", 1, false}, // an atomic write that never finished
        {".fresh.mp4.tmp-z9Y8x7", 0, true}, // may be being written right now
        {"clip.mp4", 11, true},             // too old, but listed again: fetched again
    };
    for (const Case& c : cases) {
        const std::string path = videos + "/" + c.name;
        ASSERT_TRUE(plat::FileManager::writeAtomically(path, "old bytes"));
        ASSERT_TRUE(RZSetModificationDate(path, plat::Clock::wallTime() - c.ageDays * 86400.0));
    }
    server.scriptBody(listingPath(), listingOf({{"videos", "clip.mp4"}}));
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    ASSERT_TRUE(runCycle(*prefetcher, log));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plat::FileManager::fileExists(videos + "/" + c.name), c.kept);
    }
}

TEST_F(RZVideoPrefetcherTest, NamesThatLeadOutsideTheCacheAreRefused) {
    struct Case {
        const char* what;
        plat::Value assets;
    };
    const std::string escape = url("x");
    const Case cases[] = {
        {"category", {{"../../x", plat::Value::array({{{"name", "x"}, {"value", escape}}})}}},
        {"file name", {{"videos", plat::Value::array({{{"name", "../../x"}, {"value", escape}}})}}},
        {"template id",
         {{"templates",
           plat::Value::array({{{"template", "../../x"}, {"elements", plat::Value::array()}}})}}},
        {"element type",
         {{"templates",
           plat::Value::array(
               {{{"template", "t2"},
                 {"elements",
                  plat::Value::array({{{"type", "../.."}, {"name", "x"}, {"value", escape}}})}}})}}},
    };
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.scriptBody(listingPath(), {{"status", 200}, {"message", "ok"}, {"cache_assets", c.assets}});
        ASSERT_TRUE(runCycle(*prefetcher, log));
        for (const std::string& path :
             {plat::Paths::caches() + "/x", plat::Paths::home() + "/x",
              RZVideoPrefetcher::cacheFolder() + "/x", plat::Paths::caches() + "/../x"})
            EXPECT_FALSE(plat::FileManager::fileExists(path)) << path;
    }
    EXPECT_EQ(getsOf("x"), 0);
}

// A name with a control byte is no name of the cache: a terminal would act on it, and a log line
// quoting it could be made to look like another. Such names are refused before any download.
TEST_F(RZVideoPrefetcherTest, NamesWithControlBytesAreRefusedAndTheRefusalIsEscaped) {
    const std::string names[] = {"clip\x1b[2J.mp4", "clip\n.mp4", std::string("cl\0ip.mp4", 7),
                                 "clip\x7f.mp4", "\x01"};
    plat::Value files = plat::Value::array();
    for (const auto& name : names)
        files.push_back({{"name", name}, {"value", url("x")}});
    files.push_back({{"name", "fine.mp4"}, {"value", url("x")}});
    server.scriptBody(listingPath(),
                      {{"status", 200}, {"message", "ok"}, {"cache_assets", {{"videos", files}}}});
    // Such a file left by an earlier version, which no record could see, goes as the cache loads.
    const std::string left = RZVideoPrefetcher::videosFolder() + "/old\x1b[1m.mp4";
    ASSERT_TRUE(plat::FileManager::createDirectory(RZVideoPrefetcher::videosFolder(), true));
    ASSERT_TRUE(plat::FileManager::writeAtomically(left, "old"));
    adstest::VerboseLog verbose;
    adstest::StderrCapture capture;
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    ASSERT_TRUE(runCycle(*prefetcher, log));
    const std::string text = capture.text();
    capture.restore();
    EXPECT_EQ(getsOf("x"), 1) << "only the good name was fetched";
    EXPECT_TRUE(plat::FileManager::fileExists(RZVideoPrefetcher::videosFolder() + "/fine.mp4"));
    EXPECT_FALSE(plat::FileManager::fileExists(left));
    for (const auto& name : names) {
        SCOPED_TRACE(RZLog::escapedExcerpt(name));
        EXPECT_FALSE(RZIsSafeCacheName(name));
        EXPECT_FALSE(prefetcher->fileRecord(name));
    }
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\x7f'), std::string::npos);
}

// The two failure lines that name a file of the cache quote its path (and the system's error,
// which quotes it again) escaped, as every line that shows what a server sent.
TEST_F(RZVideoPrefetcherTest, FailuresToMoveOrDeleteAFileQuoteItsPathEscaped) {
    const std::string name = "caf\xc3\xa9\\.js";
    const std::string video = "vid\xc3\xa9o\\.mp4";
    struct Case {
        const char* line;
        std::string escaped;           // the file's name as the line must quote it
        std::function<bool()> arrange; // false: this machine cannot make that failure happen
    };
    const std::string stuck = RZVideoPrefetcher::videosFolder() + "/" + video;
    const Case cases[] = {
        {"failed to move cached to final path", "caf\\xc3\\xa9\\\\.js",
         [&] {
             // A plain file where the category folder should be: the move into place fails.
             return plat::FileManager::createDirectory(RZVideoPrefetcher::cacheFolder(), true) &&
                    plat::FileManager::writeAtomically(RZVideoPrefetcher::cacheFolder("js"), "in the way");
         }},
        {"Failed to delete cached file at path", "vid\\xc3\\xa9o\\\\.mp4",
         [&] {
             // An old file nobody lists, which the disk will not let go.
             if (!plat::FileManager::createDirectory(RZVideoPrefetcher::videosFolder(), true) ||
                 !plat::FileManager::writeAtomically(stuck, "old") ||
                 !RZSetModificationDate(stuck, plat::Clock::wallTime() - 11 * 86400.0))
                 return false;
             return adstest::makeUndeletable(stuck);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        adstest::clearCachesAndPreferences();
        if (!c.arrange()) {
            adstest::makeDeletable(stuck);
            ASSERT_EQ(&c, &cases[std::size(cases) - 1]) << "could not arrange the failure";
            GTEST_SKIP() << "this machine cannot make a file undeletable";
        }
        server.scriptBody(listingPath(), listingOf({{"js", name}}));
        server.server().on("GET", "/files/" + name, [](const auto&) {
            return testsupport::HttpReply{200, "application/javascript", "var x;", {}};
        });
        adstest::VerboseLog verbose;
        adstest::StderrCapture capture;
        {
            auto prefetcher = RZVideoPrefetcher::create();
            NotificationLog log;
            ASSERT_TRUE(runCycle(*prefetcher, log));
        }
        const std::string text = adstest::unwrapped(capture.text());
        capture.restore();
        adstest::makeDeletable(stuck);
        const size_t at = text.find(c.line);
        ASSERT_NE(at, std::string::npos) << text;
        const std::string line = text.substr(at, text.find("\nRoriziviva (", at) - at);
        EXPECT_EQ(line.find("\xc3"), std::string::npos) << line;
        EXPECT_NE(line.find(c.escaped), std::string::npos) << line;
    }
}

TEST_F(RZVideoPrefetcherTest, DownloadFailuresRetryOnceThenCountAndFailTheTemplate) {
    plat::Value listing = webListing();
    listing["cache_assets"]["templates"][0]["elements"][1]["value"] = server.server().url("/status/500");
    server.scriptBody(listingPath(), listing);
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    ASSERT_TRUE(runCycle(*prefetcher, log));
    auto record = prefetcher->fileRecord("app.js");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, RZAdUnitFileData::Needed);
    EXPECT_EQ(record->failures, 2u);
    EXPECT_TRUE(record->failed());
    EXPECT_FALSE(prefetcher->isTemplateReady("t1"));
    EXPECT_TRUE(prefetcher->isTemplateFailed("t1"));
    // Two successes and one file failed for good: three finishes, each notified once.
    EXPECT_EQ(log.count(RZDownloadCompleteNotification), 3);
    EXPECT_EQ(log.count("success"), 2);
}

// The client offers gzip and the transport hands the body over decoded; the announced length is
// the compressed one, so it must not be held against the file.
TEST_F(RZVideoPrefetcherTest, ACompressedResponseIsAcceptedWhole) {
    std::string script;
    for (int i = 0; script.size() < 20000; ++i)
        script += "var value" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
    server.server().on("GET", "/files/big.js", [script](const auto&) {
        return testsupport::HttpReply{200, "application/javascript", script, {}};
    });
    server.scriptBody(
        listingPath(),
        {{"status", 200},
         {"message", "ok"},
         {"cache_assets", {{"js", plat::Value::array({{{"name", "big.js"}, {"value", url("big.js")}}})}}}});
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    ASSERT_TRUE(runCycle(*prefetcher, log));
    auto record = prefetcher->fileRecord("big.js");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, RZAdUnitFileData::Ready);
    EXPECT_EQ(record->failures, 0u);
    EXPECT_EQ(readFile(record->path()), script);
    // The request offered gzip, which this server then uses for scripts.
    bool offered = false;
    for (const auto& request : server.server().requests())
        if (request.path == "/files/big.js")
            for (const auto& [name, value] : request.headers)
                offered |= name == "Accept-Encoding" && value.find("gzip") != std::string::npos;
    EXPECT_TRUE(offered);
}

// A file larger than the cache may hold is stopped while it arrives, whether it announces its
// length or not: these servers hang after the first bytes, so only a stopped transfer ends.
TEST_F(RZVideoPrefetcherTest, ADownloadPastTheCacheLimitIsStoppedWhileItRuns) {
    prefetchContext->maxBytes = 100000;
    const std::string announced = server.server().url("/bytes/300000000?stallAfter=65536");
    const std::string chunked = server.server().url("/fault/chunked?bytes=300000000&stallAfter=400000");
    server.scriptBody(listingPath(),
                      {{"status", 200},
                       {"message", "ok"},
                       {"cache_assets",
                        {{"videos", plat::Value::array({{{"name", "announced.mp4"}, {"value", announced}},
                                                        {{"name", "chunked.mp4"}, {"value", chunked}}})}}}});
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    ASSERT_TRUE(runCycle(*prefetcher, log));
    for (const char* name : {"announced.mp4", "chunked.mp4"}) {
        SCOPED_TRACE(name);
        auto record = prefetcher->fileRecord(name);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, RZAdUnitFileData::Needed);
        EXPECT_TRUE(record->failed());
        EXPECT_FALSE(plat::FileManager::fileExists(record->path()));
        EXPECT_FALSE(plat::FileManager::fileExists(RZVideoPrefetcher::temporaryFolder() + "/" + name));
    }
}

namespace {

// Bytes of the files under a folder, at any depth. A file may go while it is counted (a
// transfer's file moved into place): its size then fails, as -1, and counts nothing.
uint64_t bytesUnder(const std::string& folder) {
    uint64_t total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code sizeError;
        if (!it->is_regular_file(sizeError))
            continue;
        const uintmax_t size = it->file_size(sizeError);
        if (!sizeError)
            total += size;
    }
    return total;
}

} // namespace

// The byte budget holds for what a listing brings too. Thirty listed files, four and a half times
// the budget between them: the cache keeps those that fit, gives them the room of an unlisted
// file, and the next cycle neither fetches again what it kept nor goes over.
TEST_F(RZVideoPrefetcherTest, AListingLargerThanTheBudgetKeepsTheBudget) {
    constexpr int64_t kBudget = 500000;
    constexpr size_t kFileBytes = 150000;
    prefetchContext->maxBytes = kBudget;
    const std::string unlisted = RZVideoPrefetcher::videosFolder() + "/earlier.mp4";
    ASSERT_TRUE(plat::FileManager::createDirectory(RZVideoPrefetcher::videosFolder(), true));
    ASSERT_TRUE(plat::FileManager::writeAtomically(unlisted, std::string(300000, 'e')));
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 30; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        server.server().on("GET", "/files/" + name, [this, name, i](const auto&) {
            std::lock_guard lock(mutex);
            ++gets[name];
            return testsupport::HttpReply{
                200, "application/octet-stream", std::string(kFileBytes, char('a' + i % 26)), {}};
        });
        entries.emplace_back("media", name);
    }
    server.scriptBody(listingPath(), listingOf(entries));
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    std::vector<std::string> kept;
    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(runCycle(*prefetcher, log));
        EXPECT_LE(bytesUnder(RZVideoPrefetcher::cacheFolder()), static_cast<uint64_t>(kBudget));
        EXPECT_FALSE(plat::FileManager::fileExists(unlisted)) << "a listed file takes an unlisted one's room";
        std::vector<std::string> now;
        for (const auto& [category, name] : entries)
            if (plat::FileManager::fileExists(RZVideoPrefetcher::cacheFolder(category) + "/" + name))
                now.push_back(name);
        EXPECT_EQ(now.size(), 3u);
        if (cycle == 1)
            kept = now;
        else
            EXPECT_EQ(now, kept) << "what was kept stays";
        for (const auto& name : kept)
            EXPECT_EQ(getsOf(name), 1) << name << " was fetched again";
    }
    EXPECT_TRUE(plat::FileManager::entriesOfDirectory(RZVideoPrefetcher::temporaryFolder(), false)
                    .value_or(std::vector<plat::FileManager::Entry>{})
                    .empty());
}

namespace {

// Bytes this process has handed to write() so far.
uint64_t bytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    return 0;
}

} // namespace

// The budget holds for the cache as a whole, files on disk and transfers in flight together,
// whatever road names the files (the listing, two ad answers naming the same files, a template's
// files that go into the templates folder; the image folder's for the icons a list shows) and
// whatever they are: how many, how large, on how many hosts, announced or not, compressed or not,
// trickling or not. Room is reserved before a transfer starts, so a few run and none outgrows the
// room it took; a file that passed its room is neither retried nor fetched again by any road of
// the same start; a file that trickles holds up no other; and no transfer under way holds up an
// exit.
TEST_F(RZVideoPrefetcherTest, TheBudgetHoldsForFilesOnDiskAndInFlightWhateverTheRoad) {
    // AdAnswers: two answers naming the same files; AdAnswersApart: two naming half of them each.
    enum class Road { Listing, AdAnswers, AdAnswersApart, TemplatesFolder, Icons };
    // Trickle: the first file announces kTrickleBytes and sends kTricklePace bytes a second;
    // TrickleUnannounced: the first two send kUnannouncedPace bytes a second and announce no
    // length (quick enough that the low-speed bound keeps out of the way);
    // Icon: an icon of kIconSide x kIconSide pixels in a file of `bytes` bytes, shown in a row
    // kRowSide pixels high; WholeIcon: the same, asked for as it comes.
    enum class Body { Announced, Chunked, Gzip, Trickle, TrickleUnannounced, Icon, WholeIcon };
    constexpr uint64_t kTrickleBytes = 10000000, kTricklePace = 1500, kUnannouncedPace = 4000;
    constexpr int kRowSide = 154, kIconSide = 600;
    constexpr int64_t kIconBudget = 2500000;
    struct Case {
        Road road;
        int files;
        size_t bytes;
        int hosts;
        Body body;
        size_t kept;              // files the cache holds at the end
        int64_t budget = 1000000; // the icons' is the image folder's
    };
    const Case cases[] = {
        {Road::Listing, 8, 300000, 1, Body::Announced, 3},
        {Road::Listing, 8, 300000, 4, Body::Chunked, 3},
        {Road::Listing, 8, 300000, 8, Body::Gzip, 3},
        {Road::Listing, 6, 4000000, 6, Body::Gzip, 0},
        {Road::Listing, 6, 4000000, 2, Body::Chunked, 0},
        {Road::Listing, 3, 200000, 3, Body::Gzip, 3},
        // Of unknown length (chunked, or its length that of its compressed body), larger than the
        // share a transfer starts with and within the room: kept.
        {Road::Listing, 1, 700000, 1, Body::Chunked, 1},
        {Road::Listing, 1, 700000, 1, Body::Gzip, 1},
        {Road::AdAnswers, 1, 700000, 1, Body::Chunked, 1},
        // Two of unknown length that fit the room together, each larger than the room the other
        // leaves at its start: both kept.
        {Road::Listing, 2, 9000000, 2, Body::Chunked, 2, 20000000},
        {Road::Listing, 20, 4000000, 20, Body::Gzip, 0},
        {Road::Listing, 4, 2000000, 4, Body::Trickle, 3, 50000000},
        {Road::Listing, 5, 2000000, 5, Body::TrickleUnannounced, 3, 50000000},
        {Road::AdAnswers, 8, 300000, 8, Body::Announced, 3},
        {Road::AdAnswers, 8, 4000000, 8, Body::Gzip, 0},
        {Road::AdAnswers, 40, 4000000, 8, Body::Gzip, 0},
        {Road::AdAnswersApart, 40, 4000000, 8, Body::Gzip, 0},
        {Road::TemplatesFolder, 8, 4000000, 8, Body::Gzip, 0},
        {Road::TemplatesFolder, 6, 300000, 3, Body::Chunked, 3},
        // The image folder's bound made smaller than it ships: large icons are large beside it.
        {Road::Icons, 5, 1000000, 3, Body::Icon, 5, kIconBudget},
        {Road::Icons, 3, 1000000, 3, Body::WholeIcon, 3, kIconBudget},
        // Past the size any image may have, which is not the budget's.
        {Road::Icons, 2, static_cast<size_t>(RZWebImageCache::kMaxImageBytes) + 200000, 2, Body::Gzip, 0,
         kIconBudget},
    };
    struct Bound {
        ~Bound() { RZWebImageCache::sharedCache().byteBudget().setBound(RZWebImageCache::kFolderByteBudget); }
    } restoreBound;
    for (const Case& c : cases) {
        SCOPED_TRACE("road " + std::to_string(static_cast<int>(c.road)) + ": " + std::to_string(c.files) +
                     " files of " + std::to_string(c.bytes) + " bytes on " + std::to_string(c.hosts) +
                     " hosts, kind " + std::to_string(static_cast<int>(c.body)));
        adstest::clearCachesAndPreferences();
        prefetchContext->maxBytes = c.budget;
        RZWebImageCache::sharedCache().byteBudget().setBound(
            c.road == Road::Icons ? c.budget : RZWebImageCache::kFolderByteBudget);
        std::vector<std::unique_ptr<testsupport::LoopbackServer>> hosts;
        for (int h = 0; h < c.hosts; ++h)
            hosts.push_back(std::make_unique<testsupport::LoopbackServer>());
        const bool icon = c.body == Body::Icon || c.body == Body::WholeIcon;
        const int trickles = c.body == Body::Trickle ? 1 : c.body == Body::TrickleUnannounced ? 2 : 0;
        const uint64_t pace = c.body == Body::Trickle ? kTricklePace : kUnannouncedPace;
        const std::string zeros =
            icon ? std::string() : testsupport::compressedZeros(c.bytes, testsupport::ZeroFraming::Gzip);
        const std::string category = c.road == Road::TemplatesFolder ? "templates" : "media";
        plat::Value media = plat::Value::array();
        std::vector<std::string> urls;
        std::shared_ptr<const std::vector<std::string>> icons;
        for (int i = 0; i < c.files; ++i) {
            const std::string name = "m" + std::to_string(i) + ".bin";
            auto& host = *hosts[static_cast<size_t>(i % c.hosts)];
            std::string url = host.url("/files/" + name);
            if (c.body == Body::Chunked) {
                url = host.url("/fault/chunked?bytes=" + std::to_string(c.bytes) + "&file=" + name);
            } else if (i < trickles) {
                url = host.url("/bytes/" + std::to_string(kTrickleBytes) +
                               "?perSecond=" + std::to_string(pace) +
                               (c.body == Body::TrickleUnannounced ? "&chunked=1" : "") + "&file=" + name);
            } else if (icon) {
                // The hosts' handlers own what they serve: a row that failed may leave them
                // answering while the next row runs.
                if (!icons)
                    icons = std::make_shared<const std::vector<std::string>>(
                        adstest::paddedPNGs(kIconSide, kIconSide, c.bytes, c.files));
                host.on("GET", "/files/" + name, [icons, i](const testsupport::HttpRequest&) {
                    return testsupport::HttpReply{200, "image/png", (*icons)[static_cast<size_t>(i)], {}};
                });
            } else {
                host.on(
                    "GET", "/files/" + name,
                    [gzip = c.body == Body::Gzip, bytes = c.bytes, zeros](const testsupport::HttpRequest&) {
                        if (gzip)
                            return testsupport::HttpReply{
                                200, "application/octet-stream", zeros, {{"Content-Encoding", "gzip"}}};
                        return testsupport::HttpReply{
                            200, "application/octet-stream", std::string(bytes, 'b'), {}};
                    });
            }
            urls.push_back(url);
            media.push_back({{"type", category}, {"name", name}, {"value", url}});
        }
        plat::Value assets = plat::Value::object();
        if (c.road == Road::TemplatesFolder)
            assets["templates"] = plat::Value::array({{{"template", "t1"}, {"elements", media}}});
        else if (c.road == Road::Listing)
            assets["media"] = media;
        server.scriptBody(listingPath(), {{"status", 200}, {"message", "ok"}, {"cache_assets", assets}});
        const std::string folder =
            c.road == Road::Icons ? RZWebImageCache::cacheFolder() : RZVideoPrefetcher::cacheFolder();
        auto prefetcher = RZVideoPrefetcher::create();
        NotificationLog log;
        const uint64_t writtenBefore = bytesWritten();
        uint64_t diskPeak = 0, reservedPeak = 0;
        int inFlightPeak = 0;
        auto sample = [&] {
            diskPeak =
                std::max(diskPeak, bytesUnder(folder) + bytesUnder(RZVideoPrefetcher::temporaryFolder()) +
                                       bytesUnder(plat::Paths::tmp()));
            reservedPeak = std::max(reservedPeak, prefetcher->reservedBytes());
            inFlightPeak = std::max(inFlightPeak, prefetcher->transfersInFlight());
        };
        auto settled = [&] {
            return prefetcher->state() == RZVideoPrefetcher::Idle && prefetcher->pendingDownloadCount() == 0;
        };
        // The icons' loads, as a list keeps them. Shared with the loads' callbacks, which a row
        // that failed leaves running; the row waits for them before it ends all the same.
        struct Loads {
            plat::DispatchGroup group;
            std::mutex mutex;
            std::vector<RZWebImageCache::ImagePtr> shown;
            std::atomic<bool> arrived{false};
        };
        auto loads = std::make_shared<Loads>();
        loads->shown.resize(static_cast<size_t>(c.files));
        auto& shown = loads->shown;
        struct Drain {
            std::shared_ptr<Loads> loads;
            ~Drain() {
                if (loads)
                    runMainUntil([&] { return loads->arrived.load(); }, 120);
            }
        } drain;
        if (c.road == Road::Icons) {
            // Time stands still: a busy machine that takes longer than a load's time limit to
            // inflate a large body would retry it, which is not what these rows measure.
            testsupport::VirtualTime time;
            drain.loads = loads;
            for (int i = 0; i < c.files; ++i)
                RZWebImageCache::sharedCache().loadImageWithURL(
                    urls[static_cast<size_t>(i)], "",
                    [loads, i](RZWebImageCache::ImagePtr image) {
                        std::lock_guard lock(loads->mutex);
                        loads->shown[static_cast<size_t>(i)] = image;
                    },
                    &loads->group, c.body == Body::Icon ? kRowSide : 0);
            loads->group.notify(plat::DispatchQueue::main(), [weak = std::weak_ptr<Loads>(loads)] {
                if (auto held = weak.lock())
                    held->arrived = true;
            });
            ASSERT_TRUE(runMainUntil(
                [&] {
                    sample();
                    return loads->arrived.load();
                },
                120));
            for (const auto& image : shown) {
                if (!icon)
                    continue;
                ASSERT_TRUE(image);
                if (c.body == Body::Icon)
                    EXPECT_LE(std::max(image->pixelWidth(), image->pixelHeight()), kRowSide)
                        << "kept larger than the row shows it";
                else
                    EXPECT_EQ(image->pixelWidth(), kIconSide);
            }
        } else if (c.road == Road::AdAnswers || c.road == Road::AdAnswersApart) {
            // Two answers, the second once the first's files have settled.
            for (int a = 0; a < 2; ++a) {
                SCOPED_TRACE(a);
                plat::Value elements = media;
                if (c.road == Road::AdAnswersApart) {
                    elements = plat::Value::array();
                    for (int i = a * c.files / 2; i < (a + 1) * c.files / 2; ++i)
                        elements.push_back(media[static_cast<size_t>(i)]);
                }
                ASSERT_TRUE(prefetcher->createTemplateForAd("t1", "ad" + std::to_string(a),
                                                            {{"elements", elements}}));
                ASSERT_TRUE(runMainUntil([&] {
                    sample();
                    return prefetcher->pendingDownloadCount() == 0;
                }));
            }
        } else if (trickles > 0) {
            // Behind files that trickle in, the other files are asked for within a minute and
            // arrive; a trickle is given up once its pace shows it would not end within its
            // deadline (one of unknown length, at the deadline), and no road fetches it again.
            testsupport::VirtualTime time;
            prefetcher->prefetchVideos();
            const double begun = time.now();
            auto othersAsked = [&] {
                for (int i = trickles; i < c.files; ++i)
                    if (hosts[static_cast<size_t>(i % c.hosts)]->requests().empty())
                        return false;
                return true;
            };
            double elapsed = 0;
            // Beside a trickle that announced its length the others go at once: time stands still
            // until they are asked. Those of unknown length hold their share until their pace is
            // judged: time moves in steps, each step's bytes arriving before the next, and once
            // past that window the others are waited for without moving time.
            const double judged = c.body == Body::Trickle ? 0 : RZVideoPrefetcher::kPaceWindow + 5;
            while (!othersAsked()) {
                const auto due = static_cast<uint64_t>(trickles) * pace * static_cast<uint64_t>(elapsed + 1);
                ASSERT_TRUE(runMainUntil(
                    [&] {
                        sample();
                        return othersAsked() || prefetcher->cycleBytesWritten() >= due;
                    },
                    20))
                    << "the trickles' bytes did not arrive";
                if (elapsed >= judged) {
                    ASSERT_TRUE(runMainUntil(
                        [&] {
                            sample();
                            return othersAsked();
                        },
                        20))
                        << "the other files waited behind the trickles";
                    break;
                }
                if (!othersAsked()) {
                    time.runFor(5);
                    elapsed += 5;
                }
            }
            EXPECT_LT(elapsed, 60);
            ASSERT_TRUE(runMainUntil(
                [&] {
                    sample();
                    for (int i = trickles; i < c.files; ++i)
                        if (!plat::FileManager::fileExists(RZVideoPrefetcher::cacheFolder("media") + "/m" +
                                                           std::to_string(i) + ".bin"))
                            return false;
                    return true;
                },
                60))
                << "the other files did not arrive";
            for (int i = 0; i < trickles; ++i)
                EXPECT_TRUE(prefetcher->isDownloading("media", "m" + std::to_string(i) + ".bin"));
            const double deadline = c.body == Body::Trickle ? RZVideoPrefetcher::kPaceWindow
                                                            : RZVideoPrefetcher::kTransferDeadline;
            // Time moves in steps short enough for the trickles to stay above the low-speed bound,
            // each step's bytes arriving before the next.
            auto over = [&] { return log.count(RZVideoPrefetchCompleteNotification) > 0 && settled(); };
            while (!over() && elapsed < deadline + 30) {
                const int running = prefetcher->transfersInFlight();
                const uint64_t due =
                    prefetcher->cycleBytesWritten() + static_cast<uint64_t>(running) * pace * 5;
                time.runFor(5);
                elapsed += 5;
                ASSERT_TRUE(runMainUntil(
                    [&] {
                        sample();
                        return over() || prefetcher->cycleBytesWritten() >= due ||
                               prefetcher->transfersInFlight() < running;
                    },
                    20))
                    << "the trickles' bytes did not arrive";
            }
            runMainUntil(
                [&] {
                    sample();
                    return over();
                },
                20);
            ASSERT_TRUE(log.count(RZVideoPrefetchCompleteNotification) > 0 && settled())
                << "a trickle held its slot past its deadline";
            EXPECT_LE(time.now() - begun, deadline + 40);
            for (int i = 0; i < trickles; ++i) {
                const auto trickle = prefetcher->fileRecord("m" + std::to_string(i) + ".bin");
                ASSERT_TRUE(trickle);
                EXPECT_TRUE(trickle->failed());
            }
            // An ad that names a trickle finds it given up for this start.
            plat::Value first = plat::Value::array();
            first.push_back(media[0]);
            ASSERT_TRUE(prefetcher->createTemplateForAd("t1", "ad1", {{"elements", first}}));
            EXPECT_EQ(prefetcher->pendingDownloadCount(), 0u) << "fetched again after its deadline";
        } else {
            for (int cycle = 1; cycle <= 2; ++cycle) {
                SCOPED_TRACE(cycle);
                const int before = log.count(RZVideoPrefetchCompleteNotification);
                prefetcher->prefetchVideos();
                if (cycle == 1) {
                    // With its transfers under way, the cache holds no work an exit waits for.
                    ASSERT_TRUE(runMainUntil([&] {
                        sample();
                        return prefetcher->transfersInFlight() > 0 ||
                               prefetcher->state() == RZVideoPrefetcher::Idle;
                    }));
                    const auto exitBegins = std::chrono::steady_clock::now();
                    EXPECT_TRUE(plat::Clock::drainBusy(3.0));
                    EXPECT_LT(std::chrono::steady_clock::now() - exitBegins, std::chrono::seconds(3));
                }
                ASSERT_TRUE(runMainUntil([&] {
                    sample();
                    return log.count(RZVideoPrefetchCompleteNotification) > before && settled();
                }));
            }
        }
        const auto budget = static_cast<uint64_t>(c.budget);
        EXPECT_LE(inFlightPeak, RZVideoPrefetcher::kMostTransfers);
        EXPECT_LE(reservedPeak, budget);
        EXPECT_LE(diskPeak, 2 * budget) << "bytes on disk at once";
        EXPECT_LE(bytesUnder(folder), budget);
        size_t kept = 0;
        for (int i = 0; i < c.files; ++i)
            kept += c.road == Road::Icons
                        ? shown[static_cast<size_t>(i)] != nullptr
                        : plat::FileManager::fileExists(RZVideoPrefetcher::cacheFolder(category) + "/m" +
                                                        std::to_string(i) + ".bin");
        EXPECT_EQ(kept, c.kept);
        // Each file's bytes are written once at most, up to its room: no retry of a file that
        // passed its room, no second fetch of it by any road; what a start throws away stays
        // within its allowance however many cycles and answers name how many files, less than
        // twice the budget; an icon is written at the size it is shown.
        uint64_t mostWritten = 0;
        if (c.body == Body::Icon || (c.road == Road::Icons && c.body == Body::Gzip))
            mostWritten = budget;
        else if (c.body == Body::WholeIcon)
            mostWritten = static_cast<uint64_t>(c.files) * (*icons)[0].size();
        else if (trickles > 0)
            mostWritten = static_cast<uint64_t>(c.files - trickles) * c.bytes +
                          static_cast<uint64_t>(trickles) * pace *
                              static_cast<uint64_t>(RZVideoPrefetcher::kTransferDeadline + 60);
        else
            mostWritten =
                std::min<uint64_t>(static_cast<uint64_t>(c.files) * std::min<uint64_t>(c.bytes, budget),
                                   prefetcher->writeAllowance());
        EXPECT_LE(bytesWritten() - writtenBefore, mostWritten + 200000);
        if (c.road != Road::Icons && trickles == 0 && c.kept == 0) {
            EXPECT_LT(bytesWritten() - writtenBefore, 2 * budget) << "thrown away in one start";
        }
        std::map<std::string, int> fetched;
        for (const auto& host : hosts)
            for (const auto& request : host->requests())
                ++fetched[request.path + "?" + request.query];
        // Every file asked for, but where the listing or the answer is longer than it may write.
        if (c.road != Road::Icons && trickles == 0 && c.files * c.bytes > prefetcher->writeAllowance())
            EXPECT_FALSE(fetched.empty());
        else
            EXPECT_EQ(fetched.size(), static_cast<size_t>(c.files));
        // A file of unknown length that outgrew the room others held waits for that room and is
        // asked once more, never again after it passed its room.
        const int mostFetches = c.body == Body::Chunked || c.body == Body::Gzip ? 2 : 1;
        for (const auto& [file, count] : fetched)
            EXPECT_LE(count, mostFetches) << file << " was fetched " << count << " times";
        EXPECT_EQ(prefetcher->reservedBytes(), 0u);
        EXPECT_EQ(prefetcher->transfersInFlight(), 0);
    }
}

// A listed file that stops moving after its first bytes, or moves a byte now and then, holds a
// slot of the cycle only as long as the slowest answer the client takes, not until the
// resource's own time-out: the cycle ends, the file failed, the other file arrived. That bound
// counts from the answer's arrival at the client, which on a busy machine may come well after the
// server sent it: time moves only once the client has it (it then holds the room the answer
// announced, and no share).
TEST_F(RZVideoPrefetcherTest, AFileThatBarelyMovesIsGivenUpAtTheLowSpeedBound) {
    constexpr double kBound = RZNetworkManager::kLowSpeedTime;
    constexpr uint64_t kAnnounced = 10000000; // within the budget, and less than half of it
    ASSERT_LT(2 * kAnnounced, static_cast<uint64_t>(prefetchContext->maxBytes.load()));
    const std::string slow = server.server().url("/bytes/" + std::to_string(kAnnounced) + "?stallAfter=1000");
    server.scriptBody(
        listingPath(),
        {{"status", 200},
         {"message", "ok"},
         {"cache_assets",
          {{"media", plat::Value::array({{{"name", "slow.bin"}, {"value", slow}},
                                         {{"name", "clip.mp4"}, {"value", url("clip.mp4")}}})}}}});
    testsupport::VirtualTime time;
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    prefetcher->prefetchVideos();
    auto slowAsked = [&](size_t times) {
        size_t n = 0;
        for (const auto& request : server.server().requests())
            n += request.path.rfind("/bytes/", 0) == 0;
        return n >= times;
    };
    auto answered = [&] {
        const uint64_t reserved = prefetcher->reservedBytes();
        return reserved >= kAnnounced && reserved < 2 * kAnnounced;
    };
    auto over = [&] {
        return log.count(RZVideoPrefetchCompleteNotification) > 0 &&
               prefetcher->state() == RZVideoPrefetcher::Idle && prefetcher->pendingDownloadCount() == 0;
    };
    const double start = time.now();
    // The file and its one retry: each is given up at the bound, well before the request's own
    // time-out of a minute without a byte.
    for (size_t attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(runMainUntil([&] { return slowAsked(attempt) && answered(); }));
        time.runFor(kBound + 2);
    }
    ASSERT_TRUE(runMainUntil(over));
    EXPECT_LT(time.now() - start, 2 * (kBound + 2) + 10);
    const auto record = prefetcher->fileRecord("slow.bin");
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->failed());
    EXPECT_TRUE(plat::FileManager::fileExists(RZVideoPrefetcher::cacheFolder("media") + "/clip.mp4"));
}

// The files of an ad about to show do not wait behind the cycle's transfers, however long those
// take: they have slots of their own; and a file the ad fetched first is not fetched again by the
// cycle's own transfer of it, which was waiting for a slot.
TEST_F(RZVideoPrefetcherTest, AnAdsFileSkipsTheCyclesQueueAndIsNotFetchedTwice) {
    plat::Value media = plat::Value::array();
    for (int i = 0; i < RZVideoPrefetcher::kTransfersInFlight; ++i)
        media.push_back(
            {{"name", "hold" + std::to_string(i) + ".bin"},
             {"value", server.server().url("/bytes/" + std::to_string(100000 + i) + "?stallAfter=1000")}});
    media.push_back({{"name", "x"}, {"value", url("x")}});
    server.scriptBody(listingPath(),
                      {{"status", 200}, {"message", "ok"}, {"cache_assets", {{"media", media}}}});
    testsupport::VirtualTime time;
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    prefetcher->prefetchVideos();
    // The cycle's transfers, of files that stall, hold its slots; the listed "x" waits.
    ASSERT_TRUE(runMainUntil([&] {
        return prefetcher->transfersInFlight() == RZVideoPrefetcher::kTransfersInFlight &&
               prefetcher->isDownloading("media", "x");
    }));
    ASSERT_EQ(getsOf("x"), 0) << "the stalling files were to take the slots first";
    const plat::Value ad = {
        {"elements", plat::Value::array({{{"type", "media"}, {"name", "x"}, {"value", url("x")}}})}};
    auto clone = prefetcher->createTemplateForAd("t1", "ad1", ad);
    ASSERT_TRUE(clone);
    EXPECT_TRUE(runMainUntil([&] { return prefetcher->isTemplateReady(clone->ID); }, 10))
        << "the ad's file waited behind the cycle's transfers";
    // The stalling files are given up (each retried once); the cycle ends without fetching "x" again.
    auto over = [&] {
        return log.count(RZVideoPrefetchCompleteNotification) > 0 &&
               prefetcher->state() == RZVideoPrefetcher::Idle && prefetcher->pendingDownloadCount() == 0;
    };
    for (int step = 0; step < 20 && !runMainUntil(over, 0.3); ++step)
        time.runFor(RZNetworkManager::kLowSpeedTime + 1);
    ASSERT_TRUE(over());
    EXPECT_EQ(getsOf("x"), 1);
    EXPECT_EQ(prefetcher->reservedBytes(), 0u);
    EXPECT_EQ(prefetcher->transfersInFlight(), 0);
}

// A file of the listing that redirects with a body of a gibibyte compressed to a megabyte, or
// with a body without end, is followed where it points without that body being decoded or
// waited for; the other files of the listing arrive meanwhile.
TEST_F(RZVideoPrefetcherTest, RedirectsWithHugeOrEndlessBodiesHoldUpNoFileOfTheirListing) {
    std::vector<std::pair<std::string, std::string>> good;
    plat::Value videos = plat::Value::array();
    for (int i = 0; i < 5; ++i) {
        const std::string name = "good" + std::to_string(i) + ".mp4";
        files[name] = std::string(4000 + i, 'g');
        server.server().on("GET", "/files/" + name, [body = files[name]](const auto&) {
            return testsupport::HttpReply{200, "video/mp4", body, {}};
        });
        videos.push_back({{"name", name}, {"value", url(name)}});
    }
    const struct {
        const char* name;
        std::string path;
    } redirects[] = {
        {"bomb.mp4", "/fault/bomb?encoding=gzip&redirect=302&to=/files/clip.mp4"},
        {"endless.mp4", "/fault/chunked?bytes=1000000000000000&redirect=302&to=/files/app.js"},
    };
    for (const auto& r : redirects)
        videos.push_back({{"name", r.name}, {"value", server.server().url(r.path)}});
    server.scriptBody(listingPath(),
                      {{"status", 200}, {"message", "ok"}, {"cache_assets", {{"videos", videos}}}});
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    ASSERT_TRUE(runCycle(*prefetcher, log));
    for (int i = 0; i < 5; ++i) {
        const std::string name = "good" + std::to_string(i) + ".mp4";
        SCOPED_TRACE(name);
        auto record = prefetcher->fileRecord(name);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, RZAdUnitFileData::Ready);
        EXPECT_EQ(readFile(record->path()), files[name]);
    }
    EXPECT_EQ(readFile(RZVideoPrefetcher::videosFolder() + "/bomb.mp4"), files["clip.mp4"]);
    EXPECT_EQ(readFile(RZVideoPrefetcher::videosFolder() + "/endless.mp4"), files["app.js"]);
}

TEST_F(RZVideoPrefetcherTest, AResponseWithoutContentLengthCountsTheBytesReceived) {
    server.scriptBody(
        listingPath(),
        {{"status", 200},
         {"message", "ok"},
         {"cache_assets",
          {{"videos",
            plat::Value::array(
                {{{"name", "chunked.mp4"}, {"value", server.server().url("/fault/chunked?bytes=5000")}},
                 {{"name", "cut.mp4"}, {"value", server.server().url("/fault/truncated")}}})}}}});
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    ASSERT_TRUE(runCycle(*prefetcher, log));
    auto chunked = prefetcher->fileRecord("chunked.mp4");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->state, RZAdUnitFileData::Ready);
    EXPECT_EQ(readFile(chunked->path()).size(), 5000u);
    auto cut = prefetcher->fileRecord("cut.mp4");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->state, RZAdUnitFileData::Needed);
    EXPECT_FALSE(plat::FileManager::fileExists(cut->path())) << "a partial file is never put in place";
}

TEST_F(RZVideoPrefetcherTest, ADownloadThatCannotBeMovedIntoPlaceCountsAsFailed) {
    auto prefetcher = RZVideoPrefetcher::create();
    // A plain file where the category folder should be: the move into place fails.
    ASSERT_TRUE(plat::FileManager::writeAtomically(RZVideoPrefetcher::cacheFolder("js"), "in the way"));
    server.scriptBody(listingPath(), listingOf({{"js", "app.js"}}));
    NotificationLog log;
    ASSERT_TRUE(runCycle(*prefetcher, log));
    auto record = prefetcher->fileRecord("app.js");
    ASSERT_TRUE(record);
    EXPECT_NE(record->state, RZAdUnitFileData::Ready);
    EXPECT_EQ(record->failures, 2u);
    EXPECT_EQ(log.count("success"), 0);
}

TEST_F(RZVideoPrefetcherTest, ACloneDownloadsItsFilesAtOnceWithoutEndingOrStartingACycle) {
    server.scriptBody(listingPath(), webListing());
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    ASSERT_TRUE(runCycle(*prefetcher, log));
    const plat::Value ad = {
        {"elements",
         plat::Value::array({{{"type", "metadata"}, {"name", "creative"}, {"value", "SUBSTITUTABLE-b"}},
                             {{"type", "media"}, {"name", "x"}, {"value", url("x")}}})}};
    const std::string adId(40, 'a');
    auto clone = prefetcher->createTemplateForAd("t1", adId, ad);
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->ID, "t1_" + adId.substr(0, 32));
    EXPECT_EQ(clone->metaData["creative"], clone->ID + "-b");
    EXPECT_FALSE(prefetcher->isTemplateReady(clone->ID));
    ASSERT_TRUE(runMainUntil([&] { return prefetcher->isTemplateReady(clone->ID); }));
    EXPECT_EQ(getsOf("x"), 1);
    EXPECT_EQ(log.count(RZVideoPrefetchCompleteNotification), 1) << "the clone's download ends no cycle";
    EXPECT_EQ(prefetcher->state(), RZVideoPrefetcher::Idle);
    // A web view that may only read below its own folder gets links to the files, once.
    const std::string www = std::string(std::getenv("PINGPONG_HOME")) + "/www";
    EXPECT_TRUE(prefetcher->copyTemplateFiles(clone->ID, www));
    EXPECT_TRUE(prefetcher->copyTemplateFiles(clone->ID, www));
    EXPECT_EQ(readFile(www + "/media/x"), files["x"]);
    EXPECT_EQ(readFile(www + "/html/page.html"), files["page.html"]);
    // Once its ad is gone, a clone's files lose their protection at the next alignment.
    prefetcher->removeAdTemplate(*clone);
    EXPECT_TRUE(prefetcher->isTemplateFailed(clone->ID));
    prefetchContext->ttl = 0;
    ASSERT_TRUE(runCycle(*prefetcher, log));
    EXPECT_FALSE(plat::FileManager::fileExists(RZVideoPrefetcher::cacheFolder("media") + "/x"));
    EXPECT_TRUE(plat::FileManager::fileExists(RZVideoPrefetcher::cacheFolder("html") + "/page.html"));
}

// The cycle's transfer of a file is under way when an ad comes to need it: the ad's need rides
// on that transfer rather than fetching the file a second time; should it fail, its one retry
// fetches the file for both, and the cycle counts it once.
TEST_F(RZVideoPrefetcherTest, AFileAnAdNeedsWhileTheCycleFetchesItIsCountedOnceWhateverFails) {
    const struct {
        int firstStatus; // the answer to the cycle's request, held until the ad asked
        int gets;        // requests of the file in all
    } cases[] = {{500, 2}, {200, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstStatus);
        adstest::clearCachesAndPreferences();
        {
            std::lock_guard lock(mutex);
            gets.clear();
        }
        struct Gate {
            std::condition_variable opened;
            bool cloneMade = false;
        };
        auto gate = std::make_shared<Gate>();
        server.server().on("GET", "/files/page.html",
                           [this, gate, status = c.firstStatus, page = files["page.html"]](const auto&) {
                               std::unique_lock lock(mutex);
                               if (++gets["page.html"] == 1) {
                                   gate->opened.wait_for(lock, std::chrono::seconds(10),
                                                         [&] { return gate->cloneMade; });
                                   if (status != 200)
                                       return testsupport::HttpReply{status, "text/plain", "busy", {}};
                               }
                               return testsupport::HttpReply{200, "text/html", page, {}};
                           });
        server.scriptBody(listingPath(), webListing());
        auto prefetcher = RZVideoPrefetcher::create();
        NotificationLog log;
        prefetcher->prefetchVideos();
        ASSERT_TRUE(runMainUntil([&] { return getsOf("page.html") == 1; }));
        auto clone = prefetcher->createTemplateForAd("t1", "ad1", plat::Value::object());
        ASSERT_TRUE(clone);
        {
            std::lock_guard lock(mutex);
            gate->cloneMade = true;
        }
        gate->opened.notify_all();
        EXPECT_TRUE(runMainUntil(
            [&] {
                return log.count(RZVideoPrefetchCompleteNotification) == 1 &&
                       prefetcher->pendingDownloadCount() == 0;
            },
            20))
            << "state " << prefetcher->state() << ", " << prefetcher->completedDownloads() << " + "
            << prefetcher->failedDownloads() << " of " << prefetcher->totalDownloads();
        EXPECT_EQ(prefetcher->state(), RZVideoPrefetcher::Idle);
        EXPECT_TRUE(prefetcher->isTemplateReady(clone->ID));
        for (const char* name : {"page.html", "app.js", "clip.mp4"}) {
            SCOPED_TRACE(name);
            auto record = prefetcher->fileRecord(name);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->state, RZAdUnitFileData::Ready);
            EXPECT_EQ(readFile(record->path()), files[name]);
        }
        EXPECT_EQ(getsOf("page.html"), c.gets);
    }
}

// A file an ad needs rides on the cycle's transfer of it, which took the listing's smaller room:
// should the file pass that room, it is asked again in the ad's own, where it fits (pushing out
// files of the listing as it lands), and is not given up for the start.
TEST_F(RZVideoPrefetcherTest, AFileAnAdNeedsIsNotGivenUpForPassingTheRoomOfTheCycleItRodeOn) {
    constexpr int64_t kBudget = 100000;
    prefetchContext->maxBytes = kBudget;
    files["big.bin"] = std::string(50000, 'b');
    const std::string kept = RZVideoPrefetcher::cacheFolder("media") + "/kept.bin";
    ASSERT_TRUE(plat::FileManager::createDirectory(RZVideoPrefetcher::cacheFolder("media"), true));
    ASSERT_TRUE(plat::FileManager::writeAtomically(kept, std::string(70000, 'k')));
    struct Gate {
        std::condition_variable opened;
        bool adAsked = false;
    };
    auto gate = std::make_shared<Gate>();
    server.server().on("GET", "/files/big.bin", [this, gate, body = files["big.bin"]](const auto&) {
        std::unique_lock lock(mutex);
        if (++gets["big.bin"] == 1) // the cycle's request, held until the ad asked
            gate->opened.wait_for(lock, std::chrono::seconds(10), [&] { return gate->adAsked; });
        return testsupport::HttpReply{200, "application/octet-stream", body, {}};
    });
    server.scriptBody(listingPath(), listingOf({{"media", "kept.bin"}, {"media", "big.bin"}}));
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    prefetcher->prefetchVideos();
    ASSERT_TRUE(runMainUntil([&] { return getsOf("big.bin") == 1; }));
    const plat::Value ad = {
        {"elements",
         plat::Value::array({{{"type", "media"}, {"name", "big.bin"}, {"value", url("big.bin")}}})}};
    auto clone = prefetcher->createTemplateForAd("t1", "ad1", ad);
    ASSERT_TRUE(clone);
    {
        std::lock_guard lock(mutex);
        gate->adAsked = true;
    }
    gate->opened.notify_all();
    EXPECT_TRUE(runMainUntil(
        [&] { return prefetcher->isTemplateReady(clone->ID) || prefetcher->isTemplateFailed(clone->ID); },
        20));
    EXPECT_TRUE(prefetcher->isTemplateReady(clone->ID)) << "the ad's file was given up";
    EXPECT_TRUE(readFile(RZVideoPrefetcher::cacheFolder("media") + "/big.bin") == files["big.bin"]);
    EXPECT_FALSE(prefetcher->byteBudget().hasPassed(url("big.bin")));
    EXPECT_TRUE(runMainUntil(
        [&] {
            return log.count(RZVideoPrefetchCompleteNotification) > 0 &&
                   prefetcher->pendingDownloadCount() == 0;
        },
        20));
    EXPECT_EQ(prefetcher->state(), RZVideoPrefetcher::Idle);
    EXPECT_EQ(prefetcher->completedDownloads() + prefetcher->failedDownloads(), prefetcher->totalDownloads());
    EXPECT_EQ(getsOf("big.bin"), 2);
    EXPECT_LE(bytesUnder(RZVideoPrefetcher::cacheFolder()), static_cast<uint64_t>(kBudget));
}

// A file of unknown length that trickles gives back the room its pace cannot fill, and another
// file takes it; when the trickle then speeds up, it takes back what room is left, and is not
// given up for the start when what it takes back falls short of what it held at first.
TEST_F(RZVideoPrefetcherTest, ATrickleThatSpeedsUpTakesBackTheRoomThereIs) {
    constexpr int64_t kBudget = 10000000;
    constexpr uint64_t kPace = 1500, kSlowBytes = 60000, kSlowBytesAndMore = 2500000, kOther = 7000000;
    prefetchContext->maxBytes = kBudget;
    const std::string slow = server.server().url(
        "/bytes/" + std::to_string(kSlowBytesAndMore) + "?perSecond=" + std::to_string(kPace) +
        "&fastAfter=" + std::to_string(kSlowBytes) + "&chunked=1&file=slow");
    const std::string other = server.server().url("/bytes/" + std::to_string(kOther) + "?file=other");
    server.scriptBody(listingPath(),
                      {{"status", 200},
                       {"message", "ok"},
                       {"cache_assets",
                        {{"media", plat::Value::array({{{"name", "slow.bin"}, {"value", slow}},
                                                       {{"name", "other.bin"}, {"value", other}}})}}}});
    testsupport::VirtualTime time;
    auto prefetcher = RZVideoPrefetcher::create();
    NotificationLog log;
    prefetcher->prefetchVideos();
    auto landed = [](const char* name) {
        return plat::FileManager::fileExists(RZVideoPrefetcher::cacheFolder("media") + "/" + name);
    };
    auto over = [&] {
        return log.count(RZVideoPrefetchCompleteNotification) > 0 && prefetcher->pendingDownloadCount() == 0;
    };
    // Steps short enough for the trickle to stay above the low-speed bound, each step's bytes
    // arriving before the next.
    auto step = [&] {
        const uint64_t due = prefetcher->cycleBytesWritten() + kPace * 5;
        time.runFor(5);
        return runMainUntil([&] { return over() || prefetcher->cycleBytesWritten() >= due; }, 20);
    };
    // The other file waits for room until the trickle's pace is judged, then arrives.
    ASSERT_TRUE(runMainUntil([&] { return prefetcher->cycleBytesWritten() >= kPace; }, 20));
    for (int i = 0; i < 8 && !landed("other.bin"); ++i) {
        ASSERT_TRUE(step()) << "the trickle's bytes did not arrive";
        if (time.now() - time.start() > RZVideoPrefetcher::kPaceWindow)
            runMainUntil([&] { return landed("other.bin"); }, 20);
    }
    ASSERT_TRUE(landed("other.bin")) << "the other file waited behind the trickle";
    EXPECT_FALSE(landed("slow.bin"));
    // Past its slow start the trickle comes at once, within the room the other file left.
    for (int i = 0; i < 10 && !over(); ++i)
        ASSERT_TRUE(step()) << "the trickle's bytes did not arrive";
    ASSERT_TRUE(runMainUntil(over, 20));
    EXPECT_TRUE(landed("slow.bin")) << "the trickle was stopped as it sped up";
    EXPECT_TRUE(landed("other.bin"));
    EXPECT_FALSE(prefetcher->byteBudget().hasPassed(slow));
    EXPECT_LE(bytesUnder(RZVideoPrefetcher::cacheFolder()), static_cast<uint64_t>(kBudget));
}

// A file behind hosts that trickle or never answer goes within a pace window, not when they end:
// a transfer without an answer after a while, or slower than a file needs once it answered,
// gives up its slot, and one without an answer the room it holds.
TEST_F(RZVideoPrefetcherTest, AFileBehindSlowOrSilentHostsGoesWithinAPaceWindow) {
    constexpr uint64_t kPace = 1100;
    const struct {
        const char* name;
        bool silent;
        double within; // virtual seconds
    } cases[] = {
        {"trickles of unknown length", false, RZVideoPrefetcher::kPaceWindow + 10},
        {"hosts that never answer", true, 2 * RZVideoPrefetcher::kAnswerWait + 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        adstest::clearCachesAndPreferences();
        {
            std::lock_guard lock(mutex);
            gets.clear();
        }
        testsupport::LoopbackServer silentHost;
        plat::Value media = plat::Value::array();
        for (int i = 0; i < RZVideoPrefetcher::kTransfersInFlight; ++i) {
            const std::string n = std::to_string(i);
            media.push_back(
                {{"name", "slow" + n + ".bin"},
                 {"value", c.silent ? silentHost.url("/fault/slow-headers?host=" + n)
                                    : server.server().url("/bytes/10000000?perSecond=" +
                                                          std::to_string(kPace) + "&chunked=1&file=" + n)}});
        }
        media.push_back({{"name", "x"}, {"value", url("x")}});
        server.scriptBody(listingPath(),
                          {{"status", 200}, {"message", "ok"}, {"cache_assets", {{"media", media}}}});
        testsupport::VirtualTime time;
        auto prefetcher = RZVideoPrefetcher::create();
        prefetcher->prefetchVideos();
        auto landed = [] {
            return plat::FileManager::fileExists(RZVideoPrefetcher::cacheFolder("media") + "/x");
        };
        // Every slow host's transfer under way before time moves: one launched late would be
        // judged late.
        ASSERT_TRUE(runMainUntil(
            [&] { return prefetcher->transfersInFlight() >= RZVideoPrefetcher::kTransfersInFlight; }));
        int mostInFlight = 0;
        double elapsed = 0;
        while (!landed() && elapsed < c.within + 30) {
            // Steps short enough for the trickles to stay above the low-speed bound, each step's
            // bytes arriving before the next.
            const uint64_t due =
                prefetcher->cycleBytesWritten() +
                (c.silent ? 0 : static_cast<uint64_t>(prefetcher->transfersInFlight()) * kPace * 5);
            time.runFor(5);
            elapsed += 5;
            // Once the silent hosts' wait is over, the file is asked for however busy the machine.
            runMainUntil(
                [&] {
                    mostInFlight = std::max(mostInFlight, prefetcher->transfersInFlight());
                    return landed() || (c.silent ? getsOf("x") > 0 : prefetcher->cycleBytesWritten() >= due);
                },
                c.silent && elapsed < RZVideoPrefetcher::kAnswerWait ? 0.5 : 20);
            if (getsOf("x") > 0)
                runMainUntil(landed, 20);
        }
        EXPECT_TRUE(landed()) << "the file waited behind the slow hosts";
        EXPECT_LE(elapsed, c.within);
        EXPECT_LE(mostInFlight, RZVideoPrefetcher::kMostTransfers);
        EXPECT_EQ(getsOf("x"), 1);
        RZNetworkManager::resetForTesting();
    }
}

// A property list has no null: a listing's nulls must not keep its template from being stored.
TEST(RZVideoPrefetcherRecordsTest, ATemplateEntryWithNullsIsStoredAndKnownToTheNextProcess) {
    adstest::clearCachesAndPreferences();
    const plat::Value listing = {
        {"templates",
         plat::Value::array(
             {{{"template", "t1"},
               {"note", nullptr},
               {"elements",
                plat::Value::array(
                    {{{"type", "param"}, {"param", "{{title}}"}, {"value", "Hi"}, {"metadata", nullptr}},
                     nullptr})}}})}};
    auto first = RZVideoPrefetcher::create();
    first->createAssetsFromDisk();
    first->updateLocalAssetsWithNewDict(listing);
    auto stored = plat::Plist::readFile(RZVideoPrefetcher::cacheFolder("templates") + "/t1");
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["template"], "t1");
    EXPECT_FALSE(stored->contains("note"));
    EXPECT_EQ((*stored)["elements"].size(), 1u);

    auto next = RZVideoPrefetcher::create();
    next->createAssetsFromDisk();
    auto record = next->templateRecord("t1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->injectionData["{{title}}"], "Hi");
}

// The walk's stop at a file past the time-to-live names that file's date, in local time.
TEST(RZVideoPrefetcherRecordsTest, TheTooOldLineGivesTheFilesDate) {
    adstest::clearCachesAndPreferences();
    RZVideoPrefetcher::setContext(nullptr);
    ASSERT_TRUE(plat::FileManager::createDirectory(RZVideoPrefetcher::videosFolder(), true));
    const std::string path = RZVideoPrefetcher::videosFolder() + "/old.mp4";
    ASSERT_TRUE(plat::FileManager::writeAtomically(path, "old"));
    const double when = plat::Clock::wallTime() - 11 * 86400.0 + 0.25;
    ASSERT_TRUE(RZSetModificationDate(path, when));
    adstest::VerboseLog verbose;
    adstest::StderrCapture capture;
    RZVideoPrefetcher::create()->createAssetsFromDisk();
    const std::string log = adstest::unwrapped(capture.text());
    const auto time = static_cast<std::time_t>(when);
    std::tm local{};
    ASSERT_TRUE(::localtime_r(&time, &local));
    char day[16];
    std::strftime(day, sizeof day, "%Y/%m/%d", &local);
    const std::regex line(std::string("too old ") + day + " \\d\\d:\\d\\d:\\d\\d:\\d{3}\n");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
}

// A stored template is a listing's entry; a file far larger was not written by the client, and
// is set aside unread rather than read whole into memory.
TEST(RZVideoPrefetcherRecordsTest, AStoredTemplateOverTheCapIsSetAsideUnread) {
    adstest::clearCachesAndPreferences();
    RZVideoPrefetcher::setContext(nullptr);
    auto prefetcher = RZVideoPrefetcher::create();
    const std::string path = RZVideoPrefetcher::cacheFolder("templates") + "/huge";
    ASSERT_TRUE(plat::FileManager::writeAtomically(path, ""));
    ASSERT_EQ(::truncate(path.c_str(), RZVideoPrefetcher::kMaxStoredDictionaryBytes * 8), 0); // sparse
    adstest::VerboseLog verbose;
    adstest::StderrCapture capture;
    prefetcher->createAssetsFromDisk();
    const std::string log = adstest::unwrapped(capture.text());
    size_t lines = 0;
    for (size_t at = log.find("too large"); at != std::string::npos; at = log.find("too large", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_FALSE(plat::FileManager::fileExists(path));
    EXPECT_FALSE(prefetcher->templateRecord("huge"));
    EXPECT_FALSE(prefetcher->fileRecord("huge")) << "no record of a file that is gone";
    EXPECT_TRUE(plat::FileManager::fileExists(RZVideoPrefetcher::temporaryFilePath("huge") +
                                              RZPersistenceStore::kAsideSuffix));
}

// A stored template, or its page, that cannot be read as it stands (a FIFO, a folder) is set aside
// once, with one line, never waited on nor skipped at every start; one whose open only fails (no
// one may open it) may be whole, and stays for a later read. (A link to nowhere is no entry of the
// cache's listing at all: nothing reads it.)
TEST(RZVideoPrefetcherRecordsTest, AStoredTemplateThatCannotBeReadIsSetAsideOnce) {
    RZVideoPrefetcher::setContext(nullptr);
    for (const auto& thing : testsupport::oddThings()) {
        if (std::string(thing.name) == "a link to nowhere")
            continue;
        SCOPED_TRACE(thing.name);
        adstest::clearCachesAndPreferences();
        auto prefetcher = RZVideoPrefetcher::create();
        const std::string path = RZVideoPrefetcher::cacheFolder("templates") + "/odd";
        thing.put(path);
        ASSERT_TRUE(plat::StoredFile::standsThere(path));
        if (std::string(thing.name) == "a file no one may open") {
            EXPECT_TRUE(testsupport::endsWithin(5, path, [&] { prefetcher->createAssetsFromDisk(); }));
            EXPECT_FALSE(prefetcher->templateRecord("odd"));
            EXPECT_TRUE(plat::StoredFile::standsThere(path));
            EXPECT_FALSE(plat::StoredFile::standsThere(RZVideoPrefetcher::temporaryFilePath("odd") +
                                                       RZPersistenceStore::kAsideSuffix));
            continue;
        }
        {
            plat::LogCapture log;
            EXPECT_TRUE(testsupport::endsWithin(5, path, [&] { prefetcher->createAssetsFromDisk(); }));
            size_t naming = 0;
            for (const auto& [level, line] : log.lines())
                naming += line.find(path) != std::string::npos ? 1 : 0;
            EXPECT_EQ(naming, 1u) << log.text();
        }
        EXPECT_FALSE(prefetcher->templateRecord("odd"));
        EXPECT_FALSE(plat::StoredFile::standsThere(path));
        EXPECT_TRUE(plat::StoredFile::standsThere(RZVideoPrefetcher::temporaryFilePath("odd") +
                                                  RZPersistenceStore::kAsideSuffix));
        plat::LogCapture next;
        EXPECT_TRUE(
            testsupport::endsWithin(5, path, [&] { RZVideoPrefetcher::create()->createAssetsFromDisk(); }));
        EXPECT_EQ(next.text().find(path), std::string::npos) << next.text();
    }
}

TEST(RZAdUnitDataTest, PlaceholdersLeftInThePageEmptyIt) {
    struct Case {
        const char* page;
        plat::Value injection;
        const char* result;
    };
    const Case cases[] = {
        {"Hello {{name}}", {{"{{name}}", "Ann"}}, "Hello Ann"},
        {"Hello {{name}}", plat::Value::object(), ""},
        {"Hello {{name", plat::Value::object(), ""},
        {"end {{x}}", plat::Value::object(), ""},
        {"a {{v}}", {{"{{v}}", "{{inner}}"}}, ""},
        {"reward {% reward_amount %}", plat::Value::object(), "reward {% reward_amount %}"},
        {"no placeholders", {{"{{unused}}", "x"}}, "no placeholders"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        RZAdUnitData record = RZAdUnitData::initWithTemplate(nullptr);
        record.injectionData = c.injection;
        EXPECT_EQ(record.injectHtml(c.page), c.result);
    }
}

TEST(RZAdUnitDataTest, RewardsComeFromTheInjectionPairs) {
    RZAdUnitData record = RZAdUnitData::initWithTemplate(nullptr);
    EXPECT_EQ(record.rewardAmount, 0);
    EXPECT_EQ(record.rewardCurrency, "none");
    record.injectionData = {{"{% reward_amount %}", "25"}, {"{% reward_currency %}", "coins"}};
    record.setPropertiesFromInjection();
    EXPECT_EQ(record.rewardAmount, 25);
    EXPECT_EQ(record.rewardCurrency, "coins");
}
