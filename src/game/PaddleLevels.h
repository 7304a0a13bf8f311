#pragma once
// The player's paddle upgrade levels, "PaddlePower_%d" and "PaddleSpin_%d" in the
// preferences (0 to 10, attribute = level x 0.2). A level never stored falls back to the
// design's own attribute (PaddleBasePower / PaddleBaseSpin, as the upgrades screen seeds it),
// so a fresh install plays with the design's paddle rather than a dead one. A stored value
// that is not a number or lies outside 0..10 is logged and replaced by the same fallback or
// clamped. Main thread only.
namespace game {

int paddlePowerLevel(int paddleIndex);
int paddleSpinLevel(int paddleIndex);
inline float levelAttribute(int level) {
    return static_cast<float>(level) * 0.2f;
}

} // namespace game
