#pragma once
// Moves a named float property of the target ("gain", "pan", "pitch") from a start value to an
// end value over the duration. Without a start value the target's value at preparation is
// the start.
#include <memory>
#include <string>

#include "audio/SNDAction.h"

namespace audio {

class SNDPropertyAction : public SNDAction {
public:
    static std::shared_ptr<SNDPropertyAction> actionWithDuration(float duration, std::string propertyKey,
                                                                 float startValue, float endValue);
    static std::shared_ptr<SNDPropertyAction> actionWithDuration(float duration, std::string propertyKey,
                                                                 float endValue);
    static std::shared_ptr<SNDPropertyAction> gainActionWithDuration(float duration, float endValue);
    static std::shared_ptr<SNDPropertyAction> gainActionWithDuration(float duration, float startValue,
                                                                     float endValue);
    static std::shared_ptr<SNDPropertyAction> panActionWithDuration(float duration, float endValue);
    static std::shared_ptr<SNDPropertyAction> panActionWithDuration(float duration, float startValue,
                                                                    float endValue);
    static std::shared_ptr<SNDPropertyAction> pitchActionWithDuration(float duration, float endValue);
    static std::shared_ptr<SNDPropertyAction> pitchActionWithDuration(float duration, float startValue,
                                                                      float endValue);

    // A start value that is not a number means: read it from the target at preparation.
    SNDPropertyAction(float duration, std::string propertyKey, float startValue, float endValue);

    // Throws std::invalid_argument when the target lacks the property.
    void prepareWithTarget(SNDActionTarget* target) override;
    void updateCompletion(float proportion) override;

    float startValue() const { return startValue_; }
    void setStartValue(float value) { startValue_ = value; }
    float endValue() const { return endValue_; }
    void setEndValue(float value) { endValue_ = value; }
    float delta() const { return delta_; }
    const std::string& propertyKey() const { return propertyKey_; }
    void setPropertyKey(std::string key) { propertyKey_ = std::move(key); }

private:
    float startValue_;
    float endValue_;
    float delta_ = 0.0f;
    std::string propertyKey_;
};

} // namespace audio
