#pragma once
// An on/off switch of the classic 79 x 27 size (frames keep their origin and take that size):
// a tap flips it, a drag carries the thumb and it settles on the side it is let go on; the
// thumb slides on the view animations. A change by the finger sends ValueChanged; setOn does
// not. Main thread only.
#include <memory>

#include "platform/ui/Control.h"

namespace plat::ui {

class Switch : public Control {
public:
    static constexpr double kWidth = 79, kHeight = 27;
    static constexpr double kSlideDuration = 0.2;

    explicit Switch(const Rect& frame = {});
    ~Switch() override;

    bool isOn() const { return on_; }
    void setOn(bool on, bool animated = false);
    Color onTintColor() const { return onTint_; }
    void setOnTintColor(const Color& color);

    Size sizeThatFits(Size) const override { return {kWidth, kHeight}; }
    void touchesBegan(const TouchSet& touches, const Event& event) override;
    void touchesMoved(const TouchSet& touches, const Event& event) override;
    void touchesEnded(const TouchSet& touches, const Event& event) override;
    void touchesCancelled(const TouchSet& touches, const Event& event) override;
    void layoutSubviews() override;

protected:
    void draw(Canvas& canvas, const Rect& bounds) override;

private:
    double thumbX(bool on) const;
    void placeThumb(bool animated);

    bool on_ = false;
    Color onTint_{0.16, 0.47, 0.93, 1};
    bool dragged_ = false;
    double grabOffset_ = 0;
    struct Art;
    std::unique_ptr<Art> art_;
};

} // namespace plat::ui
