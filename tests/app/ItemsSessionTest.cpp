// A whole session from launch on the virtual clock through the upgrades screen, the Cogs store
// and the paddle editor, tapped as a person would. Screenshots of the upgrades, paddle editor and
// store screens are left in the build tree (tests/app/screenshots).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "GameApp.h"
#include "Options.h"
#include "Script.h"
#include "SessionHarness.h"
#include "audio/ALChannelSource.h"
#include "audio/ALSoundSourcePool.h"
#include "audio/ALSource.h"
#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "game/PingPongCore.h"
#include "game/Projection.h"
#include "menus/MenuViewController.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Reachability.h"
#include "platform/Store.h"
#include "platform/audio/AudioSession.h"
#include "platform/gfx/GLSurface.h"
#include "platform/gfx/Image.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Motion.h"
#include "platform/ui/Window.h"
#include "support/VirtualTime.h"

using game::GameGlobals;
using menus::MenuViewController;
using M = MenuViewController;

namespace {

class ItemsSession : public sessiontest::Session {
public:
    ItemsSession() : Session(options(), "") {
        if (game)
            application.launch();
    }
    static app::Options options() {
        app::Options options;
        // A screenshot at the end keeps each frame drawn, so the test can take its own.
        options.screenshot = (std::filesystem::path(std::getenv("PINGPONG_HOME")) / "last.png").string();
        return options;
    }

    // Taps the alert's button `index` (its buttons carry the tags index + 1).
    void tapAlertButton(int index) {
        plat::ui::AlertView* alert = plat::ui::AlertView::current();
        ASSERT_TRUE(alert);
        time.runFor(0.3); // fading in
        tapOn(alert->viewWithTag(index + 1));
        time.runFor(0.3);
    }
    std::string cogsLabel() {
        auto* label = dynamic_cast<plat::ui::Label*>(tagged(M::CogsLabelTag));
        return label ? label->text() : "";
    }
};

// Upgrades, the paddles tab, a locked paddle with too few Cogs opens the store; a pack bought
// through the sandbox's confirmation is credited once and finished; the paddle then costs its
// price with the unlock sound, and the editor raises its power 5 Cogs a level up to 10.
TEST(ItemsSessionTest, CogsBoughtInTheStoreUnlockAPaddleAndRaiseItsPower) {
    ItemsSession s;
    ASSERT_TRUE(s.game);
    ASSERT_TRUE(s.runUntil(
        [&] {
            return s.menu() && !s.menu()->titleAnimationRunning() && s.visible(M::MainMenuTag) &&
                   s.tagged(M::MainMenuTag)->center().x == GameGlobals.menuCentreX;
        },
        8));
    M& menu = *s.menu();
    ASSERT_TRUE(GameGlobals.effectsChannel) << "the session needs OpenAL's null device";

    // The main menu's Store button: the upgrades screen fades in with its help on the first visit.
    s.tapOn(s.tagged(M::MainMenuTag)->viewWithTag(2));
    s.time.runFor(1.2);
    ASSERT_TRUE(s.visible(M::UpgradesTag));
    EXPECT_EQ(s.tagged(M::UpgradesTag)->presentation().alpha, 1);
    EXPECT_EQ(GameGlobals.upgradesOpen, 1);
    EXPECT_TRUE(s.visible(M::HelpTag));
    s.tapOn(M::HelpCloseTag);
    EXPECT_FALSE(s.visible(M::HelpTag));
    s.tapOn(M::PaddleTabTag);
    EXPECT_EQ(GameGlobals.upgradesTab, 0);
    EXPECT_TRUE(s.log.contains("analytics: event SMU_PAD"));
    EXPECT_TRUE(s.visible(M::PaddlePageTag));
    EXPECT_EQ(s.cogsLabel(), "5");
    s.screenshot("items_upgrades.png");

    // Paddle 2 costs 10 Cogs: with 5 its lock opens the store, which asks for the packs.
    ASSERT_EQ(menu.isPaddleLocked(2), 1);
    s.tapOn(M::PaddleLockTag + 2);
    EXPECT_TRUE(menu.storeOpen());
    EXPECT_EQ(plat::ui::AlertView::current(), nullptr);
    s.time.runFor(plat::Store::kResponseDelay + 0.2);
    ASSERT_TRUE(s.tagged(M::PackButtonTag + 2));
    EXPECT_TRUE(s.visible(M::FreeCogsTag));
    // Titled in its band, each pack named by the Cogs it holds.
    EXPECT_TRUE(s.visible(M::StoreHeaderTag));
    EXPECT_EQ(dynamic_cast<plat::ui::Label*>(s.tagged(M::StoreHeaderTag))->text(),
              plat::Bundle::mainBundle().localizedString("GetMoreKey"));
    for (const auto& product : GameGlobals.cogsProducts)
        EXPECT_TRUE(!product.title.empty() && std::isdigit(static_cast<unsigned char>(product.title[0])))
            << product.title;
    s.screenshot("items_store.png");

    // The third pack, ".CogsPurchase7", confirmed in the sandbox's alert.
    s.tapOn(M::PackButtonTag + 2);
    plat::ui::AlertView* confirm = plat::ui::AlertView::current();
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->message(), plat::Bundle::mainBundle().localizedString("SandboxPurchaseMessageKey"));
    const int cogsVoices = s.voicesPlaying(GameGlobals.addCogsSound);
    s.tapAlertButton(1);
    EXPECT_EQ(menu.getUpgradePoints(), 1005);
    EXPECT_EQ(s.cogsLabel(), "1005");
    EXPECT_TRUE(plat::Store::defaultStore().transactions().empty()); // finished
    EXPECT_FALSE(menu.storeOpen());
    EXPECT_EQ(GameGlobals.busyFlags[1], 0);
    EXPECT_GT(s.voicesPlaying(GameGlobals.addCogsSound), cogsVoices);
    EXPECT_EQ(s.tagged(M::CogsLabelTag)->superview(), s.tagged(M::CogsBankTag));
    s.time.runFor(2);
    EXPECT_EQ(menu.getUpgradePoints(), 1005); // once

    // Now the lock asks, and the answer buys the paddle with the unlock sound.
    s.tapOn(M::PaddleLockTag + 2);
    ASSERT_TRUE(plat::ui::AlertView::current());
    EXPECT_EQ(plat::ui::AlertView::current()->tag(), M::PaddleLockTag + 2);
    const int unlockVoices = s.voicesPlaying(GameGlobals.unlockSound);
    s.tapAlertButton(1);
    EXPECT_EQ(menu.isPaddleLocked(2), -1);
    EXPECT_TRUE(s.log.contains("analytics: event BUY_PAD_2"));
    EXPECT_EQ(menu.getUpgradePoints(), 995);
    EXPECT_EQ(s.cogsLabel(), "995");
    EXPECT_GT(s.voicesPlaying(GameGlobals.unlockSound), unlockVoices);
    EXPECT_FALSE(s.visible(M::PaddleLockTag + 2));
    EXPECT_TRUE(s.visible(M::BadgeGearTag + 2));

    // The editor: power from 6 to 10 at 5 Cogs a level, and no further.
    s.tapOn(M::PaddleButtonTag + 2);
    s.time.runFor(0.3);
    ASSERT_TRUE(menu.paddleEditorOpen());
    EXPECT_EQ(menu.getPaddlePowerUpgrade(2), 6);
    s.screenshot("items_paddle_editor.png");
    for (int level = 7; level <= 11; ++level) {
        s.tapOn(M::PowerUpTag);
        const int expected = std::min(level, 10);
        EXPECT_EQ(menu.getPaddlePowerUpgrade(2), expected);
        EXPECT_EQ(menu.getUpgradePoints(), 995 - 5 * (expected - 6));
    }
    EXPECT_EQ(s.cogsLabel(), "975");
    s.tapOn(M::EditCloseTag);
    s.time.runFor(0.3);
    EXPECT_FALSE(menu.paddleEditorOpen());
    EXPECT_EQ(s.tagged(M::PowerBarTag + 2)->bounds().size.width, 110);
    EXPECT_EQ(s.tagged(M::PaddleItemTag + 2)->superview(), s.tagged(M::PaddleScrollTag));

    // Home: the screen fades out and the main menu comes back.
    s.tapOn(M::UpgradesHomeTag);
    s.time.runFor(1);
    EXPECT_EQ(GameGlobals.upgradesOpen, 0);
    EXPECT_EQ(s.tagged(M::MainMenuTag)->center().x, GameGlobals.menuCentreX);
}

// Right after a purchase in the Cogs store, the main menu's road into a head-to-head match: the
// match starts at 0-0 and stays there while nobody touches the screen, and runs on.
TEST(ItemsSessionTest, HeadToHeadRightAfterAStorePurchaseStartsAtLoveAll) {
    ItemsSession s;
    ASSERT_TRUE(s.game);
    auto mainMenuUp = [&] {
        return s.menu() && !s.menu()->titleAnimationRunning() && s.visible(M::MainMenuTag) &&
               s.tagged(M::MainMenuTag)->center().x == GameGlobals.menuCentreX;
    };
    ASSERT_TRUE(s.runUntil(mainMenuUp, 8));
    s.tapOn(s.tagged(M::MainMenuTag)->viewWithTag(2));
    s.time.runFor(1.2);
    s.tapOn(M::HelpCloseTag);
    s.tapOn(M::PaddleTabTag);
    s.tapOn(M::PaddleLockTag + 2);
    s.time.runFor(plat::Store::kResponseDelay + 0.2);
    ASSERT_TRUE(s.tagged(M::PackButtonTag + 2));
    s.tapOn(M::PackButtonTag + 2);
    s.tapAlertButton(1);
    ASSERT_EQ(s.menu()->getUpgradePoints(), 1005);
    s.tapOn(M::UpgradesHomeTag);
    ASSERT_TRUE(s.runUntil(mainMenuUp, 3));

    s.tap(714, 330); // Play
    s.time.runFor(1);
    s.tap(714, 555); // Head to head
    ASSERT_TRUE(s.runUntil([] { return GameGlobals.runState == game::RunStatePlaying; }, 5));
    EXPECT_EQ(GameGlobals.gameMode, game::GameModeHeadToHead);
    for (int second = 0; second < 8; ++second) {
        s.time.runFor(1);
        ASSERT_TRUE(GameGlobals.core);
        EXPECT_EQ(GameGlobals.core->getGameScore(0), 0) << "after " << second + 1 << " s";
        EXPECT_EQ(GameGlobals.core->getGameScore(1), 0) << "after " << second + 1 << " s";
    }
    EXPECT_EQ(GameGlobals.runState, game::RunStatePlaying);
}

} // namespace
