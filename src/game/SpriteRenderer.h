#pragma once
// The picture of the match: the texture table and its loaders, the projection of the match
// bodies onto the screen, the ten scene sprites drawn back to front with their shadows, the
// head-up display of each mode, the rings and the fault text, drawn with the fixed-function
// OpenGL ES pipeline into the GL surface's portrait scene. The application delegate owns one
// and forwards its own initOpenGl / loadAssets / loadGameItems / loadBackFlag / renderScene to
// it. Main thread only.
#include <array>
#include <memory>
#include <string>

#include "game/SceneSprite.h"

namespace plat {
class Bundle;
class GLSurface;
} // namespace plat

namespace game {

class GameBase;
class Texture2D;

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
    // Chooses the view (portrait for a head-to-head match in play or paused, else landscape) and
    // sets the GL projection when it changes.
    void setProjectionMatrix();

    // The texture table's entry, or nullptr for an empty slot or an index outside the table.
    static Texture2D* texture(int index);
    // Loads image `name` (`type` "png", "jpg" or "" when the name has its extension) of `bundle`
    // into slot `index`, releasing what the slot held. A missing or unreadable image is logged
    // and leaves the slot empty.
    static Texture2D* loadTexture(int index, const std::string& name, const std::string& type,
                                  const plat::Bundle& bundle);
    static Texture2D* loadTexture(int index, const std::string& name, const std::string& type);

    // The last frame's sprite records, for tools and tests.
    const std::array<SceneSprite, SceneRecordCount>& sprites() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace game
