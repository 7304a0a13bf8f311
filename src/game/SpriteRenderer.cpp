/*
 * Fills the texture table in GameGlobals with the match's images and draws each match frame from
 * it with fixed-function OpenGL ES. In a frame, renderScene binds the scene and calls drawScene.
 * That resets the sprite records, projects the moving bodies onto the screen, draws the records in
 * depth order and lays the mode's head-up display on top. Between matches the loaders empty and
 * refill the slots, and they read the current selections, so those must be set first. The table is
 * global, which lets the static loaders and lookup work without an instance, while the records,
 * view height and recorder belong to one renderer.
 */
#include "game/SpriteRenderer.h"

#include <GLES/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "game/Ball.h"
#include "game/EAGLView.h"
#include "game/FrameReactions.h"
#include "game/Game.h"
#include "game/GameBase.h"
#include "game/GameGlobals.h"
#include "game/MatchAccess.h"
#include "game/OpponentRoster.h"
#include "game/Physics.h"
#include "game/PingPongCore.h"
#include "game/Projection.h"
#include "game/Ring.h"
#include "game/SceneRecorder.h"
#include "game/Texture2D.h"
#include "platform/Bundle.h"
#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/gfx/GLSurface.h"
#include "platform/gfx/Image.h"

namespace game {

namespace {

constexpr const char* kMissingImage = "no image '%s' in the bundle";
constexpr const char* kNoSlot = "texture %d: outside the texture table (0-%d)";
// The position in this array is the colour number c of loadAssets, which gives colour c the ten
// slots from Rings + 10 * c. Reordering the names would swap the rings' images.
constexpr const char* kRingColours[3] = {"red", "green", "yellow"};
constexpr const char* kRingScores[3] = {"25", "50", "100"};

bool inTable(int index) {
    return index >= 0 && index < TextureCount;
}

// The image of a bundle resource; a null image (logged) when it is missing or unreadable.
plat::Image bundleImage(const std::string& name, const std::string& type,
                        const plat::Bundle& bundle = plat::Bundle::mainBundle()) {
    const std::string path = bundle.pathForResource(name, type);
    if (path.empty()) {
        // Ring images are requested by full file name with an empty type, so the extension is
        // added to the message only when a type was given.
        plat::logf(kMissingImage, (type.empty() ? name : name + "." + type).c_str());
        return {};
    }
    std::optional<plat::Image> image = plat::Image::load(path); // logs what was wrong with a bad file
    return image ? *image : plat::Image();
}

// The index must already be in range: the cast would turn a negative one into a huge subscript.
void setSlot(int index, std::unique_ptr<Texture2D> texture) {
    // Assigning releases the texture the slot held, so reloading a slot never leaks one.
    GameGlobals.textures[static_cast<size_t>(index)] = std::move(texture);
}

// Both ends are included, so clearing Net to Net + 1 empties two slots.
void clearSlots(int first, int last) {
    for (int i = first; i <= last; ++i)
        setSlot(i, nullptr);
}

// The table owns the texture and the returned pointer only borrows it, so the pointer goes stale
// once the slot is loaded again or cleared.
Texture2D* loadFromImage(int index, const plat::Image& image) {
    if (!inTable(index)) {
        plat::logf(kNoSlot, index, TextureCount - 1);
        return nullptr;
    }
    setSlot(index, Texture2D::initWithImage(image));
    return SpriteRenderer::texture(index);
}

// Turns a null image into a null pointer, so users of the flag and star images need only test the
// pointer.
std::shared_ptr<plat::Image> retained(const plat::Image& image) {
    return image.isNull() ? nullptr : std::make_shared<plat::Image>(image);
}

// Digits 0-99 of a HUD counter.
int tens(int value) {
    // A counter of 137 gives 13 and then 3 here, and 7 from units, so past 99 the last two digits
    // show. A negative counter reads as 0.
    return std::max(value, 0) / 10 % 10;
}
int units(int value) {
    return std::max(value, 0) % 10;
}

bool finite(const Vector& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace

// Holds references to the surface and the game base, so both must outlive the renderer.
struct SpriteRenderer::Impl {
    plat::GLSurface& surface;
    GameBase& base;
    std::array<SceneSprite, SceneRecordCount> sprites{};
    float H = 768;              // height of the view the sprites are placed in, points
    bool projectionSet = false; // the GL projection of this renderer's context

    Impl(plat::GLSurface& s, GameBase& b) : surface(s), base(b) {}

    void drawScene();
    void fillRecords(PingPongCore& core);
    bool projectBody(const char* name, int record, int shadowRecord, bool rotate, PingPongCore& core,
                     Vector& world, float& depth, bool& shadowOnTable);
    void drawRecord(int record);
    // The sprites are drawn only where they changed since the last frame, as long as nobody
    // else bound the scene in between.
    SceneRecorder recorder{&surface};
    uint64_t sceneBindings = 0;
    void drawRings();
    void drawLandscapeHud(PingPongCore& core);
    void drawArcadeHud(PingPongCore& core);
    void drawHeadToHeadHud(PingPongCore& core);

    // Head-up display pieces are drawn a point to a pixel, unless `turned`.
    static void drawAt(int index, float x, float y, bool turned = false) {
        // An empty slot draws nothing, so a missing image costs only its own piece of the display.
        if (Texture2D* t = SpriteRenderer::texture(index))
            turned ? t->drawAtPoint({x, y}) : t->drawAtPixelPoint({x, y});
    }
};

SpriteRenderer::SpriteRenderer(plat::GLSurface& surface, GameBase& base)
    : impl_(std::make_unique<Impl>(surface, base)) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
SpriteRenderer::~SpriteRenderer() = default;

Texture2D* SpriteRenderer::texture(int index) {
    return inTable(index) ? GameGlobals.textures[static_cast<size_t>(index)].get() : nullptr;
}

Texture2D* SpriteRenderer::loadTexture(int index, const std::string& name, const std::string& type,
                                       const plat::Bundle& bundle) {
    if (!inTable(index)) {
        plat::logf(kNoSlot, index, TextureCount - 1);
        return nullptr;
    }
    // The slot is replaced even when the image can't be found, so an earlier texture never stays
    // behind under a new name.
    return loadFromImage(index, bundleImage(name, type, bundle));
}

Texture2D* SpriteRenderer::loadTexture(int index, const std::string& name, const std::string& type) {
    return loadTexture(index, name, type, plat::Bundle::mainBundle());
}

const std::array<SceneSprite, SceneRecordCount>& SpriteRenderer::sprites() const {
    return impl_->sprites;
}

// ---- start-up and loading ----------------------------------------------------------------

void SpriteRenderer::initOpenGl() {
    impl_->surface.bindSceneFramebuffer();
    setProjectionMatrix();
    // This suits colours already multiplied by their alpha. drawRecord sets a different blend
    // function for every record but the floor, and that one then stays in force for the pieces
    // drawn after it.
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_TEXTURE_2D);
    // GL_REPLACE takes the texel as it is, so the current GL colour doesn't tint the sprites.
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
}

void SpriteRenderer::setProjectionMatrix() {
    ProjectionView view{};
    // A false result means the view is unchanged, and then there is nothing to do once this
    // context has had its matrix set.
    if (!applyProjectionView(&view)) {
        if (impl_->projectionSet)
            return;
        // The view was chosen before this renderer's context existed: set its matrix all the same.
        view = {GameGlobals.landscapeView != 0, GameGlobals.screenWidth, GameGlobals.screenHeight};
    }
    impl_->projectionSet = true;
    impl_->surface.makeCurrent();
    // The portrait projection goes onto the surface's turn into its landscape framebuffer.
    plat::GLSurface::loadSceneProjection();
    if (view.landscape) {
        // The portrait surface shows the landscape screen turned; x runs right to left.
        glRotatef(90, 0, 0, 1);
        // Left and right are swapped, and so are bottom and top. Reversing both axes is a half
        // turn, which together with the quarter turn above makes three quarters of a turn.
        glOrthof(view.width, 0, view.height, 0, 1, -1);
    } else {
        // Width and height change places in portrait: a 1024 by 768 screen gets x from 0 to 768
        // and y from 0 to 1024.
        glOrthof(0, view.height, 0, view.width, -1, 1);
    }
    // Drawing pushes, loads and pops the current matrix, so the modelview must be selected again,
    // or the first glLoadIdentity would wipe the projection.
    glMatrixMode(GL_MODELVIEW);
}

void SpriteRenderer::loadAssets() {
    impl_->surface.makeCurrent();
    GameGlobals.optionsButtonImage = retained(bundleImage("but-options", "png"));
    for (int i = 0; i < CountryCount; ++i) {
        // The image is decoded once and serves both the image list and the texture slot.
        const plat::Image flag = bundleImage(plat::format("flag%d", i), "png");
        GameGlobals.flagImages[static_cast<size_t>(i)] = retained(flag);
        loadFromImage(TextureIndex::Flag + i, flag);
    }
    for (int i = 0; i < 4; ++i) {
        // Shifted by one so that a star level of 1 to 4 can be added straight to Star: level 1
        // finds star0.
        const int slot = TextureIndex::Star + 1 + i;
        const plat::Image star = bundleImage(plat::format("star%d", i), "png");
        GameGlobals.starImages[static_cast<size_t>(i)] = retained(star);
        loadFromImage(slot, star);
    }
    loadTexture(TextureIndex::FlagHighlight, "flag-highlight", "png");
    loadTexture(TextureIndex::BallTrans, "balltrans", "png");
    loadTexture(TextureIndex::BallShadow, "ballshadow", "png");
    loadTexture(TextureIndex::PaddleShadow, "paddleshadow", "png");
    for (int d = 0; d < 10; ++d)
        loadTexture(TextureIndex::SmallDigit + d, plat::format("gui_%d", d), "png");
    loadTexture(TextureIndex::Comma, "gui_comma", "png");
    loadTexture(TextureIndex::LifeBall, "gui_ball", "png");
    for (int d = 0; d < 10; ++d)
        loadTexture(TextureIndex::BigDigit + d, plat::format("pp_bignum_%d", d), "png");
    // The slot offset is the multiplier itself, counted from 1, as drawArcadeHud adds it.
    for (int m = 1; m <= 5; ++m)
        loadTexture(TextureIndex::Multiplier + m, plat::format("multiplier_%dx", m), "png");
    // Rings: glow steps and ring frames per colour, score pop-ups per colour, the hit flashes.
    for (int c = 0; c < 3; ++c) {
        // Each colour has four glow steps followed by six ring frames. For green, c = 1, the glow
        // takes offsets 10 to 13 and the ring 14 to 19.
        for (int k = 0; k < 4; ++k)
            loadTexture(TextureIndex::Rings + 10 * c + k, plat::format("%s_g%d.png", kRingColours[c], k), "");
        for (int k = 0; k < 6; ++k)
            loadTexture(TextureIndex::Rings + 4 + 10 * c + k,
                        plat::format("%sring%d.png", kRingColours[c], k), "");
    }
    // Six frames per score fill offsets 30 to 47. Frame 2 of the "50" pop-up, with c = 1 and k =
    // 2, is at 30 + 6 + 2 = 38.
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 6; ++k)
            loadTexture(TextureIndex::Rings + 30 + 6 * c + k,
                        plat::format("score%s_%d.png", kRingScores[c], k), "");
    // Here k starts at 1, so the images take offsets 48 to 51, directly after the pop-ups.
    for (int k = 1; k <= 4; ++k)
        loadTexture(TextureIndex::Rings + 47 + k, plat::format("r_ring%d.png", k), "");
}

void SpriteRenderer::loadBackFlag() {
    impl_->surface.makeCurrent();
    // Emptied first because a themed table loads no flag, and the last opponent's would otherwise
    // stay in the slot.
    setSlot(TextureIndex::BackFlag, nullptr);
    if (!GameGlobals.isThemedTable(GameGlobals.selectedTable))
        loadTexture(TextureIndex::BackFlag, plat::format("back_flag%d", GameGlobals.opponentCountry), "jpg");
}

void SpriteRenderer::loadGameItems() {
    impl_->surface.makeCurrent();
    impl_->recorder.forget(); // the slots are filled anew
    // Full-screen images are looked up by their plain names: this build is a tablet.
    clearSlots(TextureIndex::Floor, TextureIndex::Floor);
    clearSlots(TextureIndex::FloorH2H, TextureIndex::FloorH2H);
    clearSlots(TextureIndex::ArcadeTable, TextureIndex::ArcadeTable);
    clearSlots(TextureIndex::Table, TextureIndex::Table);
    // All these blocks are emptied because only the chosen designs are loaded below. Without this,
    // images of the previous match would remain in the slots this one doesn't fill.
    clearSlots(TextureIndex::Net, TextureIndex::Net + 1);
    clearSlots(TextureIndex::Ball, TextureIndex::Ball + BallFrameCount - 1);
    // One range runs from the first far paddle to the last near one, so it relies on the near
    // block coming after the far block in the table.
    clearSlots(TextureIndex::FarPaddle, TextureIndex::NearPaddle + PaddleDesignCount - 1);
    clearSlots(TextureIndex::NearPaddleHit, TextureIndex::NearPaddleHit + PaddleHitFrames - 1);

    const PingPongCore* core = GameGlobals.core;
    // Design 0 stands in when there is no core yet or its paddle index is not a valid design.
    const int design = core && isPaddleDesign(core->getPaddleIndex()) ? core->getPaddleIndex() : 0;
    const int ball = GameGlobals.selectedBall;
    const int table = GameGlobals.selectedTable;
    loadTexture(TextureIndex::NearPaddle + design, plat::format("paddle%dt", design), "png");
    loadTexture(TextureIndex::Ball, plat::format("ball%d_0", ball), "png");

    const unsigned mode = GameGlobals.gameMode;
    if (mode == GameModeHeadToHead) {
        loadTexture(TextureIndex::FloorH2H, "floorH2H", "jpg");
        // Design 1 is what fillRecords gives the far paddle in head-to-head, whichever design the
        // near player chose.
        loadTexture(TextureIndex::NearPaddle + 1, plat::format("paddle%dt", 1), "png");
        loadTexture(TextureIndex::Ball, "ball", "png");
        // Head-to-head needs no floor, net, opponent paddle, hit frames or ball animation, so
        // their slots stay empty.
        return;
    }
    const std::string floor = GameGlobals.isThemedTable(table) ? plat::format("bg_%d", table) : "pp_floor";
    if (Texture2D* t = loadTexture(TextureIndex::Floor, floor, "jpg"))
        t->setNearestFiltering();
    if (mode == GameModeTournament || mode == GameModeCareer) {
        loadTexture(TextureIndex::Table, plat::format("table1_%d", table), "png");
        loadTexture(TextureIndex::Net, plat::format("net%d_1", table), "png");
        loadTexture(TextureIndex::Net + 1, plat::format("net%d_2", table), "png");
    } else if (mode == GameModeArcade) {
        loadTexture(TextureIndex::ArcadeTable, plat::format("table2_%d", table), "png");
    }
    // The slot offset is the paddle number from the opponent's row, the same sum fillRecords uses
    // to find it. Without a row nothing is loaded, and the far paddle's record gets texture -1.
    if (const OpponentRow* row = opponentRow(core ? core->getOpponentIndex() : -1, "opponent"))
        loadTexture(TextureIndex::FarPaddle + row->paddle, plat::format("paddle%d", row->paddle), "png");
    // fillRecords passes the same test to nearPaddleTexture, so the two places must agree on which
    // designs have hit frames.
    if (PaddleHasHitFrames[static_cast<size_t>(design)] == 1) {
        for (int f = 0; f < PaddleHitFrames; ++f)
            loadTexture(TextureIndex::NearPaddleHit + f, plat::format("paddle%dt-%d", design, f), "png");
    }
    for (int f = 0; f < BallFrameCount; ++f)
        loadTexture(TextureIndex::Ball + f, plat::format("ball%d_%d", ball, f), "png");
}

// ---- the frame ---------------------------------------------------------------------------

void SpriteRenderer::renderScene() {
    Impl& m = *impl_;
    // A count that differs from the one stored last frame means someone else bound the scene, so
    // its pixels can't be relied on and the recorder must start afresh.
    if (m.surface.sceneBindings() != m.sceneBindings)
        m.recorder.forget();
    m.surface.bindSceneFramebuffer();
    // Read after the bind above so that this renderer's own binding is included. Read earlier, it
    // would differ on every frame and force a full redraw each time.
    m.sceneBindings = m.surface.sceneBindings();
    setProjectionMatrix();
    const unsigned state = GameGlobals.runState;
    if (state == RunStatePlaying || state == RunStateMatchOver || state == RunStatePaused) {
        m.recorder.begin();
        m.drawScene();
        m.surface.setSceneDamage(m.recorder.finish());
    } else {
        // Nothing drawn: the scene stays as it is, and the next match frame is drawn whole.
        m.recorder.forget();
        m.surface.setSceneDamage(plat::Damage(0, 0));
    }
    glLoadIdentity();
    // Runs in every state, including those that draw nothing, and before the frame is presented.
    FrameReactions::endOfMatch();
    EAGLView::swapBuffers(m.surface);
}

void SpriteRenderer::Impl::drawScene() {
    PingPongCore* core = GameGlobals.core;
    if (!core)
        return;
    const bool landscape = GameGlobals.landscapeView != 0;
    // In portrait the height is the landscape width. Records measure y from the opposite edge to
    // GL, so drawing uses H - y: the net at 314 in a 768 high view is drawn at 454.
    H = landscape ? GameGlobals.screenHeight : GameGlobals.screenWidth;
    // Must come before projectBody, which fills in positions and sets textures to -1 for bodies it
    // can't place. Running it later would undo both.
    fillRecords(*core);

    SceneDepths depths;
    depths.headToHead = GameGlobals.gameMode == GameModeHeadToHead;
    depths.landscape = landscape;
    depths.side = core->getSide();
    depths.tableHeight = core->getTableHeight();
    // Only this paddle's depth goes into the draw order, so its world position is dropped.
    Vector nearPaddle;
    projectBody("Paddle 1", NearPaddleRecord, NearPaddleShadowRecord, true, *core, nearPaddle,
                depths.nearPaddleDepth, depths.nearPaddleShadowOnTable);
    FrameReactions::updateNearPaddleScreen();
    projectBody("Paddle 2", FarPaddleRecord, FarPaddleShadowRecord, true, *core, depths.farPaddle,
                depths.farPaddleDepth, depths.farPaddleShadowOnTable);
    projectBody("Ball", BallRecord, BallShadowRecord, false, *core, depths.ball, depths.ballDepth,
                depths.ballShadowOnTable);

    const unsigned mode = GameGlobals.gameMode;
    // Replaces the fixed slot that fillRecords put in the net record, so the net can show either
    // of its two images.
    if (mode == GameModeTournament || mode == GameModeCareer)
        sprites[NetRecord].texture = netTexture(base);

    // Needs the depths and shadow flags of all three bodies, so the order is worked out only after
    // they have been projected.
    const SceneOrder order = sceneDrawOrder(depths);
    for (int record : order)
        drawRecord(record);

    switch (mode) {
    case GameModeTournament:
    case GameModeCareer:
        drawLandscapeHud(*core);
        break;
    case GameModeArcade:
        drawArcadeHud(*core);
        break;
    case GameModeHeadToHead:
        drawHeadToHeadHud(*core);
        // A head-to-head match is in portrait only while in play or paused, so no fault banner
        // starts once the view has turned back to landscape.
        if (!landscape)
            FrameReactions::startFaultBanner();
        break;
    default:
        break;
    }
    FrameReactions::startBanners();
}

void SpriteRenderer::Impl::fillRecords(PingPongCore& core) {
    const unsigned mode = GameGlobals.gameMode;
    const bool arcade = mode == GameModeArcade;
    const bool h2h = mode == GameModeHeadToHead;
    const float cx = GameGlobals.screenCentreX, cy = GameGlobals.screenCentreY;
    const float wide = GameGlobals.wideOffsetX;

    // Clears what the last frame left, since projectBody writes only to the records of bodies it
    // could place.
    sprites.fill(SceneSprite{});
    // Texture -1 marks a record that drawRecord skips. Rotation 0 and scale 1 send the fixed
    // pieces down its unscaled path.
    sprites[FloorRecord] = {h2h ? -1 : TextureIndex::Floor, cx, cy, 0, 1};
    // Moves with the wide-screen offset plus one extra point: an offset of 0 gives x 508 and an
    // offset of 88 gives 597.
    sprites[BackFlagRecord] = {TextureIndex::BackFlag, 508 + wide + (wide != 0 ? 1.0f : 0.0f), 223, 0, 1};
    // Head-to-head is in portrait, so the centre's coordinates change places. The tournament and
    // career table sits 110 points off the centre, while the arcade one is centred.
    if (h2h)
        sprites[TableRecord] = {TextureIndex::FloorH2H, cy, cx, 0, 1};
    else
        sprites[TableRecord] = {arcade ? TextureIndex::ArcadeTable : TextureIndex::Table, cx,
                                cy + (arcade ? 0 : 110), 0, 1};
    sprites[NetRecord] = {h2h ? -1 : TextureIndex::Net, cx, 314, 0, 1};
    sprites[BallShadowRecord].texture = TextureIndex::BallShadow;
    sprites[NearPaddleShadowRecord].texture = TextureIndex::PaddleShadow;
    // Arcade has no opponent, so neither the far paddle nor its shadow gets a texture.
    sprites[FarPaddleShadowRecord].texture = arcade ? -1 : TextureIndex::PaddleShadow;

    const Ball* ball = match::ball();
    sprites[BallRecord].texture = ball ? ballTexture(base, ball->getActive(), h2h) : -1;

    const int design = core.getPaddleIndex();
    if (isPaddleDesign(design))
        sprites[NearPaddleRecord].texture =
            nearPaddleTexture(base, design, PaddleHasHitFrames[static_cast<size_t>(design)] == 1);

    if (arcade) {
        sprites[FarPaddleRecord].texture = -1;
    } else if (h2h) {
        sprites[FarPaddleRecord].texture = TextureIndex::NearPaddle + 1;
    } else {
        const OpponentRow* row = opponentRow(core.getOpponentIndex(), "opponent");
        sprites[FarPaddleRecord].texture = row ? TextureIndex::FarPaddle + row->paddle : -1;
    }
}

// Finds the named body and places its sprite and shadow. If the body is missing or can't be
// projected, both textures become -1, the result is false and world, depth and shadowOnTable keep
// the caller's values. If only the shadow point fails, the body is still drawn and the result
// stays true.
bool SpriteRenderer::Impl::projectBody(const char* name, int record, int shadowRecord, bool rotate,
                                       PingPongCore& core, Vector& world, float& depth, bool& shadowOnTable) {
    SceneSprite& sprite = sprites[static_cast<size_t>(record)];
    SceneSprite& shadow = sprites[static_cast<size_t>(shadowRecord)];
    Physics* havok = core.getHavok();
    RigidBody* body = havok ? havok->findRigidBody(name) : nullptr;
    Vector v;
    // The null test must come first, as the later ones read the body. Values that aren't finite
    // and a depth of zero are turned away before any screen position or scale is worked out.
    if (!body || !finite(body->getPosition()) || !cameraSpacePoint(body->getPosition(), v) || !finite(v) ||
        v.z == 0) {
        sprite.texture = shadow.texture = -1; // nowhere to draw it
        return false;
    }
    world = body->getPosition();
    depth = v.z;
    sprite.x = screen_x_of_point(v);
    sprite.y = screen_y_of_point(v);
    sprite.scale = depth_scale_of_point(v);
    const float turn = body->getRotation().y;
    // Converting a NaN or a float too large for int is undefined in C++, hence the checks before
    // the cast. The fraction is dropped, so 12.7 becomes 12, and the ball, which passes rotate as
    // false, gets 0.
    sprite.rotation = rotate && std::isfinite(turn) && std::fabs(turn) < 1e6f ? static_cast<int>(turn) : 0;

    Vector below;
    shadowOnTable = shadowPoint(world, core.getTableRect(), core.getTableHeight(), below);
    // v is used again here for the point below the body, so the sprite's own values must have been
    // taken from it already.
    if (!cameraSpacePoint(below, v) || !finite(v) || v.z == 0) {
        shadow.texture = -1;
        return true;
    }
    shadow.x = screen_x_of_point(v);
    shadow.y = screen_y_of_point(v);
    shadow.scale = depth_scale_of_point(v);
    return true;
}

void SpriteRenderer::Impl::drawRecord(int record) {
    const SceneSprite& s = sprites[static_cast<size_t>(record)];
    // A record with x below 0 is left out completely, even if part of its image would reach into
    // the view.
    if (s.texture == -1 || s.x < 0)
        return;
    // The floor comes from a jpg, which has no alpha channel, so it is drawn without blending.
    if (record == FloorRecord) {
        glDisable(GL_BLEND);
    } else {
        // On for every sprite: a head-to-head frame, which has no floor, needs it as well.
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    }
    Texture2D* t = SpriteRenderer::texture(s.texture);
    if (t && (s.rotation != 0 || s.scale != 1)) {
        float sy = s.scale;
        // In portrait a scale of 0.8 gives a paddle 0.8 wide and 0.2 high, and the minus sign also
        // flips the near one vertically.
        if (!GameGlobals.landscapeView && record == NearPaddleRecord)
            sy = -0.25f * s.scale; // seen from above: flat
        else if (!GameGlobals.landscapeView && record == FarPaddleRecord)
            sy = 0.25f * s.scale;
        glPushMatrix();
        glLoadIdentity();
        // GL applies these calls to the image in reverse: turn, then scale, then move. The paddle
        // is thus flattened along the screen's axes after it has turned, and it turns about its
        // own drawing point.
        glTranslatef(s.x, H - s.y, 0);
        glScalef(s.scale, sy, 0);
        glRotatef(static_cast<float>(s.rotation), 0, 0, 1);
        t->drawAtPoint({0, 0});
        glPopMatrix();
    } else if (t) {
        const unsigned mode = GameGlobals.gameMode;
        // fillRecords sets the back flag's record in every mode, and loadGameItems doesn't clear
        // its slot, so this test keeps the flag out of arcade, head-to-head and themed tables.
        const bool backFlagShows = (mode == GameModeTournament || mode == GameModeCareer) &&
                                   !GameGlobals.isThemedTable(GameGlobals.selectedTable);
        if (s.texture != TextureIndex::BackFlag || backFlagShows)
            t->drawAtPixelPoint({s.x, H - s.y});
    }
    // Pieces of the head-up display don't set blending themselves in every mode, so it must not
    // stay off after the floor.
    if (record == FloorRecord)
        glEnable(GL_BLEND);
    // Drawing the rings together with the table puts them above it and below every record that
    // comes later in the order.
    if (s.texture == TextureIndex::ArcadeTable)
        drawRings();
}

void SpriteRenderer::Impl::drawRings() {
    const Game* game = match::game();
    if (!game)
        return;
    for (const auto& ring : game->getRings()) {
        for (int layer = 0; layer < Ring::Layers; ++layer) {
            const int frame = ring->getFrame(layer);
            // The frame is an offset into the ring block that loadAssets fills, so 14 is the first
            // green ring image. Negative frames and those past the table's end draw nothing.
            if (frame < 0 || TextureIndex::Rings + frame > TextureIndex::Last)
                continue;
            drawAt(TextureIndex::Rings + frame, ring->getX(layer), H - ring->getY(layer));
        }
    }
}

void SpriteRenderer::Impl::drawLandscapeHud(PingPongCore& core) {
    // Pieces on the right move by twice the wide offset and those on the left stay put, so both
    // keep their distance from the screen's edges.
    const float w2 = 2 * GameGlobals.wideOffsetX;
    // A career player has no country of their own and is shown with flag 0.
    const int playerFlag = GameGlobals.gameMode == GameModeCareer ? 0 : GameGlobals.playerCountry;
    // The highlight is drawn first so that it lies behind the flag.
    drawAt(TextureIndex::FlagHighlight, 88, 705);
    drawAt(TextureIndex::Flag + playerFlag, 88, 705);
    drawAt(TextureIndex::FlagHighlight, w2 + 935, 705);
    drawAt(TextureIndex::Flag + GameGlobals.opponentCountry, w2 + 935, 705);
    if (const OpponentRow* row = opponentRow(core.getOpponentIndex(), "opponent");
        row && row->starLevel >= 1 && row->starLevel <= 4)
        drawAt(TextureIndex::Star + row->starLevel, w2 + 935, 685);

    const int mine = core.getGameScore(0);
    // One digit is centred near 87, and two stand 20 points to either side: a score of 12 puts the
    // 1 at 67 and the 2 at 107.
    if (mine < 10) {
        drawAt(TextureIndex::SmallDigit + units(mine), 87, 640);
    } else {
        drawAt(TextureIndex::SmallDigit + tens(mine), 67, 640);
        drawAt(TextureIndex::SmallDigit + units(mine), 107, 640);
    }
    const int theirs = core.getGameScore(1);
    if (theirs < 10) {
        drawAt(TextureIndex::SmallDigit + units(theirs), w2 + 935, 640);
    } else {
        drawAt(TextureIndex::SmallDigit + tens(theirs), w2 + 915, 640);
        drawAt(TextureIndex::SmallDigit + units(theirs), w2 + 955, 640);
    }
}

void SpriteRenderer::Impl::drawArcadeHud(PingPongCore& core) {
    const float w2 = 2 * GameGlobals.wideOffsetX;
    const float sh = GameGlobals.screenHeight;
    drawAt(TextureIndex::Multiplier + core.getArcadeMultiplier(), w2 + 990, sh - 50);
    std::array<HudSprite, 7> score{};
    // Only the first n entries are filled in, and the rest of the array must not be drawn.
    const int n = arcadeScoreSprites(core.getGameScore(0), w2, sh, score);
    for (int i = 0; i < n; ++i)
        drawAt(score[static_cast<size_t>(i)].texture, score[static_cast<size_t>(i)].x,
               score[static_cast<size_t>(i)].y);
    // In arcade the second score holds the lives left. The balls run leftwards 35 points apart, so
    // the third is at 985 - 70 = 915, and zero or less draws none.
    const int lives = std::min(core.getGameScore(1), PingPongCore::ArcadeLives);
    for (int i = 0; i < lives; ++i)
        drawAt(TextureIndex::LifeBall, w2 + 985 - 35.0f * static_cast<float>(i), sh - 82);
}

void SpriteRenderer::Impl::drawHeadToHeadHud(PingPongCore& core) {
    // The view is in portrait here, so the landscape width is its height.
    const float h = GameGlobals.screenWidth;
    const float w2 = 2 * GameGlobals.wideOffsetX;
    glEnable(GL_BLEND);
    const int p0 = core.getGameScore(0);
    const int p1 = core.getGameScore(1);
    // Along the bottom player's edge, upright.
    if (p0 < 10) {
        drawAt(TextureIndex::BigDigit + units(p0), 70, h - 60);
    } else {
        drawAt(TextureIndex::BigDigit + tens(p0), 50, h - 60);
        drawAt(TextureIndex::BigDigit + units(p0), 90, h - 60);
    }
    if (p1 < 10) {
        drawAt(TextureIndex::SmallDigit + units(p1), 698, h - 60);
    } else {
        drawAt(TextureIndex::SmallDigit + tens(p1), 676, h - 60);
        drawAt(TextureIndex::SmallDigit + units(p1), 716, h - 60);
    }
    // Along the other edge, turned to face the other player.
    const float y = h - (w2 + 964);
    auto turned = [y](int index, float x) {
        // Starts from the identity each time, so one digit's move and turn don't carry over into
        // the next.
        glLoadIdentity();
        glTranslatef(x, y, 0);
        glRotatef(180, 0, 0, 1);
        drawAt(index, 0, 0, true);
    };
    if (p1 < 10) {
        turned(TextureIndex::BigDigit + units(p1), 698);
    } else {
        // Upside down the reading direction is reversed, so the tens go at the larger x: for 12
        // the 1 is at 718 and the 2 at 678.
        turned(TextureIndex::BigDigit + tens(p1), 718);
        turned(TextureIndex::BigDigit + units(p1), 678);
    }
    if (p0 < 10) {
        turned(TextureIndex::SmallDigit + units(p0), 70);
    } else {
        turned(TextureIndex::SmallDigit + tens(p0), 100);
        turned(TextureIndex::SmallDigit + units(p0), 60);
    }
    // The last digit's half turn is still in the matrix, and the banners started after this
    // display would inherit it.
    glLoadIdentity();
}

} // namespace game
