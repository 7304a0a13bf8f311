#pragma once
// Stand-ins for the subsystems the application delegate talks to and that are not built yet:
// each call is logged in one line ("menus: playMusic 1", "analytics: timed event start
// PLAY_CAREER", ...), and only what keeps the game going is done: the menus' pause screen
// requests the paused run state as the real one does, the Cogs balances are kept in memory,
// and the title "animation" ends at once, after which the chosen match starts straight away
// (there is no menu to choose one from). Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "game/AppServices.h"

namespace game {

class MainAppDelegate;

// The match the stand-in menus start instead of showing the title screen.
struct MatchChoice {
    unsigned mode = 3; // GameGlobals.gameMode: 0 arcade, 1 tournament, 2 head-to-head, 3 career
    int opponent = 1;  // roster row 1-40 (career and arcade); the first opponent by default
    uint32_t seed = 1; // draws the tournament's seeds
    int paddle = 0;
    int table = 0;
    int ball = 0;
};

class StandInMusic : public MusicLink {
public:
    bool playing() const override { return playing_; }
    void stop() override;
    void setPlaying(bool playing) { playing_ = playing; }

private:
    bool playing_ = false;
};

class StandInMenus : public MenuLink {
public:
    // `titleEnded` runs on the main run loop's next turn, as the title animation's end would.
    StandInMenus(std::shared_ptr<StandInMusic> music, std::function<void()> titleEnded);
    ~StandInMenus() override;

    std::shared_ptr<plat::ui::View> view() override { return nullptr; }
    bool hasPauseScreen() const override { return false; }

    void playSound(const std::shared_ptr<audio::ALBuffer>& buffer) override;
    void playMusic(int kind) override;
    void clearMusicTrack() override;
    void onBackgroundFadeOutComplete() override;
    void showPause() override;
    void resetOptions() override;
    void showMainMenu() override;
    void showGameOver() override;
    void showTournament() override;
    void handleSkipButton() override;
    void setSwitches() override;
    void unlockZub() override;
    void unlockPaddle(int paddle, bool bought) override;
    void saveCareer(int opponentCountry, bool won, int pointsFor, int pointsAgainst) override;
    void saveTourn(int playerCountry, bool won, int pointsFor, int pointsAgainst, int round) override;
    int getUpgradePoints() override;
    void setUpgradePoints(int points) override;
    int getLifetimePoints() override;
    void setLifetimePoints(int points) override;
    void updatePointsLabel(int points) override;
    void closeStore() override;
    void completeTransaction(const std::string& productId) override;
    void setupInApp() override;
    void reportQueuedAchievements() override;

    // What the menus would set up before sending beginGame: mode, selections, opponent (in a
    // tournament a seeded ladder and its first-round opponent). False, with a log line, when
    // the game is not initialised yet or the choice is out of range.
    static bool prepareMatch(MainAppDelegate& delegate, const MatchChoice& choice);

private:
    std::shared_ptr<StandInMusic> music_;
    int upgradePoints_ = 0;
    int lifetimePoints_ = 0;
    uint64_t titleCall_ = 0;
};

class StandInAds : public AdClient {
public:
    void startWithAppId(const std::string& appId, const std::string& appSignature) override;
    void cacheInterstitial(const std::string& location) override;
};

class StandInAnalytics : public Analytics {
public:
    void trackEvent(const std::string& name, const plat::Value* parameters) override;
    void trackTimedEventStart(const std::string& name) override;
    void trackTimedEventEnd(const std::string& name, const plat::Value* parameters) override;
};

class StandInGameService : public GameService {
public:
    void registerForAuthenticationNotification() override;
    void authenticateLocalPlayer(bool showUI) override;
};

// The whole set, wired together: the menus' title end runs `titleEnded` with the delegate.
AppServices makeStandInServices(std::function<void()> titleEnded);

} // namespace game
