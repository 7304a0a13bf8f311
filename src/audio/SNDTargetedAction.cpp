/*
 * Forwards each step of an action's run to a wrapped action, which is prepared with the forced
 * target, while the wrapper's own base state is prepared with the target it is given.
 */
#include "audio/SNDTargetedAction.h"

namespace audio {

std::shared_ptr<SNDTargetedAction> SNDTargetedAction::actionWithTarget(SNDActionTarget* target,
                                                                       std::shared_ptr<SNDAction> action) {
    return std::make_shared<SNDTargetedAction>(target, std::move(action));
}

SNDTargetedAction::SNDTargetedAction(SNDActionTarget* target, std::shared_ptr<SNDAction> action)
    : SNDAction(action ? action->duration() : 0.0f), action_(std::move(action)), forcedTarget_(target) {}

void SNDTargetedAction::prepareWithTarget(SNDActionTarget* target) {
    if (action_) {
        action_->prepareWithTarget(forcedTarget_);
        // Preparing may change the wrapped action's duration, as it can when that action is itself
        // a SNDTargetedAction, so it is read again before the base class prepares.
        duration_ = action_->duration();
    }
    SNDAction::prepareWithTarget(target);
}

void SNDTargetedAction::startAction() {
    SNDAction::startAction();
    if (action_)
        action_->startAction();
}

void SNDTargetedAction::updateCompletion(float proportion) {
    if (action_)
        action_->updateCompletion(proportion);
}

void SNDTargetedAction::stopAction() {
    SNDAction::stopAction();
    if (action_)
        action_->stopAction();
}

} // namespace audio
