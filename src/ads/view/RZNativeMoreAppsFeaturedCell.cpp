/*
 * Shows one game as a single banner image inside a button that covers the row. The constructor
 * builds the button and image view, prepareWithCellMeta picks the image, and layoutSubviews
 * attaches and sizes both. A tap goes from the button through the action wrapper to reportClick,
 * with no coordinates.
 */
#include "ads/view/RZNativeMoreAppsFeaturedCell.h"

#include "ads/view/RZPresentationHost.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"

namespace ads {

RZNativeMoreAppsFeaturedCell::RZNativeMoreAppsFeaturedCell(const std::string& reuseIdentifier)
    : TableViewCell(reuseIdentifier) {
    setSelectionStyle(plat::ui::TableViewCellSelectionStyle::None);
    containerButton_ = plat::ui::Button::buttonWithType(plat::ui::ButtonType::Custom);
    containerButton_->setFrame(bounds());
    containerButton_->setAccessibilityIdentifier(kButtonIdentifier);
    // The wrapper holds no strong reference back to the cell.
    clickWrapper_ =
        RZActionWrapper::actionWrapperWithCallback([this](plat::ui::Control&) { reportClick(std::nullopt); });
    // The button's target holds the wrapper weakly; the cell's own clickWrapper_ is what keeps it
    // alive.
    std::weak_ptr<RZActionWrapper> wrapper = clickWrapper_;
    containerButton_->addTarget(
        [wrapper](plat::ui::Control& sender) {
            if (auto w = wrapper.lock())
                w->action(sender);
        },
        plat::ui::TouchUpInside);
    cellImageView_ = std::make_shared<plat::ui::ImageView>(containerButton_->bounds());
    containerButton_->addSubview(cellImageView_);
}

void RZNativeMoreAppsFeaturedCell::layoutSubviews() {
    TableViewCell::layoutSubviews();
    if (containerButton_->superview() != &contentView())
        contentView().addSubview(containerButton_);
    const plat::Rect b = bounds();
    // The height is the fixed 100 points of height(), whatever the row's bounds say.
    containerButton_->setFrame(plat::Rect(b.minX(), b.minY(), b.width(), height()));
    cellImageView_->setFrame(containerButton_->bounds());
}

void RZNativeMoreAppsFeaturedCell::prepareWithCellMeta(const RZMoreAppsCellMeta& meta, long) {
    // The orientation is read here, so a rotated row changes its banner at its next preparation; a
    // missing asset gives a null image.
    const int orientation = RZPresentationHost::shared().orientation();
    cellImageView_->setImage(
        meta.assetImage(orientation == 1 || orientation == 2 ? "portrait" : "landscape"));
    setNeedsLayout();
}

void RZNativeMoreAppsFeaturedCell::draw(plat::Canvas& canvas, const plat::Rect& b) {
    RZMoreAppsDrawCellGradient(canvas, b);
    RZMoreAppsDrawCellSeparators(canvas, b);
}

} // namespace ads
