/*
 * Turns a destination into an offset from wherever the target stands at preparation, then
 * interpolates along it, reaching the destination at p = 1.
 */
#include "audio/SNDMoveToAction.h"

#include <cmath>

#include "audio/SNDPlaceAction.h"

namespace audio {

std::shared_ptr<SNDMoveToAction> SNDMoveToAction::actionWithDuration(float duration, ALVector position) {
    return std::make_shared<SNDMoveToAction>(duration, 0.0f, position);
}

std::shared_ptr<SNDMoveToAction> SNDMoveToAction::actionWithUnitsPerSecond(float unitsPerSecond,
                                                                           ALVector position) {
    return std::make_shared<SNDMoveToAction>(0.0f, unitsPerSecond, position);
}

// In the speed form the duration stays 0 until preparation, because the distance is not known
// before then.
SNDMoveToAction::SNDMoveToAction(float duration, float unitsPerSecond, ALVector position)
    : SNDAction(duration), unitsPerSecond_(unitsPerSecond), position_(position) {}

void SNDMoveToAction::prepareWithTarget(SNDActionTarget* target) {
    requirePositionTarget(target);
    SNDAction::prepareWithTarget(target);
    startPoint_ = target->position();
    // From (1, 2, 0) to (4, 6, 0) the delta is (3, 4, 0), of length 5; at 2 units per second that
    // takes 2.5 s.
    delta_ = {position_.x - startPoint_.x, position_.y - startPoint_.y, position_.z - startPoint_.z};
    if (unitsPerSecond_ > 0.0f)
        duration_ =
            std::sqrt(delta_.x * delta_.x + delta_.y * delta_.y + delta_.z * delta_.z) / unitsPerSecond_;
}

void SNDMoveToAction::updateCompletion(float p) {
    target()->setPosition(
        {startPoint_.x + delta_.x * p, startPoint_.y + delta_.y * p, startPoint_.z + delta_.z * p});
}

} // namespace audio
