/*
 * Tests the ball against a ring and picks the picture for each layer. The constructor projects the
 * location once, so the view and camera must be set before a ring is made. checkCollision starts
 * the hit animation, runAnimation advances the counters, and getFrame and getY only read them.
 */
#include "game/Ring.h"

#include <algorithm>

#include "game/Projection.h"
#include "platform/Log.h"

namespace game {

namespace {
constexpr std::array<float, 3> kRadius = {4.9976f, 3.8078f, 2.9748f};
} // namespace

Ring::Ring(int type_, const Vector& location_) : location(location_), type(type_) {
    if (type < 0 || type > 2) {
        plat::logf("Ring: type %d is no ring type, using %d", type, std::clamp(type, 0, 2));
        type = std::clamp(type, 0, 2);
    }
    radius = kRadius[static_cast<size_t>(type)];
    Vector v;
    // Without a camera, or at zero depth, the screen position stays 0, 0.
    if (cameraSpacePoint(location, v) && v.z != 0)
        screenLoc = {screen_x_of_point(v), screen_y_of_point(v)};
}

bool Ring::checkCollision(const Vector& ballPosition) {
    if (!active)
        return false;
    Vector d = ballPosition;
    d.subtract(location);
    d.y = 0; // the ball's depth does not matter
    if (d.magnitude() > radius)
        return false;
    // An inactive ring refuses further tests, so one ring is hit only once.
    active = false;
    animFrame = 0;
    pauseFrame = 0;
    glowFrame = 0;
    return true;
}

bool Ring::runAnimation() {
    if (active) {
        if (pauseFrame > 0) {
            --pauseFrame;
        } else {
            glowFrame = (glowFrame + 1) % 16;
            if (glowFrame == 0)
                pauseFrame = 10;
        }
    }
    if (animFrame >= 0)
        ++animFrame;
    // A waiting ring stays at -1 and so remains; a struck one returns false on the 80th call.
    return animFrame < 80;
}

int Ring::getFrame(int layer) const {
    const int t = type;
    const int a = animFrame;
    if (a == -1) {
        switch (layer) {
        case 0:
            return 10 * t + 4;
        case 1: {
            const int b = glowFrame;
            // Runs 4 down to 1, then 0 up to 3, two steps each; 4 draws nothing.
            const int g = b < 8 ? 4 - b / 2 : b / 2 - 4;
            return g == 4 ? -1 : 10 * t + g;
        }
        default:
            return -1;
        }
    }
    switch (layer) {
    case 0:
        return a < 30 ? a / 5 + 10 * t + 4 : -1;
    case 1:
        return a < 20 ? a / 5 + 48 : -1;
    case 2:
        if (a < 50)
            return 6 * t + 30;
        // Continues from the held frame: at 50 it is still 6 * t + 30, at 79 it is 6 * t + 35.
        return a < 80 ? a / 5 + 6 * t + 20 : -1;
    default:
        return -1;
    }
}

float Ring::getX(int /*layer*/) const {
    return screenLoc[0];
}

float Ring::getY(int layer) const {
    if (layer != 2)
        return screenLoc[1];
    // The score pop-up rises 4 points every 5 frames of the hit animation.
    if (animFrame < 20)
        return screenLoc[1] - static_cast<float>(4 * (animFrame / 5));
    // Frame 19 has risen 12; from 20 on it holds at 16.
    return screenLoc[1] - 16;
}

} // namespace game
