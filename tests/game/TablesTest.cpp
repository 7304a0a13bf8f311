/*
 * Pins the game's fixed tables and its shared global state to literal values, so any change to the
 * data has to be repeated here on purpose. The roster, tuning and price tests only read constant
 * tables. The GameGlobalsTest cases call methods that change the one shared GameGlobals object,
 * and their fixture swaps in a fresh value around each case so that order doesn't matter. Where
 * bad indices are refused, plat::LogCapture collects the log so the message can be checked along
 * with the return value.
 */
#include <gtest/gtest.h>

#include <string>

#include "game/GameGlobals.h"
#include "game/MatchTuning.h"
#include "game/OpponentRoster.h"
#include "platform/Log.h"

using namespace game;

namespace {

TEST(OpponentRosterTest, RowZeroIsThePlayersOwnRow) {
    const OpponentRow& r = OpponentRoster[0];
    EXPECT_STREQ(r.name, "YOU");
    EXPECT_EQ(r.rank, 1);
    EXPECT_EQ(r.speed, 1.0f);
    EXPECT_EQ(r.paddle, 0);
    EXPECT_EQ(r.extraPowerMin + r.extraPowerMax + r.returnSpeed + r.returnSpin + r.returnToCenter, 0.0f);
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into separate macro arguments.
    EXPECT_EQ(r.returnSkill, (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(r.hitDirection, (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(r.aggressiveness + r.starLevel + r.rallyLengthAdjustment + r.unread, 0);
}

TEST(OpponentRosterTest, OpponentRowsHaveNamesAndHitDirectionsSummingTo100) {
    // ASSERT rather than EXPECT: a wrong size ends the test before the loop indexes the table.
    ASSERT_EQ(OpponentRoster.size(), 41u);
    // Starts at 1 because row 0 would fail these rules: its hit directions add up to 0 and its
    // aggressiveness is 0.
    for (int i = 1; i < OpponentRosterSize; ++i) {
        SCOPED_TRACE(i);
        const OpponentRow& r = OpponentRoster[i];
        // Must stop the test on null, since the next line builds a std::string from the pointer,
        // which is undefined for null.
        ASSERT_NE(r.name, nullptr);
        EXPECT_GT(std::string(r.name).size(), 0u);
        EXPECT_EQ(r.hitDirection[0] + r.hitDirection[1] + r.hitDirection[2], 100);
        EXPECT_TRUE(isPaddleDesign(r.paddle));
        EXPECT_GE(r.aggressiveness, 75);
        EXPECT_LE(r.aggressiveness, 100);
    }
}

TEST(OpponentRosterTest, StarLevelsFollowTheRows) {
    struct Range {
        int first, last, stars;
    };
    // Both ends are inclusive and the ranges join without gaps over rows 1 to 40. Stars don't rise
    // throughout: row 20 has 4, then row 21 drops back to 1 and the climb starts again.
    for (const Range& g :
         {Range{1, 4, 0}, Range{5, 8, 1}, Range{9, 12, 2}, Range{13, 16, 3}, Range{17, 20, 4},
          Range{21, 22, 1}, Range{23, 26, 2}, Range{27, 32, 3}, Range{33, 40, 4}}) {
        for (int i = g.first; i <= g.last; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(OpponentRoster[i].starLevel, g.stars);
        }
    }
}

TEST(OpponentRosterTest, RowsHoldTheTunedValues) {
    const OpponentRow& r20 = OpponentRoster[20];
    EXPECT_EQ(r20.rank, 4);
    EXPECT_EQ(r20.paddle, 9);
    EXPECT_FLOAT_EQ(r20.extraPowerMin, 0.6f);
    EXPECT_FLOAT_EQ(r20.extraPowerMax, 0.7f);
    EXPECT_EQ(r20.returnSkill, (std::array<int, 3>{120, 120, 90}));
    EXPECT_EQ(r20.hitDirection, (std::array<int, 3>{45, 10, 45}));
    EXPECT_EQ(r20.spin, (std::array<int, 2>{1, 1}));
    EXPECT_FLOAT_EQ(r20.returnSpeed, 105);
    EXPECT_FLOAT_EQ(r20.returnSpin, 0);
    EXPECT_EQ(r20.rallyLengthAdjustment, 7);
    EXPECT_EQ(r20.aggressiveness, 100);

    const OpponentRow& r28 = OpponentRoster[28];
    EXPECT_EQ(r28.returnSkill, (std::array<int, 3>{33, 90, 125}));
    EXPECT_EQ(r28.paddle, 12);
    EXPECT_EQ(r28.unread, 10);

    const OpponentRow& r40 = OpponentRoster[40];
    EXPECT_EQ(r40.paddle, 16);
    EXPECT_FLOAT_EQ(r40.speed, 1.8f);
    EXPECT_FLOAT_EQ(r40.returnToCenter, 0.5f);
    EXPECT_EQ(r40.unread, 12);
}

TEST(OpponentRosterTest, PaddleAttributesPerDesign) {
    // Indexed by paddle design, like the spin list below. Power is traded against spin, the pair
    // adding up to 2.0 (design 5: 0.4 + 1.6) except for design 7, where 1.4 + 0.8 gives 2.2.
    const std::array<float, 20> power = {1.0f, 1.0f, 1.2f, 1.0f, 0.8f, 0.4f, 1.6f, 1.4f, 0.0f, 2.0f,
                                         1.0f, 0.8f, 1.0f, 1.2f, 1.4f, 1.0f, 0.6f, 1.6f, 0.2f, 1.8f};
    const std::array<float, 20> spin = {1.0f, 1.0f, 0.8f, 1.0f, 1.2f, 1.6f, 0.4f, 0.8f, 2.0f, 0.0f,
                                        1.0f, 1.2f, 1.0f, 0.8f, 0.6f, 1.0f, 1.4f, 0.4f, 1.8f, 0.2f};
    EXPECT_EQ(PaddleBasePower, power);
    EXPECT_EQ(PaddleBaseSpin, spin);
}

TEST(OpponentRosterTest, CheckedRowAccessRefusesAndLogsBadIndices) {
    plat::LogCapture log;
    // Compares addresses, so the accessor has to return the table's own row and not a copy.
    EXPECT_EQ(opponentRow(40, "test"), &OpponentRoster[40]);
    EXPECT_FALSE(log.contains("out of range"));
    // -1 and 41 sit just outside the valid 0..40 and catch off-by-one bounds; 1000 is far outside.
    for (int bad : {-1, 41, 1000}) {
        SCOPED_TRACE(bad);
        // Drops earlier messages so that the match below can only come from this index.
        log.clear();
        EXPECT_EQ(opponentRow(bad, "test"), nullptr);
        EXPECT_TRUE(log.contains("test: opponent row " + std::to_string(bad) + " out of range 0..40"));
    }
}

TEST(MatchTuningTest, RallyAndServeTablesHoldTheirEntries) {
    EXPECT_EQ(RallyTilt, (std::array<float, 6>{-0.25f, -0.125f, 0, 0.125f, 0.25f, 0.5f}));
    EXPECT_EQ(RallyBasePower, (std::array<float, 6>{650, 550, 530, 450, 360, 270}));
    EXPECT_EQ(RallyMouseMultiplier, (std::array<float, 6>{90, 60, 44, 36, 35, 35}));
    EXPECT_EQ(RallyPositionMultiplier, (std::array<float, 6>{11, 10, 8, 8, 8, 7}));
    EXPECT_FLOAT_EQ(ServeVectors[0].z, -1.25f);
    EXPECT_FLOAT_EQ(ServeVectors[1].z, -0.55f);
    EXPECT_EQ(ServeBasePower, (std::array<float, 2>{600, 900}));
    EXPECT_EQ(ServeMouseMultiplier, (std::array<float, 2>{30, 45}));
    EXPECT_EQ(TableRect, (Rect{-25.5f, -45.5f, 25.5f, 45.5f}));
    EXPECT_EQ(OutOfBoundsNames.size(), 7u);
    EXPECT_STREQ(OutOfBoundsNames[6], "Carpet floor");
}

TEST(TableRecordsTest, PricesAndThemesPerTableDesign) {
    for (int t = 0; t < TableDesignCount; ++t) {
        SCOPED_TRACE(t);
        // The first matching limit wins: design 5 fails t <= 1 and t <= 4, then gets 200 from t <=
        // 6. Designs 20 to 22 cost 400, and a later one falls through to 0 while still counting as
        // themed.
        const int price = t <= 1 ? 100 : t <= 4 ? 150 : t <= 6 ? 200 : t <= 19 ? 250 : t <= 22 ? 400 : 0;
        EXPECT_EQ(TableInfoData[t].price, price);
        EXPECT_EQ(TableInfoData[t].themed, t >= 20 ? 1 : 0);
    }
    for (int price : BallPriceData)
        EXPECT_EQ(price, 100);
}

class GameGlobalsTest : public testing::Test {
protected:
    void SetUp() override { GameGlobals = Globals{}; }
    void TearDown() override { GameGlobals = Globals{}; }
};

TEST_F(GameGlobalsTest, EveryFieldStartsAtZero) {
    // A local object, so this checks the type's own defaults and not what the fixture assigned.
    const Globals g;
    EXPECT_EQ(g.core, nullptr);
    EXPECT_EQ(g.runState, 0u);
    EXPECT_EQ(g.tournamentNumber, 0);
    EXPECT_EQ(g.messageBannerState, 0);
    EXPECT_EQ(g.screenWidth, 0);
    EXPECT_EQ(g.difficulty, 0);
    EXPECT_TRUE(g.labelFontName.empty());
    EXPECT_EQ(g.tableInfo[20].price, 0);
    EXPECT_EQ(g.ballPrices[0], 0);
    EXPECT_EQ(g.ladder[3][7], 0);
    EXPECT_EQ(g.textures[303], nullptr);
}

TEST_F(GameGlobalsTest, ColdStartSetsMetricsTablesAndIdleBanners) {
    GameGlobals.setColdStartValues();
    const Globals& g = GameGlobals;
    EXPECT_EQ(g.screenWidth, 1024);
    EXPECT_EQ(g.screenHeight, 768);
    EXPECT_EQ(g.screenCentreX, 512);
    EXPECT_EQ(g.screenCentreY, 384);
    EXPECT_EQ(g.wideOffsetX, 0);
    EXPECT_EQ(g.menuCentreX, 714);
    EXPECT_EQ(g.scrollPageWidth, 786);
    EXPECT_EQ(g.labelFontName, "Eurostile LT BoldExtendedTwo");
    EXPECT_EQ(g.tournamentNumber, 1);
    EXPECT_EQ(g.statsMode, 0);
    EXPECT_EQ(g.upgradesOpen, 0);
    EXPECT_EQ(g.messageBannerState, 1);
    EXPECT_EQ(g.faultBannerState, 1);
    // These entries are zero in a default object, so the values show that cold start filled the
    // price tables.
    EXPECT_EQ(g.tableInfo[22].price, 400);
    EXPECT_EQ(g.tableInfo[23].themed, 1);
    EXPECT_EQ(g.ballPrices[19], 100);
}

TEST_F(GameGlobalsTest, MatchStartResetsTheAnimationsAndFlags) {
    // The fixture leaves these fields at zero, so they are set to other values first; otherwise
    // the zero checks below would pass even if the reset did nothing.
    GameGlobals.reviewPromptDue = 1;
    GameGlobals.lastMatchScore = 77;
    GameGlobals.upgradesTab = 3;
    GameGlobals.netAnimating = 1;
    GameGlobals.setMatchStartValues();
    const Globals& g = GameGlobals;
    EXPECT_EQ(g.reviewPromptDue, 0);
    EXPECT_EQ(g.lastMatchScore, 0);
    EXPECT_EQ(g.upgradesTab, 0);
    EXPECT_EQ(g.ballAnimationOn, 1);
    EXPECT_EQ(g.ballFrame, -1);
    EXPECT_EQ(g.ballFrameStep, 1);
    EXPECT_EQ(g.netAnimating, 0);
    EXPECT_EQ(g.netFrame, -1);
    EXPECT_EQ(g.paddleAnimating, 0);
    EXPECT_EQ(g.paddleFrame, -1);
}

TEST_F(GameGlobalsTest, SelectionsOutsideTheirTablesAreRefusedAndLogged) {
    GameGlobals.setColdStartValues();
    // Pairs each setter with the field it writes through member pointers, so one loop covers them
    // all. The text in what must match the name the setter logs.
    struct Case {
        const char* what;
        bool (Globals::*set)(int);
        int Globals::*field;
        int low, high;
    };
    // Picked and opponent country start at 1, so 0 is refused for them, while player country
    // accepts 0.
    for (const Case& c :
         {Case{"ball", &Globals::setSelectedBall, &Globals::selectedBall, 0, 19},
          Case{"table", &Globals::setSelectedTable, &Globals::selectedTable, 0, 23},
          Case{"paddle", &Globals::setSelectedPaddle, &Globals::selectedPaddle, 0, 19},
          Case{"picked country", &Globals::setPickedCountry, &Globals::pickedCountry, 1, 40},
          Case{"player country", &Globals::setPlayerCountry, &Globals::playerCountry, 0, 40},
          Case{"opponent country", &Globals::setOpponentCountry, &Globals::opponentCountry, 1, 40}}) {
        SCOPED_TRACE(c.what);
        plat::LogCapture log;
        // The order matters: high then low leaves the field at low, and the two refused calls must
        // not move it. For the ball, 19 and 0 are accepted, 20 and -1 are refused, and the field
        // still reads 0.
        EXPECT_TRUE((GameGlobals.*c.set)(c.high));
        EXPECT_TRUE((GameGlobals.*c.set)(c.low));
        EXPECT_FALSE(log.contains("refused"));
        EXPECT_FALSE((GameGlobals.*c.set)(c.high + 1));
        EXPECT_FALSE((GameGlobals.*c.set)(c.low - 1));
        EXPECT_EQ(GameGlobals.*c.field, c.low);
        EXPECT_TRUE(log.contains(std::string(c.what) + " " + std::to_string(c.high + 1) + " out of range"));
    }
    plat::LogCapture log;
    // Lookups outside the table fall back to 0 or false. The valid ones below, such as 250 for
    // table 7, rely on the cold start at the top of this test.
    EXPECT_EQ(GameGlobals.tablePrice(24), 0);
    EXPECT_EQ(GameGlobals.ballPrice(-1), 0);
    EXPECT_FALSE(GameGlobals.isThemedTable(99));
    EXPECT_TRUE(GameGlobals.isThemedTable(21));
    EXPECT_EQ(GameGlobals.tablePrice(7), 250);
    EXPECT_TRUE(log.contains("table 24 out of range"));
}

} // namespace
