/*
 * Keeps a view's drawing properties and works out their animated values on demand. Adding an
 * animation makes an entry with a start time and a run loop timer for its end; nothing is stepped
 * in between. The presented functions read the clock, turn it into progress for each matching
 * entry, ease it and ask the animation for a value, starting from the model value. An entry ends
 * through stop, by its timer, by removal or by replacement, or silently with the layer.
 */
#include "platform/ui/Layer.h"

#include <algorithm>
#include <cmath>

#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/ui/View.h"

namespace plat::ui {
namespace {

// Shared by all layers. An entry adds one in addAnimation and takes it off once, in stop or in the
// layer's destructor; its `stopped` flag prevents a second subtraction.
size_t gRunning = 0;

double lerp(double a, double b, double t) {
    return a + (b - a) * t;
}

LayerValue lerp(const LayerValue& a, const LayerValue& b, double t) {
    // Values of different kinds can't be blended, so `a` holds until t reaches 1 and then `b`
    // takes over. Past this check both hold the same kind, which the std::get calls below rely on.
    if (a.index() != b.index())
        return t < 1 ? a : b;
    if (const double* x = std::get_if<double>(&a))
        return lerp(*x, std::get<double>(b), t);
    if (const Point* p = std::get_if<Point>(&a)) {
        const Point& q = std::get<Point>(b);
        return Point{lerp(p->x, q.x, t), lerp(p->y, q.y, t)};
    }
    const Transform3D& m = std::get<Transform3D>(a);
    const Transform3D& n = std::get<Transform3D>(b);
    Transform3D r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r.m[i][j] = lerp(m.m[i][j], n.m[i][j], t);
    return r;
}

} // namespace

double TimingFunction::solve(double x) const {
    x = std::clamp(x, 0.0, 1.0);
    if (c1x == c1y && c2x == c2y)
        return x; // linear
    auto bez = [](double p1, double p2, double u) {
        const double v = 1 - u;
        return 3 * v * v * u * p1 + 3 * v * u * u * p2 + u * u * u;
    };
    // x(u) is monotonic for control x in 0..1: bisect for u, then read y.
    double lo = 0, hi = 1, u = x;
    // Forty halvings narrow u to about 1e-12, and the fixed count bounds the cost of each call.
    for (int i = 0; i < 40; ++i) {
        u = (lo + hi) / 2;
        if (bez(c1x, c2x, u) < x)
            lo = u;
        else
            hi = u;
    }
    return bez(c1y, c2y, (lo + hi) / 2);
}

std::optional<LayerValue> BasicAnimation::valueAt(double t, const LayerValue& underlying) const {
    const LayerValue from = fromValue.value_or(underlying);
    const LayerValue to = toValue.value_or(underlying);
    return lerp(from, to, t);
}

std::optional<LayerValue> KeyframeAnimation::valueAt(double t, const LayerValue&) const {
    if (values.empty())
        return std::nullopt;
    if (values.size() == 1)
        return values[0];
    std::vector<double> times = keyTimes;
    // Key times that don't match the values in number are replaced by even spacing: three values
    // get 0, 0.5 and 1, so t = 0.75 lies halfway through the second segment. There are at least
    // two values here, so the divisor isn't zero.
    if (times.size() != values.size()) {
        times.clear();
        for (size_t i = 0; i < values.size(); ++i)
            times.push_back(static_cast<double>(i) / (values.size() - 1));
    }
    if (t <= times.front())
        return values.front();
    // Picks the first segment that ends at or after t, which needs key times in ascending order. A
    // t past the last key time gets the last value.
    for (size_t i = 0; i + 1 < values.size(); ++i) {
        if (t <= times[i + 1]) {
            const double span = times[i + 1] - times[i];
            double u = span > 0 ? (t - times[i]) / span : 1;
            if (i < timingFunctions.size())
                u = timingFunctions[i].solve(u);
            return lerp(values[i], values[i + 1], u);
        }
    }
    return values.back();
}

struct Layer::Entry {
    std::string key;
    std::shared_ptr<LayerAnimation> animation;
    double added = 0;
    bool stopped = false;  // did-stop delivered (or queued)
    bool finished = false; // reached its end
    RunLoop::Id timer = 0;
};

Layer::Layer(View& view) : view_(view) {}

Layer::~Layer() {
    // The view is going away: its animations end with it, unreported.
    for (auto& e : entries_) {
        if (!e->stopped && gRunning > 0)
            --gRunning;
        // The timer's callback holds a bare pointer to this layer, so it must not outlive it.
        if (e->timer)
            RunLoop::main().cancel(e->timer);
    }
}

void Layer::changed() const {
    view_.invalidate();
}

void Layer::setOpacity(double opacity) {
    opacity_ = std::clamp(opacity, 0.0, 1.0);
    changed();
}
void Layer::setTransform(const Transform3D& transform) {
    transform_ = transform;
    changed();
}
void Layer::setAnchorPoint(Point anchor) {
    anchorPoint_ = anchor;
    changed();
}
void Layer::setZPosition(double z) {
    zPosition_ = z;
    changed();
}
Point Layer::position() const {
    return view_.center();
}
void Layer::setPosition(Point position) {
    view_.setCenter(position);
}
Rect Layer::frame() const {
    return view_.frame();
}

void Layer::addAnimation(std::shared_ptr<LayerAnimation> animation, const std::string& key) {
    if (!animation)
        return;
    const std::string k = key.empty() ? animation->keyPath : key;
    // A replaced animation loses its place: the new entry goes to the end of the list, and
    // `presented` applies entries in list order. `old` keeps the entry alive after the erase so
    // that stop can still use it.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if ((*it)->key == k) {
            auto old = *it;
            entries_.erase(it);
            stop(old, false);
            break;
        }
    }
    auto entry = std::make_shared<Entry>();
    entry->key = k;
    entry->animation = std::move(animation);
    entry->added = Clock::now();
    ++gRunning;
    // Counted from now: a begin time of 0.5 and a duration of 0.25 end after 0.75 s. A negative
    // sum becomes 0, so the end still comes through the run loop.
    const double end = std::max(0.0, entry->animation->beginTime + entry->animation->duration);
    std::weak_ptr<Entry> weak = entry;
    entry->timer = RunLoop::main().performAfter(end, [this, weak] {
        auto e = weak.lock();
        if (!e)
            return;
        e->timer = 0;
        // Lets `presented` treat the animation as ended even if the clock reads just short of its
        // duration.
        e->finished = true;
        if (e->animation->removedOnCompletion)
            std::erase(entries_, e);
        changed();
        stop(e, true); // last: the callback may destroy the view and this layer
    });
    entries_.push_back(std::move(entry));
    changed();
}

// Ends an entry once: a kept animation that already reached its end and is removed later returns
// at the `stopped` check, with no second callback. The caller takes the entry out of the list
// where needed.
void Layer::stop(std::shared_ptr<Entry> entry, bool finished) {
    if (entry->timer) {
        RunLoop::main().cancel(entry->timer);
        entry->timer = 0;
    }
    if (entry->stopped)
        return;
    entry->stopped = true;
    if (gRunning > 0)
        --gRunning;
    if (!entry->animation->didStop)
        return;
    auto animation = entry->animation;
    // An unfinished stop comes from inside a caller's add or remove, so its callback is queued
    // instead. The queued function holds the animation itself and doesn't touch the layer, which
    // may be gone by then.
    if (finished)
        animation->didStop(*animation, true); // already on the run loop's turn
    else
        RunLoop::main().perform([animation] { animation->didStop(*animation, false); });
}

void Layer::removeAnimation(const std::string& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if ((*it)->key == key) {
            auto e = *it;
            entries_.erase(it);
            stop(e, false);
            changed();
            return;
        }
    }
}

void Layer::removeAllAnimations() {
    auto all = std::move(entries_);
    entries_.clear();
    for (auto& e : all)
        stop(e, false);
    if (!all.empty())
        changed();
}

std::shared_ptr<LayerAnimation> Layer::animationForKey(const std::string& key) const {
    for (const auto& e : entries_)
        if (e->key == key)
            return e->animation;
    return nullptr;
}

std::vector<std::string> Layer::animationKeys() const {
    std::vector<std::string> keys;
    for (const auto& e : entries_)
        keys.push_back(e->key);
    return keys;
}

// Passes `value` through the matching entries in order, so each animation sees the result of those
// before it as its underlying value. A "transform.scale" entry also takes part when "transform" is
// asked for.
LayerValue Layer::presented(const std::string& keyPath, LayerValue value) const {
    const double now = Clock::now();
    for (const auto& e : entries_) {
        const LayerAnimation& a = *e->animation;
        const bool scale = a.keyPath == "transform.scale";
        if (a.keyPath != keyPath && !(scale && keyPath == "transform"))
            continue;
        const double local = now - e->added - a.beginTime;
        double t;
        // Before its begin time an animation shows its first value only with a backwards or both
        // fill; otherwise it is skipped.
        if (local < 0) {
            if (a.fillMode != LayerAnimation::FillMode::Backwards &&
                a.fillMode != LayerAnimation::FillMode::Both)
                continue;
            t = 0;
        } else if (e->finished || local >= a.duration) {
            // The clock can pass the duration before the timer has fired. An animation that is to
            // be removed is already skipped then, so the model value shows without waiting for the
            // timer.
            if (a.removedOnCompletion || (a.fillMode != LayerAnimation::FillMode::Forwards &&
                                          a.fillMode != LayerAnimation::FillMode::Both))
                continue;
            t = 1;
        } else {
            t = a.duration > 0 ? local / a.duration : 1;
        }
        const double eased = a.timingFunction.solve(t);
        if (scale) {
            // The underlying scale is 1, so a missing end means unscaled: from nothing to 2 gives
            // 1.5 at half progress, multiplied into the transform so far.
            const auto s = a.valueAt(eased, 1.0);
            if (s && std::holds_alternative<double>(*s)) {
                const double k = std::get<double>(*s);
                value = std::get<Transform3D>(value).scaled(k, k, k);
            }
            continue;
        }
        // A value of another kind is dropped. This keeps the std::get calls in the presented
        // functions from throwing.
        if (auto v = a.valueAt(eased, value); v && v->index() == value.index())
            value = *v;
    }
    return value;
}

double Layer::presentedOpacity() const {
    if (entries_.empty())
        return opacity_;
    return std::clamp(std::get<double>(presented("opacity", opacity_)), 0.0, 1.0);
}

Transform3D Layer::presentedTransform() const {
    if (entries_.empty())
        return transform_;
    return std::get<Transform3D>(presented("transform", transform_));
}

Point Layer::presentedPosition() const {
    if (entries_.empty())
        return view_.presentation().center;
    return std::get<Point>(presented("position", view_.presentation().center));
}

// An animation kept after its end still shapes the drawn value but is stopped, so it doesn't count
// as active.
bool Layer::hasActiveAnimations() const {
    return std::any_of(entries_.begin(), entries_.end(), [](const auto& e) { return !e->stopped; });
}

size_t Layer::runningAnimations() {
    return gRunning;
}

} // namespace plat::ui
