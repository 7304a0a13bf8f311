#pragma once
// Runs its actions side by side. Its duration is the longest of theirs, fixed at preparation;
// each child with a duration is driven by its own share of the whole and holds at its end once
// it gets there.
#include <initializer_list>
#include <memory>
#include <vector>

#include "audio/SNDAction.h"

namespace audio {

class SNDConcurrentActions : public SNDAction {
public:
    static std::shared_ptr<SNDConcurrentActions>
    actionsFromArray(std::vector<std::shared_ptr<SNDAction>> actions);
    static std::shared_ptr<SNDConcurrentActions>
    actions(std::initializer_list<std::shared_ptr<SNDAction>> actions);
    explicit SNDConcurrentActions(std::vector<std::shared_ptr<SNDAction>> actions);

    void prepareWithTarget(SNDActionTarget* target) override;
    void startAction() override;
    void updateCompletion(float proportion) override;
    void stopAction() override;

    std::vector<std::shared_ptr<SNDAction>>& actions() { return actions_; }
    const std::vector<float>& pDurations() const { return pDurations_; }

private:
    std::vector<std::shared_ptr<SNDAction>> actions_;
    std::vector<float> pDurations_; // per child of actionsWithDuration_, a proportion of the whole
    std::vector<SNDAction*> actionsWithDuration_;
};

} // namespace audio
