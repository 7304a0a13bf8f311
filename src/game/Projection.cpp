/*
 * Switches the match between its landscape and portrait views and turns points into screen
 * positions. applyProjectionView sets the core's screen centre and the scale factors that
 * screen_x_of_point and screen_y_of_point read, so it must run before they are used. Those two
 * take camera-space points, which cameraSpacePoint makes from world points.
 */
#include "game/Projection.h"

#include "game/FixedCamera.h"
#include "game/GameGlobals.h"
#include "game/MatchAccess.h"
#include "game/PingPongCore.h"

namespace game {

namespace {
// While false, the next apply sets a view even if landscapeView already holds the wanted value.
bool gProjectionSet = false;

constexpr Vector kLandscapeCameraPosition{0, -129.8f, 66};
constexpr Vector kLandscapeCameraTarget{0, 0, 20};
constexpr Vector kLandscapeCameraUp{0, 0, 1};
constexpr Vector kPortraitCameraPosition{0, 0, 136};
constexpr Vector kPortraitCameraTarget{0, 0, 0};
// This camera looks straight down the z axis, so z cannot serve as its up direction and y is used.
constexpr Vector kPortraitCameraUp{0, 1, 0};
constexpr float kCameraFov = 33;
} // namespace

bool wantsLandscapeView() {
    const unsigned state = GameGlobals.runState;
    return !(GameGlobals.gameMode == GameModeHeadToHead &&
             (state == RunStatePlaying || state == RunStatePaused));
}

void resetProjectionView() {
    gProjectionSet = false;
}

bool applyProjectionView(ProjectionView* applied) {
    const bool landscape = wantsLandscapeView();
    if (gProjectionSet && (GameGlobals.landscapeView != 0) == landscape)
        return false;
    // From here on, calls wanting the same view return early, so the core and the active camera
    // should be in place before the first one.
    gProjectionSet = true;
    GameGlobals.landscapeView = landscape ? 1 : 0;
    // The main screen's bounds: the tablet's landscape screen.
    const float w = GameGlobals.screenWidth;
    const float h = GameGlobals.screenHeight;
    PingPongCore* core = GameGlobals.core;
    FixedCamera* camera = match::activeCamera();
    if (landscape) {
        if (core)
            core->setScreenCenterX(static_cast<int>(w * 0.5f), static_cast<int>(h * 0.5f));
        if (core && camera)
            camera->initializePos(kLandscapeCameraPosition, kLandscapeCameraTarget, kLandscapeCameraUp,
                                  kCameraFov);
        GameGlobals.projectionScaleX = LandscapeProjectionScaleX;
        GameGlobals.projectionScaleY = LandscapeProjectionScaleY;
    } else {
        // The bounds are those of the landscape screen, so portrait swaps them: 1024 by 768 gives
        // a centre of 384, 512.
        if (core)
            core->setScreenCenterX(static_cast<int>(h * 0.5f), static_cast<int>(w * 0.5f));
        if (core && camera)
            camera->initializePos(kPortraitCameraPosition, kPortraitCameraTarget, kPortraitCameraUp,
                                  kCameraFov);
        GameGlobals.projectionScaleX = PortraitProjectionScaleX;
        GameGlobals.projectionScaleY = PortraitProjectionScaleY;
    }
    if (applied)
        *applied = ProjectionView{landscape, w, h};
    return true;
}

float screen_x_of_point(const Vector& v) {
    const PingPongCore* core = GameGlobals.core;
    const float cx = core ? static_cast<float>(core->getScreenCenterX()) : 0.0f;
    // v.z must not be 0. With scale 1, centre 512, x 10 and z -100 this gives 512 + 51.2 = 563.2.
    return cx - GameGlobals.projectionScaleX * (v.x * cx) / v.z;
}

float screen_y_of_point(const Vector& v) {
    const PingPongCore* core = GameGlobals.core;
    const float cy = core ? static_cast<float>(core->getScreenCenterY()) : 0.0f;
    // At negative z and a positive scale, a larger y gives a smaller result, the opposite of x.
    return GameGlobals.projectionScaleY * (v.y * cy) / v.z + cy;
}

float depth_scale_of_point(const Vector& v) {
    // Gives 1 at z = -18.6 and about 0.196 at z = -118.6. The divisor reaches 0 near z = 5.79, so
    // points must stay below that.
    return 1 / ((-18.6f - v.z) * 0.041f + 1);
}

bool cameraSpacePoint(const Vector& world, Vector& out) {
    const FixedCamera* camera = match::activeCamera();
    // `out` is left untouched in this case.
    if (!camera)
        return false;
    camera->getScreenTransform().transPointSource(world, out);
    return true;
}

} // namespace game
