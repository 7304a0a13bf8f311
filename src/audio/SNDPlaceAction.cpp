/*
 * Sets the target to a fixed position on every update, whatever the progress, and holds the target
 * check that the move actions share.
 */
#include "audio/SNDPlaceAction.h"

#include <stdexcept>

namespace audio {

// Called before the target is first used, so a null target throws here instead of being
// dereferenced.
void requirePositionTarget(const SNDActionTarget* target) {
    if (!target || !target->respondsToSetPosition())
        throw std::invalid_argument("Target does not respond to selector [setPosition:]");
}

std::shared_ptr<SNDPlaceAction> SNDPlaceAction::actionWithPosition(ALVector position) {
    return std::make_shared<SNDPlaceAction>(position);
}

SNDPlaceAction::SNDPlaceAction(ALVector position) : SNDAction(0.0f), position_(position) {}

void SNDPlaceAction::prepareWithTarget(SNDActionTarget* target) {
    requirePositionTarget(target);
    SNDAction::prepareWithTarget(target);
}

void SNDPlaceAction::updateCompletion(float /*proportion*/) {
    target()->setPosition(position_);
}

} // namespace audio
