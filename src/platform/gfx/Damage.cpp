/*
 * Keeps the changed area as a short list of disjoint rectangles: add() clips to the target,
 * appends and runs merge(), which may replace the list with the full flag. While that flag is set
 * the list stays empty and add() does nothing, until clear(). Joining only enlarges areas, so no
 * added pixel inside the target is lost.
 */
#include "platform/gfx/Damage.h"

#include <cmath>
#include <limits>

namespace plat {

PixelRect PixelRect::intersection(const PixelRect& o) const {
    const int x0 = std::max(x, o.x), y0 = std::max(y, o.y);
    const int x1 = std::min(x + w, o.x + o.w), y1 = std::min(y + h, o.y + o.h);
    if (x1 <= x0 || y1 <= y0)
        return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

PixelRect PixelRect::united(const PixelRect& o) const {
    // An empty rectangle must not stretch the box to its own origin.
    if (isEmpty())
        return o;
    if (o.isEmpty())
        return *this;
    const int x0 = std::min(x, o.x), y0 = std::min(y, o.y);
    const int x1 = std::max(x + w, o.x + o.w), y1 = std::max(y + h, o.y + o.h);
    return {x0, y0, x1 - x0, y1 - y0};
}

bool PixelRect::meets(const PixelRect& o) const {
    // Touching corners count too: {0, 0, 10, 10} meets {10, 10, 5, 5}, though their intersection
    // is empty.
    return !isEmpty() && !o.isEmpty() && x <= o.x + o.w && o.x <= x + w && y <= o.y + o.h && o.y <= y + h;
}

PixelRect PixelRect::covering(double x0, double y0, double x1, double y1) {
    // Far outside any target (or not a number): the caller's clip decides.
    static constexpr double kLimit = 1 << 20;
    // Clamped before the casts, as converting an out-of-range double to int is undefined. Rounding
    // goes outwards: 1.2 to 3.1 gives x 1, w 3.
    auto clamp = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, -kLimit, kLimit); };
    const int l = static_cast<int>(std::floor(clamp(x0))), b = static_cast<int>(std::floor(clamp(y0)));
    const int r = static_cast<int>(std::ceil(clamp(x1))), t = static_cast<int>(std::ceil(clamp(y1)));
    return {l, b, r - l, t - b};
}

void Damage::add(PixelRect rect) {
    if (full_)
        return;
    rect = rect.intersection(bounds());
    if (rect.isEmpty())
        return;
    rects_.push_back(rect);
    merge();
}

void Damage::addAll() {
    full_ = true;
    rects_.clear();
}

void Damage::clear() {
    full_ = false;
    rects_.clear();
}

std::vector<PixelRect> Damage::rects() const {
    if (full_)
        return {bounds()};
    return rects_;
}

void Damage::merge() {
    // Rectangles that meet become their bounding box, until none meet.
    for (bool merged = true; merged;) {
        merged = false;
        for (size_t i = 0; i < rects_.size() && !merged; ++i)
            for (size_t j = i + 1; j < rects_.size() && !merged; ++j)
                if (rects_[i].meets(rects_[j])) {
                    rects_[i] = rects_[i].united(rects_[j]);
                    rects_.erase(rects_.begin() + static_cast<ptrdiff_t>(j));
                    // Start over, as the grown box may now meet rectangles already passed.
                    merged = true;
                }
    }
    // Too many: join the pair whose box grows least, and merge again.
    while (rects_.size() > kMaxRects) {
        size_t bi = 0, bj = 1;
        long best = std::numeric_limits<long>::max();
        for (size_t i = 0; i < rects_.size(); ++i)
            for (size_t j = i + 1; j < rects_.size(); ++j) {
                // Unchanged pixels the box would take in: two 10 x 10 squares 10 apart in a row
                // cost 300 - 200 = 100.
                const long growth = rects_[i].united(rects_[j]).area() - rects_[i].area() - rects_[j].area();
                if (growth < best)
                    best = growth, bi = i, bj = j;
            }
        rects_[bi] = rects_[bi].united(rects_[bj]);
        rects_.erase(rects_.begin() + static_cast<ptrdiff_t>(bj));
        merge();
        return;
    }
    long total = 0;
    for (const PixelRect& r : rects_)
        total += r.area();
    // Nothing overlaps here, so the sum counts no pixel twice; from 70% of the target on, it
    // becomes full.
    if (total * 10 >= bounds().area() * 7)
        addAll();
}

} // namespace plat
