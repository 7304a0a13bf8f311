// The tracker's records under failures of the moment, in a child process (this program again)
// into which the fault shim is preloaded: a read that fails once for want of a descriptor (the
// next call, a removal say, would work), a write that finds no room. Whatever the failure and whichever step
// it hits, the records the child kept or found reach the server exactly once once it has passed, with the
// next start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "AdsTestSupport.h"
#include "ClientTestSupport.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/StoredFile.h"
#include "support/SelfChild.h"

using namespace clienttest;
using ads::RZTrack;

namespace {

constexpr const char* kFaultCase = "PINGPONG_TRACK_FAULT_CASE";
constexpr const char* kFaultHome = "PINGPONG_TRACK_FAULT_HOME";
constexpr const char* kFaultEndpoint = "PINGPONG_TRACK_FAULT_ENDPOINT";
constexpr int kRecords = 12;
// A process that no longer runs: batches and journals named after it are a former start's.
constexpr const char* kFormerProcess = "-999999";

std::string trackFolder() {
    return ads::RZPersistenceStore::cachePathInDirectory(RZTrack::kTrackDirectory, std::nullopt);
}

// A batch or journal of a former start: one record a line, labelled "<label>-<i>".
void leaveRecords(const std::string& name, const std::string& label) {
    std::string lines;
    for (int i = 0; i < kRecords; ++i)
        lines += plat::Value{{"event", "ad-show"}, {"phylum", label + "-" + std::to_string(i)}}.dump() + "\n";
    plat::Paths::createDirectories(trackFolder());
    ASSERT_TRUE(plat::Paths::writeFileAtomically(trackFolder() + "/" + name, lines));
}

// The temporary file of a batch written whole (its name begins with the batch's second); the
// session file's is another.
#define PINGPONG_BATCH_TEMPORARY "*/RZTrackDirectory/.[0-9]*.tmp-*"

// Records labelled "<label>-<i>" for i in [from, to), returning once each is stored (built and
// handed to the journal, on the recording queue). A child that waits in vain ends with status 4.
void makeRecords(const std::string& label, int from = 0, int to = kRecords) {
    std::mutex mutex;
    std::condition_variable changed;
    int stored = 0;
    RZTrack::setStoredObserver([&](const plat::Value&) {
        std::lock_guard lock(mutex);
        ++stored;
        changed.notify_all();
    });
    for (int i = from; i < to; ++i)
        RZTrack::trackAdShow("interstitial", label + "-" + std::to_string(i), "ad");
    std::unique_lock lock(mutex);
    const bool all = changed.wait_for(lock, std::chrono::seconds(60), [&] { return stored >= to - from; });
    lock.unlock();
    RZTrack::setStoredObserver(nullptr);
    if (!all)
        ::_exit(4);
}

// The program's end as the application announces it.
void endProgram() {
    plat::NotificationCenter::defaultCenter().post(plat::Application::WillTerminateNotification);
}

bool quiet() {
    return !plat::Clock::anyBusy() && ads::RZNetworkManager::requestsInFlight() == 0;
}

// Seals the open batch and uploads every kept one, those a former start left included.
void uploadAndSettle(testsupport::VirtualTime& time) {
    RZTrack::shared(); // started: a former start's journals sealed
    adstest::runMainUntil(quiet);
    time.runUntilIdle();
    plat::DispatchQueue::main().async([] {
        RZTrack::shared().flushNow();
        RZTrack::shared().flushAllFiles();
    });
    for (int round = 0; round < 3; ++round) {
        adstest::runMainUntil(quiet);
        time.runFor(RZTrack::kFlushDelay + 0.1);
    }
    adstest::runMainUntil(quiet);
}

struct FaultCase {
    const char* name;
    const char* label;  // the records' labels: "<label>-<i>"
    const char* faults; // PINGPONG_FAULTS in the child
    // Leaves what a former start left; the child's part; what stands after it.
    std::function<void()> before;
    std::function<void(testsupport::VirtualTime&)> child;
    std::function<void()> after;
};

const std::vector<FaultCase>& faultCases() {
    static const std::vector<FaultCase> cases = {
        {"a former start's journal cannot be read at the start", "journal", "open:.journal:0:1:EMFILE",
         [] {
             leaveRecords(std::string("1700000000") + kFormerProcess + "-1" + RZTrack::kJournalSuffix,
                          "journal");
         },
         [](testsupport::VirtualTime& time) {
             RZTrack::shared();
             uploadAndSettle(time);
         },
         [] {
             EXPECT_TRUE(plat::StoredFile::standsThere(trackFolder() + "/1700000000" + kFormerProcess + "-1" +
                                                       RZTrack::kJournalSuffix))
                 << "a journal that could not be read was dropped";
         }},
        {"a kept batch cannot be read at its upload", "batch", "open:999999-2:0:1:EMFILE",
         [] { leaveRecords(std::string("1700000000") + kFormerProcess + "-2", "batch"); },
         [](testsupport::VirtualTime& time) {
             RZTrack::shared();
             uploadAndSettle(time);
         },
         [] {
             EXPECT_TRUE(plat::StoredFile::standsThere(trackFolder() + "/1700000000" + kFormerProcess + "-2"))
                 << "a batch that could not be read was dropped";
         }},
        {"the journal finds no room", "no-room", "write:.journal:0:-1:ENOSPC", [] {},
         [](testsupport::VirtualTime& time) {
             RZTrack::shared();
             for (int i = 0; i < kRecords; ++i)
                 RZTrack::trackAdShow("interstitial", "no-room-" + std::to_string(i), "ad");
             uploadAndSettle(time);
         },
         [] {}},
        {"the journal cannot be opened", "no-descriptor", "open:.journal:0:-1:EMFILE", [] {},
         [](testsupport::VirtualTime& time) {
             RZTrack::shared();
             for (int i = 0; i < kRecords; ++i)
                 RZTrack::trackAdShow("interstitial", "no-descriptor-" + std::to_string(i), "ad");
             uploadAndSettle(time);
         },
         [] {}},
        // A full disk: no write in the track folder finds room, the journal's nor the batch's
        // written whole at its seal. The records go from memory.
        {"the disk is full", "disk-full", "write:RZTrackDirectory:0:-1:ENOSPC", [] {},
         [](testsupport::VirtualTime& time) {
             RZTrack::shared();
             makeRecords("disk-full");
             uploadAndSettle(time);
         },
         [] {}},
        // No descriptor for the journal nor for the batch written whole.
        {"no descriptor for the journal or the batch", "no-descriptors",
         "update:.journal:0:-1:EMFILE;create:" PINGPONG_BATCH_TEMPORARY ":0:-1:EMFILE", [] {},
         [](testsupport::VirtualTime& time) {
             RZTrack::shared();
             makeRecords("no-descriptors");
             uploadAndSettle(time);
         },
         [] {}},
        // The disk is full as the batch is sealed and has room again before the program ends,
        // which no upload comes before: the end writes the batch, and the next start sends it.
        {"room again before the end", "room-again",
         "write:.journal:0:-1:ENOSPC;create:" PINGPONG_BATCH_TEMPORARY ":0:1:ENOSPC", [] {},
         [](testsupport::VirtualTime&) {
             RZTrack::shared();
             makeRecords("room-again");
             endProgram();
         },
         [] {}},
        // The disk fails while the batch is open (the journal holds its first records) and from
        // then on every call in the track folder, the journal's removal too: the records the
        // journal lacks go from memory, those it holds with it at the next start, each once.
        {"the disk fails with the journal half written", "half-journaled",
         "write:.journal:1:-1:EIO:then=file@RZTrackDirectory", [] {},
         [](testsupport::VirtualTime& time) {
             RZTrack::shared();
             makeRecords("half-journaled", 0, kRecords / 2);
             makeRecords("half-journaled", kRecords / 2, kRecords);
             uploadAndSettle(time);
         },
         [] {}},
        // The disk full to the end, no upload before it: the end sends the records from memory,
        // and says so where a person reads it (status 5 when it does not).
        {"the disk full to the end", "full-to-the-end", "write:RZTrackDirectory:0:-1:ENOSPC", [] {},
         [](testsupport::VirtualTime& time) {
             RZTrack::shared();
             makeRecords("full-to-the-end");
             {
                 plat::LogCapture log;
                 endProgram();
                 const std::string said = log.textAtOrAbove(plat::LogLevel::Notice);
                 if (said.find("ad tracking: 12 record(s) could not be written") == std::string::npos)
                     ::_exit(5);
             }
             uploadAndSettle(time);
         },
         [] {}},
    };
    return cases;
}

// The session file a former start left, unread at this start for want of descriptors (its first
// read, the retry at the new session's first save and at the next save fail): a new session starts in memory,
// the file stays as it is until a save reads it, and that save ends the session it names.
constexpr const char* kSessionUnreadCase = "the session file cannot be read at the start";
constexpr const char* kSessionUnreadFaults = "open:rz_previous_session_info:0:3:EMFILE";
constexpr const char* kFormerSession = "former-session";

std::string sessionFilePath() {
    return ads::RZPersistenceStore::cachePathInDirectory(RZTrack::kTrackDirectory, RZTrack::kSessionFile);
}

// Which file stands at `path`, without opening it (an open would count against the faults). The
// inode alone is not enough: a file written twice in a row may get the first one's inode back.
std::pair<ino_t, int64_t> versionOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return {0, 0};
    return {st.st_ino, int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Exit codes of the child: what it found wrong.
enum SessionUnreadExit { kOverwrittenUnread = 10, kNotWrittenOnceRead = 11, kNotOneLine = 12 };

void sessionUnreadChild(testsupport::VirtualTime& time) {
    ads::RZConfig::setTrackingLevels({{"system", true}, {"session", true}});
    ads::RZLogLevel = ads::RZLogLevelVerbose;
    const auto former = versionOf(sessionFilePath());
    {
        adstest::StderrCapture log;
        RZTrack::shared();
        RZTrack::shared().saveLatestSessionInfo(); // still unread: nothing written, nothing said
        if (versionOf(sessionFilePath()) != former)
            ::_exit(kOverwrittenUnread);
        const std::string text = log.text();
        const size_t first = text.find("session file");
        if (first == std::string::npos || text.find("session file", first + 1) != std::string::npos)
            ::_exit(kNotOneLine);
    }
    RZTrack::shared().saveLatestSessionInfo(); // reads now
    if (versionOf(sessionFilePath()) == former)
        ::_exit(kNotWrittenOnceRead);
    uploadAndSettle(time);
}

// The child's part: the case named in its environment, in the parent's home, then gone.
class FaultChild : public testing::Environment {
public:
    void SetUp() override {
        const char* which = std::getenv(kFaultCase);
        if (!which)
            return;
        ::setenv("PINGPONG_HOME", std::getenv(kFaultHome), 1);
        testsupport::VirtualTime time;
        adstest::EndpointGuard endpoint{std::getenv(kFaultEndpoint)};
        adstest::NetworkOverride network;
        ads::RZNetworkManager::shared();
        if (!adstest::setNetwork(plat::Reachability::kReachable, 2))
            ::_exit(3);
        ads::Roriziviva::sharedRoriziviva()->setAppId(kAppId);
        ads::Roriziviva::sharedRoriziviva()->setAppSignature(kSignature);
        ads::RZConfig::setTrackingLevels({{"system", true}});
        for (const FaultCase& c : faultCases())
            if (c.name == std::string(which))
                c.child(time);
        if (which == std::string(kSessionUnreadCase))
            sessionUnreadChild(time);
        ::_exit(0);
    }
};
const auto* const kFaultChild = testing::AddGlobalTestEnvironment(new FaultChild);

class TrackFaultTest : public ClientTest {
protected:
    // How often each record label reached the server.
    std::map<std::string, int> received() {
        std::map<std::string, int> times;
        for (const auto& r : server.receivedAt("/api/track"))
            for (const auto& e : r.body["track"]["events"])
                ++times[e.value("phylum", "")];
        return times;
    }
};

} // namespace

TEST_F(TrackFaultTest, RecordsHitByAFailureOfTheMomentGoOnceItPasses) {
    for (const FaultCase& c : faultCases()) {
        SCOPED_TRACE(c.name);
        wipeClient(); // what the server received is kept: each case counts its own labels
        c.before();
        const testsupport::SelfChild child =
            testsupport::spawnSelf({{kFaultCase, c.name},
                                    {kFaultHome, std::getenv("PINGPONG_HOME")},
                                    {kFaultEndpoint, server.baseURL()},
                                    {"LD_PRELOAD", PINGPONG_FAULT_SHIM},
                                    {"PINGPONG_FAULTS", c.faults},
                                    {"ASAN_OPTIONS", "detect_leaks=0"}});
        ASSERT_GT(child.pid, 0);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ::close(child.reports);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        c.after();

        // The next start, the failure over.
        ads::Roriziviva::sharedRoriziviva()->setAppId(kAppId);
        ads::Roriziviva::sharedRoriziviva()->setAppSignature(kSignature);
        storeLevels({{"system", true}});
        uploadAndSettle(time);
        auto times = received();
        for (int i = 0; i < kRecords; ++i) {
            const std::string label = std::string(c.label) + "-" + std::to_string(i);
            EXPECT_EQ(times[label], 1) << label << (times[label] == 0 ? " lost" : " sent again");
        }
        forgetClient();
    }
}

TEST_F(TrackFaultTest, ASessionFileUnreadAtTheStartIsKeptAndItsSessionEndedOnceItReads) {
    wipeClient();
    ads::RZPersistenceStore::persistDictionary(
        {{"session_id", kFormerSession}, {"start_timestamp", 1000}, {"timestamp", 1100}},
        RZTrack::kTrackDirectory, RZTrack::kSessionFile);
    ASSERT_TRUE(plat::StoredFile::standsThere(sessionFilePath()));
    const testsupport::SelfChild child = testsupport::spawnSelf({{kFaultCase, kSessionUnreadCase},
                                                                 {kFaultHome, std::getenv("PINGPONG_HOME")},
                                                                 {kFaultEndpoint, server.baseURL()},
                                                                 {"LD_PRELOAD", PINGPONG_FAULT_SHIM},
                                                                 {"PINGPONG_FAULTS", kSessionUnreadFaults},
                                                                 {"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_GT(child.pid, 0);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.reports);
    ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
    EXPECT_NE(WEXITSTATUS(status), kOverwrittenUnread) << "the unread session file was written over";
    EXPECT_NE(WEXITSTATUS(status), kNotWrittenOnceRead) << "the session file was not written once it read";
    EXPECT_NE(WEXITSTATUS(status), kNotOneLine) << "not one line for the unread session file";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto file =
        ads::RZPersistenceStore::loadObjectInDirectory(RZTrack::kTrackDirectory, RZTrack::kSessionFile);
    ASSERT_TRUE(file && file->is_object());
    EXPECT_NE(file->value("session_id", ""), kFormerSession);

    // The next start, the failure over: whatever the child kept goes too.
    ads::Roriziviva::sharedRoriziviva()->setAppId(kAppId);
    ads::Roriziviva::sharedRoriziviva()->setAppSignature(kSignature);
    storeLevels({{"system", true}, {"session", true}});
    uploadAndSettle(time);
    int ends = 0;
    for (const auto& r : server.receivedAt("/api/track"))
        for (const auto& e : r.body["track"]["events"])
            ends += e.value("event", "") == "session" && e.value("kingdom", "") == "end" &&
                    e.value("session_id", "") == kFormerSession;
    EXPECT_EQ(ends, 1) << "the former session's end record " << (ends == 0 ? "was never made" : "went twice");
    forgetClient();
}
