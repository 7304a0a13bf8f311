// The desktop helpers the game starts for the player (xdg-open, xdg-email, and the browser or
// mail program they open) are the player's: they run with the umask the game was started with,
// not the private one the game keeps for its own files, and with none of the signals blocked
// that the game takes through its signal descriptor (a browser it opened ends on SIGTERM, Ctrl-C
// or its terminal's closing as any other does).
#include "platform/QuietSpawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/Paths.h"
#include "support/RunMainUntil.h"
#include "support/VirtualTime.h"

namespace {

TEST(QuietSpawnTest, AHelperRunsWithTheUmaskTheProgramStartedWith) {
    testsupport::VirtualTime time;
    const mode_t started = umask(0);
    umask(started | 077); // the game's own files are private
    const std::string out = plat::Paths::home() + "/helper-umask";
    std::optional<int> status;
    plat::spawnQuietly("sh", {"-c", "umask > '" + out + "'"}, [&](int s) { status = s; });
    const bool ended = testsupport::runMainUntil([&] { return status.has_value(); });
    EXPECT_EQ(umask(started), started | 077) << "the game's own umask is kept";
    ASSERT_TRUE(ended);
    ASSERT_EQ(*status, 0);
    std::string text;
    ASSERT_TRUE(plat::Paths::readFile(out, text));
    EXPECT_EQ(std::stoi(text, nullptr, 8), static_cast<int>(started)) << text;
}

// Nor with the broken pipe and the file size limit ignored, as the game ignores them: a script's
// pipeline ends by the first, and a helper's write past the limit is its own to end by.
TEST(QuietSpawnTest, AHelperStartsWithNoSignalBlockedOrIgnored) {
    testsupport::VirtualTime time;
    // As the application blocks its ending signals for its signal descriptor.
    sigset_t ending, was;
    sigemptyset(&ending);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR2})
        sigaddset(&ending, sig);
    pthread_sigmask(SIG_BLOCK, &ending, &was);
    const auto pipeWas = signal(SIGPIPE, SIG_IGN);
    const auto sizeWas = signal(SIGXFSZ, SIG_IGN);
    const std::string out = plat::Paths::home() + "/helper-sigblk";
    std::optional<int> status;
    // The helper's own status, as it was started (a shell would clear its mask itself).
    plat::spawnQuietly("cp", {"/proc/self/status", out}, [&](int s) { status = s; });
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    signal(SIGPIPE, pipeWas);
    signal(SIGXFSZ, sizeWas);
    ASSERT_TRUE(testsupport::runMainUntil([&] { return status.has_value(); }));
    ASSERT_EQ(*status, 0);
    std::string text;
    ASSERT_TRUE(plat::Paths::readFile(out, text));
    EXPECT_NE(text.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << text;
    const size_t ignoredAt = text.find("\nSigIgn:\t");
    ASSERT_NE(ignoredAt, std::string::npos) << text;
    const unsigned long long ignored = std::stoull(text.substr(ignoredAt + 9, 16), nullptr, 16);
    for (const int sig : {SIGPIPE, SIGXFSZ})
        EXPECT_FALSE(ignored & (1ull << (sig - 1))) << strsignal(sig) << "\n" << text;
}

} // namespace
