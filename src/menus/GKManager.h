#pragma once
// The game's one gateway to the game service: signs the local player in, reports leaderboard
// scores and achievement progress, keeps the loaded achievements and their descriptions, and
// keeps the submissions the service rejected in the documents folder's "failedSubmits" to send
// them again at the next sign-in. One queue of pending submissions: an entry leaves it (and the
// file, rewritten atomically) once the service accepts it, so an accepted retry is never sent
// again. Main thread only; the service answers on the main queue.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "game/AppServices.h"
#include "platform/GameService.h"
#include "platform/ValueFwd.h"

namespace menus {

class GKManager : public game::GameService {
public:
    static constexpr const char* kGCDisabledKey = "GCDisabled";
    static constexpr const char* kFailedSubmitsFile = "failedSubmits";
    static constexpr const char* kNextStepAchievements = "achievements";

    static GKManager& sharedGameCenterManager();
    static void purgeSharedInstance();
    explicit GKManager(plat::GameService& service);
    ~GKManager() override;

    // Called once the player is signed in and the service's achievements are loaded, when
    // registerForAuthenticationNotification was called (the delegate's reportEarnedAchievements).
    void setAuthenticatedHandler(std::function<void()> handler) { authenticated_ = std::move(handler); }
    // Shows an achievement reaching 100 % (the banner queue).
    void
    setAchievementNotifier(std::function<void(const plat::GameService::AchievementDescription&)> notifier) {
        notifier_ = std::move(notifier);
    }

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

    plat::GameService& service_;
    std::unique_ptr<plat::Value> failedSubmits_;
    std::map<std::string, double> achievementsDictionary_;
    std::vector<plat::GameService::AchievementDescription> achievementDescriptions_;
    std::string nextStep_;
    std::function<void()> authenticated_;
    std::function<void(const plat::GameService::AchievementDescription&)> notifier_;
    bool registered_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace menus
