// The desktop helpers the game starts for the player (xdg-open, xdg-email, and the browser or
// mail program they open) are the player's: they run with the umask the game was started with,
// not the private one the game keeps for its own files.
#include "platform/QuietSpawn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

} // namespace
