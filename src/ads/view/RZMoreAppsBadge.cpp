#include "ads/view/RZMoreAppsBadge.h"

#include <algorithm>
#include <string>

#include "ads/view/RZPresentationHost.h"
#include "platform/DispatchQueue.h"
#include "platform/gfx/Canvas.h"
#include "platform/ui/Font.h"
#include "platform/ui/Label.h"

namespace ads {
namespace {

constexpr double kRadius = RZMoreAppsBadge::kHeight / 2;

std::string shownText(unsigned long long count) {
    return std::to_string(std::min(count, RZMoreAppsBadge::kMaxShown));
}

} // namespace

std::shared_ptr<RZMoreAppsBadge> RZMoreAppsBadge::moreAppsBadge() {
    auto badge = std::make_shared<RZMoreAppsBadge>();
    std::weak_ptr<RZMoreAppsBadge> weak = badge;
    // Held by the badge: the observation ends with it.
    badge->observer_ = plat::NotificationCenter::defaultCenter().addObserver(
        kUpdateBadgeNotification, nullptr,
        [weak](const plat::Notification&) {
            if (auto self = weak.lock())
                self->updateBadgeNumber();
        },
        &plat::DispatchQueue::main());
    return badge;
}

RZMoreAppsBadge::RZMoreAppsBadge() {
    badgeNumber_ = RZPresentationHost::shared().moreAppsBadgeNumber();
    badgeLabel_ = std::make_shared<plat::ui::Label>();
    setBackgroundColor(plat::Color::clear());
    setOpaque(false);
}

RZMoreAppsBadge::~RZMoreAppsBadge() = default;

void RZMoreAppsBadge::updateBadgeNumber() {
    badgeNumber_ = RZPresentationHost::shared().moreAppsBadgeNumber();
    updateBadgeLabel(badgeNumber_);
}

void RZMoreAppsBadge::updateBadgeLabel(unsigned long long count) {
    const double width = count < 10 ? kHeight : kWideWidth;
    setHidden(count == 0);
    const plat::Rect f = frame();
    setFrame(plat::Rect(f.minX(), f.minY(), width, kHeight));
    badgeLabel_->setFrame(plat::Rect(width == kHeight ? 0 : 0.5, 0, width, kHeight));
    // Every count, not only those past 99: a count that keeps the badge's width changes no
    // size, so no layout pass would bring the new text.
    badgeLabel_->setText(shownText(count));
    setNeedsDisplay();
}

void RZMoreAppsBadge::layoutSubviews() {
    setBackgroundColor(plat::Color::clear());
    badgeLabel_->setText(shownText(badgeNumber_));
    badgeLabel_->setTextAlignment(plat::ui::TextAlignment::Center);
    badgeLabel_->setTextColor(plat::Color::white());
    badgeLabel_->setFont(plat::ui::Font::fontWithName("HelveticaNeue-Bold", 18));
    badgeLabel_->setBackgroundColor(plat::Color::clear());
    if (badgeLabel_->superview() != this)
        addSubview(badgeLabel_);
}

void RZMoreAppsBadge::draw(plat::Canvas& canvas, const plat::Rect& b) {
    const plat::Color red = plat::Color::rgba(1, 0, 0, 1);
    // A square badge is the circle inscribed in it; a wider one two end circles joined by a
    // band: both are the rectangle rounded by half the badge's height.
    const double height = frame().width() == frame().height() ? b.height() : kHeight;
    canvas.fillRoundedRect(plat::Rect(b.minX(), b.minY(), b.width(), height), kRadius, red);
    // The rim: white, one point wide, rounded as the badge is.
    canvas.strokeRoundedRect(plat::Rect(b.minX() + 0.5, b.minY() + 0.5, b.width() - 1, b.height() - 1),
                             kRadius - 0.5, 1, plat::Color::white());
}

} // namespace ads
