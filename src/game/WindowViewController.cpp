/*
 * Builds the root view and gives it one hidden, tagged child while constructing, before view() can
 * hand it out.
 */
#include "game/WindowViewController.h"

#include "game/GameGlobals.h"
#include "platform/ui/View.h"

namespace game {

WindowViewController::WindowViewController(int width, int height)
    : myWidth(width), myHeight(height),
      view_(std::make_shared<plat::ui::View>(plat::Rect(0, 0, width, height))) {
    view_->setBackgroundColor(plat::Color::clear());
    view_->setOpaque(false);
    view_->setClipsToBounds(false);
    // The strip's width comes from GameGlobals, not the width argument, so that global must
    // already be set here.
    auto strip = std::make_shared<plat::ui::View>(plat::Rect(0, 0, GameGlobals.screenWidth, 90));
    strip->setTag(TopStripTag);
    strip->setHidden(true);
    view_->addSubview(std::move(strip));
}

WindowViewController::~WindowViewController() = default;

} // namespace game
