#include "audio/SNDAction.h"

#include <stdexcept>

#include "audio/SNDActionManager.h"

namespace audio {

namespace {
constexpr const char* kAlreadyRunning = "Error: Action is already running";
}

std::shared_ptr<SNDAction> SNDAction::action(float duration) {
    return std::make_shared<SNDAction>(duration);
}

SNDAction::SNDAction(float duration) : duration_(duration) {}

SNDAction::~SNDAction() = default;

void SNDAction::runWithTarget(SNDActionTarget* target) {
    // Alive to the end even when what it calls lets go of it.
    const std::shared_ptr<SNDAction> keep = shared_from_this();
    prepareWithTarget(target);
    startAction();
    updateCompletion(0.0f);
    if (duration_ > 0.0f) {
        SNDActionManager::sharedInstance().notifyActionStarted(keep);
        runningInManager_ = true;
    } else {
        stopAction();
    }
}

void SNDAction::prepareWithTarget(SNDActionTarget* target) {
    if (running_)
        throw std::logic_error(kAlreadyRunning);
    target_ = target;
}

void SNDAction::startAction() {
    running_ = true;
    elapsed_ = 0.0;
}

void SNDAction::updateCompletion(float /*proportion*/) {}

void SNDAction::stopAction() {
    running_ = false;
    if (runningInManager_.exchange(false)) {
        // A purged manager has nothing left to remove the action from.
        if (SNDActionManager* manager = SNDActionManager::existingInstance())
            manager->notifyActionStopped(shared_from_this());
    }
}

} // namespace audio
