// A prefetch cycle killed (SIGKILL) at random points, again and again over the same cache: every
// restart must load a consistent cache. Each child is this test program run again (fork, exec)
// with only the child test enabled; it loads the cache, checks it, reports over a pipe, then
// starts a cycle until the parent kills it. Killing at a moment of real time is the point here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "ApiTestSupport.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZVideoPrefetcher.h"
#include "platform/FileManager.h"
#include "platform/Plist.h"
#include "support/AdServer.h"
#include "support/ChildEnvironment.h"
#include "support/KillRounds.h"

using namespace ads;

namespace {

constexpr int kFiles = 9;

size_t sizeOf(int k) {
    return 40000 + static_cast<size_t>(k) * 3000;
}

// What /bytes/<n> of the loopback server sends: byte i is i % 251.
std::string expectedBytes(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// The listing of round `round`: a rotating two thirds of the files, in a category and a template.
plat::Value listingFor(int round, const testsupport::AdServer& server) {
    plat::Value files = plat::Value::array();
    plat::Value elements = plat::Value::array();
    for (int k = 0; k < kFiles; ++k) {
        if ((k + round) % 3 == 0)
            continue;
        const std::string name = "f" + std::to_string(k) + ".bin";
        const std::string url = server.baseURL() + "/bytes/" + std::to_string(sizeOf(k));
        if (k % 2)
            files.push_back({{"name", name}, {"value", url}});
        else
            elements.push_back({{"type", "media"}, {"name", name}, {"value", url}});
    }
    return {{"status", 200},
            {"message", "ok"},
            {"cache_assets",
             {{"templates",
               plat::Value::array({{{"template", "t" + std::to_string(round % 4)}, {"elements", elements}}})},
              {"data", files}}}};
}

// Problems of the cache as loaded from disk; empty when it is consistent.
std::string checkCache(RZVideoPrefetcher& prefetcher) {
    std::string problems;
    for (int k = 0; k < kFiles; ++k) {
        const std::string name = "f" + std::to_string(k) + ".bin";
        const std::string expected = expectedBytes(sizeOf(k));
        for (const char* category : {"media", "data"}) {
            const std::string path = RZVideoPrefetcher::cacheFolder(category) + "/" + name;
            auto bytes = plat::FileManager::contentsAtPath(path);
            if (bytes && *bytes != expected)
                problems += "partial file " + path + "; ";
        }
        auto record = prefetcher.fileRecord(name);
        if (record && record->state == RZAdUnitFileData::Ready && !record->exists())
            problems += "ready record without its file " + name + "; ";
    }
    auto templates = plat::FileManager::contentsOfDirectory(RZVideoPrefetcher::cacheFolder("templates"));
    for (const auto& name : templates.value_or(std::vector<std::string>{})) {
        // A write the kill interrupted: the next start removes it once it is clearly stale.
        if (name.front() == '.' && name.find(".tmp-") != std::string::npos)
            continue;
        auto plist = plat::Plist::readFile(RZVideoPrefetcher::cacheFolder("templates") + "/" + name);
        if (!plist || !plist->is_object() || (*plist)["template"] != name)
            problems += "unreadable template " + name + "; ";
    }
    return problems;
}

struct ChildContext : RZPrefetchContext {
    int64_t cacheMaxBytes() const override { return 250000; } // so that alignments also delete
};

} // namespace

// Run only as a child of the test below.
TEST(RZVideoPrefetcherCrashChild, DISABLED_LoadsChecksAndRunsACycle) {
    const char* home = std::getenv("PREFETCH_CHILD_HOME");
    const char* endpoint = std::getenv("PREFETCH_CHILD_ENDPOINT");
    const char* fd = std::getenv("PREFETCH_CHILD_FD");
    ASSERT_TRUE(home && endpoint && fd);
    std::error_code ec;
    std::filesystem::remove_all(std::getenv("PINGPONG_HOME"), ec);
    setenv("PINGPONG_HOME", home, 1);
    const int out = std::atoi(fd);
    adstest::ContextGuard context;
    adstest::EndpointGuard endpointGuard{endpoint};
    RZVideoPrefetcher::setContext(std::make_shared<ChildContext>());
    RZNetworkManager::shared();
    ASSERT_TRUE(adstest::setNetwork(plat::Reachability::kReachable, 2));
    auto prefetcher = RZVideoPrefetcher::create();
    prefetcher->createAssetsFromDisk();
    const std::string problems = checkCache(*prefetcher);
    const char verdict = problems.empty() ? 'K' : 'B';
    if (!problems.empty())
        std::fprintf(stderr, "%s\n", problems.c_str());
    ASSERT_EQ(::write(out, &verdict, 1), 1);
    prefetcher->prefetchVideos();
    adstest::runMainUntil(
        [&] { return prefetcher->isComplete() && prefetcher->pendingDownloadCount() == 0; });
    const char done = 'D';
    ASSERT_EQ(::write(out, &done, 1), 1);
}

TEST(RZVideoPrefetcherCrashTest, KillsAtRandomPointsLeaveAConsistentCacheEveryTime) {
    adstest::ContextGuard context;
    testsupport::AdServer server{context->appSignature_};
    const std::string home = std::string(std::getenv("PINGPONG_HOME")) + "/killed";
    ASSERT_TRUE(plat::FileManager::createDirectory(home, true));
    std::mt19937 random(24);
    // Each kill costs a start of this whole program: twelve fit a slow two-core machine under
    // the sanitizers well inside ctest's limit.
    const int kills = testsupport::killRounds(12);
    int completedRuns = 0;
    for (int round = 0; round <= kills; ++round) {
        SCOPED_TRACE(round);
        server.scriptBody(context->getAPIEndpointWebPrefetch(), listingFor(round, server));
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        testsupport::ChildEnvironment env;
        env.set("PREFETCH_CHILD_HOME", home)
            .set("PREFETCH_CHILD_ENDPOINT", server.baseURL())
            .set("PREFETCH_CHILD_FD", std::to_string(pipeFds[1]));
        char** envp = env.envp();
        std::string exe = "/proc/self/exe";
        std::string filter = "--gtest_filter=RZVideoPrefetcherCrashChild.*";
        std::string disabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            ::execve(argv[0], argv, envp);
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        char verdict = 0;
        ASSERT_EQ(::read(pipeFds[0], &verdict, 1), 1) << "the child died before checking its cache";
        EXPECT_EQ(verdict, 'K') << "the restart found an inconsistent cache (its stderr says what)";
        if (round < kills) {
            // Somewhere in the cycle: loading, listing, downloading, moving files, deleting.
            std::uniform_int_distribution<int> delay(0, 250);
            usleep(static_cast<useconds_t>(delay(random)) * 1000);
            ::kill(child, SIGKILL);
        }
        char done = 0;
        if (::read(pipeFds[0], &done, 1) == 1 && done == 'D')
            ++completedRuns;
        ::close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (round == kills)
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        else
            EXPECT_TRUE(WIFEXITED(status) || WTERMSIG(status) == SIGKILL);
    }
    EXPECT_GE(completedRuns, 1); // the last, unkilled run ends its cycle
}
