#pragma once
// A view that scrolls its subviews: the content offset is the bounds' origin, the content size
// limits it. A finger (or the mouse) drags the content, a fling decelerates on plat::Clock, and
// a paging scroll view settles on whole pages of its frame's size. Past an edge the content
// follows the finger at half speed and springs back (bounces), or stops there. The wheel
// scrolls too. A tap on a button inside still reaches the button; a drag that starts on it
// scrolls instead (the button sees touchesCancelled).
//
// The delegate hears, in this order for a fling: scrollViewWillBeginDragging, the
// scrollViewDidScroll calls, scrollViewDidEndDragging(willDecelerate), then, when it
// decelerated, scrollViewDidEndDecelerating. An animated setContentOffset ends with
// scrollViewDidEndScrollingAnimation. Main thread only.
#include <memory>

#include "platform/ui/View.h"

namespace plat {
class Timer;
}

namespace plat::ui {

class ScrollView;

class ScrollViewDelegate {
public:
    virtual ~ScrollViewDelegate() = default;
    virtual void scrollViewDidScroll(ScrollView&) {}
    virtual void scrollViewWillBeginDragging(ScrollView&) {}
    virtual void scrollViewDidEndDragging(ScrollView&, bool /*willDecelerate*/) {}
    virtual void scrollViewDidEndDecelerating(ScrollView&) {}
    virtual void scrollViewDidEndScrollingAnimation(ScrollView&) {}
};

class ScrollView : public View {
public:
    // Velocity kept per millisecond of deceleration.
    static constexpr double kDecelerationRateNormal = 0.998;
    static constexpr double kDecelerationRateFast = 0.99;
    // How far a finger moves before a drag begins.
    static constexpr double kDragThreshold = 10;

    explicit ScrollView(const Rect& frame = {});
    ~ScrollView() override;

    Point contentOffset() const { return bounds().origin; }
    void setContentOffset(Point offset); // at once; reports scrollViewDidScroll
    void setContentOffset(Point offset, bool animated);
    Size contentSize() const { return contentSize_; }
    void setContentSize(Size size);
    // Scrolls the least needed to show `rect` (content coordinates).
    void scrollRectToVisible(const Rect& rect, bool animated);

    // Not owned: the delegate outlives the scroll view or is set back to null first.
    void setDelegate(ScrollViewDelegate* delegate) { delegate_ = delegate; }
    ScrollViewDelegate* delegate() const { return delegate_; }
    bool isPagingEnabled() const { return pagingEnabled_; }
    void setPagingEnabled(bool on) { pagingEnabled_ = on; }
    bool isScrollEnabled() const { return scrollEnabled_; }
    void setScrollEnabled(bool on);
    bool bounces() const { return bounces_; }
    void setBounces(bool on) { bounces_ = on; }
    double decelerationRate() const { return decelerationRate_; }
    void setDecelerationRate(double rate);
    bool showsHorizontalScrollIndicator() const { return showsHorizontal_; }
    void setShowsHorizontalScrollIndicator(bool on);
    bool showsVerticalScrollIndicator() const { return showsVertical_; }
    void setShowsVerticalScrollIndicator(bool on);

    bool isDragging() const { return dragging_; }
    bool isDecelerating() const { return decelerating_; }
    bool isTracking() const { return tracking_; }
    Point maxContentOffset() const;

    bool scrollWheel(double dx, double dy) override;

protected:
    // After every change of the offset, before the delegate hears of it (table views tile here).
    virtual void contentOffsetDidChange() {}

private:
    class Pan;
    friend class Pan;
    enum class Motion { None, Decelerate, Settle, Animate };

    void beginTracking(Point windowPoint, double time);
    void track(Point windowPoint, double time);
    void endTracking(double time);
    void cancelTracking();
    void startMotion(Motion motion);
    void stopMotion();
    void step();
    void settleTo(Point target, double duration, Motion kind);
    Point clamped(Point offset) const;
    Point pageTarget(Point velocity) const;
    bool canScrollX() const;
    bool canScrollY() const;
    void endWheel();

    Size contentSize_;
    ScrollViewDelegate* delegate_ = nullptr;
    bool pagingEnabled_ = false, scrollEnabled_ = true, bounces_ = true;
    bool showsHorizontal_ = true, showsVertical_ = true;
    double decelerationRate_ = kDecelerationRateNormal;
    bool tracking_ = false, dragging_ = false, decelerating_ = false;

    // The finger.
    Point touchStart_, offsetAtStart_, lastPoint_;
    double lastTime_ = 0;
    struct Sample {
        double time;
        Point point;
    };
    Sample samples_[8]{};
    int sampleCount_ = 0;
    bool interruptedMotion_ = false; // the finger stopped a fling: settle again if it just lifts

    // Deceleration and animated scrolling.
    Motion motion_ = Motion::None;
    std::shared_ptr<Timer> timer_;
    Point velocity_;  // points per second (deceleration)
    Point from_, to_; // settling and animated scrolling
    double motionStart_ = 0, motionDuration_ = 0, lastStep_ = 0;
    // The wheel: a burst of notches is one drag; a paging view then settles on the next page.
    std::shared_ptr<Timer> wheelTimer_;
    Point wheelDirection_;
    std::shared_ptr<Pan> pan_;
};

} // namespace plat::ui
