#pragma once
// The game's one gateway to the game service: signs the local player in, reports leaderboard
// scores and achievement progress, keeps the loaded achievements and their descriptions, and
// keeps the submissions the service rejected in the documents folder's "failedSubmits" to send
// them again at the next sign-in. One queue of pending submissions: an entry leaves it (and the
// file, rewritten atomically) once the service accepts it, so an accepted retry is never sent
// again; a file that cannot be read just now is read again before the next write, never written
// over. It also opens the service's leaderboard and achievement screens, modally over the
// root view controller's view, signing the player in first when needed (`nextStep` carries the
// screen across the sign-in).
//
// Main thread only: the service calls every handler on the main queue, so the queue of pending
// submissions, the loaded achievements and the file are only ever touched there.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "game/AppServices.h"
#include "platform/GameService.h"
#include "platform/ValueFwd.h"
#include "platform/ui/GameCenterViewController.h"

namespace plat::ui {
class ViewController;
}

namespace menus {

class GKManager : public game::GameService, public plat::ui::GameCenterControllerDelegate {
public:
    static constexpr const char* kGCDisabledKey = "GCDisabled";
    static constexpr const char* kFailedSubmitsFile = "failedSubmits";
    static constexpr const char* kNextStepAchievements = "achievements";

    // The system version from which the service exists.
    static constexpr const char* kMinimumSystemVersion = "4.1";

    static GKManager& sharedGameCenterManager();
    static bool isGameCenterAvailable();
    static void purgeSharedInstance();
    explicit GKManager(plat::GameService& service);
    ~GKManager() override;

    // Called once the player is signed in and the service's achievements are loaded, when
    // registerForAuthenticationNotification was called (the delegate's reportEarnedAchievements).
    void setAuthenticatedHandler(std::function<void()> handler) { authenticated_ = std::move(handler); }
    // Told once the player is signed in (the delegate's userGameCenterAuthenticated).
    void setSignedInHandler(std::function<void()> handler) { signedIn_ = std::move(handler); }

    void authenticateLocalPlayer(bool atLaunch) override;
    void registerForAuthenticationNotification() override;
    void authenticationChanged();
    void reportScore(long long score, const std::string& category);
    void reportAchievementIdentifier(const std::string& identifier, float percentComplete);
    // The cached progress of that achievement, else 0 (cached when the identifier is not empty).
    double getAchievementForIdentifier(const std::string& identifier);
    double getAchivementPercent(const std::string& identifier) {
        return getAchievementForIdentifier(identifier);
    }
    void loadAchievements(std::function<void()> then = {}); // `then` once both loads answered
    void resetAchievements();
    bool isLoggedIn() const { return service_.authenticated(); }
    // The name typed for an arcade score: the service's screens show the player under it where
    // the account has no full name.
    void setPlayerNickname(const std::string& name) { service_.setNickname(name); }
    // The internet is reachable by any path (a fresh monitor each time).
    bool isConnected() const;
    void gameCenterButton();

    // ---- the service's screens ----------------------------------------------------------------
    void loadGCWindow();
    void showLeaderboard(const std::string& identifier); // the screen lists every board
    void showAchievements();
    void gameCenterViewControllerDidFinish(plat::ui::GameCenterViewController& controller) override;
    // The screen on show, if any.
    plat::ui::GameCenterViewController* presentedScreen() const { return screen_.get(); }

    // ---- alerts (no action on their buttons) ---------------------------------------------------
    void alertNoConnection();
    void alertGCDisabled();
    void alertGameCenterNotSupported();
    const std::string& nextStep() const { return nextStep_; }
    void setNextStep(std::string step) { nextStep_ = std::move(step); }

    // The submissions waiting for the service, as stored in "failedSubmits".
    const plat::Value& failedSubmits() const;
    void saveFailures();
    void processFailures();
    const std::map<std::string, double>& achievementsDictionary() const { return achievementsDictionary_; }
    const std::vector<plat::GameService::AchievementDescription>& achievementDescriptions() const {
        return achievementDescriptions_;
    }

private:
    void submit(const plat::Value& entry);
    void queueFailure(const plat::Value& entry);
    void dropAccepted(const plat::Value& entry);
    // Reads the stored submissions into the queue; false while the file cannot be read just now
    // (then it is not written over: `unreadDrops_` keeps what was accepted meanwhile).
    bool readStored();
    void openScreen(plat::ui::GameCenterViewController::ViewState state, const std::string& step);
    void present(plat::ui::GameCenterViewController::ViewState state);
    void showAlert(const std::string& titleKey, const std::string& messageKey, const std::string& buttonKey);

    plat::GameService& service_;
    std::unique_ptr<plat::Value> failedSubmits_;
    bool storedUnread_ = false;
    std::unique_ptr<plat::Value> unreadDrops_;
    // The queue's last save failed: the next change of it, a repeated rejection or the end saves
    // it again, so a queue a full disk refused once is not lost with the process.
    bool failuresUnsaved_ = false;
    std::map<std::string, double> achievementsDictionary_;
    std::vector<plat::GameService::AchievementDescription> achievementDescriptions_;
    std::string nextStep_;
    std::function<void()> authenticated_;
    std::function<void()> signedIn_;
    std::shared_ptr<plat::ui::ViewController> presenter_;
    std::shared_ptr<plat::ui::GameCenterViewController> screen_;
    bool registered_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace menus
