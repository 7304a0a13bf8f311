/*
 * Wraps the host's image in a button, lays the count badge over it and asks the presentation host
 * for the more-apps unit when tapped. The constructor only creates the two parts; layoutSubviews
 * connects the tap, positions them and adds them to the view, so nothing responds before the first
 * layout pass.
 */
#include "ads/view/RZMoreAppsButton.h"

#include "ads/view/RZMoreAppsBadge.h"
#include "ads/view/RZPresentationHost.h"
#include "platform/ui/Button.h"

namespace ads {

std::shared_ptr<RZMoreAppsButton>
RZMoreAppsButton::moreAppsButtonWithImage(const plat::Image& image,
                                          const std::shared_ptr<plat::ui::ViewController>& viewController,
                                          const std::optional<std::string>& location) {
    return std::make_shared<RZMoreAppsButton>(image, viewController, location);
}

// Without a location the default one is used; an empty string counts as given and is kept.
RZMoreAppsButton::RZMoreAppsButton(const plat::Image& image,
                                   const std::shared_ptr<plat::ui::ViewController>& viewController,
                                   const std::optional<std::string>& location)
    : View(plat::Rect(0, 0, image.size().width + kBadgeRoom, image.size().height + kBadgeRoom)),
      location_(location.value_or(kDefaultLocation)), moreAppsVC_(viewController) {
    setOpaque(false);
    button_ = plat::ui::Button::buttonWithType(plat::ui::ButtonType::Custom);
    button_->setImage(image);
    button_->setBackgroundColor(plat::Color::clear());
    badgeView_ = RZMoreAppsBadge::moreAppsBadge();
}

RZMoreAppsButton::~RZMoreAppsButton() = default;

void RZMoreAppsButton::layoutSubviews() {
    // Layout can run many times, but the target must be added once, or a single tap would launch
    // the unit repeatedly.
    if (!actionAdded_) {
        actionAdded_ = true;
        button_->addTarget([this](plat::ui::Control&) { launchMoreApps(); }, plat::ui::TouchUpInside);
    }
    const double W = frame().width(), H = frame().height();
    button_->setFrame(plat::Rect(0, kBadgeRoom, W - kBadgeRoom, H));
    // The badge sets its own size from its count, so only its origin is decided here: for an image
    // 100 wide the view is 113 wide and the badge starts at 113 - 31 = 82.
    const plat::Size badge = badgeView_->frame().size;
    badgeView_->setFrame(plat::Rect(W - kBadgeRight, kBadgeTop, badge.width, badge.height));
    if (button_->superview() != this)
        addSubview(button_);
    if (badgeView_->superview() != this)
        addSubview(badgeView_);
    bringSubviewToFront(badgeView_.get());
}

void RZMoreAppsButton::launchMoreApps() {
    // The locked pointer lives until the call returns, so the controller cannot go away during it;
    // the host gets null when none was given or it no longer exists.
    RZPresentationHost::shared().showMoreApps(moreAppsVC_.lock().get(), location_);
}

} // namespace ads
