#pragma once
// An arcade bonus ring: a disc of one of three types on the upright far half (the plane
// y = 0). Its screen position is worked out once through the active camera; while it waits it
// glows, and when the ball strikes it it plays a hit animation for 80 frames before the match
// object drops it. The renderer draws its three layers from the frame numbers it reports.
// Main thread only.
#include <array>

#include "game/Vector.h"

namespace game {

class Ring {
public:
    static constexpr int Layers = 3;

    Ring(int type, const Vector& location); // initType:Location:

    bool checkCollision(const Vector& ballPosition);
    bool runAnimation();           // false once the ring is to leave the match
    int getFrame(int layer) const; // -1: nothing to draw
    float getX(int layer) const;
    float getY(int layer) const;
    int getType() const { return type; }
    const Vector& getLocation() const { return location; }
    float getRadius() const { return radius; }
    bool isActive() const { return active; }
    int getAnimFrame() const { return animFrame; }
    int getGlowFrame() const { return glowFrame; }

private:
    Vector location;
    float radius;
    std::array<float, 2> screenLoc{};
    int type;
    bool active = true;
    int animFrame = -1;
    int glowFrame = 0;
    int pauseFrame = 0;
};

} // namespace game
