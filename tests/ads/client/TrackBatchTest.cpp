// The tracker's batches on disk: the open batch is a journal until it is sealed at 50 records
// on the recording queue (no main loop needed), a killed process's journal is sealed at the next
// start, refused batches wait out a back-off instead of going with every upload, what is kept
// is capped, and a record without meta carries "" (never null).
#include "AdsTestSupport.h"
#include "ClientTestSupport.h"
#include "ads/client/RZHError.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <sstream>
#include <string>

#include "platform/Log.h"
#include "support/OddThings.h"

using namespace clienttest;
using ads::RZTrack;

namespace {

class TrackBatchTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        identify();
        observe();
        storeLevels({{"system", true}, {"error", true}});
        RZTrack::shared(); // started, with its look for left-over journals done
        settle();
    }
    // The client's identity, which uploads are signed with.
    static void identify() {
        ads::Roriziviva::sharedRoriziviva()->setAppId(kAppId);
        ads::Roriziviva::sharedRoriziviva()->setAppSignature(kSignature);
    }
    // The observer runs on the recording queue, once the record is kept.
    void observe() {
        RZTrack::setStoredObserver([this](const plat::Value& record) {
            {
                std::lock_guard lock(mutex);
                stored.push_back(record);
            }
            storedChanged.notify_all();
        });
    }
    // A new start, with a new batch: where its journal is to be made.
    std::string journalOfANewStart() {
        forgetClient();
        identify();
        observe();
        storeLevels({{"system", true}});
        RZTrack::shared();
        settle();
        const std::string name = RZTrack::shared().currentFileCacheName() + RZTrack::kJournalSuffix;
        return ads::RZPersistenceStore::cachePathInDirectory(RZTrack::kTrackDirectory, name);
    }
    size_t storedCount() {
        std::lock_guard lock(mutex);
        return stored.size();
    }
    // Waits on the records themselves, never on the main loop: the recording queue does the work.
    void recordShows(int n, const std::string& location) {
        const size_t want = storedCount() + static_cast<size_t>(n);
        for (int i = 0; i < n; ++i)
            RZTrack::trackAdShow("interstitial", location + "#" + std::to_string(i), "ad-1");
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            storedChanged.wait_for(lock, std::chrono::seconds(30), [&] { return stored.size() >= want; }));
    }
    std::vector<std::string> files() {
        auto names = ads::RZPersistenceStore::namesOfFilesInDirectory(RZTrack::kTrackDirectory)
                         .value_or(std::vector<std::string>{});
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> batchFiles() {
        std::vector<std::string> out;
        for (const auto& name : files())
            if (!RZTrack::skipFile(name))
                out.push_back(name);
        return out;
    }
    static plat::Value batchOf(size_t records, size_t padding = 0) {
        plat::Value events = plat::Value::array();
        for (size_t i = 0; i < records; ++i)
            events.push_back({{"event", "left-over"}, {"phylum", std::string(padding, 'x')}});
        return {{"events", events}};
    }
    // Every record of every "/api/track" upload since the mark, by phylum.
    std::multiset<std::string> uploadedPhyla() {
        std::multiset<std::string> out;
        const auto all = server.received();
        for (size_t i = mark; i < all.size(); ++i)
            if (all[i].request.path == "/api/track")
                for (const auto& e : all[i].body["track"]["events"])
                    out.insert(e["phylum"].get<std::string>());
        return out;
    }
    int uploadsSinceMark() {
        const auto all = server.received();
        int n = 0;
        for (size_t i = mark; i < all.size(); ++i)
            n += all[i].request.path == "/api/track";
        return n;
    }
    void markUploads() { mark = server.received().size(); }
    size_t mark = 0;
    void flushNow() {
        plat::DispatchQueue::main().async([] { RZTrack::shared().flushNow(); });
    }

    std::mutex mutex;
    std::condition_variable storedChanged;
    std::vector<plat::Value> stored;

    void TearDown() override {
        RZTrack::setStoredObserver(nullptr);
        ClientTest::TearDown();
    }
};

TEST_F(TrackBatchTest, RecordsGoToTheJournalAndTheFiftiethSealsTheBatchWithoutTheMainLoop) {
    RZTrack::shared();
    const std::string first = RZTrack::shared().currentFileCacheName();
    recordShows(3, "open");
    // Kept at once in the open batch's journal; no batch file yet.
    EXPECT_TRUE(batchFiles().empty());
    const auto journal = RZTrack::loadBatch(first + RZTrack::kJournalSuffix);
    ASSERT_TRUE(journal);
    ASSERT_EQ((*journal)["events"].size(), 3u);
    EXPECT_EQ((*journal)["events"][2]["phylum"], "open#2");

    recordShows(47, "open");
    // Sealed on the recording queue: whole as a batch file, the journal gone, a new batch open.
    EXPECT_TRUE(RZTrack::shared().events().empty());
    EXPECT_NE(RZTrack::shared().currentFileCacheName(), first);
    EXPECT_EQ(files(), (std::vector<std::string>{first, RZTrack::kSessionFile}));
    const auto batch = RZTrack::loadBatch(first);
    ASSERT_TRUE(batch);
    EXPECT_EQ((*batch)["events"].size(), 50u);

    // The upload follows on the main loop and clears it.
    ASSERT_TRUE(until([&] { return countOf(server, "/api/track") == 1; }));
    settle();
    EXPECT_TRUE(batchFiles().empty());
    EXPECT_EQ(uploadedPhyla().size(), 50u);
}

TEST_F(TrackBatchTest, AKilledProcesssJournalIsSealedAtTheNextStartAndGoesWithTheNextUpload) {
    RZTrack::shared();
    const std::string killed = RZTrack::shared().currentFileCacheName();
    recordShows(2, "before");
    // A line the kill cut short was never reported stored: it is left out.
    {
        const auto path = ads::RZPersistenceStore::cachePathInDirectory(RZTrack::kTrackDirectory,
                                                                        killed + RZTrack::kJournalSuffix);
        std::FILE* f = std::fopen(path.c_str(), "a");
        ASSERT_TRUE(f);
        std::fputs("{\"event\":\"ad-sh", f);
        std::fclose(f);
    }
    forgetClient(); // as the next process would start
    identify();
    observe();
    storeLevels({{"system", true}});
    recordShows(1, "after");
    flushNow();
    ASSERT_TRUE(until([&] { return countOf(server, "/api/track") == 2; }));
    settle();
    EXPECT_EQ(uploadedPhyla(), (std::multiset<std::string>{"after#0", "before#0", "before#1"}));
    EXPECT_EQ(files(), std::vector<std::string>{RZTrack::kSessionFile});
}

TEST_F(TrackBatchTest, ARefusedBatchWaitsOutABackOffInsteadOfGoingWithEveryUpload) {
    markUploads();
    server.scriptBody("/api/track", {{"status", 500}}, 500);
    for (const char* name : {"a", "b", "c"}) {
        const int before = uploadsSinceMark();
        recordShows(1, name);
        flushNow();
        ASSERT_TRUE(until([&] { return uploadsSinceMark() == before + 1; }));
        settle();
    }
    // Three refused uploads sent three batches, each once.
    EXPECT_EQ(uploadsSinceMark(), 3);
    EXPECT_EQ(batchFiles().size(), 3u);
    EXPECT_EQ(uploadedPhyla(), (std::multiset<std::string>{"a#0", "b#0", "c#0"}));

    // Once the back-off has passed, the next upload takes every kept batch once more.
    time.runFor(RZTrack::kRetryDelay);
    server.clear(); // accepted again
    markUploads();
    recordShows(1, "d");
    flushNow();
    ASSERT_TRUE(until([&] { return uploadsSinceMark() == 4; }));
    settle();
    EXPECT_EQ(uploadedPhyla(), (std::multiset<std::string>{"a#0", "b#0", "c#0", "d#0"}));
    EXPECT_TRUE(batchFiles().empty());

    // Acknowledged records never go again.
    markUploads();
    recordShows(1, "e");
    flushNow();
    ASSERT_TRUE(until([&] { return uploadsSinceMark() == 1; }));
    settle();
    EXPECT_EQ(uploadedPhyla(), std::multiset<std::string>{"e#0"});
}

TEST_F(TrackBatchTest, KeptBatchesAreCappedByCountAndBytesOldestFirstWithOneLine) {
    struct Case {
        const char* name;
        size_t leftOvers, padding; // batches an earlier run left, each of one record this long
        size_t droppedAtStart;     // the oldest that go when the next run starts
        size_t droppedAtSeal;      // and when it then seals a batch of its own
    };
    const size_t big = static_cast<size_t>(RZTrack::kMaxKeptBytes) * 2 / 5;
    for (const Case& c : {Case{"count", RZTrack::kMaxKeptBatches + 5, 0, 5, 1}, Case{"bytes", 4, big, 2, 0},
                          Case{"count at the seal", RZTrack::kMaxKeptBatches, 0, 0, 1}}) {
        SCOPED_TRACE(c.name);
        forgetClient();
        ads::RZPersistenceStore::deleteDirectory(RZTrack::kTrackDirectory);
        server.clear();
        server.scriptBody("/api/track", {{"status", 500}}, 500);
        // Named as batches of an earlier second are: "<second>-<process>-<counter>".
        for (size_t i = 0; i < c.leftOvers; ++i)
            ads::RZPersistenceStore::persistDictionary(batchOf(1, c.padding), RZTrack::kTrackDirectory,
                                                       "1000-1-" + std::to_string(i + 1));
        adstest::VerboseLog verbose;
        adstest::StderrCapture capture;
        observe();
        storeLevels({{"system", true}});
        RZTrack::shared();
        settle();
        const std::string atStart = capture.text();
        recordShows(50, std::string("cap-") + c.name);
        const std::string text = capture.text().substr(atStart.size());
        capture.restore();
        const size_t dropped = c.droppedAtStart + c.droppedAtSeal;
        const auto kept = batchFiles();
        EXPECT_EQ(kept.size(), c.leftOvers + 1 - dropped);
        for (size_t i = 0; i < dropped; ++i)
            EXPECT_EQ(std::count(kept.begin(), kept.end(), "1000-1-" + std::to_string(i + 1)), 0) << i;
        EXPECT_EQ(std::count(kept.begin(), kept.end(), "1000-1-" + std::to_string(dropped + 1)), 1);
        // One line for each time some went, however many went.
        for (const auto& [log, count] :
             {std::pair{atStart, c.droppedAtStart}, std::pair{text, c.droppedAtSeal}}) {
            size_t lines = 0;
            for (size_t at = log.find("RZTrack dropped the"); at != std::string::npos;
                 at = log.find("RZTrack dropped the", at + 1))
                ++lines;
            EXPECT_EQ(lines, count ? 1u : 0u) << log;
            if (count) {
                EXPECT_NE(log.find("RZTrack dropped the " + std::to_string(count) + " oldest kept batches"),
                          std::string::npos)
                    << log;
            }
        }
        settle();
    }
}

TEST_F(TrackBatchTest, AnErrorWithoutMetaIsRecordedWithAnEmptyMeta) {
    const auto error = ads::RZHError::errorWithCBLoadError(3, "-[X y]");
    ASSERT_TRUE(error.metaData.is_null());
    RZTrack::trackErrorWithImpressionType(5, "Game Over", error);
    RZTrack::trackErrorWithImpression(ads::RZImpressionFacts{0, "Game Over", "ad-1"}, error);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(storedChanged.wait_for(lock, std::chrono::seconds(30), [&] { return stored.size() >= 2; }));
    for (const auto& record : stored)
        EXPECT_EQ(record["meta"], "");
}

// Whatever stands where a new batch's journal is to be made (a FIFO would hold the recording
// queue for ever, a link would have the records written elsewhere) is set aside with one line,
// and the records go to a journal made anew.
TEST_F(TrackBatchTest, AnOddThingWhereTheJournalGoesIsSetAsideAndTheRecordsAreKept) {
    namespace fs = std::filesystem;
    for (const auto& thing : testsupport::oddThings()) {
        SCOPED_TRACE(thing.name);
        const std::string path = journalOfANewStart();
        const std::string name = fs::path(path).filename().string();
        thing.put(path);
        const std::string pointedAt = fs::is_symlink(path) ? fs::read_symlink(path).string() : "";
        plat::LogCapture log;
        const size_t want = storedCount() + 1;
        RZTrack::trackAdShow("interstitial", thing.name, "ad-1");
        const auto kept = [&](double seconds) {
            std::unique_lock lock(mutex);
            return storedChanged.wait_for(lock, std::chrono::duration<double>(seconds),
                                          [&] { return stored.size() >= want; });
        };
        const bool keptAtOnce = kept(5);
        int reader = -1;
        if (!keptAtOnce) {
            // A writer held by a FIFO is given a reader, so that the test goes on and fails.
            reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            kept(30);
        }
        EXPECT_TRUE(keptAtOnce);
        // Run as root, the queue opens a file no one may open, and writes after its bytes.
        if (::geteuid() != 0 || std::string(thing.name) != "a file no one may open") {
            const auto journal = RZTrack::loadBatch(name);
            ASSERT_TRUE(journal);
            ASSERT_EQ((*journal)["events"].size(), 1u);
            EXPECT_EQ((*journal)["events"][0]["phylum"], thing.name);
            size_t lines = 0;
            std::istringstream text(log.text());
            for (std::string line; std::getline(text, line);)
                lines += line.find("'" + path + "'") != std::string::npos;
            EXPECT_EQ(lines, 1u) << log.text();
        }
        if (!pointedAt.empty() && pointedAt != "/dev/zero") {
            EXPECT_FALSE(fs::is_regular_file(pointedAt)) << "written through the link";
        }
        settle();
        if (reader >= 0)
            ::close(reader);
    }
}

} // namespace

// A link standing where a new batch's journal goes, to a file outside the data folder (a
// symbolic link, or a second name of that file): the records go to a journal of their own, and
// the file the link names keeps every byte.
TEST_F(TrackBatchTest, ALinkWhereTheJournalGoesIsNeverWrittenThrough) {
    namespace fs = std::filesystem;
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "a second name" : "a symbolic link");
        const std::string path = journalOfANewStart();
        const std::string name = fs::path(path).filename().string();
        const std::string outside = fs::path(plat::Paths::home()).parent_path().string() + "/outside-" +
                                    fs::path(plat::Paths::home()).filename().string() +
                                    (hard ? "-hard" : "-soft");
        const std::string kept(300000, 'k');
        ASSERT_TRUE(plat::Paths::writeFileAtomically(outside, kept));
        if (hard)
            fs::create_hard_link(outside, path);
        else
            fs::create_symlink(outside, path);
        recordShows(1, hard ? "hard" : "soft");
        std::string bytes;
        ASSERT_TRUE(plat::Paths::readFile(outside, bytes));
        EXPECT_TRUE(bytes == kept) << "written through the link";
        const auto journal = RZTrack::loadBatch(name);
        ASSERT_TRUE(journal);
        ASSERT_EQ((*journal)["events"].size(), 1u);
        EXPECT_EQ((*journal)["events"][0]["phylum"], std::string(hard ? "hard" : "soft") + "#0");
        fs::remove(outside);
        settle();
    }
}

// A disk that fills in the middle of a pass takes part of its write (a file size limit cuts it
// as a full disk does): the bytes it took must not glue the cut record to the next pass's first
// one, which reaches the journal whole once room comes back and must be read from it (a start
// after a kill seals the journal as it stands).
TEST_F(TrackBatchTest, ARecordCutShortByAFullDiskLeavesTheNextOnesReadableInTheJournal) {
    RZTrack::shared();
    const std::string name = RZTrack::shared().currentFileCacheName();
    recordShows(2, "before");
    const std::string path = ads::RZPersistenceStore::cachePathInDirectory(RZTrack::kTrackDirectory,
                                                                           name + RZTrack::kJournalSuffix);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Room for a few bytes of the next record, then none (EFBIG, as ENOSPC would be).
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(st.st_size) + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    recordShows(1, "cut");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, previous);
    recordShows(2, "after");
    const auto journal = RZTrack::loadBatch(name + RZTrack::kJournalSuffix);
    ASSERT_TRUE(journal);
    std::vector<std::string> phyla;
    for (const auto& e : (*journal)["events"])
        phyla.push_back(e.value("phylum", ""));
    EXPECT_EQ(phyla, (std::vector<std::string>{"before#0", "before#1", "after#0", "after#1"}));
    // Sealed, the batch holds all five from memory.
    flushNow();
    ASSERT_TRUE(until([&] { return countOf(server, "/api/track") == 1; }));
    settle();
    EXPECT_EQ(uploadedPhyla(),
              (std::multiset<std::string>{"before#0", "before#1", "cut#0", "after#0", "after#1"}));
}
