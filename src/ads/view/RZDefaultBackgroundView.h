#pragma once
// Dims the screen behind an interstitial-type ad: a radial gradient of translucent black
// (lighter in the centre), or, when the response asks for it and the device affords it, a blur
// of the frame under it. It fades in and out with the ad. Main thread only; make it with
// std::make_shared.
#include <functional>
#include <memory>

#include "platform/ui/View.h"

namespace ads {

class RZDefaultBackgroundView : public plat::ui::View {
public:
    static constexpr double kDuration = 0.2555;
    using Completion = std::function<void()>;

    static std::shared_ptr<RZDefaultBackgroundView> create(const plat::Rect& frame = {});
    explicit RZDefaultBackgroundView(const plat::Rect& frame);

    std::shared_ptr<plat::ui::View> blurredView; // only where blur is supported
    bool showBlur() const { return showBlur_; }
    void showBlur(bool show);
    bool gradientReversed() const { return gradientReversed_; }
    void setGradientReversed(bool reversed);
    static bool supportsBlur();
    bool useBlur() const { return supportsBlur() && showBlur_; }
    // Black alphas from the centre outwards.
    std::pair<double, double> gradientAlphas() const;

    void animateIn(Completion completion = {});
    void animateOut(Completion completion = {});
    void layoutSubviews() override;

protected:
    void draw(plat::Canvas& canvas, const plat::Rect& bounds) override;

private:
    bool showBlur_ = false;
    bool gradientReversed_ = false;
};

} // namespace ads
