/*
 * Drives one named float of a target along a straight line. The factories end in the four-argument
 * actionWithDuration, and those without a start value pass NaN in its place. prepareWithTarget
 * checks the property, settles the start and computes delta_; updateCompletion writes from those,
 * so preparation has to come first.
 */
#include "audio/SNDPropertyAction.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace audio {

namespace {
// NaN can mark a missing start where 0 could not, since 0 is a valid start. It is unequal even to
// itself, so the test has to be std::isnan and not ==.
constexpr float kReadFromTarget = std::numeric_limits<float>::quiet_NaN();
constexpr const char* kGainKey = "gain";
constexpr const char* kPanKey = "pan";
constexpr const char* kPitchKey = "pitch";
} // namespace

std::shared_ptr<SNDPropertyAction> SNDPropertyAction::actionWithDuration(float duration,
                                                                         std::string propertyKey,
                                                                         float startValue, float endValue) {
    return std::make_shared<SNDPropertyAction>(duration, std::move(propertyKey), startValue, endValue);
}
std::shared_ptr<SNDPropertyAction>
SNDPropertyAction::actionWithDuration(float duration, std::string propertyKey, float endValue) {
    return actionWithDuration(duration, std::move(propertyKey), kReadFromTarget, endValue);
}
std::shared_ptr<SNDPropertyAction> SNDPropertyAction::gainActionWithDuration(float duration, float endValue) {
    return actionWithDuration(duration, kGainKey, endValue);
}
std::shared_ptr<SNDPropertyAction> SNDPropertyAction::gainActionWithDuration(float duration, float startValue,
                                                                             float endValue) {
    return actionWithDuration(duration, kGainKey, startValue, endValue);
}
std::shared_ptr<SNDPropertyAction> SNDPropertyAction::panActionWithDuration(float duration, float endValue) {
    return actionWithDuration(duration, kPanKey, endValue);
}
std::shared_ptr<SNDPropertyAction> SNDPropertyAction::panActionWithDuration(float duration, float startValue,
                                                                            float endValue) {
    return actionWithDuration(duration, kPanKey, startValue, endValue);
}
std::shared_ptr<SNDPropertyAction> SNDPropertyAction::pitchActionWithDuration(float duration,
                                                                              float endValue) {
    return actionWithDuration(duration, kPitchKey, endValue);
}
std::shared_ptr<SNDPropertyAction>
SNDPropertyAction::pitchActionWithDuration(float duration, float startValue, float endValue) {
    return actionWithDuration(duration, kPitchKey, startValue, endValue);
}

SNDPropertyAction::SNDPropertyAction(float duration, std::string propertyKey, float startValue,
                                     float endValue)
    : SNDAction(duration), startValue_(startValue), endValue_(endValue),
      propertyKey_(std::move(propertyKey)) {}

// A null target skips the property check, and a missing start then becomes 0.
void SNDPropertyAction::prepareWithTarget(SNDActionTarget* target) {
    SNDAction::prepareWithTarget(target);
    if (target && !target->respondsToFloatProperty(propertyKey_))
        throw std::invalid_argument("Target does not respond to key [" + propertyKey_ + "]");
    // The value read replaces the NaN, so preparing again keeps this start unless setStartValue
    // puts NaN back.
    if (std::isnan(startValue_))
        startValue_ = target ? target->floatProperty(propertyKey_) : 0.0f;
    // Fixed here for the run: a later setEndValue changes nothing until the next preparation.
    delta_ = endValue_ - startValue_;
}

// Going from 1.0 to 0.25 makes delta_ -0.75, so a proportion of 0.5 writes 0.625. The proportion
// is not clamped here, and without a target nothing is written.
void SNDPropertyAction::updateCompletion(float proportion) {
    if (SNDActionTarget* t = target())
        t->setFloatProperty(propertyKey_, startValue_ + delta_ * proportion);
}

} // namespace audio
