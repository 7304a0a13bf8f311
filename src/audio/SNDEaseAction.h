#pragma once
// Reshapes the progress of a wrapped action with an easing curve: sine or exponential, easing
// in, out, or both. The six curves map [0, 1] onto [0, 1]; the exponential ones are exactly
// 0 at 0 and 1 at 1.
#include <memory>

#include "audio/SNDAction.h"

namespace audio {

using SNDEaseFunction = float (*)(float);

enum SNDEaseShape { kSNDEaseShapeSine = 0, kSNDEaseShapeExponential = 1 };
enum SNDEasePhase { kSNDEasePhaseIn = 0, kSNDEasePhaseOut = 1, kSNDEasePhaseInOut = 2 };

float sineCurveIn(float t);
float sineCurveOut(float t);
float sineCurveInOut(float t);
float expoCurveIn(float t);
float expoCurveOut(float t);
float expoCurveInOut(float t);

// Indexed by shape * 3 + phase.
inline constexpr SNDEaseFunction easeCurveTable[6] = {sineCurveIn, sineCurveOut, sineCurveInOut,
                                                      expoCurveIn, expoCurveOut, expoCurveInOut};

class SNDEaseAction : public SNDAction {
public:
    // The curve of a shape and phase; null for a shape or phase outside the table.
    static SNDEaseFunction easeFunctionForShape(int shape, int phase);
    // Null (after an error line) for a shape or phase outside the table.
    static std::shared_ptr<SNDEaseAction> actionWithShape(int shape, int phase,
                                                          std::shared_ptr<SNDAction> action);
    SNDEaseAction(SNDEaseFunction easeFunction, std::shared_ptr<SNDAction> action);

    void prepareWithTarget(SNDActionTarget* target) override;
    void startAction() override;
    void updateCompletion(float proportion) override;
    void stopAction() override;

    const std::shared_ptr<SNDAction>& action() const { return action_; }
    SNDEaseFunction easeFunction() const { return easeFunction_; }

private:
    std::shared_ptr<SNDAction> action_;
    SNDEaseFunction easeFunction_;
};

} // namespace audio
