#pragma once
// The spinning activity indicator: twelve spokes, the brightest turning a step every 1/12 s
// on plat::Clock while animating. Hidden while stopped unless told otherwise. Main thread only.
#include "platform/ui/View.h"

namespace plat::ui {

enum class ActivityIndicatorStyle { WhiteLarge = 0, White = 1, Gray = 2 };

class ActivityIndicator : public View {
public:
    static constexpr int kSpokes = 12;
    static constexpr double kStepsPerSecond = 12;

    explicit ActivityIndicator(ActivityIndicatorStyle style = ActivityIndicatorStyle::WhiteLarge);

    ActivityIndicatorStyle style() const { return style_; }
    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return animating_; }
    bool hidesWhenStopped() const { return hidesWhenStopped_; }
    void setHidesWhenStopped(bool hides);
    int currentStep() const; // which spoke is brightest now
    Size sizeThatFits(Size size) const override;

protected:
    void draw(Canvas& canvas, const Rect& bounds) override;
    bool animatesContinuously() const override { return animating_; }

private:
    ActivityIndicatorStyle style_;
    bool animating_ = false;
    bool hidesWhenStopped_ = true;
    double startedAt_ = 0;
};

} // namespace plat::ui
