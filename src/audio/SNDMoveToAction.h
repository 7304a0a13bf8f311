#pragma once
// Moves the target in a straight line to a position, over a fixed duration or at a speed
// (units per second; the duration is then fixed at preparation from the distance).
#include <memory>

#include "audio/SNDAction.h"

namespace audio {

class SNDMoveToAction : public SNDAction {
public:
    static std::shared_ptr<SNDMoveToAction> actionWithDuration(float duration, ALVector position);
    static std::shared_ptr<SNDMoveToAction> actionWithUnitsPerSecond(float unitsPerSecond, ALVector position);
    SNDMoveToAction(float duration, float unitsPerSecond, ALVector position);

    // Throws std::invalid_argument "Target does not respond to selector [setPosition:]".
    void prepareWithTarget(SNDActionTarget* target) override;
    void updateCompletion(float proportion) override;

    float unitsPerSecond() const { return unitsPerSecond_; }
    void setUnitsPerSecond(float value) { unitsPerSecond_ = value; }
    ALVector position() const { return position_; }
    void setPosition(ALVector value) { position_ = value; }
    ALVector startPoint() const { return startPoint_; }
    ALVector delta() const { return delta_; }

private:
    float unitsPerSecond_;
    ALVector startPoint_;
    ALVector position_;
    ALVector delta_;
};

} // namespace audio
