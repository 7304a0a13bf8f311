// The menu controller's screens, title animation, buttons, links, alerts and switches, built
// over the real view tree and the built assets on the virtual clock, without a game behind it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "MenuFixture.h"
#include "game/GameBase.h"
#include "game/GameGlobals.h"
#include "game/MatchEnd.h"
#include "menus/InAppPurchaseManager.h"
#include "menus/MenuViewController.h"
#include "menus/QuoSubmitReview.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Reachability.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/audio/MusicPlayer.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Slider.h"
#include "platform/ui/Switch.h"

namespace {

using game::GameGlobals;
using menus::MenuViewController;

// Reads the defaults rather than the controller, so a test sees what was really stored and not
// just what a switch shows.
long long stored(const char* key) {
    return plat::UserDefaults::standardUserDefaults().integerForKey(key);
}

// Adds known settings to the shared menu fixture. Most tests then drive the controller through
// button numbers, find views by tag and let the virtual clock finish the slides.
class MenuViewControllerTest : public menutest::MenuFixture {
protected:
    // The settings are written between startWorld and buildMenu, so the switches and sliders are
    // built from known values: everything on, and a difficulty of 0.25, inside the sliders' range.
    void SetUp() override {
        startWorld();
        GameGlobals.difficulty = 0.25f;
        plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
        for (const char* key : {MenuViewController::kSoundOffKey, MenuViewController::kLastSoundOffKey,
                                MenuViewController::kSFXOffKey, MenuViewController::kLastSFXOffKey})
            defaults.setUnsigned(key, 0);
        buildMenu();
    }
    // There is no null check here, so the tag must belong to a view that is already built. The
    // info page, for one, does not exist before its button is pressed.
    double centreX(int tag) { return tagged(tag)->center().x; }
    // Waits out the delay, then 49 ticks at 30 a second, one more than the 48 the animation takes.
    // The extra second lets the main menu finish sliding in.
    void runTitle() { time->runFor(MenuViewController::kTitleAnimDelay + 49.0 / 30 + 1); }
    // Gives null both when the tag is not found and when the view is not a switch; callers
    // dereference the result directly.
    plat::ui::Switch* toggle(int tag) { return dynamic_cast<plat::ui::Switch*>(tagged(tag)); }
};

TEST_F(MenuViewControllerTest, EveryScreenIsBuiltAndParkedToTheRight) {
    for (int tag :
         {MenuViewController::MainMenuTag, MenuViewController::ModesTag, MenuViewController::OptionsTag,
          MenuViewController::PauseTag, MenuViewController::FlagSelectTag, MenuViewController::EquipmentTag,
          MenuViewController::LadderTag, MenuViewController::GameOverTag, MenuViewController::StatsTag}) {
        SCOPED_TRACE(tag);
        ASSERT_TRUE(tagged(tag));
        // A centre of 2048 is the parked position. Shown screens stand at 714 or 512, so the
        // centre alone tells whether a screen is in view.
        EXPECT_EQ(centreX(tag), 2048);
    }
    // The upgrades screen waits hidden and transparent in its place, and fades in there.
    EXPECT_EQ(centreX(MenuViewController::UpgradesTag), 512);
    EXPECT_TRUE(tagged(MenuViewController::UpgradesTag)->isHidden());
    EXPECT_EQ(tagged(MenuViewController::UpgradesTag)->alpha(), 0);
    // Built on first use only.
    EXPECT_FALSE(tagged(MenuViewController::InfoTag));
    // Like the info page, this screen is missing rather than parked until its button is first
    // pressed, so a lookup by tag gives null.
    EXPECT_FALSE(tagged(MenuViewController::MoreGamesTag));
    EXPECT_TRUE(tagged(MenuViewController::TitleLogoTag)->isHidden());
    EXPECT_TRUE(tagged(MenuViewController::NewsPanelTag));
    EXPECT_EQ(tagged(MenuViewController::FooterTag)->center().y, 768 + 20 + 10);
}

// The ball runs through frames 1 to 23, shows 23 twice, runs back to 0 and the animation ends on
// the 48th tick, with the main menu sliding in only then.
TEST_F(MenuViewControllerTest, TheTitleAnimationEndsInTheMainMenuOnItsFortyEighthTick) {
    const auto& table = menu->titleBallAnim();
    // Stops one millisecond short of the delay, to show that no tick comes early.
    time->runFor(MenuViewController::kTitleAnimDelay - 0.001);
    EXPECT_EQ(menu->titleAnimTicks(), 0);
    std::shared_ptr<plat::ui::View> ball;
    // The moving ball has no tag of its own, so it is recognised as the untagged image view as
    // wide as frame 0. The shared pointer also keeps it alive after it leaves the tree, which the
    // last check relies on.
    for (const auto& v : menu->view()->subviews())
        if (dynamic_cast<plat::ui::ImageView*>(v.get()) && v->bounds().size.width == table[0].width &&
            v->tag() == 0)
            ball = v;
    ASSERT_TRUE(ball);
    // Crosses the start of the animation by a millisecond. Each later step of 1/30 second then
    // lands just after a tick, so rounding cannot decide whether the tick was counted.
    time->runFor(0.002);
    for (int tick = 1; tick <= 47; ++tick) {
        time->runFor(1.0 / 30);
        ASSERT_EQ(menu->titleAnimTicks(), tick);
        // Ticks 1 to 23 show the frame of the same number, tick 24 repeats 23, and then the number
        // falls: tick 25 gives 47 - 25 = 22 and tick 47 gives 0.
        const int frame = tick <= 23 ? tick : tick == 24 ? 23 : 47 - tick;
        SCOPED_TRACE(tick);
        EXPECT_EQ(ball->bounds().size.width, table[static_cast<size_t>(frame)].width);
        EXPECT_EQ(ball->center().x, table[static_cast<size_t>(frame)].x);
        EXPECT_TRUE(menu->titleAnimationRunning());
        EXPECT_EQ(centreX(MenuViewController::MainMenuTag), 2048);
    }
    time->runFor(1.0 / 30);
    EXPECT_EQ(menu->titleAnimTicks(), 48);
    EXPECT_FALSE(menu->titleAnimationRunning());
    // No time runs between the last tick and this read, so the view's centre already holds its
    // target while the slide is only beginning.
    EXPECT_EQ(centreX(MenuViewController::MainMenuTag), 714);
    EXPECT_FALSE(tagged(MenuViewController::TitleLogoTag)->isHidden());
    EXPECT_EQ(ball->superview(), nullptr); // the static logo took over
}

TEST_F(MenuViewControllerTest, ButtonsMoveBetweenScreensAndBackReturnsToTheMainMenu) {
    runTitle();
    struct Step {
        int button;
        int shown;
        int gone;
    };
    // The steps form one chain: each starts on the screen the previous one brought in, so they
    // cannot be reordered freely. Equipment and flag selection return to the modes screen that
    // opened them, not to the main menu.
    for (const Step& s : {Step{0, MenuViewController::ModesTag, MenuViewController::MainMenuTag},
                          Step{18, MenuViewController::MainMenuTag, MenuViewController::ModesTag},
                          Step{4, MenuViewController::OptionsTag, MenuViewController::MainMenuTag},
                          Step{22, MenuViewController::MainMenuTag, MenuViewController::OptionsTag},
                          Step{1, MenuViewController::StatsTag, MenuViewController::MainMenuTag},
                          Step{32, MenuViewController::MainMenuTag, MenuViewController::StatsTag},
                          Step{0, MenuViewController::ModesTag, MenuViewController::MainMenuTag},
                          Step{16, MenuViewController::EquipmentTag, MenuViewController::ModesTag},
                          Step{13, MenuViewController::ModesTag, MenuViewController::EquipmentTag},
                          Step{7, MenuViewController::FlagSelectTag, MenuViewController::ModesTag},
                          Step{9, MenuViewController::ModesTag, MenuViewController::FlagSelectTag},
                          Step{18, MenuViewController::MainMenuTag, MenuViewController::ModesTag},
                          Step{6, MenuViewController::MoreGamesTag, MenuViewController::MainMenuTag},
                          Step{25, MenuViewController::MainMenuTag, MenuViewController::MoreGamesTag}}) {
        SCOPED_TRACE(s.button);
        menu->buttonPress(s.button);
        // Long enough for the slide to end and the busy flags to clear; a press during a slide
        // could be ignored and would break the chain.
        time->runFor(1.2);
        // Four of these screens rest at 714, to the right of the middle. Stats, equipment and flag
        // selection rest at 512.
        const double expected =
            s.shown == MenuViewController::MainMenuTag || s.shown == MenuViewController::ModesTag ||
                    s.shown == MenuViewController::OptionsTag || s.shown == MenuViewController::MoreGamesTag
                ? 714
                : 512;
        EXPECT_EQ(centreX(s.shown), expected);
        EXPECT_EQ(centreX(s.gone), 2048);
    }
    EXPECT_EQ(GameGlobals.busyFlags[3], 0); // the stats back button's flag cleared at the end
}

TEST_F(MenuViewControllerTest, HelpBuildsTheInfoPageOnceAndFillsItsTemplate) {
    menu->buttonPress(5);
    plat::ui::View* page = tagged(MenuViewController::InfoTag);
    ASSERT_TRUE(page);
    // Leaves the page and opens it again. The first page stays in the view tree, so an equal
    // address below means it was reused and not rebuilt.
    menu->buttonPress(24);
    menu->buttonPress(5);
    EXPECT_EQ(tagged(MenuViewController::InfoTag), page);
    const std::string html = menu->infoHTML();
    // A placeholder left in the page means its substitution was missed, so each is searched for by
    // its full marker.
    for (const char* placeholder :
         {"**INFOTEXT**", "**CSSBODY**", "**CSSDIV**", "**FLAGICON**", "**VERSION**"})
        EXPECT_EQ(html.find(placeholder), std::string::npos) << placeholder;
    EXPECT_NE(html.find("V20170302a"), std::string::npos);
    EXPECT_NE(html.find("<img src=\"flag0.png\" width=\"91\" height=\"45\" border=\"0\">"),
              std::string::npos);
    // The localised text must appear in the page unchanged, markup included; only the plain label
    // strips it.
    EXPECT_NE(html.find(plat::Bundle::mainBundle().localizedString("InfoTextFullKey")), std::string::npos);
}

// The help text shows the moment the page does, drawn by us while no web page has been drawn
// (here, headless, never): the same text without its markup, paragraphs kept apart.
TEST_F(MenuViewControllerTest, HelpShowsItsTextAtOnceWithoutTheWebPage) {
    struct Case {
        const char* html;
        const char* plain;
    };
    // A heading ends with one line break, paragraphs are parted by a blank line, and nothing
    // trails at the end. Tags match in either case. Entities become plain characters that are not
    // taken for tags, so "&lt;b&gt;" survives as "<b>", and a tag that never closes is dropped
    // through to the end.
    for (const Case& c : {Case{"<h2>How</h2><p>Serve &amp; spin.</p><p>Two</p>", "How\nServe & spin.\n\nTwo"},
                          Case{"<P>one<BR>two</P>", "one\ntwo"}, Case{"plain &lt;b&gt;", "plain <b>"},
                          Case{"<p>unclosed <b", "unclosed "}}) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(MenuViewController::infoPlainText(c.html), c.plain);
    }
    menu->buttonPress(5);
    time->runFor(1);
    auto* standIn = dynamic_cast<plat::ui::Label*>(tagged(MenuViewController::InfoTextTag));
    ASSERT_TRUE(standIn);
    EXPECT_FALSE(standIn->isHidden());
    EXPECT_EQ(standIn->superview(), tagged(MenuViewController::InfoTag));
    const std::string shown = standIn->text();
    // The expected text goes through the same conversion, so this checks which text is shown. The
    // words looked for below make sure that it is the real help and not an empty string.
    EXPECT_EQ(shown, MenuViewController::infoPlainText(
                         plat::Bundle::mainBundle().localizedString("InfoTextFullKey")));
    for (const char* fact : {"Serving", "arrow keys", "Arcade", "multiplier"})
        EXPECT_NE(shown.find(fact), std::string::npos) << fact;
    // All of it fits the panel, above its Back button.
    EXPECT_LE(standIn->laidOutTextSize().height, standIn->bounds().size.height + 0.5);
    // The label's bottom edge is its top plus its height, and it must end by 515 in the page's
    // coordinates to stay clear of the button.
    EXPECT_LE(standIn->frame().origin.y + standIn->frame().size.height, 515);
}

// The page's base is a real file URL, whatever the folder is called.
TEST_F(MenuViewControllerTest, TheInfoPageBaseIsAFileUrlOfTheFolder) {
    struct Case {
        const char* path;
        const char* url;
    };
    // A closing slash is added only where it is missing, so that relative names resolve inside the
    // folder. Space, percent, hash and question mark are escaped, since the last two would
    // otherwise begin a fragment or a query. The "ë" is two bytes in UTF-8 and becomes %C3%AB.
    for (const Case& c : {Case{"/opt/game/assets", "file:///opt/game/assets/"},
                          Case{"/home/a b/assets/", "file:///home/a%20b/assets/"},
                          Case{"/tmp/100%/x#1?y", "file:///tmp/100%25/x%231%3Fy/"},
                          Case{"/home/zoë/ping", "file:///home/zo%C3%AB/ping/"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(MenuViewController::fileURLForDirectory(c.path), c.url);
    }
}

// Only 1-40 start a set-up from a board's link; the game's schemes and other pages never load.
TEST_F(MenuViewControllerTest, BoardLinksStartOneSetUpOnlyForAKnownCountry) {
    struct Case {
        const char* url;
        bool starts;
        unsigned mode;
        int country;
    };
    const std::string base =
        MenuViewController::fileURLForDirectory(plat::Bundle::mainBundle().resourcePath());
    // 40 is the highest country accepted, while 0, 999 and -3 fall outside the range. "7x" shows
    // that the whole rest of the link must be a number: reading just the leading digits would
    // accept it as 7.
    for (const Case& c :
         {Case{"career://7", true, game::GameModeCareer, 7},
          Case{"tourn://40", true, game::GameModeTournament, 40}, Case{"career://999", false, 0, 0},
          Case{"career://0", false, 0, 0}, Case{"tourn://-3", false, 0, 0}, Case{"career://7x", false, 0, 0},
          Case{"career://", false, 0, 0}, Case{"https://example.com/", false, 0, 0}}) {
        SCOPED_TRACE(c.url);
        // Every case starts with no busy flag and with countries that no accepted link uses, so a
        // 7 or a 40 found afterwards must have come from the link.
        GameGlobals.busyFlags.fill(0);
        GameGlobals.gameMode = 0;
        GameGlobals.opponentCountry = 1;
        GameGlobals.playerCountry = 0;
        // Accepted links return false too: they are commands for the game, not pages for the web
        // view to load.
        EXPECT_FALSE(menu->webViewShouldStartLoad(c.url));
        EXPECT_EQ(GameGlobals.busyFlags[2], c.starts ? 1 : 0);
        if (c.starts) {
            EXPECT_EQ(GameGlobals.gameMode, c.mode);
            // The two schemes fill different fields. A career link names the opponent, a
            // tournament link the player's own country.
            EXPECT_EQ(c.mode == game::GameModeCareer ? GameGlobals.opponentCountry
                                                     : GameGlobals.playerCountry,
                      c.country);
        }
        time->runFor(1); // the stats screen slides away and the flag clears
        EXPECT_EQ(GameGlobals.busyFlags[2], 0);
    }
    // The page's own folder URL is the one address here that may load; without it the boards could
    // not be shown at all.
    EXPECT_TRUE(menu->webViewShouldStartLoad(base));
}

TEST_F(MenuViewControllerTest, TwoQuickBoardLinksStartOneSetUpAndBlockTheBackButton) {
    EXPECT_FALSE(menu->webViewShouldStartLoad("career://7"));
    // No time has run since the first link, so its busy flag is still up and this one is dropped.
    // The opponent stays 7 rather than becoming 9.
    EXPECT_FALSE(menu->webViewShouldStartLoad("career://9"));
    EXPECT_EQ(GameGlobals.opponentCountry, 7);
    menu->buttonPress(32); // stats back, during the slide: nothing
    EXPECT_EQ(GameGlobals.busyFlags[3], 0);
    // After the slide only the first link's set-up has arrived, and the refused back press has not
    // pulled in another screen.
    time->runFor(1);
    EXPECT_EQ(centreX(MenuViewController::EquipmentTag), 512);
}

TEST_F(MenuViewControllerTest, EffectsSwitchedOffAndOnAgainLeavesBothKeysAtZero) {
    // The toggle flips the stored value and keeps the second key equal to it, so both read 1 after
    // the first call and 0 after the second. The visible switch shows the opposite, on when the
    // stored value is 0.
    menu->sfxToggle();
    EXPECT_EQ(stored(MenuViewController::kSFXOffKey), 1);
    EXPECT_EQ(stored(MenuViewController::kLastSFXOffKey), 1);
    EXPECT_FALSE(toggle(MenuViewController::SfxSwitchTag)->isOn());
    menu->sfxToggle();
    EXPECT_EQ(stored(MenuViewController::kSFXOffKey), 0);
    EXPECT_EQ(stored(MenuViewController::kLastSFXOffKey), 0);
    EXPECT_TRUE(toggle(MenuViewController::SfxSwitchTag)->isOn());
}

TEST_F(MenuViewControllerTest, TheMusicSwitchAsksFirstWhileTheDesktopPlayerPlays) {
    // The fixture starts with music on, so this first toggle turns it off. It comes before the
    // desktop player starts, so that the next toggle is the one that has to ask.
    menu->audioToggle(); // off
    EXPECT_EQ(stored(MenuViewController::kSoundOffKey), 1);
    plat::MusicPlayer::injectPlaybackState(plat::MusicPlayer::Playing);

    // Cancelled: nothing changes, and the switch shows off again.
    menu->audioToggle();
    ASSERT_EQ(menu->alertsShown().back(), MenuViewController::AlertBGMusic);
    // Button index 0 cancels and 1 confirms. The toggle itself must not store anything, because
    // the choice is made only when the alert is answered.
    menu->alertView(MenuViewController::AlertBGMusic, 0);
    EXPECT_EQ(stored(MenuViewController::kSoundOffKey), 1);
    EXPECT_FALSE(toggle(MenuViewController::MusicSwitchTag)->isOn());
    EXPECT_EQ(plat::MusicPlayer::injectedPauseCount(), 0);

    // Confirmed: the desktop player pauses and our music is on.
    menu->audioToggle();
    menu->alertView(MenuViewController::AlertBGMusic, 1);
    // Together with the zero checked after cancelling, this shows that only the confirmed answer
    // pauses the desktop player, and that it does so once.
    EXPECT_EQ(plat::MusicPlayer::injectedPauseCount(), 1);
    EXPECT_EQ(stored(MenuViewController::kSoundOffKey), 0);
    EXPECT_EQ(stored(MenuViewController::kLastSoundOffKey), 0);
    EXPECT_TRUE(toggle(MenuViewController::MusicSwitchTag)->isOn());
}

TEST_F(MenuViewControllerTest, ThePauseScreenBorrowsTheSwitchesUntilResetOptions) {
    plat::ui::View* options = tagged(MenuViewController::OptionsTag);
    plat::ui::View* pause = tagged(MenuViewController::PauseTag);
    menu->showPause();
    for (int tag : {int(MenuViewController::MusicSwitchTag), int(MenuViewController::SfxSwitchTag),
                    int(MenuViewController::MusicLabelTag), int(MenuViewController::SfxLabelTag)}) {
        // The switches are moved and not copied, as a view has one parent at a time. While the
        // pause screen has them, the options screen lacks them, so resetOptions must run before
        // the options are used again.
        EXPECT_TRUE(pause->viewWithTag(tag)) << tag;
        EXPECT_FALSE(options->viewWithTag(tag)) << tag;
    }
    time->runFor(0.5);
    EXPECT_EQ(centreX(MenuViewController::PauseTag), 714);
    menu->resetOptions();
    EXPECT_TRUE(options->viewWithTag(MenuViewController::SfxSwitchTag));
    EXPECT_FALSE(pause->viewWithTag(MenuViewController::SfxSwitchTag));
}

TEST_F(MenuViewControllerTest, TheTwoDifficultySlidersFollowEachOtherWithinRange) {
    auto* options = dynamic_cast<plat::ui::Slider*>(tagged(MenuViewController::OptionsSliderTag));
    auto* pause = dynamic_cast<plat::ui::Slider*>(tagged(MenuViewController::PauseSliderTag));
    ASSERT_TRUE(options && pause);
    // The test sets the value and then calls the handler itself, passing the slider that moved.
    // The handler brings the other slider into line, and the check is made on that one.
    options->setValue(0.4f);
    menu->diffSliderChanged(*options);
    EXPECT_FLOAT_EQ(pause->value(), 0.4f);
    // The range ends at 0.5, so the slider already holds 0.5 when the handler reads it. The other
    // slider, the global and the stored difficulty therefore never see the 9.
    pause->setValue(9.0f); // clamped by the slider's range
    menu->diffSliderChanged(*pause);
    EXPECT_FLOAT_EQ(options->value(), 0.5f);
    EXPECT_FLOAT_EQ(GameGlobals.difficulty, 0.5f);
    EXPECT_LE(plat::UserDefaults::standardUserDefaults().floatForKey(MenuViewController::kDifficultyKey),
              0.5f);
}

// The match's end over these menus, as the delegate connects the two: what Quit asks.
struct QuitEnding : game::GameBase {
    // Keeps a reference to the controller, so the controller has to outlive this object.
    explicit QuitEnding(menus::MenuViewController& menu) : menu(menu) {}
    void playSound(const std::shared_ptr<audio::ALBuffer>&) override {}
    void stopMusic() override {}
    void setScore(int) override {}
    void gameOverHead2Head() override {}
    void animatePaddleOn() override {}
    void animateNetOn() override {}
    game::MatchEnd* matchEnd() override { return &end; }
    // Bookings go to the real controller, so the test can read the result from the stored
    // countries. The sound, score and animation overrides stay empty because no check depends on
    // them.
    void bookCareer(int country, bool won, int pf, int pa) override { menu.bookCareer(country, won, pf, pa); }
    void bookTourn(int country, bool won, int pf, int pa, int round) override {
        menu.bookTourn(country, won, pf, pa, round);
    }
    void showCareerStats() override { menu.showCareerStats(); }
    void showTournStats(bool stillIn) override { menu.showTournStats(stillIn); }

    menus::MenuViewController& menu;
    // Declared after the reference, so that is already bound when the match end is constructed
    // with this object.
    game::MatchEnd end{*this};
};

TEST_F(MenuViewControllerTest, QuitAsksFirstInCareerAndTournamentAndCancellingChangesNothing) {
    QuitEnding ending(*menu);
    // The controller is given the address of a member of a local object. The call with nullptr at
    // the end of the test is needed because the controller lives on until TearDown, after that
    // local is gone.
    menu->setMatchEnd(&ending.end);
    for (unsigned mode : {game::GameModeCareer, game::GameModeTournament}) {
        GameGlobals.runState = game::RunStatePaused; // the pause screen of a match under way
        // Started anew for each mode, since confirming Quit in the previous round has already
        // ended that match.
        ending.end.begin();
        GameGlobals.gameMode = mode;
        GameGlobals.pausedMatchScore = 7;
        GameGlobals.opponentCountry = 5;
        GameGlobals.playerCountry = 3;
        GameGlobals.tournamentRound = 2;
        menu->buttonPress(27);
        ASSERT_EQ(menu->alertsShown().back(), MenuViewController::AlertQuit);
        menu->alertView(MenuViewController::AlertQuit, 0);
        // The untouched score shows that cancelling booked nothing; a confirmed quit sets it to 0,
        // as checked next.
        EXPECT_EQ(GameGlobals.pausedMatchScore, 7);
        menu->alertView(MenuViewController::AlertQuit, 1);
        EXPECT_EQ(GameGlobals.pausedMatchScore, 0);
        // The match counts as lost with the paused score against (country 5 has one star).
        const plat::Value player = plat::UserDefaults::standardUserDefaults().arrayForKey("Countries")[0];
        // A career loss is filed under the opponent's star rating, a tournament loss under its
        // round. With round 2 and a paused score of 7, the points against appear as "r2PA" equal
        // to 7.
        if (mode == game::GameModeCareer)
            EXPECT_EQ(player["star1loss"], 1) << player["star1PA"] << player.dump();
        else
            EXPECT_EQ(player["r2PA"], 7) << player.dump();
        // A quit confirmed once the match is over (an alert left up, a pause screen over the
        // menus) books nothing more.
        GameGlobals.runState = game::RunStateGameOverShown;
        // The score is put back to 7 so that a second booking would leave a mark. Comparing the
        // whole record then catches a change in any field, not just the one checked above.
        GameGlobals.pausedMatchScore = 7;
        menu->alertView(MenuViewController::AlertQuit, 1);
        EXPECT_EQ(plat::UserDefaults::standardUserDefaults().arrayForKey("Countries")[0], player);
    }
    // Arcade and head-to-head go back at once.
    const size_t alerts = menu->alertsShown().size();
    GameGlobals.runState = game::RunStatePaused;
    GameGlobals.gameMode = game::GameModeArcade;
    // The match must be under way before the press; otherwise the later check that it has ended
    // would pass without Quit doing anything.
    ending.end.begin();
    menu->buttonPress(27);
    EXPECT_EQ(menu->alertsShown().size(), alerts);
    EXPECT_FALSE(ending.end.isUnderWay());
    time->runFor(1);
    EXPECT_EQ(centreX(MenuViewController::MainMenuTag), 714);
    menu->setMatchEnd(nullptr);
}

TEST_F(MenuViewControllerTest, TheSwitchesFollowTheStoredValues) {
    struct Case {
        unsigned soundOff, sfxOff;
        bool musicOn, sfxOn;
    };
    // Only a stored 1 turns a switch off. The last case stores 2 in both keys and still expects
    // both switches on, so testing for "not zero" would be wrong here.
    for (const Case& c :
         {Case{0, 0, true, true}, Case{1, 0, false, true}, Case{0, 1, true, false}, Case{2, 2, true, true}}) {
        plat::UserDefaults::standardUserDefaults().setUnsigned(MenuViewController::kSoundOffKey, c.soundOff);
        plat::UserDefaults::standardUserDefaults().setUnsigned(MenuViewController::kSFXOffKey, c.sfxOff);
        menu->setSwitches();
        EXPECT_EQ(toggle(MenuViewController::MusicSwitchTag)->isOn(), c.musicOn);
        EXPECT_EQ(toggle(MenuViewController::SfxSwitchTag)->isOn(), c.sfxOn);
    }
}

} // namespace

namespace {

// The free-Cogs text is a localised pattern: its "%@" and "%d" are filled in by hand, never given
// to printf as a format.
TEST_F(MenuViewControllerTest, TheFreeCogsQuestionFillsItsPatternSafely) {
    // The capture has to be in place before the alert is raised, because the finished text is
    // looked for in the log.
    plat::LogCapture log;
    menu->alertFreeFB();
    ASSERT_EQ(menu->alertsShown().back(), MenuViewController::AlertFreeFB);
    EXPECT_TRUE(log.contains("Like Ping Pong and get 10 free Cogs!")) << log.text();
}

} // namespace

namespace {

TEST_F(MenuViewControllerTest, TheNetworkTestFollowsWhatTheMachineCanReach) {
    // The override is static and would reach later tests. Clearing it in a destructor makes that
    // happen however the test body is left.
    struct Reset {
        ~Reset() { plat::Reachability::setOverride(std::nullopt); }
    } reset;
    // An override of 0 means that no reachability flag is set, which counts as offline.
    plat::Reachability::setOverride(0u);
    EXPECT_FALSE(menu->connectedToInternet());
    plat::Reachability::setOverride(plat::Reachability::kReachable);
    EXPECT_TRUE(menu->connectedToInternet());
}

TEST_F(MenuViewControllerTest, AReviewIsAskedAtOnceAndNotAgainWithinADay) {
    menu->promptForReview();
    plat::ui::AlertView* alert = plat::ui::AlertView::current();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Enjoying Ping Pong?");
    // Answering "Later" starts the wait. The alert is closed without animation, and the second
    // that follows lets anything pending settle before the next request.
    alert->dismissWithClickedButtonIndex(menus::QuoSubmitReview::Later, false);
    time->runFor(1);
    menu->promptForReview();
    EXPECT_EQ(plat::ui::AlertView::current(), nullptr);
    // This adds 82,801 seconds, a little over 23 hours, to the second already run. The question
    // returns at that point, so the wait is shorter than a full 24 hours.
    plat::Clock::advanceBy(23 * 3600 + 1); // the wall clock moves with it
    menu->promptForReview();
    EXPECT_NE(plat::ui::AlertView::current(), nullptr);
}

TEST_F(MenuViewControllerTest, TheMenusRegisterTheirPurchaserWithTheStore) {
    ASSERT_NE(menu->purchaserObject(), nullptr);
    // Without an application delegate nothing can be credited.
    EXPECT_EQ(menu->purchaserObject()->provideContent("com.pingpong.tablet.CogsPurchase5"), 0);
}

} // namespace
