#pragma once
// Runs a wrapped action on a fixed target, whatever target the wrapper itself is given.
#include <memory>

#include "audio/SNDAction.h"

namespace audio {

class SNDTargetedAction : public SNDAction {
public:
    // `target` is not owned; the wrapped action is.
    static std::shared_ptr<SNDTargetedAction> actionWithTarget(SNDActionTarget* target,
                                                               std::shared_ptr<SNDAction> action);
    SNDTargetedAction(SNDActionTarget* target, std::shared_ptr<SNDAction> action);

    void prepareWithTarget(SNDActionTarget* target) override;
    void startAction() override;
    void updateCompletion(float proportion) override;
    void stopAction() override;

    const std::shared_ptr<SNDAction>& action() const { return action_; }
    SNDActionTarget* forcedTarget() const { return forcedTarget_; }
    void setForcedTarget(SNDActionTarget* target) { forcedTarget_ = target; }

private:
    std::shared_ptr<SNDAction> action_;
    SNDActionTarget* forcedTarget_;
};

} // namespace audio
