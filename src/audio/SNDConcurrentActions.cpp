/*
 * Drives a group of child actions from one progress value. Preparation must come first: it settles
 * the children's durations, takes the longest as the group's own and works out each timed child's
 * share, which updateCompletion then uses to scale progress. Starting and stopping go to every
 * child, timed or not, before the base class.
 */
#include "audio/SNDConcurrentActions.h"

#include <algorithm>

namespace audio {

namespace {
constexpr size_t kInitialCapacity = 10;
}

std::shared_ptr<SNDConcurrentActions>
SNDConcurrentActions::actionsFromArray(std::vector<std::shared_ptr<SNDAction>> actions) {
    return std::make_shared<SNDConcurrentActions>(std::move(actions));
}

std::shared_ptr<SNDConcurrentActions>
SNDConcurrentActions::actions(std::initializer_list<std::shared_ptr<SNDAction>> actions) {
    std::vector<std::shared_ptr<SNDAction>> list;
    list.reserve(kInitialCapacity);
    list.insert(list.end(), actions.begin(), actions.end());
    return actionsFromArray(std::move(list));
}

SNDConcurrentActions::SNDConcurrentActions(std::vector<std::shared_ptr<SNDAction>> actions)
    : SNDAction(0.0f), actions_(std::move(actions)) {
    // Null entries are dropped here so the loops below can dereference each child unchecked.
    std::erase(actions_, nullptr);
    pDurations_.reserve(actions_.size());
    actionsWithDuration_.reserve(actions_.size());
}

void SNDConcurrentActions::prepareWithTarget(SNDActionTarget* target) {
    actionsWithDuration_.clear();
    duration_ = 0.0f;
    for (const auto& action : actions_) {
        // A child may settle its duration only while being prepared, as a move at a given speed
        // does, so it is read afterwards.
        action->prepareWithTarget(target);
        if (action->duration() > 0.0f) {
            duration_ = std::max(duration_, action->duration());
            actionsWithDuration_.push_back(action.get());
        }
    }
    pDurations_.clear();
    // A second pass, since the longest duration is known only after the first. Children of 2 s and
    // 4 s get 0.5 and 1.0.
    for (SNDAction* action : actionsWithDuration_)
        pDurations_.push_back(action->duration() / duration_);
    SNDAction::prepareWithTarget(target);
}

void SNDConcurrentActions::startAction() {
    for (const auto& action : actions_)
        action->startAction();
    SNDAction::startAction();
}

void SNDConcurrentActions::updateCompletion(float p) {
    // Children of zero duration are updated only here; the loop below skips them.
    if (p == 0.0f) {
        for (const auto& action : actions_)
            action->updateCompletion(0.0f);
        return;
    }
    // With a share of 0.5, p = 0.25 gives the child 0.5, and p = 0.75 gives 1.5, capped to 1.
    for (size_t i = 0; i < actionsWithDuration_.size(); ++i)
        actionsWithDuration_[i]->updateCompletion(std::min(p / pDurations_[i], 1.0f));
}

void SNDConcurrentActions::stopAction() {
    for (const auto& action : actions_)
        action->stopAction();
    SNDAction::stopAction();
}

} // namespace audio
