/*
 * Signs the player in, sends scores and achievement progress to the game service, and keeps
 * refused submissions in a file until they are accepted. Both report methods and the replay of the
 * queue go through submit, whose answer leads to queueFailure or dropAccepted. A successful
 * sign-in replays the queue, loads the service's progress and opens the screen remembered in
 * nextStep_. Service answers can arrive after the manager is destroyed, so their callbacks hold
 * alive_ weakly and test it before touching a member. While storedUnread_ is set, the file holds
 * entries not yet merged and must not be overwritten.
 */
#include "menus/GKManager.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "game/GameGlobals.h"
#include "game/WindowViewController.h"
#include "menus/GKAchievementHandler.h"
#include "menus/Reachability.h"
#include "platform/Bundle.h"
#include "platform/Device.h"
#include "platform/DispatchQueue.h"
#include "platform/KeyedArchiver.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/StoredFile.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/ViewController.h"

namespace menus {
namespace {

// Both words are written to the stored file, so changing one makes validEntry reject entries saved
// earlier.
constexpr const char* kScoreKind = "score";
constexpr const char* kAchievementKind = "achievement";

std::unique_ptr<GKManager>& managerSlot() {
    static std::unique_ptr<GKManager> instance;
    return instance;
}

std::string failedSubmitsPath() {
    return plat::Paths::documents() + "/" + GKManager::kFailedSubmitsFile;
}

// Submit reads these fields without checking them, so entries from the file must pass here first.
// A score needs a whole number, while a percentage may be any number.
bool validEntry(const plat::Value& e) {
    if (!e.is_object() || !e.contains("kind") || !e["kind"].is_string())
        return false;
    if (e["kind"] == kScoreKind)
        return e.contains("category") && e["category"].is_string() && e.contains("value") &&
               e["value"].is_number_integer();
    if (e["kind"] == kAchievementKind)
        return e.contains("identifier") && e["identifier"].is_string() && e.contains("percentComplete") &&
               e["percentComplete"].is_number();
    return false;
}

// Dotted versions compared numerically, part by part ("10.0" is above "4.1").
bool versionAtLeast(const std::string& version, const std::string& minimum) {
    auto parts = [](const std::string& text) {
        std::vector<long> out;
        size_t at = 0;
        // The `<=` gives an empty text, or one ending in a dot, a last part of 0, so the list has
        // at least one part.
        while (at <= text.size()) {
            size_t dot = text.find('.', at);
            if (dot == std::string::npos)
                dot = text.size();
            // A part without leading digits counts as 0.
            out.push_back(std::strtol(text.substr(at, dot - at).c_str(), nullptr, 10));
            at = dot + 1;
        }
        return out;
    };
    std::vector<long> a = parts(version), b = parts(minimum);
    // The shorter version is padded with zeros: "4" becomes 4, 0 and is below "4.1", while "4.1.0"
    // equals "4.1". The vectors then compare from the first part on.
    a.resize(std::max(a.size(), b.size()));
    b.resize(a.size());
    return a >= b;
}

} // namespace

bool GKManager::isGameCenterAvailable() {
    return versionAtLeast(plat::Device::systemVersion(), kMinimumSystemVersion);
}

GKManager& GKManager::sharedGameCenterManager() {
    // The shared manager is bound to the shared service on first use; after a purge the next call
    // builds another, which reads the file again.
    auto& slot = managerSlot();
    if (!slot)
        slot = std::make_unique<GKManager>(plat::GameService::shared());
    return *slot;
}

void GKManager::purgeSharedInstance() {
    managerSlot().reset();
}

// The queue starts from the file, so what a previous run could not send is still owed; a file
// that cannot be read or is no list is set aside with one line, and the next save makes a new one.
GKManager::GKManager(plat::GameService& service)
    : service_(service), failedSubmits_(std::make_unique<plat::Value>(plat::Value::array())),
      unreadDrops_(std::make_unique<plat::Value>(plat::Value::array())) {
    readStored();
}

// True means that the file holds nothing still to be merged, so saveFailures may write over it.
// False means that the read failed for now: storedUnread_ stays set, and saveFailures and
// processFailures try again.
bool GKManager::readStored() {
    const std::string path = failedSubmitsPath();
    std::string bytes, why;
    switch (plat::StoredFile::read(path, bytes, &why)) {
    case plat::StoredFile::Status::Read:
        break;
    case plat::StoredFile::Status::Failed:
        if (plat::StoredFile::newlyUnread(path))
            plat::logf("game center: the list of unsent submissions '%s' %s just now; it is left as it is "
                       "until it can be read",
                       path.c_str(), why.c_str());
        storedUnread_ = true;
        return false;
    case plat::StoredFile::Status::Unreadable:
    case plat::StoredFile::Status::TooLarge:
        // Once set aside, the file is treated as absent, and what is in memory is the whole queue.
        plat::StoredFile::setAside(path, "game center", "list of unsent submissions", why);
        [[fallthrough]];
    case plat::StoredFile::Status::Absent:
        storedUnread_ = false;
        return true;
    }
    // Cleared before decoding: the bytes were read, and contents that are no list are set aside
    // rather than tried again.
    storedUnread_ = false;
    plat::Error error;
    std::optional<plat::Value> stored = plat::KeyedUnarchiver::unarchiveObjectWithData(bytes, &error);
    if (!stored || !stored->is_array()) {
        plat::StoredFile::setAside(path, "game center", "list of unsent submissions",
                                   "is not a list of submissions (" +
                                       (stored ? std::string("not a list") : error.localizedDescription()) +
                                       ")");
        return true;
    }
    // Read late, the stored ones go first, as they were owed first; what the service accepted
    // meanwhile is owed no more.
    plat::Value queue = plat::Value::array();
    // Example: with A, B stored, A accepted meanwhile and C, B refused meanwhile, A is left out, B
    // is taken from the file and C follows, giving B, C.
    for (const plat::Value& entry : *stored) {
        if (!validEntry(entry)) {
            plat::logf("game center: skipped a stored submission that is neither a score nor an achievement");
            continue;
        }
        if (std::find(unreadDrops_->begin(), unreadDrops_->end(), entry) == unreadDrops_->end() &&
            std::find(queue.begin(), queue.end(), entry) == queue.end())
            queue.push_back(entry);
    }
    for (const plat::Value& entry : *failedSubmits_)
        if (std::find(queue.begin(), queue.end(), entry) == queue.end())
            queue.push_back(entry);
    *failedSubmits_ = std::move(queue);
    *unreadDrops_ = plat::Value::array();
    return true;
}

GKManager::~GKManager() {
    *alive_ = false;
    // The last chance to write a queue whose earlier save failed.
    if (failuresUnsaved_)
        saveFailures();
    // The screen is shared and may outlive the manager, so it must not keep a pointer back to it.
    if (screen_)
        screen_->setGameCenterDelegate(nullptr);
}

const plat::Value& GKManager::failedSubmits() const {
    return *failedSubmits_;
}

// Sets a flag and calls nothing; the sign-in's answer checks it once the achievements have been
// loaded.
void GKManager::registerForAuthenticationNotification() {
    registered_ = true;
}

void GKManager::authenticationChanged() {
    if (isLoggedIn() && authenticated_)
        authenticated_();
}

// At launch the sign-in is tried even if an earlier one failed. On the player's request a stored
// failure stops it with an alert.
void GKManager::authenticateLocalPlayer(bool atLaunch) {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    if (atLaunch) {
        // Forgets any remembered screen, so that a sign-in at launch does not open one by itself.
        nextStep_.clear();
    } else {
        // Already signed in: an old failure mark is cleared and the remembered screen, if any,
        // opens without asking the service again.
        if (isLoggedIn()) {
            defaults.setInteger(kGCDisabledKey, 0);
            loadGCWindow();
            return;
        }
        // Set to 1 by a failed sign-in and back to 0 once the player is signed in, here or through
        // a launch.
        if (defaults.integerForKey(kGCDisabledKey) == 1) {
            alertGCDisabled();
            return;
        }
    }
    if (!isConnected()) {
        plat::logf("game center: no network; no sign-in");
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    service_.authenticate([this, alive](const plat::Error* error) {
        if (alive.expired())
            return;
        plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
        if (error) {
            // A cancelled sign-in counts as a failed one.
            defaults.setInteger(kGCDisabledKey, 1);
            plat::logf("game center: sign-in failed: %s", error->localizedDescription().c_str());
            return;
        }
        // An answer without an error is not enough; unless the player is signed in, the mark and
        // the queue stay as they are.
        if (!isLoggedIn())
            return;
        defaults.setInteger(kGCDisabledKey, 0);
        processFailures();
        // The earned achievements are reported once the service's own progress is known, so
        // nothing already at 100 % is sent again.
        loadAchievements([this] {
            if (registered_)
                authenticationChanged();
        });
        // This hook and the remembered screen do not depend on the outcome of loading the
        // achievements.
        if (signedIn_)
            signedIn_();
        loadGCWindow();
    });
}

// A new monitor is made for each question, so the answer is the current state; getting no monitor
// counts as no connection.
bool GKManager::isConnected() const {
    std::unique_ptr<Reachability> monitor = Reachability::reachabilityForInternetConnection();
    return monitor && monitor->currentReachabilityStatus() == Reachability::Reachable;
}

void GKManager::gameCenterButton() {
    if (isConnected())
        authenticateLocalPlayer(false);
    else
        alertNoConnection();
}

// ---- the service's screens ---------------------------------------------------------------------

void GKManager::loadGCWindow() {
    // Empty means that no screen was asked for, as after a launch sign-in.
    if (nextStep_.empty())
        return;
    // Both calls go back through openScreen, which now finds the player signed in. For a
    // leaderboard the argument refers to nextStep_ itself, so openScreen must not read `step`
    // after clearing it.
    if (nextStep_ == kNextStepAchievements)
        showAchievements();
    else
        showLeaderboard(nextStep_);
}

void GKManager::showLeaderboard(const std::string& identifier) {
    openScreen(plat::ui::GameCenterViewController::Leaderboards, identifier);
}

void GKManager::showAchievements() {
    openScreen(plat::ui::GameCenterViewController::Default, kNextStepAchievements);
}

// The screen now when signed in, else after the sign-in (`step` remembers which).
void GKManager::openScreen(plat::ui::GameCenterViewController::ViewState state, const std::string& step) {
    if (!isConnected()) {
        alertNoConnection();
        return;
    }
    if (isLoggedIn()) {
        present(state);
        // Cleared even when present refuses because a screen is up, so the request does not come
        // back at a later sign-in.
        nextStep_.clear();
        return;
    }
    // Stored before the sign-in starts, because its answer reads it in loadGCWindow.
    nextStep_ = step;
    authenticateLocalPlayer(false);
}

// Presented over the root view controller's view; one screen at a time.
void GKManager::present(plat::ui::GameCenterViewController::ViewState state) {
    // A set screen_ marks a screen as open, and stays set until its dismissal has ended.
    if (screen_) {
        plat::logf("game center: a screen is already shown");
        return;
    }
    if (!presenter_)
        presenter_ = std::make_shared<plat::ui::ViewController>();
    // Done at every presentation, since the root view may have been rebuilt while the presenter is
    // kept.
    if (game::GameGlobals.rootViewController)
        presenter_->setView(game::GameGlobals.rootViewController->view());
    screen_ = std::make_shared<plat::ui::GameCenterViewController>(service_);
    screen_->setViewState(state);
    screen_->setGameCenterDelegate(this);
    presenter_->presentViewController(screen_, true);
}

void GKManager::gameCenterViewControllerDidFinish(plat::ui::GameCenterViewController& controller) {
    // A controller other than the current one must not close it.
    if (&controller != screen_.get())
        return;
    controller.setGameCenterDelegate(nullptr);
    std::weak_ptr<bool> alive = alive_;
    // The screen is released after the dismissal, so a request during the closing animation is
    // still refused.
    presenter_->dismissViewController(true, [this, alive] {
        if (!alive.expired())
            screen_.reset();
    });
}

// ---- alerts ------------------------------------------------------------------------------------

void GKManager::showAlert(const std::string& titleKey, const std::string& messageKey,
                          const std::string& buttonKey) {
    // An empty title key gives an empty title without a lookup; the message and button keys are
    // always looked up.
    const plat::Bundle& bundle = plat::Bundle::mainBundle();
    auto alert = std::make_shared<plat::ui::AlertView>(
        titleKey.empty() ? "" : bundle.localizedString(titleKey), bundle.localizedString(messageKey), nullptr,
        bundle.localizedString(buttonKey));
    alert->show();
}

void GKManager::alertNoConnection() {
    showAlert("", "NotConnectedAlertMessageKey", "NotConnectedAlertCancelKey");
}

void GKManager::alertGCDisabled() {
    showAlert("GCDisabledHeaderKey", "GCDisabledMessageKey", "OKKey");
}

void GKManager::alertGameCenterNotSupported() {
    showAlert("", "GameCenterNotSupportedKey", "NotConnectedAlertCancelKey");
}

void GKManager::reportScore(long long score, const std::string& category) {
    // A score made while signed out is dropped, not queued; the queue takes what the service has
    // refused.
    if (!isLoggedIn())
        return;
    submit(plat::Value{{"kind", kScoreKind}, {"category", category}, {"value", score}});
}

void GKManager::reportAchievementIdentifier(const std::string& identifier, float percentComplete) {
    if (!isLoggedIn() || identifier.empty())
        return;
    // The lookup also enters an unknown identifier at 0. One already at 100 has been earned and is
    // not sent again.
    if (getAchievementForIdentifier(identifier) >= 100)
        return;
    // Recorded before the answer: after 50 and then 100, both are sent, and a third report stops
    // at the test above even while the second is under way. A refusal does not undo this, as the
    // queue then carries the submission.
    achievementsDictionary_[identifier] = percentComplete;
    submit(plat::Value{
        {"kind", kAchievementKind}, {"identifier", identifier}, {"percentComplete", percentComplete}});
}

double GKManager::getAchievementForIdentifier(const std::string& identifier) {
    auto it = achievementsDictionary_.find(identifier);
    if (it != achievementsDictionary_.end())
        return it->second;
    // An empty identifier gets no entry, so it cannot become a key.
    if (!identifier.empty())
        achievementsDictionary_[identifier] = 0;
    return 0;
}

// One submission, first-hand or from the queue: a rejection queues it (once), an acceptance
// takes it off the queue.
void GKManager::submit(const plat::Value& entry) {
    std::weak_ptr<bool> alive = alive_;
    // The entry is captured by value, since the caller's copy may be gone when the answer comes.
    auto done = [this, alive, entry](const plat::Error* error) {
        if (alive.expired())
            return;
        if (error) {
            queueFailure(entry);
            return;
        }
        // Does nothing to the queue for a first-hand submission that was not waiting in it.
        dropAccepted(entry);
        // The banner appears on acceptance, not on report, so an achievement refused offline shows
        // it when its replay succeeds.
        if (entry["kind"] == kAchievementKind && entry["percentComplete"].get<double>() >= 100) {
            const std::string id = entry["identifier"].get<std::string>();
            const plat::GameService::AchievementDescription* found = nullptr;
            // Identifiers are matched without regard to case and the last match wins. Until
            // descriptions are loaded nothing matches, and no banner is shown.
            for (const auto& d : achievementDescriptions_)
                if (strcasecmp(d.identifier.c_str(), id.c_str()) == 0)
                    found = &d;
            if (found)
                GKAchievementHandler::defaultHandler().notifyAchievement(*found);
        }
    };
    if (entry["kind"] == kScoreKind)
        service_.reportScore(entry["category"].get<std::string>(), entry["value"].get<long long>(), done);
    else
        service_.reportAchievement(entry["identifier"].get<std::string>(),
                                   entry["percentComplete"].get<double>(), done);
}

void GKManager::queueFailure(const plat::Value& entry) {
    // Entries are the same when all their fields are: two different scores in one category are
    // both kept, while a replay refused again keeps its place. A repeat still retries a save that
    // failed before.
    for (const plat::Value& queued : *failedSubmits_)
        if (queued == entry) {
            if (failuresUnsaved_)
                saveFailures();
            return;
        }
    // An identifier that is not UTF-8 could never be archived, and would fail every later save
    // of the queue with it.
    if (plat::Plist::withValidText(entry) != entry) {
        plat::logf("game center: a submission whose identifier is not UTF-8 is not kept for later");
        return;
    }
    failedSubmits_->push_back(entry);
    saveFailures();
}

void GKManager::dropAccepted(const plat::Value& entry) {
    // The accepted entry may also be in the file that could not be read; noting it lets readStored
    // leave it out of the merge.
    if (storedUnread_)
        unreadDrops_->push_back(entry);
    // Queued entries are unique, so the first match is the one to remove. Returning at once
    // matters, because the erase makes the iterator invalid.
    for (auto it = failedSubmits_->begin(); it != failedSubmits_->end(); ++it) {
        if (*it == entry) {
            failedSubmits_->erase(it);
            saveFailures();
            return;
        }
    }
}

void GKManager::saveFailures() {
    std::string path = failedSubmitsPath();
    // A late read that succeeds merges the stored entries into failedSubmits_ first, so the write
    // below holds both.
    if (storedUnread_ && !readStored()) {
        // Not written over with less; its read said so, once.
        failuresUnsaved_ = true; // tried again at the next change or the end
        return;
    }
    plat::Error error;
    std::string folderError;
    // The archive is tried only once the folder exists. A failure of either leaves the flag set,
    // and the queue in memory stays ahead of the file.
    failuresUnsaved_ = !plat::Paths::createDirectories(plat::Paths::documents(), &folderError) ||
                       !plat::KeyedArchiver::archiveRootObject(*failedSubmits_, path, &error);
    if (failuresUnsaved_)
        plat::logf("game center: cannot write '%s': %s%s", path.c_str(), folderError.c_str(),
                   error.localizedDescription().c_str());
}

void GKManager::processFailures() {
    // A sign-in is another chance to read the file, so that its entries are replayed too.
    if (storedUnread_)
        readStored();
    // A copy, because an answer given at once would change failedSubmits_ in the middle of the
    // loop.
    plat::Value pending = *failedSubmits_;
    for (const plat::Value& entry : pending)
        submit(entry);
}

// An error at either stage still runs `then`, so the sign-in goes on with what is known; it is
// skipped if the manager is gone.
void GKManager::loadAchievements(std::function<void()> then) {
    std::weak_ptr<bool> alive = alive_;
    service_.loadAchievements([this, alive, then = std::move(then)](
                                  const std::vector<plat::GameService::Achievement>& list,
                                  const plat::Error* error) {
        if (alive.expired())
            return;
        if (error) {
            if (then)
                then();
            return;
        }
        // The service's figures replace the local ones; identifiers missing from its list keep
        // theirs.
        for (const auto& a : list)
            if (!a.identifier.empty())
                achievementsDictionary_[a.identifier] = a.percentComplete;
        service_.loadAchievementDescriptions(
            [this, alive, then](const std::vector<plat::GameService::AchievementDescription>& descriptions,
                                const plat::Error* error) {
                if (alive.expired())
                    return;
                // On an error the descriptions loaded earlier stay in use.
                if (!error)
                    achievementDescriptions_ = descriptions;
                if (then)
                    then();
            });
    });
}

void GKManager::resetAchievements() {
    // Without this, achievements already at 100 would be held back by reportAchievementIdentifier
    // after the reset.
    achievementsDictionary_.clear();
    service_.resetAchievements(nullptr);
}

} // namespace menus
