#pragma once
// The layer under every view: opacity, a 3-D transform (with perspective), an anchor point, a
// depth among its siblings, and the layer animations (basic and keyframe) of those values.
//
// A layer animation never changes the model value: while it runs (and, kept with fill mode
// forwards, after it ends) the compositor draws the animated value; reads see the model. Each
// animation sits under a key; adding another under the same key, or removing it, stops it with
// finished = false; reaching its end stops it with finished = true. The did-stop callback runs
// once per animation, on the main run loop, never inside addAnimation or removeAnimation. Time is
// plat::Clock's, so tests run layer animations on virtual time.
//
// Main thread only. The view owns its layer.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/gfx/Geometry.h"

namespace plat::ui {

class View;

// A cubic Bezier from (0, 0) to (1, 1) through two control points.
struct TimingFunction {
    double c1x = 0, c1y = 0, c2x = 1, c2y = 1;

    static TimingFunction linear() { return {0, 0, 1, 1}; }
    static TimingFunction easeIn() { return {0.42, 0, 1, 1}; }
    static TimingFunction easeOut() { return {0, 0, 0.58, 1}; }
    static TimingFunction easeInEaseOut() { return {0.42, 0, 0.58, 1}; }
    static TimingFunction defaultCurve() { return {0.25, 0.1, 0.25, 1}; }
    double solve(double x) const; // progress in time -> progress in value, both 0..1
};

// "opacity": double; "position": Point; "transform": Transform3D; "transform.scale": double
// (a uniform scale applied before the model transform).
using LayerValue = std::variant<double, Point, Transform3D>;

class LayerAnimation {
public:
    enum class FillMode { Removed, Forwards, Backwards, Both };
    using DidStop = std::function<void(const LayerAnimation&, bool finished)>;

    explicit LayerAnimation(std::string keyPath) : keyPath(std::move(keyPath)) {}
    virtual ~LayerAnimation() = default;

    std::string keyPath;
    double duration = 0.25;
    double beginTime = 0; // seconds after it is added
    bool removedOnCompletion = true;
    FillMode fillMode = FillMode::Removed;
    TimingFunction timingFunction = TimingFunction::linear();
    DidStop didStop;

    // The value at eased progress `t` (0..1), given the value without this animation.
    virtual std::optional<LayerValue> valueAt(double t, const LayerValue& underlying) const = 0;
};

class BasicAnimation : public LayerAnimation {
public:
    using LayerAnimation::LayerAnimation;
    // A missing end is the value without the animation.
    std::optional<LayerValue> fromValue, toValue;
    std::optional<LayerValue> valueAt(double t, const LayerValue& underlying) const override;
};

class KeyframeAnimation : public LayerAnimation {
public:
    using LayerAnimation::LayerAnimation;
    std::vector<LayerValue> values;
    std::vector<double> keyTimes;                // empty: evenly spaced
    std::vector<TimingFunction> timingFunctions; // per segment; empty: linear
    std::optional<LayerValue> valueAt(double t, const LayerValue& underlying) const override;
};

class Layer {
public:
    explicit Layer(View& view);
    ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    double opacity() const { return opacity_; }
    void setOpacity(double opacity);
    const Transform3D& transform() const { return transform_; }
    void setTransform(const Transform3D& transform);
    Point anchorPoint() const { return anchorPoint_; } // in unit coordinates of the bounds
    void setAnchorPoint(Point anchor);
    double zPosition() const { return zPosition_; }
    void setZPosition(double z);
    Point position() const; // the view's centre
    void setPosition(Point position);
    Rect frame() const;

    void addAnimation(std::shared_ptr<LayerAnimation> animation, const std::string& key);
    void removeAnimation(const std::string& key);
    void removeAllAnimations();
    std::shared_ptr<LayerAnimation> animationForKey(const std::string& key) const;
    std::vector<std::string> animationKeys() const;

    // Drawn values now (plat::Clock::now()).
    double presentedOpacity() const;
    Transform3D presentedTransform() const;
    Point presentedPosition() const;
    bool hasActiveAnimations() const;

    // Animations added and not yet stopped, in all layers (the window keeps drawing while any run).
    static size_t runningAnimations();

private:
    struct Entry;
    LayerValue presented(const std::string& keyPath, LayerValue model) const;
    void stop(std::shared_ptr<Entry> entry, bool finished);
    void changed() const;

    View& view_;
    double opacity_ = 1;
    Transform3D transform_;
    Point anchorPoint_{0.5, 0.5};
    double zPosition_ = 0;
    std::vector<std::shared_ptr<Entry>> entries_;
};

} // namespace plat::ui
