// Menu paths from launch that a player walks, on the virtual clock with taps on the window: the
// upgrades screen's countries, the Scores button, and the Cogs bank on the equipment screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GameApp.h"
#include "Options.h"
#include "Script.h"
#include "SessionHarness.h"
#include "game/GameGlobals.h"
#include "menus/MenuViewController.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Mail.h"
#include "platform/Store.h"
#include "platform/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Button.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/View.h"
#include "support/FakeHelpers.h"

using game::GameGlobals;
using menus::MenuViewController;
using M = MenuViewController;

namespace {

// Window points (1024 x 768): the small panels are centred at (714, 470), the large ones at
// (512, 394) (window (16 + x, 94 + y) for panel point (x, y)), the ladder at (512, 462).
constexpr plat::Point kPlay{714, 330};          // main menu, button 0
constexpr plat::Point kTournament{714, 405};    // modes, button 10
constexpr plat::Point kLadderNext{876, 721};    // ladder, button 12
constexpr plat::Point kEquipmentBack{200, 636}; // equipment, button 13 at (17, 510) 335 x 65
constexpr plat::Point kCareer{714, 330};        // modes, button 7
constexpr plat::Point kFlagsLeft{16 + 99, 94 + 269}, kFlagsRight{16 + 892, 94 + 269}; // page arrows

plat::Point flagButton(int country) {
    const plat::Point cell = MenuViewController::flagCellOrigin(country, 786);
    return {16 + 103 + cell.x + 45.5, 94 + 96.5 + cell.y + 22.5};
}

class MenuSession : public sessiontest::Session {
public:
    MenuSession() : Session(app::Options{}, "") {}
    void toMainMenu() {
        application.launch();
        ASSERT_TRUE(runUntil([&] { return menu() && shownAt(M::MainMenuTag, 714); }, 10));
    }
    void tapAt(plat::Point at, double settle = 1.0) {
        tap(at.x, at.y);
        time.runFor(settle);
    }
    plat::ui::View* flagPart(int tag, int country) {
        plat::ui::View* cell = tagged(M::FlagCellTag + country);
        return cell ? cell->viewWithTag(tag + country) : nullptr;
    }
    // Whether the view and all its ancestors are shown.
    static bool onScreen(plat::ui::View* v) {
        if (!v || !v->window())
            return false;
        for (; v; v = v->superview())
            if (v->isHidden() || v->alpha() == 0)
                return false;
        return true;
    }
};

// Store, then the Countries tab of a fresh install: the countries still to buy show their locks,
// the first of them its price, and no flag there starts a match.
TEST(MenuFlowSessionTest, TheUpgradesCountriesTabShowsTheLocksAndItsFlagsStartNoMatch) {
    MenuSession s;
    ASSERT_TRUE(s.game);
    s.toMainMenu();
    M& menu = *s.menu();
    s.tapOn(s.tagged(M::MainMenuTag)->viewWithTag(2));
    s.time.runFor(1.2);
    ASSERT_TRUE(s.visible(M::UpgradesTag));
    s.tapOn(M::HelpCloseTag);
    s.tapOn(M::CountryTabTag);
    ASSERT_EQ(GameGlobals.upgradesTab, 1);
    ASSERT_TRUE(MenuSession::onScreen(s.tagged(M::CountryPageTag)));

    int unlocked = 0, firstLocked = 0;
    for (int n = 1; n <= 40; ++n) {
        SCOPED_TRACE(n);
        const bool locked = menu.isCountryLocked(n) == 1;
        if (locked && !firstLocked)
            firstLocked = n;
        if (!locked && !unlocked)
            unlocked = n;
        EXPECT_EQ(s.flagPart(M::CountryLockTag, n)->isHidden(), !locked);
        EXPECT_EQ(s.flagPart(M::FlagButtonTag, n)->isHidden(), locked);
    }
    ASSERT_GT(unlocked, 0);
    ASSERT_GT(firstLocked, 0);
    EXPECT_FALSE(s.flagPart(M::FlagPriceTag, firstLocked)->isHidden());

    // A tap on an unlocked flag changes nothing: no country picked, no equipment screen.
    const int picked = GameGlobals.pickedCountry;
    s.tapOn(s.flagPart(M::FlagButtonTag, unlocked));
    s.time.runFor(1);
    EXPECT_EQ(GameGlobals.pickedCountry, picked);
    EXPECT_FALSE(s.shownAt(M::EquipmentTag, 512));
    EXPECT_TRUE(s.shownAt(M::UpgradesTag, GameGlobals.screenWidth / 2));
    EXPECT_NE(GameGlobals.runState, game::RunStatePlaying);
}

// Scores from the main menu always opens the career board, even when another board was viewed
// last, and asks nothing: the review question belongs to the end of a won match.
TEST(MenuFlowSessionTest, ScoresOpensTheCareerBoardAndAsksForNoReview) {
    MenuSession s;
    ASSERT_TRUE(s.game);
    s.toMainMenu();
    const plat::ui::AlertView* before = plat::ui::AlertView::current(); // one a whole run left behind
    GameGlobals.statsMode = 1;
    GameGlobals.reviewPromptDue = 1; // left over from a won match already shown
    s.tapOn(s.tagged(M::MainMenuTag)->viewWithTag(1));
    ASSERT_TRUE(s.runUntil([&] { return s.shownAt(M::StatsTag, 512); }, 3));
    s.time.runFor(2);
    EXPECT_EQ(GameGlobals.statsMode, 0);
    EXPECT_FALSE(s.tagged(M::CareerBoardTag)->isHidden());
    EXPECT_TRUE(s.tagged(M::TournBoardTag)->isHidden());
    // Every round button of the screen shows its picture.
    for (int tag : {32, 33, 34, 35, 3, 36, 37}) {
        SCOPED_TRACE(tag);
        auto* button = dynamic_cast<plat::ui::Button*>(s.tagged(M::StatsTag)->viewWithTag(tag));
        ASSERT_TRUE(button);
        EXPECT_FALSE(button->currentBackgroundImage().isNull());
    }
    const plat::ui::AlertView* alert = plat::ui::AlertView::current();
    EXPECT_EQ(alert, before) << alert->title();
    // The arrows turn the boards both ways.
    s.tapOn(s.tagged(M::StatsTag)->viewWithTag(37));
    EXPECT_EQ(GameGlobals.statsMode, 1);
    s.tapOn(s.tagged(M::StatsTag)->viewWithTag(36));
    EXPECT_EQ(GameGlobals.statsMode, 0);
}

// Tournament, a country, Next, Back, Next: the equipment screen still shows the Cogs bank with
// its counter and "Get More Cogs".
TEST(MenuFlowSessionTest, TheCogsBankStaysOnTheEquipmentScreenAfterBackAndNextOnTheLadder) {
    MenuSession s;
    ASSERT_TRUE(s.game);
    s.toMainMenu();
    s.tapAt(kPlay);
    s.tapAt(kTournament);
    ASSERT_TRUE(s.shownAt(M::FlagSelectTag, 512));
    EXPECT_FALSE(s.log.contains("not a country")) << s.log.text(); // no country picked yet is no fault
    s.tapAt(flagButton(1));
    ASSERT_TRUE(s.shownAt(M::LadderTag, 512));
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        s.tapAt(kLadderNext);
        ASSERT_TRUE(s.shownAt(M::EquipmentTag, 512));
        EXPECT_EQ(s.tagged(M::CogsBankTag)->superview(), s.tagged(M::EquipmentTag));
        EXPECT_TRUE(MenuSession::onScreen(s.tagged(M::CogsLabelTag)));
        EXPECT_TRUE(MenuSession::onScreen(s.tagged(M::GetCogsTag)));
        if (pass == 0) {
            s.tapAt(kEquipmentBack);
            ASSERT_TRUE(s.shownAt(M::LadderTag, 512));
        }
    }
}

// Nothing on this computer opens links or takes mail: the social page, the sibling game's page
// and the challenge mail each say so in an alert, and neither the free Cogs nor the free table
// are given for a page that never opened; the mail is reported failed.
TEST(MenuFlowSessionTest, LinksAndMailThatNothingOpensSaySoAndGrantNothing) {
    testsupport::FakeHelpers helpers;
    helpers.add("fails-to-open", 3);
    helpers.add("xdg-email", 1);
    plat::Application& app = plat::Application::sharedApplication();
    struct Restore {
        plat::Application& app;
        ~Restore() { app.setURLOpener(std::nullopt); }
    } restore{app};
    app.setURLOpener("fails-to-open");
    plat::Mail::setRecorder(nullptr);
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    for (const char* key : {M::kFreeFBPointsKey, M::kDownloadZubKey, "Table23_IsLocked"})
        defaults.removeObjectForKey(key);

    MenuSession s;
    ASSERT_TRUE(s.game);
    s.toMainMenu();
    M& menu = *s.menu();
    const std::string notOpened = plat::Bundle::mainBundle().localizedString("LinkNotOpenedMessageKey");
    // The helpers end in real time; the alerts fade in and out on the virtual clock.
    auto alertSays = [&](const std::string& title) {
        for (int i = 0; i < 1000; ++i) {
            if (plat::ui::AlertView::current() && plat::ui::AlertView::current()->title() == title)
                return true;
            s.time.runFor(0.05);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    auto dismiss = [&] {
        plat::ui::AlertView::current()->dismissWithClickedButtonIndex(0, false);
        s.time.runFor(0.5);
    };

    // The free Cogs: upgrades, Get More Cogs, the free button, OK.
    s.tapOn(s.tagged(M::MainMenuTag)->viewWithTag(2));
    s.time.runFor(1.2);
    if (s.visible(M::HelpTag))
        s.tapOn(M::HelpCloseTag);
    const int cogs = menu.getUpgradePoints();
    s.tapOn(M::GetCogsTag);
    s.time.runFor(plat::Store::kResponseDelay + 0.3);
    ASSERT_TRUE(s.visible(M::FreeCogsTag));
    s.tapOn(M::FreeCogsTag);
    ASSERT_TRUE(plat::ui::AlertView::current());
    ASSERT_EQ(plat::ui::AlertView::current()->tag(), M::AlertFreeFB);
    s.time.runFor(0.3);
    s.tapOn(plat::ui::AlertView::current()->viewWithTag(2)); // OK
    ASSERT_TRUE(alertSays(notOpened));
    EXPECT_TRUE(s.log.contains("openURL: nothing on this computer could open"));
    EXPECT_EQ(menu.getUpgradePoints(), cogs);
    EXPECT_EQ(menu.getFreeFBPoints(), 0);
    dismiss();

    // The sibling game's page: no table for it, even on the return to the game.
    menu.getZub();
    ASSERT_TRUE(alertSays(notOpened));
    dismiss();
    s.application.resignActive();
    s.time.runFor(0.5);
    s.application.becomeActive();
    s.time.runFor(0.5);
    EXPECT_EQ(menu.isZubDownloaded(), 0);
    EXPECT_EQ(menu.isTableLocked(M::kZubTable), 1);

    // The challenge mail from the stats screen.
    menu.closeStore();
    menu.launchMailApp();
    ASSERT_TRUE(alertSays(plat::Bundle::mainBundle().localizedString("NoEmailAlertMessageKey")));
    EXPECT_TRUE(s.log.contains("analytics: event SMS_CAF_STATUS {\"status\":\"fail\"}")) << s.log.text();
    EXPECT_FALSE(s.log.contains("analytics: event SMS_CAF_STATUS {\"status\":\"sent\"}"));
}

// The flag screen's page arrows answer a click: right shows the second page of countries, left
// the first again, each arrow hiding at its end.
TEST(MenuFlowSessionTest, TheFlagPageArrowsTurnThePageOnAClick) {
    MenuSession s;
    ASSERT_TRUE(s.game);
    s.toMainMenu();
    s.tapAt(kPlay);
    s.tapAt(kCareer);
    ASSERT_TRUE(s.shownAt(M::FlagSelectTag, 512));
    auto* flags = dynamic_cast<plat::ui::ScrollView*>(s.tagged(M::FlagScrollTag));
    ASSERT_TRUE(flags);
    const double page = flags->bounds().size.width;
    s.tapAt(kFlagsRight);
    EXPECT_EQ(flags->contentOffset().x, page);
    EXPECT_TRUE(s.visible(M::FlagArrowLeftTag));
    EXPECT_FALSE(s.visible(M::FlagArrowRightTag));
    s.tapAt(kFlagsLeft);
    EXPECT_EQ(flags->contentOffset().x, 0);
    EXPECT_FALSE(s.visible(M::FlagArrowLeftTag));
    EXPECT_TRUE(s.visible(M::FlagArrowRightTag));
}

// With the paddle editor open the other paddles are dimmed; each view fades on its own, so a
// dimmed paddle may show only its committed bars, or the "now" bars beneath would tint them.
TEST(MenuFlowSessionTest, DimmedPaddlesUnderTheEditorShowOnlyTheirCommittedBars) {
    MenuSession s;
    ASSERT_TRUE(s.game);
    s.toMainMenu();
    s.tapOn(s.tagged(M::MainMenuTag)->viewWithTag(2));
    s.time.runFor(1.2);
    if (s.visible(M::HelpTag))
        s.tapOn(M::HelpCloseTag);
    s.tapOn(M::PaddleButtonTag + 0);
    s.time.runFor(0.5);
    ASSERT_TRUE(s.menu()->paddleEditorOpen());
    for (int i = 1; i < 20; ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(s.tagged(M::PaddleItemTag + i)->alpha(), 1);
        EXPECT_FALSE(MenuSession::onScreen(s.tagged(M::PowerNowTag + i)));
        EXPECT_FALSE(MenuSession::onScreen(s.tagged(M::SpinNowTag + i)));
    }
    EXPECT_TRUE(MenuSession::onScreen(s.tagged(M::PowerNowTag + 0))); // the edited one shows its purchases
    s.tapOn(M::EditCloseTag);
    s.time.runFor(0.5);
    ASSERT_FALSE(s.menu()->paddleEditorOpen());
    EXPECT_FALSE(s.tagged(M::PowerNowTag + 1)->isHidden());
    EXPECT_EQ(s.tagged(M::PowerNowTag + 1)->bounds().size.width,
              s.tagged(M::PowerBarTag + 1)->bounds().size.width);
}

} // namespace
