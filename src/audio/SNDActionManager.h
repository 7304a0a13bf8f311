#pragma once
// The one clock of the running actions. An action of non-zero duration announces itself when
// it starts and when it stops; the manager keeps the running ones grouped by target and, on a
// repeating 1/30 s timer of the main run loop, advances each by the time measured since the
// previous tick and sends it its completion proportion. The timer exists only while actions
// run. After the application becomes active, enters the foreground or sees its clock change,
// the next tick advances by 0: time spent away does not count.
//
// Announcements may come from any thread; they only queue the action, and the lists that the
// ticks walk change only inside a tick. Ticks run on the main thread.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/SNDSingleton.h"
#include "platform/NotificationCenter.h"

namespace plat {
class Timer;
}

namespace audio {

class SNDAction;
class SNDActionTarget;

class SNDActionManager {
public:
    static SNDActionManager& sharedInstance() { return SNDSingleton<SNDActionManager>::sharedInstance(); }
    static void purgeSharedInstance() { SNDSingleton<SNDActionManager>::purgeSharedInstance(); }
    static SNDActionManager* existingInstance() { return SNDSingleton<SNDActionManager>::existingInstance(); }

    static constexpr double kStepInterval = 1.0 / 30.0;

    explicit SNDActionManager(SNDSingleton<SNDActionManager>::Key);
    ~SNDActionManager();
    SNDActionManager(const SNDActionManager&) = delete;
    SNDActionManager& operator=(const SNDActionManager&) = delete;

    void notifyActionStarted(const std::shared_ptr<SNDAction>& action);
    void notifyActionStopped(const std::shared_ptr<SNDAction>& action);
    // Stops every registered and every pending action; they leave on the next tick.
    void stopAllActions();
    // One tick: register, remove, measure the time, advance.
    void step();
    // The next tick advances by 0.
    void doResetTimeDelta();

    bool timerRunning() const;
    std::vector<SNDActionTarget*> targets() const;

private:
    void ensureTimer();
    void createTimer();

    mutable std::recursive_mutex lock_; // targets, targetActions, the time; held by step()
    mutable std::mutex pendingLock_;    // the two pending lists and the timer; never held while calling out
    std::vector<SNDActionTarget*> targets_;                              // not owned
    std::vector<std::vector<std::shared_ptr<SNDAction>>> targetActions_; // parallel to targets_
    std::vector<std::shared_ptr<SNDAction>> actionsToAdd_;
    std::vector<std::shared_ptr<SNDAction>> actionsToRemove_;
    std::shared_ptr<plat::Timer> stepTimer_;
    bool timerRequested_ = false;
    std::optional<double> lastTimestamp_;
    std::vector<plat::NotificationCenter::Token> observers_;
};

} // namespace audio
