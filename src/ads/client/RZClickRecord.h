#pragma once
// One click and one close per shown ad, whatever its kind and however many taps reach it. Every
// kind's tap comes to the click road (RorizivivaAdRoads) as a click, and the road asks the shown
// ad's record before anything is reported, sent or opened; a tap the record refuses does nothing.
//
// An ad that leaves the screen, or stays paused behind its opened link, after its click (an
// interstitial, a video interstitial, a rewarded video) takes one click for good. An ad that stays
// and offers more to tap (the more-apps list, an in-play ad the host draws) takes one click at a
// time: the next once the click's flow has ended (its link opened or failed to, the store sheet
// came or failed, the host declined it, the application lost or got back the focus), and never
// from the taps of the same gesture: a tap within kRepeatTapInterval of the one before it is part
// of that tap, however quickly the flow ended. A tap counts from when its touch began, however
// late a page reported it. A click that dismisses its ad is also its end: no close follows it.
//
// Any thread (an in-play ad is tapped on the host's); time from plat::Clock.
#include <mutex>
#include <optional>

#include "ads/view/RZRecentTouch.h"

namespace ads {

class RZClickRecord {
public:
    // Taps closer together than this are one gesture (a double or triple tap).
    static constexpr double kRepeatTapInterval = RZRecentTouch::kRepeatTapInterval;

    // Whether this tap is the ad's click; the record takes it when it is. `repeatable`: the ad
    // stays on screen with more to tap after a click. `touchedAt`: when the tap's touch began
    // (plat::Clock), when a page reported it later; none: now.
    bool takeClick(bool repeatable, std::optional<double> touchedAt = std::nullopt);
    // The click's flow has ended: a repeatable ad takes a later tap again.
    void clickFlowEnded();
    // The click dismissed the ad: it is over, and no close counts after it.
    void dismissedByClick();
    // Whether this close is the ad's one close; the record takes it when it is.
    bool takeClose();

    bool clicked() const;
    bool clickFlowUnderWay() const;

private:
    mutable std::mutex mutex_;
    bool clicked_ = false, flowUnderWay_ = false, ended_ = false;
    bool tapped_ = false;
    double lastTap_ = 0;
};

} // namespace ads
