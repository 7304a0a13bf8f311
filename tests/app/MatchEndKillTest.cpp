// A process killed (SIGKILL) at any moment after the deciding point of a won career match keeps
// the match's result whole or not at all: the player's win, the opponent's loss and the Cogs
// the win paid are all on disk or none of them are, and once the game has shown the result
// (its banner up) all of them are. The kill moment is swept over the frames that follow the
// deciding point, through the banner and past the match's end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "SessionHarness.h"
#include "game/BallManager.h"
#include "game/GameGlobals.h"
#include "game/MatchAccess.h"
#include "game/OpponentRoster.h"
#include "game/PingPongCore.h"
#include "menus/MenuRecords.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "support/KillRounds.h"
#include "support/SelfChild.h"

using game::GameGlobals;

namespace {

constexpr const char* kPlayerHome = "PINGPONG_TEST_MATCH_END_HOME";
constexpr int kCogsAtStart = 5; // a first start's balance
// Frames the sweep covers after the deciding point: past the Cogs banner's 3.3 s and the end.
constexpr int kSweptFrames = 220;

// What the child says on file descriptor 3: 'd' once its match is decided, then 'f' after each
// frame, 'b' once the result's banner is up and 'e' once the match has ended.
void tell(char what) {
    if (write(3, &what, 1) != 1)
        _exit(6);
}

// The child's part: a career match at 10-3 whose next point, the near player's, decides it.
class WinningPlayer : public testing::Environment {
public:
    void SetUp() override {
        const char* home = std::getenv(kPlayerHome);
        if (!home)
            return;
        setenv("PINGPONG_HOME", home, 1);
        app::Options options;
        options.match = "career";
        options.seed = 3;
        sessiontest::Session s(options, "");
        if (!s.game)
            _exit(7);
        s.application.launch();
        if (!s.runUntil(
                [] { return GameGlobals.runState == game::RunStatePlaying && GameGlobals.tickCount > 2; }, 5))
            _exit(8);
        GameGlobals.core->setPlayerScore(0, 10);
        GameGlobals.core->setPlayerScore(1, 3);
        if (game::BallManager* referee = game::match::referee())
            referee->setState(14); // the point goes to the near player in the next frame
        bool decided = false, banner = false, ended = false;
        int ticks = GameGlobals.tickCount;
        for (;;) {
            s.time.runFor(1.0 / 120);
            if (!decided && GameGlobals.core->checkForGameover() != 0) {
                decided = true;
                tell('d');
            }
            if (decided && GameGlobals.tickCount != ticks)
                tell('f');
            if (decided && !banner && GameGlobals.messageBannerState < 1) {
                banner = true;
                tell('b');
            }
            if (!ended && GameGlobals.runState == game::RunStateGameOverShown) {
                ended = true;
                tell('e');
            }
            if (ended)
                tell('f'); // the sweep's frames go on after the end
            ticks = GameGlobals.tickCount;
        }
    }
};
const auto* const kWinningPlayer = testing::AddGlobalTestEnvironment(new WinningPlayer);

struct Stored {
    long long wins = 0, losses = 0, pointsFor = 0, against = 0; // the player's row, summed
    long long opponentLosses = 0;                               // the beaten country's row
    long long cogs = 0;
    friend bool operator==(const Stored&, const Stored&) = default;
};

std::ostream& operator<<(std::ostream& out, const Stored& s) {
    return out << s.wins << " won, " << s.losses << " lost, " << s.pointsFor << "-" << s.against
               << ", the opponent " << s.opponentLosses << " lost, " << s.cogs << " Cogs";
}

Stored readStored(const std::string& home) {
    namespace records = menus::records;
    plat::UserDefaults defaults(home + "/Preferences/pingpong.plist");
    Stored s;
    s.cogs = defaults.integerForKey("UpgradePoints");
    const plat::Value rows = defaults.arrayForKey("Countries");
    if (!rows.is_array() || rows.size() < 2)
        return s;
    auto sum = [&](size_t row, int first) {
        long long total = 0;
        for (int k = first; k < first + 5; ++k)
            total += rows[row].value(records::kRowKeys[static_cast<size_t>(k)], 0LL);
        return total;
    };
    s.wins = sum(0, records::kStarWin);
    s.losses = sum(0, records::kStarLoss);
    s.pointsFor = sum(0, records::kStarPF);
    s.against = sum(0, records::kStarPA);
    s.opponentLosses = sum(1, records::kStarLoss);
    return s;
}

TEST(MatchEndKillTest, AKillAfterTheDecidingPointKeepsTheResultWholeOrNotAtAll) {
    const game::OpponentRow* first = game::opponentRow(1, "test");
    ASSERT_TRUE(first);
    const Stored none{0, 0, 0, 0, 0, kCogsAtStart};
    const Stored whole{1, 0, 11, 3, 1, kCogsAtStart + first->starLevel + 1};
    // Right after the deciding point, with the banner up, and after the match's end.
    const int rounds = testsupport::killRounds(3);
    for (int round = 0; round < rounds; ++round) {
        const int frames = rounds == 1 ? 0 : round * kSweptFrames / (rounds - 1);
        SCOPED_TRACE(testing::Message() << "killed " << frames << " frames after the deciding point");
        const std::string home =
            (std::filesystem::path(std::getenv("PINGPONG_HOME")) / ("killed-" + std::to_string(round)))
                .string();
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        const testsupport::SelfChild child = testsupport::spawnSelf({{kPlayerHome, home}});
        ASSERT_GT(child.pid, 0);
        std::string told;
        int seen = -1; // frames seen after the decision
        for (char c; seen < frames && read(child.reports, &c, 1) == 1;) {
            told.push_back(c);
            if (c == 'd')
                seen = 0;
            else if (c == 'f' && seen >= 0)
                ++seen;
        }
        kill(child.pid, SIGKILL);
        int status = 0;
        waitpid(child.pid, &status, 0);
        for (char c; read(child.reports, &c, 1) == 1;)
            told.push_back(c); // what it said before it died
        close(child.reports);
        ASSERT_EQ(seen, frames) << "the child stopped before it was killed (status " << status << ")";

        const Stored stored = readStored(home);
        EXPECT_TRUE(stored == none || stored == whole) << "half a result: " << stored;
        if (told.find('b') != std::string::npos) {
            EXPECT_EQ(stored, whole) << "the banner showed the result";
        }
    }
}

} // namespace
