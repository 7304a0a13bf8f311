#pragma once
// Moves the target by an offset, over a fixed duration or at a speed (units per second; the
// duration then follows from the offset's length).
#include <memory>

#include "audio/SNDAction.h"

namespace audio {

class SNDMoveByAction : public SNDAction {
public:
    static std::shared_ptr<SNDMoveByAction> actionWithDuration(float duration, ALVector delta);
    static std::shared_ptr<SNDMoveByAction> actionWithUnitsPerSecond(float unitsPerSecond, ALVector delta);
    SNDMoveByAction(float duration, float unitsPerSecond, ALVector delta);

    // Throws std::invalid_argument "Target does not respond to selector [setPosition:]".
    void prepareWithTarget(SNDActionTarget* target) override;
    void updateCompletion(float proportion) override;

    float unitsPerSecond() const { return unitsPerSecond_; }
    void setUnitsPerSecond(float value) { unitsPerSecond_ = value; }
    ALVector delta() const { return delta_; }
    void setDelta(ALVector value) { delta_ = value; }
    ALVector startPoint() const { return startPoint_; }

private:
    void durationFromSpeed();
    float unitsPerSecond_;
    ALVector startPoint_;
    ALVector delta_;
};

} // namespace audio
