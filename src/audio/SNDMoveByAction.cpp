/*
 * Records the target's position at preparation and then sets start + delta * p on each update, so
 * positions are computed from the start and rounding errors do not build up.
 */
#include "audio/SNDMoveByAction.h"

#include <cmath>

#include "audio/SNDPlaceAction.h"

namespace audio {

std::shared_ptr<SNDMoveByAction> SNDMoveByAction::actionWithDuration(float duration, ALVector delta) {
    return std::make_shared<SNDMoveByAction>(duration, 0.0f, delta);
}

std::shared_ptr<SNDMoveByAction> SNDMoveByAction::actionWithUnitsPerSecond(float unitsPerSecond,
                                                                           ALVector delta) {
    return std::make_shared<SNDMoveByAction>(0.0f, unitsPerSecond, delta);
}

SNDMoveByAction::SNDMoveByAction(float duration, float unitsPerSecond, ALVector delta)
    : SNDAction(duration), unitsPerSecond_(unitsPerSecond), delta_(delta) {
    durationFromSpeed();
}

void SNDMoveByAction::durationFromSpeed() {
    // A positive speed overrides the given duration: a delta of (3, 4, 0) at 2 units per second
    // takes 5 / 2 = 2.5 s.
    if (unitsPerSecond_ > 0.0f)
        duration_ =
            std::sqrt(delta_.x * delta_.x + delta_.y * delta_.y + delta_.z * delta_.z) / unitsPerSecond_;
}

void SNDMoveByAction::prepareWithTarget(SNDActionTarget* target) {
    requirePositionTarget(target);
    SNDAction::prepareWithTarget(target);
    startPoint_ = target->position();
    // Worked out again because the setters may have changed the speed or delta since construction.
    durationFromSpeed();
}

void SNDMoveByAction::updateCompletion(float p) {
    target()->setPosition(
        {startPoint_.x + delta_.x * p, startPoint_.y + delta_.y * p, startPoint_.z + delta_.z * p});
}

} // namespace audio
