// The GL surface: the scene framebuffer, the turn into the landscape screen, the overlay
// canvas, the GL state the compositor must leave as it found it, and the window showing
// what a snapshot reads.
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Paths.h"
#include "platform/gfx/Canvas.h"
#include "platform/gfx/Damage.h"
#include "platform/gfx/GLSurface.h"
#include "platform/gfx/Image.h"
#include "platform/gfx/Texture.h"

using plat::Canvas;
using plat::GLSurface;
using plat::Image;
using plat::RGBA8;

namespace {

std::unique_ptr<GLSurface> headless() {
    plat::Error error;
    auto surface = GLSurface::create({}, &error);
    EXPECT_TRUE(surface) << error.localizedDescription();
    return surface;
}

void expectColor(const Image& image, int x, int y, RGBA8 want, int tolerance = 8) {
    SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
    const RGBA8 got = image.pixel(x, y);
    EXPECT_NEAR(got.r, want.r, tolerance);
    EXPECT_NEAR(got.g, want.g, tolerance);
    EXPECT_NEAR(got.b, want.b, tolerance);
}

// A filled rectangle in the portrait scene, in view points (y down from the top).
void fillSceneRect(float x, float y, float w, float h, float r, float g, float b) {
    GLSurface::loadSceneProjection();
    glOrthof(0, GLSurface::kSceneWidth, GLSurface::kSceneHeight, 0, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glDisable(GL_TEXTURE_2D);
    glEnableClientState(GL_VERTEX_ARRAY);
    const GLfloat v[8] = {x, y, x + w, y, x, y + h, x + w, y + h};
    glVertexPointer(2, GL_FLOAT, 0, v);
    glColor4f(r, g, b, 1);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

TEST(GLSurfaceTest, ClearsHeadlessSceneAndReadsItBack) {
    auto surface = headless();
    ASSERT_TRUE(surface);
    EXPECT_TRUE(surface->isHeadless());
    surface->bindSceneFramebuffer();
    glClearColor(1, 0.5f, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    auto scene = surface->readScene();
    ASSERT_TRUE(scene);
    EXPECT_EQ(scene->pixelWidth(), 768);
    EXPECT_EQ(scene->pixelHeight(), 1024);
    expectColor(*scene, 0, 0, {255, 128, 0, 255});
    expectColor(*scene, 767, 1023, {255, 128, 0, 255});

    ASSERT_TRUE(surface->present());
    EXPECT_EQ(surface->presentCount(), 1u);
    auto screen = surface->snapshot();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->pixelWidth(), 1024);
    EXPECT_EQ(screen->pixelHeight(), 768);
    expectColor(*screen, 0, 0, {255, 128, 0, 255});
    expectColor(*screen, 1023, 767, {255, 128, 0, 255});
}

TEST(GLSurfaceTest, PortraitSceneIsTurnedIntoTheLandscapeScreen) {
    auto surface = headless();
    ASSERT_TRUE(surface);
    surface->bindSceneFramebuffer();
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    fillSceneRect(0, 0, 100, 50, 1, 0, 0);     // the portrait view's top-left corner
    fillSceneRect(668, 974, 100, 50, 0, 0, 1); // its bottom-right corner
    ASSERT_TRUE(surface->present());
    auto screen = surface->snapshot();
    ASSERT_TRUE(screen);
    // View point (x, y) shows at screen (y, 768 - x): top-left of the view is bottom-left on screen.
    expectColor(*screen, 25, 718, {255, 0, 0, 255});
    expectColor(*screen, 25, 660, {0, 0, 0, 255});
    expectColor(*screen, 60, 718, {0, 0, 0, 255});
    expectColor(*screen, 1000, 50, {0, 0, 255, 255});
    expectColor(*screen, 1000, 150, {0, 0, 0, 255});
    // The red block's edges fall on whole pixels: screen columns 0-49, rows 668-767.
    expectColor(*screen, 49, 668, {255, 0, 0, 255}, 0);
    expectColor(*screen, 50, 668, {0, 0, 0, 255}, 0);
    expectColor(*screen, 49, 667, {0, 0, 0, 255}, 0);

    // Read back upright, the scene is the portrait view as drawn.
    auto scene = surface->readScene();
    ASSERT_TRUE(scene);
    EXPECT_EQ(scene->pixelWidth(), 768);
    EXPECT_EQ(scene->pixelHeight(), 1024);
    expectColor(*scene, 99, 49, {255, 0, 0, 255}, 0);
    expectColor(*scene, 100, 49, {0, 0, 0, 255}, 0);
    expectColor(*scene, 99, 50, {0, 0, 0, 255}, 0);
    expectColor(*scene, 700, 1000, {0, 0, 255, 255}, 0);
    expectColor(*scene, 700, 900, {0, 0, 0, 255}, 0);
}

// The game draws a frame only while a match runs; menus and the pause screen present frames
// over the scene it left. Each such frame shows that scene under the overlay as it is now,
// never the overlay of an earlier frame.
TEST(GLSurfaceTest, AFrameTheGameDoesNotDrawShowsItsLastSceneUnderTheNewOverlay) {
    auto surface = headless();
    ASSERT_TRUE(surface);
    surface->bindSceneFramebuffer();
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    double x = 100;
    surface->setOverlay(
        [&](Canvas& canvas) { canvas.fillRect(plat::Rect(x, 100, 50, 50), plat::Color::white()); });
    ASSERT_TRUE(surface->present());
    x = 600;
    ASSERT_TRUE(surface->present()); // no scene drawn for this one
    surface->bindSceneFramebuffer(); // bound again, nothing drawn: the scene stays
    x = 800;
    ASSERT_TRUE(surface->present());
    auto screen = surface->snapshot();
    ASSERT_TRUE(screen);
    for (int at : {125, 625})
        expectColor(*screen, at, 125, {255, 0, 0, 255}, 0);
    expectColor(*screen, 825, 125, {255, 255, 255, 255}, 0);
}

TEST(GLSurfaceTest, OverlayIsBlendedOverTheSceneAndClipped) {
    auto surface = headless();
    ASSERT_TRUE(surface);
    surface->bindSceneFramebuffer();
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    std::vector<uint8_t> px(4 * 4 * 4, 0);
    for (size_t i = 0; i < px.size(); i += 4)
        px[i] = 255, px[i + 3] = 255; // opaque red
    const Image red = Image::fromPremultipliedRGBA(4, 4, px, Image::Kind::Alpha);
    surface->setOverlay([&](Canvas& canvas) {
        canvas.fillRect(plat::Rect(100, 100, 200, 100), plat::Color::rgba(0, 1, 0, 0.5));
        canvas.setTransform(plat::AffineTransform::translation(500, 400));
        canvas.pushClip(plat::Rect(0, 0, 50, 300));
        canvas.drawImage(red, plat::Rect(0, 0, 100, 100)); // the clip keeps its left half
        canvas.popClip();
    });
    ASSERT_TRUE(surface->present());
    auto screen = surface->snapshot();
    ASSERT_TRUE(screen);
    expectColor(*screen, 150, 150, {0, 128, 128, 255});
    expectColor(*screen, 50, 50, {0, 0, 255, 255});
    expectColor(*screen, 520, 450, {255, 0, 0, 255});
    expectColor(*screen, 580, 450, {0, 0, 255, 255});
}

TEST(GLSurfaceTest, PresentLeavesTheGameGLStateAsItWas) {
    auto surface = headless();
    ASSERT_TRUE(surface);
    surface->bindSceneFramebuffer();
    // The game's once-set state.
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_BLEND);
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glDisableClientState(GL_COLOR_ARRAY);
    static const GLfloat vertices[8] = {};
    glVertexPointer(2, GL_FLOAT, 0, vertices);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrthof(0, 768, 0, 1024, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glTranslatef(3, 4, 0);
    glColor4f(0.25f, 0.5f, 0.75f, 1);
    plat::Texture texture;
    texture.uploadRGBA(std::vector<uint8_t>(16, 255).data(), 2, 2, 8);
    glBindTexture(GL_TEXTURE_2D, texture.name());
    GLfloat projectionBefore[16], modelviewBefore[16];
    glGetFloatv(GL_PROJECTION_MATRIX, projectionBefore);
    glGetFloatv(GL_MODELVIEW_MATRIX, modelviewBefore);

    std::vector<uint8_t> px(16, 200);
    const Image image = Image::fromPremultipliedRGBA(2, 2, px, Image::Kind::Alpha);
    surface->setOverlay([&](Canvas& canvas) {
        canvas.fillRect(plat::Rect(0, 0, 10, 10), plat::Color::white());
        canvas.pushClip(plat::Rect(0, 0, 5, 5));
        canvas.drawImage(image, plat::Rect(0, 0, 4, 4));
        canvas.popClip();
    });
    ASSERT_TRUE(surface->present());

    GLint value = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_OES, &value);
    EXPECT_EQ(static_cast<unsigned>(value), surface->sceneFramebuffer());
    glGetIntegerv(GL_BLEND_SRC, &value);
    EXPECT_EQ(value, GL_ONE);
    glGetIntegerv(GL_BLEND_DST, &value);
    EXPECT_EQ(value, GL_ONE_MINUS_SRC_ALPHA);
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
    EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));
    EXPECT_TRUE(glIsEnabled(GL_VERTEX_ARRAY));
    EXPECT_TRUE(glIsEnabled(GL_TEXTURE_COORD_ARRAY));
    EXPECT_FALSE(glIsEnabled(GL_COLOR_ARRAY));
    glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &value);
    EXPECT_EQ(value, GL_REPLACE);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &value);
    EXPECT_EQ(static_cast<unsigned>(value), texture.name());
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 1024); // the scene's pixels lie landscape
    EXPECT_EQ(viewport[3], 768);
    void* pointer = nullptr;
    glGetPointerv(GL_VERTEX_ARRAY_POINTER, &pointer);
    EXPECT_EQ(pointer, vertices);
    GLfloat color[4], projection[16], modelview[16];
    glGetFloatv(GL_CURRENT_COLOR, color);
    EXPECT_FLOAT_EQ(color[2], 0.75f);
    glGetFloatv(GL_PROJECTION_MATRIX, projection);
    glGetFloatv(GL_MODELVIEW_MATRIX, modelview);
    for (int i = 0; i < 16; ++i) {
        EXPECT_FLOAT_EQ(projection[i], projectionBefore[i]);
        EXPECT_FLOAT_EQ(modelview[i], modelviewBefore[i]);
    }
    glGetIntegerv(GL_MATRIX_MODE, &value);
    EXPECT_EQ(value, GL_MODELVIEW);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(GLSurfaceTest, ScreenshotIsTheLandscapeFrameAsPng) {
    auto surface = headless();
    ASSERT_TRUE(surface);
    surface->bindSceneFramebuffer();
    glClearColor(0, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_TRUE(surface->present());
    const std::string path = plat::Paths::tmp() + "/frame.png";
    ASSERT_TRUE(surface->writeScreenshot(path));
    auto shot = Image::load(path);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->pixelWidth(), 1024);
    EXPECT_EQ(shot->pixelHeight(), 768);
    expectColor(*shot, 512, 384, {0, 255, 0, 255});
}

TEST(GLSurfaceTest, OnlyOneSurfaceAtATimeAndImageTexturesFollowTheirImages) {
    auto surface = headless();
    ASSERT_TRUE(surface);
    plat::Error error;
    EXPECT_FALSE(GLSurface::create({}, &error));
    EXPECT_EQ(error.code, GLSurface::AlreadyExists);
    EXPECT_EQ(GLSurface::current(), surface.get());

    size_t cached = 0;
    auto image = std::make_unique<Image>(Image::fromPremultipliedRGBA(1, 1, {255, 255, 255, 255}));
    surface->setOverlay([&](Canvas& canvas) {
        if (image) {
            canvas.drawImage(*image, plat::Rect(0, 0, 8, 8));
            canvas.drawImage(*image, plat::Rect(10, 0, 8, 8));
        }
        cached = canvas.cachedImageTextures();
    });
    surface->present();
    EXPECT_EQ(cached, 1u);
    image.reset();
    surface->present(); // the image is gone: its texture goes at the end of this frame
    surface->present();
    EXPECT_EQ(cached, 0u);
    surface.reset();
    EXPECT_EQ(GLSurface::current(), nullptr);
}

// A headless surface nobody looks at draws the same calls into one pixel and says so when
// asked for a picture, rather than handing back garbage.
TEST(GLSurfaceTest, ASurfaceWithoutAPictureDrawsAndPresentsButRefusesToBeRead) {
    GLSurface::Options options;
    options.keepsPicture = false;
    plat::Error error;
    auto surface = GLSurface::create(options, &error);
    ASSERT_TRUE(surface) << error.localizedDescription();
    surface->bindSceneFramebuffer();
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    fillSceneRect(0, 0, GLSurface::kSceneWidth, GLSurface::kSceneHeight, 0, 1, 0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_TRUE(surface->present());
    EXPECT_EQ(surface->presentCount(), 1u);
    for (bool scene : {false, true}) {
        plat::Error readError;
        EXPECT_FALSE(scene ? surface->readScene(&readError) : surface->snapshot(&readError));
        EXPECT_EQ(readError.code, GLSurface::NoPicture);
    }
    plat::Error writeError;
    const std::string path = plat::Paths::tmp() + "/none.png";
    EXPECT_FALSE(surface->writeScreenshot(path, &writeError));
    EXPECT_EQ(writeError.code, GLSurface::NoPicture);
}

} // namespace

namespace {

// What the window holds, as an opaque image.
std::optional<Image> windowPixels(const GLSurface& surface) {
    SDL_Surface* shown = SDL_GetWindowSurface(SDL_GetWindowFromID(surface.windowID()));
    if (!shown)
        return std::nullopt;
    SDL_Surface* rgba = SDL_ConvertSurfaceFormat(shown, SDL_PIXELFORMAT_RGBA32, 0);
    if (!rgba)
        return std::nullopt;
    std::vector<uint8_t> px(static_cast<size_t>(rgba->w) * rgba->h * 4);
    for (int y = 0; y < rgba->h; ++y)
        std::memcpy(px.data() + static_cast<size_t>(y) * rgba->w * 4,
                    static_cast<const uint8_t*>(rgba->pixels) + static_cast<ptrdiff_t>(y) * rgba->pitch,
                    static_cast<size_t>(rgba->w) * 4);
    for (size_t i = 3; i < px.size(); i += 4)
        px[i] = 255;
    const int w = rgba->w, h = rgba->h;
    SDL_FreeSurface(rgba);
    return Image::fromPremultipliedRGBA(w, h, std::move(px), Image::Kind::Opaque);
}

// The window path, on SDL's offscreen video driver: the same frame as headless.
TEST(GLSurfaceTest, WindowModeDrawsTheSameFrame) {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    GLSurface::Options options;
    options.headless = false;
    plat::Error error;
    auto surface = GLSurface::create(options, &error);
    unsetenv("SDL_VIDEODRIVER");
    if (!surface)
        GTEST_SKIP() << "no SDL offscreen driver: " << error.localizedDescription();
    EXPECT_FALSE(surface->isHeadless());
    EXPECT_NE(surface->windowID(), 0u);
    EXPECT_EQ(surface->windowSize(), (plat::Size{1024, 768}));
    const plat::Point p = surface->windowToScreen({100, 200});
    EXPECT_NEAR(p.x, 100, 1e-9);
    EXPECT_NEAR(p.y, 200, 1e-9);
    surface->bindSceneFramebuffer();
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    fillSceneRect(0, 0, 100, 50, 1, 0, 0);
    surface->setOverlay(
        [](Canvas& canvas) { canvas.fillRect(plat::Rect(500, 300, 20, 20), plat::Color::white()); });
    ASSERT_TRUE(surface->present());
    auto screen = surface->snapshot();
    ASSERT_TRUE(screen);
    expectColor(*screen, 25, 718, {255, 0, 0, 255});
    expectColor(*screen, 510, 310, {255, 255, 255, 255});
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // The window holds the very pixels of the snapshot.
    auto shown = windowPixels(*surface);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->pixelWidth(), 1024);
    ASSERT_EQ(shown->pixelHeight(), 768);
    EXPECT_EQ(std::memcmp(shown->pixels(), screen->pixels(), 1024 * 768 * 4), 0);

    // A window of another shape shows the frame scaled into its 4:3 box, black bars beside it.
    SDL_SetWindowSize(SDL_GetWindowFromID(surface->windowID()), 1536, 576);
    ASSERT_TRUE(surface->present());
    shown = windowPixels(*surface);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->pixelWidth(), 1536);
    ASSERT_EQ(shown->pixelHeight(), 576);
    const plat::Point box = surface->windowToScreen({384, 0});
    EXPECT_NEAR(box.x, 0, 1e-9);
    EXPECT_NEAR(box.y, 0, 1e-9);
    expectColor(*shown, 100, 288, {0, 0, 0, 255}, 0);
    expectColor(*shown, 1450, 288, {0, 0, 0, 255}, 0);
    expectColor(*shown, 384 + 18, 576 - 18, {255, 0, 0, 255}); // the red block, at 3/4 size
    expectColor(*shown, 384 + 382, 232, {255, 255, 255, 255}); // the white square
}

// An overlay that reads back what is under it mid-frame gets the scene and what it drew so far,
// in every frame (the first drawn whole, the later ones kept and replayed where they changed).
TEST(GLSurfaceTest, TheOverlayReadsBackTheSceneAndItsOwnDrawingInEveryFrame) {
    auto surface = headless();
    ASSERT_TRUE(surface);
    surface->bindSceneFramebuffer();
    fillSceneRect(0, 0, GLSurface::kSceneWidth, GLSurface::kSceneHeight, 0, 1, 0);
    std::vector<Image> readBacks;
    int frame = 0;
    surface->setOverlay([&](Canvas& canvas) {
        const double x = 100 + 30 * frame; // moves, so a stale screen would show
        canvas.fillRect(plat::Rect(x, 100, 50, 50), plat::Color::rgba(1, 0, 0, 1));
        Image under = canvas.readBack(plat::Rect(x - 10, 90, 70, 70));
        readBacks.push_back(under);
        canvas.drawImage(under, plat::Rect(500, 500, 70, 70));
        canvas.fillRect(plat::Rect(700, 100, 20, 20), plat::Color::rgba(0, 0, 1, 1)); // after the read
    });
    for (frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(testing::Message() << "frame " << frame);
        ASSERT_TRUE(surface->present());
        ASSERT_EQ(readBacks.size(), static_cast<size_t>(frame + 1));
        const Image& under = readBacks.back();
        ASSERT_EQ(under.pixelWidth(), 70);
        expectColor(under, 35, 35, {255, 0, 0, 255});
        expectColor(under, 3, 3, {0, 255, 0, 255});
        expectColor(under, 5, 35, {0, 255, 0, 255}); // where last frame's red was
        auto screen = surface->snapshot();
        ASSERT_TRUE(screen);
        expectColor(*screen, 535, 535, {255, 0, 0, 255});
        expectColor(*screen, 503, 503, {0, 255, 0, 255});
        expectColor(*screen, 710, 110, {0, 0, 255, 255});
        expectColor(*screen, 300, 300, {0, 255, 0, 255});
        if (frame > 0)
            expectColor(*screen, 100 + 30 * frame - 5, 120, {0, 255, 0, 255}); // last frame's red is gone
    }
}

// Frames of motion shown through partial presents (the scene's changes declared, the overlay's
// found by comparison) hold exactly the pixels of the same frames presented whole, in the
// snapshot and in the window alike.
struct MotionFrames {
    std::vector<Image> snapshots, shown;
    std::vector<long> presentedArea;
};

// `snapshotEveryFrame` false reads the screen only after the last frame, so that what the window
// was given straight from the scene has to be caught up over several frames at once.
MotionFrames presentMotion(bool partial, bool snapshotEveryFrame = true) {
    MotionFrames out;
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    GLSurface::Options options;
    options.headless = false;
    plat::Error error;
    auto surface = GLSurface::create(options, &error);
    unsetenv("SDL_VIDEODRIVER");
    if (!surface)
        return out;
    const Image sprite = Image::fromPremultipliedRGBA(
        2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 128, 128, 128, 128});
    int frame = 0;
    surface->setOverlay([&](Canvas& canvas) {
        canvas.fillRect(plat::Rect(40, 40, 200, 30), plat::Color::rgba(0.2, 0.4, 0.6, 1)); // still
        canvas.fillRect(plat::Rect(300 + 37 * frame, 500, 40, 40), plat::Color::rgba(1, 1, 0, 0.5));
        canvas.drawImage(sprite, plat::Rect(600, 100 + 11 * frame, 64, 64));
        canvas.fillRect(plat::Rect(800, 600, 30, 30),
                        frame >= 3 ? plat::Color::rgba(0, 1, 1, 1) : plat::Color::rgba(1, 0, 1, 1));
        canvas.pushClip(plat::Rect(100, 200, 50, 50)); // clipped: only its inside may change
        canvas.fillRect(plat::Rect(90 + 5 * frame, 190, 40, 80), plat::Color::white());
        canvas.popClip();
    });
    // The scene moves a block over a still backdrop (portrait points; a rect (x, y, w, h) there is
    // (y, x, h, w) in the landscape framebuffer's GL rows).
    auto block = [](int f) { return plat::PixelRect{60 + 23 * f, 300 + 9 * f, 50, 70}; };
    for (frame = 0; frame < 6; ++frame) {
        surface->bindSceneFramebuffer();
        glDisable(GL_SCISSOR_TEST);
        fillSceneRect(0, 0, GLSurface::kSceneWidth, GLSurface::kSceneHeight, 0.1f, 0.3f, 0.1f);
        fillSceneRect(200, 100, 300, 400, 0.5f, 0.2f, 0.2f);
        const plat::PixelRect now = block(frame);
        fillSceneRect(static_cast<float>(now.y), static_cast<float>(now.x), static_cast<float>(now.h),
                      static_cast<float>(now.w), 0.9f, 0.9f, 0.2f);
        if (partial && frame > 0) {
            plat::Damage damage(GLSurface::kScreenWidth, GLSurface::kScreenHeight);
            damage.add(block(frame - 1));
            damage.add(now);
            surface->setSceneDamage(damage);
        }
        EXPECT_TRUE(surface->present());
        long area = 0;
        for (const plat::PixelRect& r : surface->lastPresentedRects())
            area += r.area();
        out.presentedArea.push_back(area);
        auto shown = windowPixels(*surface);
        EXPECT_TRUE(shown);
        if (!shown)
            return out;
        out.shown.push_back(*shown);
        if (!snapshotEveryFrame && frame < 5)
            continue;
        auto screen = surface->snapshot();
        EXPECT_TRUE(screen);
        if (!screen)
            return out;
        EXPECT_EQ(std::memcmp(shown->pixels(), screen->pixels(), 1024 * 768 * 4), 0) << "frame " << frame;
        out.snapshots.push_back(*screen);
    }
    return out;
}

TEST(GLSurfaceTest, PartialPresentsShowTheSamePixelsAsWholeOnes) {
    const MotionFrames partial = presentMotion(true);
    const MotionFrames whole = presentMotion(false);
    if (partial.snapshots.empty())
        GTEST_SKIP() << "no SDL offscreen driver";
    ASSERT_EQ(partial.snapshots.size(), 6u);
    ASSERT_EQ(whole.snapshots.size(), 6u);
    for (size_t i = 0; i < partial.snapshots.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "frame " << i);
        EXPECT_EQ(std::memcmp(partial.snapshots[i].pixels(), whole.snapshots[i].pixels(), 1024 * 768 * 4), 0);
        EXPECT_EQ(whole.presentedArea[i], 1024L * 768);
        // The first frame is all new; after it only what moved is composed and shown.
        if (i > 1) {
            EXPECT_LT(partial.presentedArea[i], 1024L * 768 / 4);
        }
    }
}

// Where the overlay draws nothing the window is given the scene's pixels straight; the screen,
// read only after several such frames, still holds the last frame whole.
TEST(GLSurfaceTest, AScreenReadAfterSeveralPartialFramesHoldsTheLastFrame) {
    const MotionFrames late = presentMotion(true, false);
    const MotionFrames whole = presentMotion(false);
    if (late.shown.empty())
        GTEST_SKIP() << "no SDL offscreen driver";
    ASSERT_EQ(late.shown.size(), 6u);
    ASSERT_EQ(whole.snapshots.size(), 6u);
    for (size_t i = 0; i < late.shown.size(); ++i)
        EXPECT_EQ(std::memcmp(late.shown[i].pixels(), whole.snapshots[i].pixels(), 1024 * 768 * 4), 0)
            << "frame " << i;
    ASSERT_EQ(late.snapshots.size(), 1u);
    EXPECT_EQ(std::memcmp(late.snapshots[0].pixels(), whole.snapshots[5].pixels(), 1024 * 768 * 4), 0);
}

} // namespace
