#pragma once
// Puts the target at a position, at once (duration 0) or on every update.
#include <memory>

#include "audio/SNDAction.h"

namespace audio {

class SNDPlaceAction : public SNDAction {
public:
    static std::shared_ptr<SNDPlaceAction> actionWithPosition(ALVector position);
    explicit SNDPlaceAction(ALVector position);

    // Throws std::invalid_argument "Target does not respond to selector [setPosition:]".
    void prepareWithTarget(SNDActionTarget* target) override;
    void updateCompletion(float proportion) override;

    ALVector position() const { return position_; }
    void setPosition(ALVector value) { position_ = value; }

private:
    ALVector position_;
};

// The precondition every position action checks before its own preparation.
void requirePositionTarget(const SNDActionTarget* target);

} // namespace audio
