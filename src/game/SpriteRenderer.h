#pragma once
// The picture of the match: the texture table and its loaders, the projection of the match
// bodies onto the screen, the ten scene sprites drawn back to front with their shadows, the
// head-up display of each mode, the rings and the fault text, drawn with the fixed-function
// OpenGL ES pipeline into the GL surface's portrait scene. The application delegate owns one
// and forwards its own initOpenGl / loadAssets / loadGameItems / loadBackFlag / renderScene to
// it. Main thread only.
#include <memory>

namespace plat {
class GLSurface;
}

namespace game {

class GameBase;

class SpriteRenderer {
public:
    SpriteRenderer(plat::GLSurface& surface, GameBase& base);
    ~SpriteRenderer();
    SpriteRenderer(const SpriteRenderer&) = delete;
    SpriteRenderer& operator=(const SpriteRenderer&) = delete;

    void initOpenGl();    // projection and fixed-function state, once at start-up
    void loadAssets();    // the permanent textures
    void loadGameItems(); // per match: floor, tables, net, ball and paddles of the selections
    void loadBackFlag();  // per match: the opponent's back-wall flag
    // One frame: the sprites and head-up display, the frame reactions (banners, end of match)
    // and the present.
    void renderScene();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace game
