#include "audio/SNDActionManager.h"

#include <algorithm>

#include "audio/SNDAction.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace audio {

namespace {
constexpr size_t kInitialTargetCapacity = 50;
constexpr size_t kInitialActionsPerTarget = 5;
constexpr size_t kInitialPendingCapacity = 100;
constexpr const char* kSignificantTimeChangeNotification = "UIApplicationSignificantTimeChangeNotification";
// Thirty ticks of 1/30 s, summed, can fall an ulp short of a second; an action that is due
// within this much of its end ends on this tick rather than the next.
constexpr double kTimeSlack = 1e-9;
} // namespace

SNDActionManager::SNDActionManager(SNDSingleton<SNDActionManager>::Key) {
    targets_.reserve(kInitialTargetCapacity);
    targetActions_.reserve(kInitialTargetCapacity);
    actionsToAdd_.reserve(kInitialPendingCapacity);
    actionsToRemove_.reserve(kInitialPendingCapacity);
    plat::NotificationCenter& center = plat::NotificationCenter::defaultCenter();
    for (const char* name :
         {kSignificantTimeChangeNotification, plat::Application::DidBecomeActiveNotification,
          plat::Application::WillEnterForegroundNotification}) {
        observers_.push_back(
            center.addObserver(name, nullptr, [this](const plat::Notification&) { doResetTimeDelta(); }));
    }
}

SNDActionManager::~SNDActionManager() {
    observers_.clear();
    std::lock_guard<std::mutex> guard(pendingLock_);
    if (stepTimer_)
        stepTimer_->invalidate();
}

void SNDActionManager::notifyActionStarted(const std::shared_ptr<SNDAction>& action) {
    std::lock_guard<std::mutex> guard(pendingLock_);
    actionsToAdd_.push_back(action);
    ensureTimer();
}

void SNDActionManager::notifyActionStopped(const std::shared_ptr<SNDAction>& action) {
    std::lock_guard<std::mutex> guard(pendingLock_);
    actionsToRemove_.push_back(action);
}

// Under pendingLock_. One timer at a time, made on the main thread: the ticks belong to the
// main run loop whichever thread started the action.
void SNDActionManager::ensureTimer() {
    if (stepTimer_ || timerRequested_)
        return;
    if (plat::RunLoop::isMainThread()) {
        createTimer();
        return;
    }
    timerRequested_ = true;
    plat::RunLoop::main().perform([] {
        SNDActionManager* manager = existingInstance();
        if (!manager)
            return;
        std::lock_guard<std::mutex> guard(manager->pendingLock_);
        manager->timerRequested_ = false;
        if (!manager->stepTimer_)
            manager->createTimer();
    });
}

// Under pendingLock_, on the main thread. The first tick advances by 0.
void SNDActionManager::createTimer() {
    lastTimestamp_.reset();
    stepTimer_ = plat::Timer::scheduled(
        kStepInterval, true, [this](plat::Timer&) { step(); }, &plat::RunLoop::main());
}

void SNDActionManager::step() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<std::shared_ptr<SNDAction>> toAdd;
    std::vector<std::shared_ptr<SNDAction>> toRemove;
    {
        std::lock_guard<std::mutex> pending(pendingLock_);
        toAdd.swap(actionsToAdd_);
        toRemove.swap(actionsToRemove_);
        actionsToAdd_.reserve(kInitialPendingCapacity);
        actionsToRemove_.reserve(kInitialPendingCapacity);
    }

    // Registration: an action stopped before its first tick is never registered.
    for (const auto& action : toAdd) {
        if (!action->running())
            continue;
        SNDActionTarget* target = action->target();
        auto it = std::find(targets_.begin(), targets_.end(), target);
        if (it == targets_.end()) {
            targets_.push_back(target);
            targetActions_.emplace_back().reserve(kInitialActionsPerTarget);
            it = targets_.end() - 1;
        }
        auto& list = targetActions_[static_cast<size_t>(it - targets_.begin())];
        if (std::find(list.begin(), list.end(), action) == list.end())
            list.push_back(action);
    }

    // Removal. An action that was run again since it stopped stays.
    for (const auto& action : toRemove) {
        if (action->running())
            continue;
        auto it = std::find(targets_.begin(), targets_.end(), action->target());
        if (it == targets_.end())
            continue;
        const size_t index = static_cast<size_t>(it - targets_.begin());
        std::erase(targetActions_[index], action);
        if (targetActions_[index].empty()) {
            targets_.erase(it);
            targetActions_.erase(targetActions_.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }

    double delta = 0.0;
    {
        std::lock_guard<std::mutex> pending(pendingLock_);
        // Nothing left to run: the timer goes, also when the only actions stopped before
        // they were ever registered.
        if (targets_.empty() && actionsToAdd_.empty()) {
            if (stepTimer_) {
                stepTimer_->invalidate();
                stepTimer_.reset();
            }
            return;
        }
        const double now = plat::Clock::now();
        if (lastTimestamp_)
            delta = now - *lastTimestamp_;
        lastTimestamp_ = now;
    }

    // Advance. The walk holds its own references: an update may stop actions, or end the
    // life of a target and of the actions it owns.
    const auto lists = targetActions_;
    for (const auto& list : lists) {
        for (const auto& action : list) {
            // Stopped earlier in this tick (by another action's call, say): its target may
            // already be gone.
            if (!action->running())
                continue;
            action->elapsed_ += delta;
            const double duration = action->duration();
            const double completion = duration > 0.0 ? action->elapsed_ / duration : 1.0;
            if (action->elapsed_ + kTimeSlack < duration) {
                action->updateCompletion(static_cast<float>(completion));
            } else {
                action->updateCompletion(1.0f);
                action->stopAction();
            }
        }
    }
}

void SNDActionManager::stopAllActions() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const auto lists = targetActions_;
    for (const auto& list : lists) {
        for (const auto& action : list)
            action->stopAction();
    }
    std::vector<std::shared_ptr<SNDAction>> pending;
    {
        std::lock_guard<std::mutex> guard2(pendingLock_);
        pending = actionsToAdd_;
    }
    for (const auto& action : pending)
        action->stopAction();
}

void SNDActionManager::doResetTimeDelta() {
    std::lock_guard<std::mutex> guard(pendingLock_);
    lastTimestamp_.reset();
}

bool SNDActionManager::timerRunning() const {
    std::lock_guard<std::mutex> guard(pendingLock_);
    return stepTimer_ != nullptr;
}

std::vector<SNDActionTarget*> SNDActionManager::targets() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return targets_;
}

} // namespace audio
