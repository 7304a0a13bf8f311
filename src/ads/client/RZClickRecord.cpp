#include "ads/client/RZClickRecord.h"

#include <algorithm>
#include <cmath>

#include "platform/Clock.h"

namespace ads {

bool RZClickRecord::takeClick(bool repeatable, std::optional<double> touchedAt) {
    const double at = touchedAt.value_or(plat::Clock::now());
    std::lock_guard lock(mutex_);
    // Every tap counts for the gesture, the refused ones too: a triple tap is one gesture. Taps a
    // slow page reported out of order are apart by their touches all the same.
    const bool sameGesture = tapped_ && std::abs(at - lastTap_) < kRepeatTapInterval;
    lastTap_ = tapped_ ? std::max(lastTap_, at) : at;
    tapped_ = true;
    if (ended_ || flowUnderWay_ || sameGesture || (clicked_ && !repeatable))
        return false;
    clicked_ = true;
    flowUnderWay_ = true;
    return true;
}

void RZClickRecord::clickFlowEnded() {
    std::lock_guard lock(mutex_);
    flowUnderWay_ = false;
}

void RZClickRecord::dismissedByClick() {
    std::lock_guard lock(mutex_);
    ended_ = true;
}

bool RZClickRecord::takeClose() {
    std::lock_guard lock(mutex_);
    if (ended_)
        return false;
    ended_ = true;
    return true;
}

bool RZClickRecord::clicked() const {
    std::lock_guard lock(mutex_);
    return clicked_;
}

bool RZClickRecord::clickFlowUnderWay() const {
    std::lock_guard lock(mutex_);
    return flowUnderWay_;
}

} // namespace ads
