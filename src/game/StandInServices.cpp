/*
 * Provides the game's menus, music, ads, analytics and game service as objects that mostly just
 * log each call, so the log shows what the game asked for. makeStandInServices builds the set and
 * shares one music object between the services and the menus, whose calls switch its playing flag.
 * Two menu calls reach into the game itself: showPause pauses the core, and prepareMatch checks a
 * match choice and writes it to GameGlobals and the core.
 */
#include "game/StandInServices.h"

#include <algorithm>
#include <array>

#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "game/PingPongCore.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"

namespace game {

namespace {

const char* yesNo(bool b) {
    return b ? "YES" : "NO";
}

std::string dump(const plat::Value* parameters) {
    return parameters ? parameters->dump() : std::string("none");
}

// Eight different countries for the quarter-finals, the player first, drawn from the seed with
// a generator of our own so the game's random sequence is left alone.
std::array<int, 8> tournamentSeeds(uint32_t seed) {
    // Holds 1 to 40. Country 0 is left out, as prepareMatch gives it to the career player.
    std::array<int, 40> countries{};
    for (int i = 0; i < 40; ++i)
        countries[static_cast<size_t>(i)] = i + 1;
    // The constant is 64 bits wide, so the 32-bit seed is widened before multiplying. Unsigned
    // overflow simply wraps, which makes the same seed give the same draw everywhere.
    uint64_t s = seed * 6364136223846793005ull + 1442695040888963407ull;
    for (size_t i = 0; i < 8; ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // The high bits are used because the low bits of such a generator repeat after short
        // cycles. The remainder keeps j between i and 39: for i = 7 it is 0 to 32, so j is 7 to
        // 39. Swapping only with places not yet drawn means no country comes up twice.
        const size_t j = i + static_cast<size_t>((s >> 33) % (40 - i));
        std::swap(countries[i], countries[j]);
    }
    std::array<int, 8> seeds{};
    std::copy_n(countries.begin(), 8, seeds.begin());
    return seeds;
}

} // namespace

void StandInMusic::stop() {
    plat::log("music: stop");
    playing_ = false;
}

StandInMenus::StandInMenus(std::shared_ptr<StandInMusic> music, std::function<void()> titleEnded)
    : music_(std::move(music)) {
    plat::log("menus: initMenu");
    if (titleEnded) {
        // The callback is queued on the main run loop instead of being called here, so it doesn't
        // run in the middle of building the menus.
        titleCall_ = plat::RunLoop::main().performAfter(0, [this, titleEnded = std::move(titleEnded)] {
            // Cleared first, so the destructor won't try to cancel a call that has already run.
            titleCall_ = 0;
            titleEnded();
        });
    }
}

StandInMenus::~StandInMenus() {
    // The queued call holds a plain pointer to this object, so it must not outlive it.
    if (titleCall_)
        plat::RunLoop::main().cancel(titleCall_);
}

void StandInMenus::playSound(const std::shared_ptr<audio::ALBuffer>& buffer) {
    // Sounds come many a second; one line each still tells what the match sounded like.
    plat::logf("menus: playSound %s", buffer ? "buffer" : "none");
}

void StandInMenus::playMusic(int kind) {
    plat::logf("menus: playMusic %d", kind);
    // Only the flag changes, as no sound is played here. Menus made without a music object just
    // log the call.
    if (music_)
        music_->setPlaying(true);
}

void StandInMenus::clearMusicTrack() {
    plat::log("menus: clearMusicTrack");
    if (music_)
        music_->setPlaying(false);
}

void StandInMenus::onBackgroundFadeOutComplete() {
    plat::log("menus: onBackgroundFadeOutComplete");
}

void StandInMenus::showPause() {
    plat::log("menus: showPause");
    // Sets the state here because no pause menu exists to do it. The renderer keeps drawing the
    // match while it is paused.
    if (GameGlobals.core)
        GameGlobals.core->setState(RunStatePaused);
}

void StandInMenus::resetOptions() {
    plat::log("menus: resetOptions");
}

void StandInMenus::showMainMenu() {
    plat::log("menus: showMainMenu");
}

void StandInMenus::showGameOver() {
    plat::log("menus: showGameOver");
}

void StandInMenus::showTournament() {
    plat::log("menus: showTournament");
}

void StandInMenus::handleSkipButton() {
    plat::log("menus: handleSkipButton");
}

void StandInMenus::setSwitches() {
    plat::log("menus: setSwitches");
}

void StandInMenus::unlockZub() {
    plat::log("menus: unlockZub");
}

void StandInMenus::unlockPaddle(int paddle, bool bought) {
    plat::logf("menus: unlockPaddle %d %s", paddle, yesNo(bought));
}

// The result is logged and not stored, so a career makes no progress from one match to the next.
void StandInMenus::saveCareer(int opponentCountry, bool won, int pointsFor, int pointsAgainst) {
    plat::logf("menus: saveCareer %d %s %d %d", opponentCountry, yesNo(won), pointsFor, pointsAgainst);
}

void StandInMenus::saveTourn(int playerCountry, bool won, int pointsFor, int pointsAgainst, int round) {
    plat::logf("menus: saveTourn %d %s %d %d %d", playerCountry, yesNo(won), pointsFor, pointsAgainst, round);
}

int StandInMenus::getUpgradePoints() {
    plat::logf("menus: getUpgradePoints -> %d", upgradePoints_);
    return upgradePoints_;
}

void StandInMenus::setUpgradePoints(int points) {
    plat::logf("menus: setUpgradePoints %d", points);
    // Kept only in this object, so the game reads back what it set for as long as these menus
    // exist.
    upgradePoints_ = points;
}

int StandInMenus::getLifetimePoints() {
    plat::logf("menus: getLifetimePoints -> %d", lifetimePoints_);
    return lifetimePoints_;
}

void StandInMenus::setLifetimePoints(int points) {
    plat::logf("menus: setLifetimePoints %d", points);
    lifetimePoints_ = points;
}

void StandInMenus::updatePointsLabel(int points) {
    plat::logf("menus: updatePointsLabel %d", points);
}

void StandInMenus::closeStore() {
    plat::log("menus: closeStore");
}

void StandInMenus::completeTransaction(const std::string& productId) {
    plat::logf("menus: completeTransaction %s", productId.c_str());
}

void StandInMenus::setupInApp() {
    plat::log("menus: setupInApp");
}

void StandInMenus::reportQueuedAchievements() {
    plat::log("menus: reportQueuedAchievements");
}

// Checks the choice, then writes it to GameGlobals and the core, and returns false if no match can
// be set up. It has to run before the renderer's loadGameItems and loadBackFlag, which pick their
// images from these selections.
bool StandInMenus::prepareMatch(MainAppDelegate& delegate, const MatchChoice& choice) {
    Main* main = delegate.mainObject();
    PingPongCore* core = GameGlobals.core;
    if (!main || !core) {
        plat::log("menus: no match before the game is initialised");
        return false;
    }
    // The opponent is checked only in the modes that use it: a tournament draws its own, and
    // head-to-head has no computer opponent. Arcade and career need a number from 1 to 40.
    if (choice.mode > GameModeCareer ||
        (choice.mode != GameModeTournament && choice.mode != GameModeHeadToHead &&
         (choice.opponent < 1 || choice.opponent > 40))) {
        plat::logf("menus: no match of mode %u against %d", choice.mode, choice.opponent);
        return false;
    }
    // The setters run in turn and stop at the first refusal, so a refused ball leaves the new
    // paddle and table selected but the game mode unchanged.
    if (!GameGlobals.setSelectedPaddle(choice.paddle) || !GameGlobals.setSelectedTable(choice.table) ||
        !GameGlobals.setSelectedBall(choice.ball))
        return false;
    GameGlobals.gameMode = choice.mode;
    core->setPaddleIndex(choice.paddle);
    core->setTableIndex(choice.table);
    int opponent = choice.opponent;
    switch (choice.mode) {
    case GameModeTournament: {
        const std::array<int, 8> seeds = tournamentSeeds(choice.seed);
        // Every place of the ladder is set to -1 first, so no country of an earlier tournament is
        // left in the later rounds.
        for (auto& row : GameGlobals.ladder)
            row.fill(-1);
        std::copy(seeds.begin(), seeds.end(), GameGlobals.ladder[0].begin());
        GameGlobals.ladderRound = 0;
        GameGlobals.tournamentRound = 1;
        GameGlobals.tournamentOutcome = -1;
        GameGlobals.tournamentCogs = 0;
        // The player is always the first seed, so the seed of the choice also decides which
        // country they play for.
        GameGlobals.setPickedCountry(seeds[0]);
        GameGlobals.setPlayerCountry(seeds[0]);
        // The second seed is the first opponent, and the opponent number in the choice is ignored.
        opponent = seeds[1];
        break;
    }
    case GameModeCareer:
        // The landscape display likewise uses flag 0 for a career player.
        GameGlobals.setPlayerCountry(0);
        break;
    default:
        break;
    }
    // Head-to-head leaves the previous opponent's country and index as they were, and the log line
    // below gives 0 for it.
    if (choice.mode != GameModeHeadToHead) {
        GameGlobals.setOpponentCountry(opponent);
        core->setOpponentIndex(opponent);
    }
    plat::logf("menus: %s match against %d", gameModeName(choice.mode),
               choice.mode == GameModeHeadToHead ? 0 : opponent);
    return true;
}

void StandInAds::startWithAppId(const std::string& appId, const std::string& appSignature) {
    plat::logf("ads: startWithAppId %s %s", appId.c_str(), appSignature.c_str());
}

void StandInAds::cacheInterstitial(const std::string& location) {
    plat::logf("ads: cacheInterstitial %s", location.c_str());
}

void StandInAnalytics::trackEvent(const std::string& name, const plat::Value* parameters) {
    plat::logf("analytics: event %s %s", name.c_str(), dump(parameters).c_str());
}

void StandInAnalytics::trackTimedEventStart(const std::string& name) {
    plat::logf("analytics: timed event start %s", name.c_str());
}

void StandInAnalytics::trackTimedEventEnd(const std::string& name, const plat::Value* parameters) {
    plat::logf("analytics: timed event end %s %s", name.c_str(), dump(parameters).c_str());
}

void StandInGameService::registerForAuthenticationNotification() {
    plat::log("gameservice: registerForAuthenticationNotification");
}

void StandInGameService::authenticateLocalPlayer(bool showUI) {
    plat::logf("gameservice: authenticateLocalPlayer %s", yesNo(showUI));
}

// Returns the whole set at once, except that the menus come as a factory, since they are built
// later for a window controller. That controller is not used here.
AppServices makeStandInServices(std::function<void()> titleEnded) {
    AppServices services;
    auto music = std::make_shared<StandInMusic>();
    services.music = music;
    services.makeMenus = [music, titleEnded = std::move(titleEnded)](WindowViewController&) {
        // Every set of menus gets the same music object and its own copy of the callback, so each
        // one made queues titleEnded once, if it was given.
        return std::make_shared<StandInMenus>(music, titleEnded);
    };
    services.ads = std::make_shared<StandInAds>();
    services.analytics = std::make_shared<StandInAnalytics>();
    services.gameService = std::make_shared<StandInGameService>();
    return services;
}

} // namespace game
