#pragma once
// What the application delegate reaches beyond the game core: the menus (screens, records,
// Cogs, the sound engine they own), the music track, the ad client, the analytics client and
// the game service. The game owns these interfaces so it depends on none of those subsystems;
// the application wires an implementation of each (the ad and analytics clients' adapters live
// in app/). Main thread only.
#include <functional>
#include <memory>
#include <string>

#include "platform/ValueFwd.h"

namespace audio {
class ALBuffer;
}
namespace plat::ui {
class View;
}

namespace game {

class WindowViewController;

// The menu controller as the delegate sees it.
class MenuLink {
public:
    virtual ~MenuLink() = default;

    // The full-screen view the menus live in; null when there is none.
    virtual std::shared_ptr<plat::ui::View> view() = 0;
    // Whether the menus show a pause screen with its own resume button. Without one the delegate
    // resumes a match the system paused when the application becomes active again.
    virtual bool hasPauseScreen() const = 0;

    // Sound engine.
    virtual void playSound(const std::shared_ptr<audio::ALBuffer>& buffer) = 0;
    virtual void playMusic(int kind) = 0; // 1 the table's music, else the player's anthem
    virtual void clearMusicTrack() = 0;
    virtual void onBackgroundFadeOutComplete() = 0;

    // Screens.
    virtual void showPause() = 0; // requests run state 4
    virtual void resetOptions() = 0;
    virtual void showMainMenu() = 0;
    virtual void showGameOver() = 0;
    virtual void showTournament() = 0;
    virtual void handleSkipButton() = 0;
    virtual void setSwitches() = 0;
    virtual void unlockZub() = 0;

    // Records, unlocks and Cogs.
    virtual void unlockPaddle(int paddle, bool bought) = 0;
    // A match's records, without a screen (MatchEnd books them in one save of its own).
    virtual void bookCareer(int opponentCountry, bool won, int pointsFor, int pointsAgainst) = 0;
    virtual void bookTourn(int playerCountry, bool won, int pointsFor, int pointsAgainst, int round) = 0;
    // The boards that follow a result: the career board; the tournament board, shown when the
    // player is out.
    virtual void showCareerStats() = 0;
    virtual void showTournStats(bool stillIn) = 0;
    virtual int getUpgradePoints() = 0;
    virtual void setUpgradePoints(int points) = 0;
    virtual int getLifetimePoints() = 0;
    virtual void setLifetimePoints(int points) = 0;
    virtual void updatePointsLabel(int points) = 0;
    virtual void closeStore() = 0;
    virtual void completeTransaction(const std::string& productId) = 0;
    virtual void setupInApp() = 0;
    virtual void reportQueuedAchievements() = 0;

    // Analytics: every event of the game goes through the menus' hooks.
    virtual void trackEvent(const std::string& name, const plat::Value* parameters) = 0; // null: none
    virtual void trackTimedEventStart(const std::string& name) = 0;
    virtual void trackTimedEventEnd(const std::string& name, const plat::Value* parameters) = 0;
};

// The match music and anthems (the menus' track).
class MusicLink {
public:
    virtual ~MusicLink() = default;
    virtual bool playing() const = 0;
    virtual void stop() = 0;
};

// What the game hears of the ad client: only that an interstitial is cached. Main thread.
class AdClientDelegate {
public:
    virtual ~AdClientDelegate() = default;
    virtual void didCacheInterstitial(const std::string& location) = 0;
};

// The ad client as the game reaches it. The delegate is not owned: the client stops calling it
// once the client object is gone, and the delegate owns the client (through AppServices).
class AdClient {
public:
    virtual ~AdClient() = default;
    virtual void startWithAppId(const std::string& appId, const std::string& appSignature,
                                AdClientDelegate* delegate) = 0;
    virtual void cacheInterstitial(const std::string& location) = 0;
};

class Analytics {
public:
    virtual ~Analytics() = default;
    // Starts the analytics session once with the game's key; clients that need no start keep this.
    virtual void startSession(const std::string& apiKey) { (void)apiKey; }
    virtual void trackEvent(const std::string& name, const plat::Value* parameters) = 0; // null: none
    virtual void trackTimedEventStart(const std::string& name) = 0;
    virtual void trackTimedEventEnd(const std::string& name, const plat::Value* parameters) = 0;
};

class GameService {
public:
    virtual ~GameService() = default;
    virtual void registerForAuthenticationNotification() = 0;
    virtual void authenticateLocalPlayer(bool showUI) = 0;
};

struct AppServices {
    // Builds the menu controller over the root controller (once, at the second start-up stage).
    std::function<std::shared_ptr<MenuLink>(WindowViewController& root)> makeMenus;
    std::shared_ptr<MusicLink> music;
    std::shared_ptr<AdClient> ads;
    std::shared_ptr<Analytics> analytics;
    std::shared_ptr<GameService> gameService;
};

} // namespace game
