/*
 * Turns one proportion for the whole sequence into proportions for its children. prepareWithTarget
 * converts their durations to shares of the total and points at the first child; startAction
 * starts it, and updateCompletion walks on from there, stopping and starting children as progress
 * passes them. A changed list needs a new preparation, since the shares and the current pointer
 * come from it.
 */
#include "audio/SNDSequentialActions.h"

namespace audio {

namespace {
constexpr size_t kInitialCapacity = 10;
}

std::shared_ptr<SNDSequentialActions>
SNDSequentialActions::actionsFromArray(std::vector<std::shared_ptr<SNDAction>> actions) {
    return std::make_shared<SNDSequentialActions>(std::move(actions));
}

std::shared_ptr<SNDSequentialActions>
SNDSequentialActions::actions(std::initializer_list<std::shared_ptr<SNDAction>> actions) {
    std::vector<std::shared_ptr<SNDAction>> list;
    list.reserve(kInitialCapacity);
    list.insert(list.end(), actions.begin(), actions.end());
    return actionsFromArray(std::move(list));
}

SNDSequentialActions::SNDSequentialActions(std::vector<std::shared_ptr<SNDAction>> actions)
    : SNDAction(0.0f), actions_(std::move(actions)) {
    // prepareWithTarget calls through each pointer without a check, so nulls are dropped here.
    std::erase(actions_, nullptr);
    pDurations_.reserve(actions_.size());
}

void SNDSequentialActions::prepareWithTarget(SNDActionTarget* target) {
    duration_ = 0.0f;
    for (const auto& action : actions_) {
        // Prepared before its duration is read, because a nested sequence works out its sum in
        // this call.
        action->prepareWithTarget(target);
        duration_ += action->duration();
    }
    pDurations_.clear();
    // Children lasting 1 and 3 get shares 0.25 and 0.75. A total of 0 gives shares of 0 instead of
    // a division by zero.
    for (const auto& action : actions_)
        pDurations_.push_back(duration_ > 0.0f ? action->duration() / duration_ : 0.0f);
    currentAction_ = actions_.empty() ? nullptr : actions_.front().get();
    pCurrentActionDuration = actions_.empty() ? 0.0f : pDurations_.front();
    actionIndex_ = 0;
    pLastComplete = 0.0f;
    pCurrentActionComplete = 0.0f;
    SNDAction::prepareWithTarget(target);
}

void SNDSequentialActions::startAction() {
    if (currentAction_)
        currentAction_->startAction();
    SNDAction::startAction();
}

void SNDSequentialActions::updateCompletion(float p) {
    if (!currentAction_)
        return;
    float step = p - pLastComplete;
    float progress = step + pCurrentActionComplete;
    // One large step can pass several children. With shares 0.25 and 0.75, a first update at 0.5
    // finishes the first child, keeps 0.25 of the step and updates the second to 0.25 / 0.75, a
    // third.
    while (pCurrentActionDuration <= progress) {
        // Children of duration 0 get their final update too: a zero-length property change
        // still arrives at its end value.
        currentAction_->updateCompletion(1.0f);
        currentAction_->stopAction();
        ++actionIndex_;
        if (actionIndex_ >= actions_.size())
            return;
        step -= pCurrentActionDuration - pCurrentActionComplete;
        currentAction_ = actions_[actionIndex_].get();
        pCurrentActionDuration = pDurations_[actionIndex_];
        pCurrentActionComplete = 0.0f;
        currentAction_->startAction();
        progress = step + pCurrentActionComplete;
    }
    // Rounding can leave the last share just above the progress, so a p of 1 completes the child
    // outright.
    if (p >= 1.0f) {
        currentAction_->updateCompletion(1.0f);
        currentAction_->stopAction();
    } else {
        pCurrentActionComplete = progress;
        currentAction_->updateCompletion(progress / pCurrentActionDuration);
    }
    pLastComplete = p;
}

void SNDSequentialActions::stopAction() {
    if (currentAction_)
        currentAction_->stopAction();
    SNDAction::stopAction();
}

} // namespace audio
