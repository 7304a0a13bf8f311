// The widget factory and the view animations every screen is made of.
#include <cmath>
#include <memory>

#include "game/GameGlobals.h"
#include "menus/MenuViewController.h"
#include "platform/ui/Button.h"
#include "platform/ui/Font.h"
#include "platform/ui/Label.h"
#include "platform/ui/View.h"

namespace menus {

using game::GameGlobals;
using plat::ui::View;

bool MenuViewController::isWideScreen() const {
    return false; // the tablet idiom: never the tall phone
}

// With isWideScreen fixed at false, the name comes back unchanged: "back" stays "back". Only a
// true result would make it "back-568h".
std::string MenuViewController::getImagePath(const std::string& name) const {
    return isWideScreen() ? name + "-568h" : name;
}

// Short form for visible labels. It hands the work to the longer overload and then sets its own
// grey shadow with no offset.
std::shared_ptr<plat::ui::Label> MenuViewController::initLabel(View& parent, int tag, const std::string& text,
                                                               const plat::Color& colour, double x, double y,
                                                               double width, double height, double fontSize,
                                                               plat::ui::TextAlignment alignment,
                                                               const std::string& fontName,
                                                               bool severalLines) {
    // The three trailing flags are shadow, severalLines and hidden, in that order. Shadow is false
    // so that the black shadow offset by 1 is not applied first.
    auto label = initLabel(parent, tag, text, colour, x, y, width, height, fontSize, alignment, fontName,
                           false, severalLines, false);
    label->setShadowColor(plat::Color::gray());
    label->setShadowOffset({0, 0});
    return label;
}

std::shared_ptr<plat::ui::Label> MenuViewController::initLabel(View& parent, int tag, const std::string& text,
                                                               const plat::Color& colour, double x, double y,
                                                               double width, double height, double fontSize,
                                                               plat::ui::TextAlignment alignment,
                                                               const std::string& fontName, bool shadow,
                                                               bool severalLines, bool hidden) {
    auto label = std::make_shared<plat::ui::Label>(plat::Rect(x, y, width, height));
    label->setText(text);
    label->setBackgroundColor(plat::Color::clear());
    label->setTextColor(colour);
    label->setFont(plat::ui::Font::fontWithName(fontName, fontSize));
    label->setAdjustsFontSizeToFitWidth(true);
    label->setTextAlignment(alignment);
    if (severalLines) {
        label->setLineBreakMode(plat::ui::LineBreakMode::WordWrap);
        // Zero lifts the line limit so that the text can wrap; it does not mean an empty label.
        label->setNumberOfLines(0);
    } else {
        label->setNumberOfLines(1);
    }
    if (shadow) {
        label->setShadowColor(plat::Color::black());
        label->setShadowOffset({1, 1});
    }
    label->setHidden(hidden);
    // A tag of -1 means "leave untagged". Any other value lets viewWithTag find the label later.
    if (tag != -1)
        label->setTag(tag);
    parent.addSubview(label);
    return label;
}

// The tag does two jobs here: viewWithTag finds the button by it, and buttonPress receives it on a
// tap. Unlike in initLabel, -1 is not special and is set like any other tag.
std::shared_ptr<plat::ui::Button> MenuViewController::initButton(View& parent, const plat::Image& background,
                                                                 const std::string& title, int tag, double x,
                                                                 double y, double width, double height) {
    auto button = plat::ui::Button::buttonWithType(plat::ui::ButtonType::Custom);
    button->setFrame(plat::Rect(x, y, width, height));
    // A null image leaves the button without a background, so callers can make text-only buttons.
    if (!background.isNull())
        button->setBackgroundImage(background);
    button->setContentHorizontalAlignment(plat::ui::ContentHorizontalAlignment::Center);
    button->setContentVerticalAlignment(plat::ui::ContentVerticalAlignment::Center);
    button->setTitle(title);
    button->titleLabel().setNumberOfLines(1);
    button->titleLabel().setAdjustsFontSizeToFitWidth(true);
    button->setTitleColor(plat::Color::black());
    // The font name is read once, when the button is built. A later change of the global does not
    // reach existing buttons.
    button->titleLabel().setFont(plat::ui::Font::fontWithName(GameGlobals.labelFontName, 22));
    button->setTitleShadowColor(plat::Color::white());
    button->titleLabel().setShadowOffset({0, 0});
    button->setTitleEdgeInsets(plat::EdgeInsets{2, 13, 0, 13});
    button->setTag(tag);
    sendTapsToDispatcher(*button);
    parent.addSubview(button);
    return button;
}

void MenuViewController::sendTapsToDispatcher(plat::ui::Button& button) {
    // The handler holds the controller weakly, so a button does not keep its controller alive.
    // weak_from_this needs a controller already owned by a shared_ptr; otherwise the pointer is
    // empty and taps do nothing.
    std::weak_ptr<MenuViewController> self = weak_from_this();
    button.addTarget(
        [self](plat::ui::Control& sender) {
            // The tag is read at tap time, so a button retagged after creation reports its new
            // tag.
            if (auto controller = self.lock())
                controller->buttonPress(sender.tag());
        },
        plat::ui::TouchUpInside);
}

// Gives null when there is no root view as well as when no view has the tag, so callers check the
// result. The pointer does not own the view.
View* MenuViewController::viewWithTag(int tag) const {
    return view_ ? view_->viewWithTag(tag) : nullptr;
}

// x and y are the centre here, while initLabel and initButton take the frame's corner. A 100 by 40
// button created at (10, 20) has its centre at (60, 40), and that is the pair that puts it back.
void MenuViewController::resetViewPos(int tag, double x, double y) {
    if (View* v = viewWithTag(tag))
        v->setCenter({x, y});
}

void MenuViewController::setViewHidden(int tag, bool hidden) {
    View* v = viewWithTag(tag);
    if (!v)
        return;
    // Showing also restores full alpha, because an earlier animation may have faded the view to 0.
    // Hiding leaves alpha alone.
    v->setHidden(hidden);
    if (!hidden)
        v->setAlpha(1);
}

void MenuViewController::animateObject(View* view, const std::string& name, double duration, double delay,
                                       int x, int y, double alpha) {
    if (!view)
        return;
    // Done outside the animation block, so the view is unhidden at once, even when a delay is
    // given. The longer overloads do not unhide.
    view->setHidden(false);
    animateObject(view, name, duration, delay, x, y, alpha, plat::ui::AnimationCurve::EaseIn, 0,
                  kContextPlain);
}

// One animation block with the controller's stop handler; `changes` sets the animated values.
void MenuViewController::animateBlock(const std::string& name, double duration, double delay,
                                      plat::ui::AnimationCurve curve, long context,
                                      const std::function<void()>& changes) {
    std::weak_ptr<MenuViewController> self = weak_from_this();
    View::beginAnimations(name, context);
    View::setAnimationDuration(duration);
    View::setAnimationDelay(delay);
    View::setAnimationCurve(curve);
    // The stop handler runs after this method has returned, when the controller may be gone; the
    // weak pointer then makes it a no-op.
    View::setAnimationDidStop([self](const std::string& id, bool finished, long ctx) {
        if (auto controller = self.lock())
            controller->animationEnd(id, finished, ctx);
    });
    // Must run between begin and commit, so that the values it sets belong to this block. It
    // finishes before the method returns, which is why callers' lambdas can capture their
    // parameters by reference.
    changes();
    View::commitAnimations();
}

void MenuViewController::animateObject(View* view, const std::string& name, double duration, double delay,
                                       int x, int y, double alpha, plat::ui::AnimationCurve curve,
                                       double rotation, long context) {
    if (!view)
        return;
    animateBlock(name, duration, delay, curve, context, [&] {
        view->setCenter({static_cast<double>(x), static_cast<double>(y)});
        view->setAlpha(alpha);
        // Zero means "keep the present transform", not "turn upright": a view rotated or scaled
        // earlier stays so.
        if (rotation != 0)
            view->setTransform(plat::AffineTransform::rotation(rotation));
        view->setUserInteractionEnabled(true);
    });
}

void MenuViewController::animateObjectWithScale(View* view, const std::string& name, double duration,
                                                double delay, int x, int y, double scaleX, double scaleY,
                                                double alpha, plat::ui::AnimationCurve curve, double rotation,
                                                long context) {
    if (!view)
        return;
    animateBlock(name, duration, delay, curve, context, [&] {
        view->setCenter({static_cast<double>(x), static_cast<double>(y)});
        view->setAlpha(alpha);
        // One transform replaces the other; they are not combined. With rotation 0.5 and scales of
        // 2 the view is only rotated, and with rotation 0 and scales of 1 it returns to its
        // untransformed shape.
        view->setTransform(rotation != 0 ? plat::AffineTransform::rotation(rotation)
                                         : plat::AffineTransform::scale(scaleX, scaleY));
        view->setUserInteractionEnabled(true);
    });
}

// Runs for every block started by animateBlock and chooses the follow-up by context alone. The
// name and the finished flag are ignored, so an interrupted animation gets the same follow-up as a
// completed one.
void MenuViewController::animationEnd(const std::string&, bool, long context) {
    switch (context) {
    case kContextStatLinkOpened:
        GameGlobals.busyFlags[2] = 0;
        break;
    case kContextStatsClosed:
        GameGlobals.busyFlags[3] = 0;
        break;
    // The paddle buttons come back only once the closing animation has stopped, not when it
    // starts.
    case kContextPaddleEditClosed:
        enablePaddleButtons();
        break;
    default:
        break;
    }
}

} // namespace menus
