// A process killed with SIGKILL at any point of a tracking burst loses no stored record and
// leaves no broken batch: a child process (this program again, running the disabled test
// below) records numbered events and reports each one once it is on disk; the parent kills it
// after a random count, again and again (how often: support/KillRounds.h) over one shared
// folder, then reads every batch left on disk and everything its loopback server received.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "ClientTestSupport.h"
#include "support/ChildEnvironment.h"
#include "support/KillRounds.h"

using namespace clienttest;
using ads::RZTrack;

namespace {

constexpr const char* kChildFd = "PINGPONG_KILL_CHILD_FD";
constexpr const char* kChildHome = "PINGPONG_KILL_HOME";
constexpr const char* kChildEndpoint = "PINGPONG_KILL_ENDPOINT";
constexpr const char* kChildRun = "PINGPONG_KILL_RUN";
constexpr int kRecordsPerChild = 80;

// The child: records until killed (or done), writing "<run>-<i>\n" to the pipe after each
// record is stored.
TEST(TrackKillChild, DISABLED_RecordsUntilKilled) {
    const char* fdText = std::getenv(kChildFd);
    ASSERT_TRUE(fdText);
    const int fd = std::atoi(fdText);
    ::rmdir(std::getenv("PINGPONG_HOME")); // this process's own folder stays unused
    ::setenv("PINGPONG_HOME", std::getenv(kChildHome), 1);
    const std::string run = std::getenv(kChildRun);
    testsupport::VirtualTime time;
    adstest::EndpointGuard endpoint{std::getenv(kChildEndpoint)};
    adstest::NetworkOverride network;
    ads::RZNetworkManager::shared();
    ASSERT_TRUE(adstest::setNetwork(plat::Reachability::kReachable, 2));
    ads::Roriziviva::sharedRoriziviva()->setAppId(kAppId);
    ads::Roriziviva::sharedRoriziviva()->setAppSignature(kSignature);
    ads::RZConfig::setTrackingLevels({{"system", true}, {"session", false}});
    std::atomic<int> stored{0};
    RZTrack::setStoredObserver([&](const plat::Value& record) {
        const std::string line = record["phylum"].get<std::string>() + "\n";
        (void)!::write(fd, line.data(), line.size());
        ++stored;
    });
    for (int i = 0; i < kRecordsPerChild; ++i) {
        RZTrack::trackAdShow("interstitial", run + "-" + std::to_string(i), "ad");
        ASSERT_TRUE(adstest::runMainUntil([&] { return stored.load() == i + 1; }));
        if (i % 7 == 6) { // uploads begin at many points of the burst, not only at 50
            plat::DispatchQueue::main().async([] { RZTrack::shared().flushNow(); });
            time.runFor(0.05);
        }
    }
    time.runFor(2);
}

struct Child {
    pid_t pid = -1;
    int fd = -1;
};

Child spawn(int run, const std::string& home, const std::string& endpoint) {
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    testsupport::ChildEnvironment env;
    env.set(kChildFd, std::to_string(fds[1]))
        .set(kChildHome, home)
        .set(kChildEndpoint, endpoint)
        .set(kChildRun, std::to_string(run))
        .set("ASAN_OPTIONS", "detect_leaks=0");
    char** envp = env.envp();
    const char* argv[] = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                          "--gtest_filter=TrackKillChild.DISABLED_RecordsUntilKilled", nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        ::close(quiet);
        ::execve("/proc/self/exe", const_cast<char**>(argv), envp);
        ::_exit(127);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

TEST(TrackKillTest, KilledAtRandomPointsOfABurstNoStoredRecordIsLostOrBroken) {
    wipeClient();
    testsupport::AdServer server{kSignature};
    const std::string home = std::getenv("PINGPONG_HOME");
    std::mt19937 random(20261213);
    std::set<std::string> confirmed, attempted;
    // Each kill costs a start of this whole program, most of the test's time: twelve fit a slow
    // two-core machine under the sanitizers well inside ctest's limit.
    const int runs = testsupport::killRounds(12);
    for (int run = 0; run < runs; ++run) {
        const int killAfter = std::uniform_int_distribution<int>(1, kRecordsPerChild - 1)(random);
        for (int i = 0; i < kRecordsPerChild; ++i)
            attempted.insert(std::to_string(run) + "-" + std::to_string(i));
        Child child = spawn(run, home, server.baseURL());
        ASSERT_GT(child.pid, 0);
        std::string line;
        int seen = 0;
        char c;
        while (seen < killAfter && ::read(child.fd, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            confirmed.insert(line);
            line.clear();
            ++seen;
        }
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ::close(child.fd);
        ASSERT_EQ(seen, killAfter) << "run " << run << ": the child ended early, status " << status;
    }

    std::set<std::string> found;
    size_t batches = 0;
    for (const auto& name : ads::RZPersistenceStore::namesOfFilesInDirectory(RZTrack::kTrackDirectory)
                                .value_or(std::vector<std::string>{})) {
        // The last child's open batch is still a journal: the next start would seal it.
        if (RZTrack::skipFile(name) && !RZTrack::isJournal(name))
            continue;
        ++batches;
        const auto batch = RZTrack::loadBatch(name);
        ASSERT_TRUE(batch && (*batch)["events"].is_array()) << name << " does not decode";
        for (const auto& e : (*batch)["events"])
            found.insert(e["phylum"].get<std::string>());
    }
    size_t uploads = 0;
    for (const auto& r : server.received())
        if (r.request.path == "/api/track" && r.signatureValid) {
            ++uploads;
            for (const auto& e : r.body["track"]["events"])
                found.insert(e["phylum"].get<std::string>());
        }
    std::vector<std::string> lost;
    for (const auto& name : confirmed)
        if (!found.count(name))
            lost.push_back(name);
    EXPECT_TRUE(lost.empty()) << lost.size() << " stored records lost, e.g. " << (lost.empty() ? "" : lost[0]);
    for (const auto& name : found)
        EXPECT_TRUE(attempted.count(name)) << "a record nobody made: " << name;
    std::cout << confirmed.size() << " records stored, " << uploads << " uploads, " << batches
              << " batches left on disk\n";
    EXPECT_GT(uploads, 0u);
}

} // namespace
