#pragma once
// A thin banner that slides in from one edge (1 top, 2 bottom, 3 right, 4 left) inside its own
// bounds, with a bordered content view whose border sits on the inner edge. Main thread only;
// make it with std::make_shared.
#include <memory>

#include "ads/view/RZBorderedInsideView.h"

namespace ads {

class RZToasterView : public plat::ui::View {
public:
    enum Position { Top = 1, Bottom = 2, Right = 3, Left = 4 };
    static constexpr double kDuration = 0.2555;

    explicit RZToasterView(const plat::Rect& frame, int position = Bottom);

    std::shared_ptr<RZBorderedInsideView> borderedInsideView;
    bool visible = false; // the owner's flag; show and hide leave it alone
    int position() const { return position_; }
    void setPosition(int p) { position_ = p; }
    plat::ui::View& contentView() const { return *borderedInsideView; }

    void showAnimated(bool animated);
    void hideAnimated(bool animated);
    plat::Point boundsCenter() const;
    plat::Point hiddenCenter() const;
    void layoutSubviews() override;

private:
    int position_;
};

} // namespace ads
