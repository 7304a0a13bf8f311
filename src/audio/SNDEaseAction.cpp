/*
 * Passes progress through a curve function before handing it to the wrapped action, which does the
 * real work; preparing, starting and stopping are forwarded unchanged. The curve is picked from a
 * table by shape and phase, or given directly to the constructor. A missing action is tolerated
 * throughout and leaves a duration of 0.
 */
#include "audio/SNDEaseAction.h"

#include <cmath>

#include "audio/SNDLog.h"

namespace audio {

namespace {
constexpr float kHalfPi = 1.5707964f;
constexpr float kPi = 3.1415927f;
} // namespace

float sineCurveIn(float t) {
    return 1.0f - std::cos(t * kHalfPi);
}

float sineCurveOut(float t) {
    return std::sin(t * kHalfPi);
}

float sineCurveInOut(float t) {
    return -0.5f * (std::cos(t * kPi) - 1.0f);
}

float expoCurveIn(float t) {
    // The power alone would give 2^-10, about 0.001, at t = 0, so the start is set to exactly 0.
    return t == 0.0f ? 0.0f : std::pow(2.0f, 10.0f * (t - 1.0f));
}

float expoCurveOut(float t) {
    return t == 1.0f ? 1.0f : 1.0f - std::pow(2.0f, -10.0f * t);
}

float expoCurveInOut(float t) {
    // Two separate curves joined at the middle: at t = 0.5 both come to about 0.5007, so there is
    // no visible jump. The exact ends are special-cased because the powers only approach 0 and 1.
    if (t < 0.5f)
        return t == 0.0f ? 0.0f : 10.0f * std::pow(2.0f, 12.0f * (t - 0.86f));
    return t == 1.0f ? 1.0f : 1.0f - std::pow(2.0f, -12.0f * (t - 0.4165f));
}

SNDEaseFunction SNDEaseAction::easeFunctionForShape(int shape, int phase) {
    // Both values are checked before they form an index; exponential with in-out gives 1 * 3 + 2 =
    // 5, the last entry.
    if (shape < kSNDEaseShapeSine || shape > kSNDEaseShapeExponential || phase < kSNDEasePhaseIn ||
        phase > kSNDEasePhaseInOut)
        return nullptr;
    return easeCurveTable[shape * 3 + phase];
}

std::shared_ptr<SNDEaseAction> SNDEaseAction::actionWithShape(int shape, int phase,
                                                              std::shared_ptr<SNDAction> action) {
    const SNDEaseFunction function = easeFunctionForShape(shape, phase);
    if (!function) {
        sndError("+[SNDEaseAction actionWithShape:phase:action:]",
                 sndFormat("No easing curve for shape %d, phase %d", shape, phase));
        return nullptr;
    }
    return std::make_shared<SNDEaseAction>(function, std::move(action));
}

SNDEaseAction::SNDEaseAction(SNDEaseFunction easeFunction, std::shared_ptr<SNDAction> action)
    : SNDAction(action ? action->duration() : 0.0f), action_(std::move(action)), easeFunction_(easeFunction) {
}

void SNDEaseAction::prepareWithTarget(SNDActionTarget* target) {
    if (action_) {
        action_->prepareWithTarget(target);
        // The duration copied at construction may be out of date, since preparing the wrapped
        // action can change it.
        duration_ = action_->duration();
    }
    SNDAction::prepareWithTarget(target);
}

void SNDEaseAction::startAction() {
    if (action_)
        action_->startAction();
    SNDAction::startAction();
}

void SNDEaseAction::updateCompletion(float proportion) {
    // Without a curve the progress passes through unchanged, which is linear.
    if (action_)
        action_->updateCompletion(easeFunction_ ? easeFunction_(proportion) : proportion);
}

void SNDEaseAction::stopAction() {
    if (action_)
        action_->stopAction();
    SNDAction::stopAction();
}

} // namespace audio
