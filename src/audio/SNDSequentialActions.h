#pragma once
// Runs its actions one after another. Its duration is the sum of theirs, fixed at
// preparation; each child gets its share of the whole as a proportion, and a child of
// duration 0 (a call) completes the moment the sequence reaches it.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "audio/SNDAction.h"

namespace audio {

class SNDSequentialActions : public SNDAction {
public:
    static std::shared_ptr<SNDSequentialActions>
    actionsFromArray(std::vector<std::shared_ptr<SNDAction>> actions);
    static std::shared_ptr<SNDSequentialActions>
    actions(std::initializer_list<std::shared_ptr<SNDAction>> actions);
    explicit SNDSequentialActions(std::vector<std::shared_ptr<SNDAction>> actions);

    void prepareWithTarget(SNDActionTarget* target) override;
    void startAction() override;
    void updateCompletion(float proportion) override;
    void stopAction() override;

    std::vector<std::shared_ptr<SNDAction>>& actions() { return actions_; }
    const std::vector<float>& pDurations() const { return pDurations_; }
    SNDAction* currentAction() const { return currentAction_; }
    uint64_t actionIndex() const { return actionIndex_; }

private:
    uint64_t actionIndex_ = 0;
    // Proportions of the whole duration, not seconds.
    float pLastComplete = 0.0f;
    float pCurrentActionDuration = 0.0f;
    float pCurrentActionComplete = 0.0f;
    std::vector<std::shared_ptr<SNDAction>> actions_;
    std::vector<float> pDurations_;
    SNDAction* currentAction_ = nullptr; // one of actions_
};

} // namespace audio
