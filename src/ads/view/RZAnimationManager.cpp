/*
 * Builds the layer animations that bring a view in, take it out or switch its content, chosen by a
 * numeric type. The in and out methods share the helpers that compute the resting transform and
 * the slide end points, then pass the result to one function that sets the timing, lets the caller
 * adjust it and adds it to the layer. The transition method instead first picks a named type and
 * side, then draws that as a fade or a slide.
 */
#include "ads/view/RZAnimationManager.h"

#include <cmath>

#include "ads/view/RZPresentationHost.h"

namespace ads {
namespace {

using plat::Point;
using plat::Transform3D;
using plat::ui::BasicAnimation;
using plat::ui::KeyframeAnimation;
using plat::ui::LayerAnimation;

// The layer's current transform with a perspective term added, so that rotations about the x or y
// axis show depth. Transform animations start from or settle on this value.
Transform3D base(const plat::ui::Layer& layer) {
    Transform3D b = layer.transform();
    b.m[2][3] = RZAnimationManager::kPerspective;
    return b;
}

// Where a slide of this type starts (in) or ends (out); upside down the slides go the other way.
Point slideEnd(int type, const plat::ui::Layer& layer) {
    // The end point lies one full width or height from the centre, which puts the layer just
    // outside its resting area. For a 300 by 200 frame the centre is (150, 100): type 4 gives
    // (150, -100), or (150, 300) when flipped.
    const plat::Rect f = layer.frame();
    const double w = f.width(), h = f.height(), cx = w / 2, cy = h / 2;
    const bool flipped = RZPresentationHost::shared().orientation() == 2;
    switch (type) {
    case 4:
        return flipped ? Point{cx, cy + h} : Point{cx, cy - h};
    case 5:
        return flipped ? Point{cx, cy - h} : Point{cx, cy + h};
    case 8:
        return flipped ? Point{cx + w, cy} : Point{cx - w, cy};
    default: // 9
        return flipped ? Point{cx - w, cy} : Point{cx + w, cy};
    }
}

// Uses only the frame's size, not its origin, to match the points slideEnd() computes.
Point centre(const plat::ui::Layer& layer) {
    const plat::Rect f = layer.frame();
    return {f.width() / 2, f.height() / 2};
}

std::shared_ptr<LayerAnimation> finish(std::shared_ptr<LayerAnimation> a, plat::ui::Layer& layer,
                                       double duration, const RZAnimationManager::Configuration& configure) {
    a->duration = duration;
    a->fillMode = LayerAnimation::FillMode::Forwards;
    // The caller's hook runs after the defaults, so it can override the duration and fill mode,
    // and before the animation is added to the layer.
    if (configure)
        configure(*a);
    layer.addAnimation(a, a->keyPath);
    return a;
}

} // namespace

std::shared_ptr<LayerAnimation>
RZAnimationManager::transitionInWithAnimationType(int type, plat::ui::Layer& layer, double duration,
                                                  const Configuration& configure) {
    const Transform3D B = base(layer);
    switch (type) {
    case 1: {
        auto a = std::make_shared<BasicAnimation>("transform");
        // Starts turned 60 degrees about the vertical axis and shifted by 500, then swings to
        // rest.
        a->fromValue = B.rotated(-M_PI / 3, 0, 1, 0).translated(-500, 0, 0);
        a->toValue = B;
        return finish(a, layer, duration, configure);
    }
    case 3: {
        auto a = std::make_shared<KeyframeAnimation>("transform");
        // Drops in from above at 0.3 scale, overshoots slightly at 90% of the time, then settles.
        // The duration is stretched by half: 0.4 seconds becomes 0.6, with the overshoot at 0.54.
        a->values = {B.translated(0, -300, 0).scaled(0.3, 0.3, 1).rotated(-M_PI / 3, 1, 0, 0),
                     B.translated(0, 10, 0).scaled(1.1, 1.1, 1).rotated(M_PI / 18, 1, 0, 0), B};
        a->keyTimes = {0, 0.9, 1.0};
        return finish(a, layer, duration * 1.5, configure);
    }
    case 4:
    case 5:
    case 8:
    case 9: {
        auto a = std::make_shared<BasicAnimation>("position");
        a->fromValue = slideEnd(type, layer);
        a->toValue = centre(layer);
        return finish(a, layer, duration, configure);
    }
    case 6:
    case 7: {
        auto a = std::make_shared<BasicAnimation>("opacity");
        a->fromValue = 0.0;
        a->toValue = 1.0;
        // Type 7 shares the fade but lasts 0.001 seconds, so it looks immediate while still going
        // through the normal animation path.
        return finish(a, layer, type == 7 ? 0.001 : duration, configure);
    }
    // Any type not listed above gets a bounce in scale. Over 0.5 seconds it peaks at 1.1 after
    // 0.3, dips to 0.9 at 0.4 and ends at full size.
    default: {
        auto a = std::make_shared<KeyframeAnimation>("transform.scale");
        a->values = {0.6, 1.1, 0.9, 1.0};
        a->keyTimes = {0, 0.6, 0.8, 1.0};
        return finish(a, layer, duration, configure);
    }
    }
}

std::shared_ptr<LayerAnimation>
RZAnimationManager::transitionOutWithAnimationType(int type, plat::ui::Layer& layer, double duration,
                                                   const Configuration& configure) {
    const Transform3D B = base(layer);
    switch (type) {
    case 1: {
        auto a = std::make_shared<BasicAnimation>("transform");
        a->fromValue = B;
        // Continues in the mirrored direction of the entrance: 60 degrees the other way and a
        // shift of +500.
        a->toValue = B.rotated(M_PI / 3, 0, 1, 0).translated(500, 0, 0);
        return finish(a, layer, duration, configure);
    }
    case 3: {
        auto a = std::make_shared<KeyframeAnimation>("transform");
        // Shrinks a little during the first 15% of the time, then drops by 500 while growing to
        // 1.3.
        a->values = {B, B.translated(0, 10, 0).scaled(0.9, 0.9, 1).rotated(-M_PI / 18, 1, 0, 0),
                     B.translated(0, 500, 0).scaled(1.3, 1.3, 1).rotated(M_PI / 6, 1, 0, 0)};
        a->keyTimes = {0, 0.15, 1.0};
        return finish(a, layer, duration * 1.5, configure);
    }
    case 4:
    case 5:
    case 8:
    case 9: {
        auto a = std::make_shared<BasicAnimation>("position");
        a->fromValue = centre(layer);
        // The same type leaves through the side it entered from, since both directions ask
        // slideEnd() for the point.
        a->toValue = slideEnd(type, layer);
        return finish(a, layer, duration, configure);
    }
    case 6:
    case 7: {
        auto a = std::make_shared<BasicAnimation>("opacity");
        a->fromValue = 1.0;
        a->toValue = 0.0;
        return finish(a, layer, type == 7 ? 0.001 : duration, configure);
    }
    default: {
        // Stays on the layer: the view remains at scale 0 until it is destroyed.
        auto a = std::make_shared<BasicAnimation>("transform.scale");
        a->fromValue = 1.0;
        a->toValue = 0.0;
        a->removedOnCompletion = false;
        return finish(a, layer, duration, configure);
    }
    }
}

RZAnimationManager::Transition
RZAnimationManager::transitionWithAnimationType(int type, plat::ui::Layer& layer, double duration,
                                                const Configuration& configure) {
    // The starting value also serves as the result for types without a case below, among them 1, 3
    // and 8.
    Transition t{"moveIn", "fromLeft", duration};
    switch (type) {
    case 4:
        t = {"moveIn", "fromTop", duration};
        break;
    case 5:
        t = {"moveIn", "fromBottom", duration};
        break;
    case 6:
        t = {"fade", "fromLeft", duration};
        break;
    case 7:
        // The requested duration is ignored here, and the returned description carries 0.001 as
        // well.
        t = {"fade", "fromBottom", 0.001};
        break;
    case 9:
        t = {"moveIn", "fromRight", duration};
        break;
    case 10:
        t = {"push", "fromTop", duration};
        break;
    case 11:
        t = {"push", "fromBottom", duration};
        break;
    case 12:
        t = {"push", "fromLeft", duration};
        break;
    case 13:
        t = {"push", "fromRight", duration};
        break;
    case 14:
        t = {"reveal", "fromTop", duration};
        break;
    case 15:
        t = {"reveal", "fromBottom", duration};
        break;
    case 16:
        t = {"reveal", "fromLeft", duration};
        break;
    case 17:
        t = {"reveal", "fromRight", duration};
        break;
    default:
        break;
    }
    // Drawn as the nearest layer animation: a fade, or a slide in from the named side.
    std::shared_ptr<LayerAnimation> a;
    // Only fades are told apart. Types "push" and "reveal" are drawn as the same slide as
    // "moveIn", and the difference survives only in the returned description.
    if (t.type == "fade") {
        auto f = std::make_shared<BasicAnimation>("opacity");
        f->fromValue = 0.0;
        f->toValue = 1.0;
        a = f;
    } else {
        // Translates the side's name back into the type numbers slideEnd() understands, so type
        // 10, a push from the top, starts where type 4 does.
        const int side = t.subtype == "fromTop"      ? 4
                         : t.subtype == "fromBottom" ? 5
                         : t.subtype == "fromLeft"   ? 8
                                                     : 9;
        auto s = std::make_shared<BasicAnimation>("position");
        s->fromValue = slideEnd(side, layer);
        s->toValue = centre(layer);
        a = s;
    }
    a->duration = t.duration;
    // The hook can change the animation, but the returned description keeps the duration chosen
    // above. The fixed key "transition" is used instead of the key path that finish() uses.
    if (configure)
        configure(*a);
    layer.addAnimation(a, "transition");
    return t;
}

} // namespace ads
