#pragma once
// The screen projection of the match view, without the GL calls: which view the frame wants
// (portrait for a head-to-head match while it is played or paused, landscape otherwise), the
// screen centre, the camera's re-aim and the projection factors that go with it, and the
// projection of camera-space points to screen points. The renderer adds the GL matrix work
// when applyView() reports a change. Main thread only.
#include "game/Vector.h"

namespace game {

struct ProjectionView {
    bool landscape;
    float width; // the screen bounds the GL projection spans
    float height;
};

// The view the current run state and mode want: portrait (false) in head-to-head while the run
// state is 2 or 4.
bool wantsLandscapeView();
// Sets the wanted view when it differs from the last one set (or none was): stores
// GameGlobals.landscapeView, the core's screen centre, re-aims the active camera and sets the
// projection factors. Returns true with `applied` filled when it changed something.
bool applyProjectionView(ProjectionView* applied = nullptr);
// Forgets the last view, so the next applyProjectionView sets one (a new process, or tests).
void resetProjectionView();

float screen_x_of_point(const Vector& v);
float screen_y_of_point(const Vector& v);
float depth_scale_of_point(const Vector& v);
// A world point through the active camera into camera space; false without a camera.
bool cameraSpacePoint(const Vector& world, Vector& out);

} // namespace game
