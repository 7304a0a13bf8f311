// The button dispatcher: every menu button's one action, and the links of the web pages.
#include <charconv>

#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "game/OpponentRoster.h"
#include "game/PingPongCore.h"
#include "menus/GKManager.h"
#include "menus/InAppPurchaseManager.h"
#include "menus/MenuViewController.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/ui/View.h"

namespace menus {

using game::GameGlobals;
using plat::ui::View;

namespace {
constexpr const char* kCareerScheme = "career://";
constexpr const char* kTournScheme = "tourn://";
constexpr const char* kRefusedLink = "menus: link '%s' refused";
constexpr int kFirstCountry = 1;
constexpr int kLastCountry = 40;

bool startsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

// The country of a stat-board link: all digits, 1-40; nullopt for anything else.
std::optional<int> linkCountry(const std::string& rest) {
    int value = 0;
    const char* end = rest.data() + rest.size();
    auto [at, error] = std::from_chars(rest.data(), end, value);
    if (error != std::errc() || at != end || value < kFirstCountry || value > kLastCountry)
        return std::nullopt;
    return value;
}
} // namespace

void MenuViewController::buttonPress(int tag) {
    game::MainAppDelegate* d = delegate_;
    game::Globals& g = GameGlobals;
    if (d)
        d->playButton();
    switch (tag) {
    case 0: // Play
        updateFlagSelectScroll();
        slideOut(MainMenuTag);
        slideIn(ModesTag, 0.3);
        break;
    case 1: // Scores
        trackEvent("SMT_SCORES");
        removeTitleImages(0);
        setupStatViews(0);
        slideOut(MainMenuTag);
        slideIn(StatsTag, 0.3);
        break;
    case 2: // Store
        trackEvent("SMT_UPGRADES");
        g.upgradesOpen = 1;
        setupUpgrades();
        slideOut(MainMenuTag);
        slideIn(UpgradesTag, 0.5);
        break;
    case 3: // Upgrades, from the stats screen
        trackEvent("SMS_UPG");
        g.upgradesOpen = 1;
        setupUpgrades();
        slideOut(StatsTag);
        slideIn(UpgradesTag, 0.5);
        break;
    case 4: // Options
        trackEvent("SMT_OPTIONS");
        resetOptions();
        slideOut(MainMenuTag);
        slideIn(OptionsTag, 0.3);
        break;
    case 5: // Help
        trackEvent("SMT_HELP");
        setupInfoWebView();
        removeTitleImages(0);
        slideIn(InfoTag);
        break;
    case 6: // More games
        trackEvent("SMT_MOREGAMES");
        initMoreGames();
        slideOut(MainMenuTag);
        slideIn(MoreGamesTag);
        break;
    case 7: // Career
        g.gameMode = game::GameModeCareer;
        showTeamFlags(true);
        initTeamSelectHeader();
        removeTitleImages(1);
        slideOut(ModesTag);
        slideIn(FlagSelectTag, 0.3);
        break;
    case 9: // Back from the flag selection
        slideOut(FlagSelectTag);
        addTitleImages(1);
        break;
    case 10: // Tournament
        g.gameMode = game::GameModeTournament;
        initializeLadder();
        setupLadder();
        showTeamFlags(false);
        initTeamSelectHeader();
        removeTitleImages(1);
        slideOut(ModesTag);
        slideIn(FlagSelectTag, 0.3);
        break;
    case 12: // Next on the ladder
        if (g.tournamentRound == 4) {
            if (d)
                d->stopAnthem();
        } else {
            // Back from the equipment screen took the Cogs bank to the flags; it comes along again.
            moveCogsBankTo(EquipmentTag);
            showPaddleButtons();
            showTableButtons();
            showBallButtons();
            animateObject(viewWithTag(LadderTag), "out", 0.5, 0, static_cast<int>(-g.screenWidth), 462, 1);
            slideIn(EquipmentTag);
        }
        break;
    case 13: // Back from the equipment screen
        updateFlagSelectScroll();
        slideOut(EquipmentTag);
        switch (g.gameMode) {
        case game::GameModeArcade:
            addTitleImages(1);
            break;
        case game::GameModeTournament:
            slideIn(LadderTag);
            break;
        case game::GameModeCareer:
            showTeamFlags(true);
            // A stat-board link came here past the flags: their header is not yet the career's.
            initTeamSelectHeader();
            slideIn(FlagSelectTag);
            break;
        default:
            break;
        }
        break;
    case 14: // Play, from the equipment screen
        verifySelections();
        break;
    case 16: // Arcade
        updatePaddleSelectScroll();
        g.gameMode = game::GameModeArcade;
        showPaddleButtons();
        showTableButtons();
        showBallButtons();
        removeTitleImages(1);
        slideOut(ModesTag);
        slideIn(EquipmentTag, 0.3);
        break;
    case 17: // Head to head
        g.gameMode = game::GameModeHeadToHead;
        if (g.core)
            g.core->setPaddleIndex(g.selectedPaddle);
        slideOut(ModesTag);
        if (d)
            d->beginGame();
        view_->removeFromSuperview();
        break;
    case 18: // Back from the modes
        slideOut(ModesTag);
        slideIn(MainMenuTag, 0.3);
        break;
    case 22: // Back from the options
        slideOut(OptionsTag);
        slideIn(MainMenuTag, 0.3);
        break;
    case 23: // Home, from the upgrades
        exitUpgrades();
        fadeInTitleImages();
        if (View* upgrades = viewWithTag(UpgradesTag)) {
            const plat::Point at = upgrades->center();
            animateObject(upgrades, "fade", 0.5, 0, static_cast<int>(at.x), static_cast<int>(at.y), 0);
        }
        slideIn(MainMenuTag, 0.3);
        break;
    case 24: // Back from the info page
        slideOut(InfoTag);
        addTitleImages(0);
        break;
    case 25: // Back from more games
        slideOut(MoreGamesTag);
        slideIn(MainMenuTag, 0.3);
        break;
    case 26: // Continue
        if (leaveDecidedMatch())
            break;
        removeTitleImages(0);
        animateObject(viewWithTag(PauseTag), "pause", 0, 0, static_cast<int>(2 * g.screenWidth), 470, 1);
        view_->removeFromSuperview();
        if (d)
            d->pauseGame();
        break;
    case 27: // Quit to the main menu
        if (leaveDecidedMatch())
            break;
        if (g.gameMode == game::GameModeTournament || g.gameMode == game::GameModeCareer) {
            alertQuit();
        } else {
            quitMatch();
            slideOut(PauseTag);
            slideIn(MainMenuTag);
        }
        break;
    case SubmitButtonTag: // Submit, on the game-over screen
        submitName();
        break;
    case 30: // Main menu, from the game-over screen
        addTitleImages(0);
        slideOut(GameOverTag);
        slideIn(MainMenuTag, 0.5);
        break;
    case 32: // Back from the stats screen
        if (g.busyFlags[2] || g.busyFlags[3])
            break;
        g.busyFlags[3] = 1;
        addTitleImages(0);
        slideOut(StatsTag);
        animateObject(viewWithTag(MainMenuTag), "mainMenu", 0.5, 0.5, static_cast<int>(g.menuCentreX), 470, 1,
                      plat::ui::AnimationCurve::EaseIn, 0, kContextStatsClosed);
        break;
    case 33: // Challenge a friend
        trackEvent("SMS_CAF_ISSUE");
        launchMailApp();
        break;
    case 34: // The leaderboards of the board shown
        gkManager().showLeaderboard(g.statsMode == 0   ? "KELVOR_SCORE"
                                    : g.statsMode == 1 ? "KELVOR_T_SCORE"
                                                       : "KELVOR_A_ARCADE");
        break;
    case 35: // Achievements
        gkManager().showAchievements();
        break;
    case 41: // Clear the arcade table
        alertClearScores();
        break;
    case 36: // Previous and next board
    case 37:
        changeScoreboard(tag == 36 ? -1 : 1);
        break;
    case ZubYesTag: // the sibling game's store page
        trackEvent("ZUB_YES");
        getZub();
        break;
    case ZubNoTag:
        trackEvent("ZUB_NO");
        if (View* panel = viewWithTag(ZubPanelTag))
            panel->removeFromSuperview();
        break;
    case 44: // the paddle editor
        closePaddleEdit();
        break;
    case 45:
    case 46:
        changePaddlePower(tag == 45 ? -1 : 1);
        break;
    case 47:
    case 48:
        changePaddleSpin(tag == 47 ? -1 : 1);
        break;
    case 107: // the upgrades tabs
    case 108:
    case 109:
    case 110: {
        static constexpr const char* kTabEvents[] = {"SMU_PAD", "SMU_FLG", "SMU_BAL", "SMU_TBL"};
        g.upgradesTab = tag - 107;
        doUpgradeButtons();
        trackEvent(kTabEvents[tag - 107]);
        break;
    }
    case 111: // Buy Cogs
        if (!connectedToInternet()) {
            alertNoConnection();
            trackEvent("SMU_CRT_NOINT");
        } else if (!purchaser || !purchaser->canMakePurchases()) {
            alertNoInApp();
            trackEvent("SMU_CRT_NO");
        } else {
            openStore();
            trackEvent("SMU_CRT_OK");
        }
        break;
    case 132: // Back, from the store
        closeStore();
        break;
    case 135: // the upgrades help
        closeUpgradeHelp();
        break;
    case 42: // Previous and next tournament
    case 43:
        changeTournament(tag == 42 ? -1 : 1);
        break;
    default:
        if (tag > FlagButtonTag && tag < FlagButtonTag + game::CountryCount)
            handleFlagSelect(tag);
        else if (tag >= PaddleButtonTag && tag < PaddleButtonTag + game::PaddleDesignCount)
            handlePaddleSelect(tag);
        break;
    }
}

bool MenuViewController::webViewShouldStartLoad(const std::string& url) {
    game::Globals& g = GameGlobals;
    const bool career = startsWith(url, kCareerScheme);
    if (career || startsWith(url, kTournScheme)) {
        const auto country = linkCountry(url.substr(career ? 9 : 8));
        if (!country) {
            plat::logf(kRefusedLink, url.c_str());
        } else if (!g.busyFlags[2] && !g.busyFlags[3]) {
            g.busyFlags[2] = 1;
            if (career)
                playCareerFromStat(*country);
            else
                playTournFromStat(*country);
        }
        return false; // the game's own schemes are never pages
    }
    // Only the page's own file loads: the info page and the boards come as text with the
    // bundle as their base, and nothing else may replace them.
    const std::string base = fileURLForDirectory(plat::Bundle::mainBundle().resourcePath());
    if (url == base || url == "about:blank")
        return true;
    plat::logf(kRefusedLink, url.c_str());
    return false;
}

void MenuViewController::playCareerFromStat(int country) {
    game::Globals& g = GameGlobals;
    updatePaddleSelectScroll();
    g.gameMode = game::GameModeCareer;
    g.setPlayerCountry(0);
    g.setOpponentCountry(country);
    if (g.core)
        g.core->setOpponentIndex(country);
    animateObject(viewWithTag(StatsTag), "stats", 0.5, 0, static_cast<int>(-2 * g.screenWidth), 394, 1,
                  plat::ui::AnimationCurve::EaseIn, 0, kContextStatLinkOpened);
    showPaddleButtons();
    showTableButtons();
    showBallButtons();
    slideIn(EquipmentTag, 0.3);
}

void MenuViewController::playTournFromStat(int country) {
    game::Globals& g = GameGlobals;
    updatePaddleSelectScroll();
    g.gameMode = game::GameModeTournament;
    g.setPickedCountry(country);
    g.setPlayerCountry(country);
    g.tournamentCogs = 0;
    g.tournamentOutcome = -1;
    initializeLadder();
    setupLadder();
    takeLadderOpponent();
    animateObject(viewWithTag(StatsTag), "stats", 0.5, 0, static_cast<int>(-2 * g.screenWidth), 394, 1,
                  plat::ui::AnimationCurve::EaseIn, 0, kContextStatLinkOpened);
    slideIn(LadderTag);
}

} // namespace menus
