#pragma once
// The pixels a frame changed in a w x h target, as a few rectangles in GL's pixel rows
// (bottom row 0). Redrawing, copying and showing only these is what keeps a frame in which a
// ball and two paddles move from costing full-screen passes. Rectangles that overlap are
// merged, and so are the closest ones beyond a handful; a region that covers most of the
// target becomes the whole of it, where one pass is cheaper than many.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace plat {

struct PixelRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool isEmpty() const { return w <= 0 || h <= 0; }
    long area() const { return isEmpty() ? 0 : static_cast<long>(w) * h; }
    PixelRect intersection(const PixelRect& o) const;
    PixelRect united(const PixelRect& o) const; // the bounding box of both
    // Overlapping or touching edge to edge.
    bool meets(const PixelRect& o) const;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
    // The pixels any part of [x0, x1) x [y0, y1) touches.
    static PixelRect covering(double x0, double y0, double x1, double y1);
};

class Damage {
public:
    static constexpr size_t kMaxRects = 8;
    Damage(int width, int height) : width_(width), height_(height) {}

    void add(PixelRect rect); // clipped to the target
    void addAll();
    void clear();
    bool isFull() const { return full_; }
    bool isEmpty() const { return !full_ && rects_.empty(); }
    // The whole target when full; disjoint where possible.
    std::vector<PixelRect> rects() const;
    PixelRect bounds() const { return {0, 0, width_, height_}; }

    // Adds where two frames' lists of drawing differ, item by item in drawing order: an item
    // that is not the same at the same place in both lists marks its old and new area.
    // Outside those areas both frames drew the same items in the same order, so the pixels
    // there are the same.
    template <typename Item, typename Area>
    void addChanges(const std::vector<Item>& before, const std::vector<Item>& now, Area area) {
        const size_t n = std::max(before.size(), now.size());
        for (size_t i = 0; i < n && !full_; ++i) {
            const bool inBefore = i < before.size(), inNow = i < now.size();
            if (inBefore && inNow && before[i] == now[i])
                continue;
            if (inBefore)
                add(area(before[i]));
            if (inNow)
                add(area(now[i]));
        }
    }

private:
    void merge();
    int width_, height_;
    bool full_ = false;
    std::vector<PixelRect> rects_;
};

} // namespace plat
