#pragma once
// A screen or table-plane point, and the rectangle the game's touch areas and table use: four
// floats in the order minimum x, minimum y, maximum x, maximum y.
#include <array>

namespace game {

using Rect = std::array<float, 4>;

struct APoint {
    float x = 0;
    float y = 0;

    constexpr APoint() = default;
    constexpr APoint(float x_, float y_) : x(x_), y(y_) {}

    // Edges count as inside; a NaN coordinate is outside (every comparison with it fails).
    constexpr bool inside(const Rect& r) const { return r[0] <= x && x <= r[2] && r[1] <= y && y <= r[3]; }
};

} // namespace game
