#pragma once
// The game's OpenGL ES 1.1 surface on Mesa, one EGL context on the surfaceless platform with
// and without a window. The game draws its 768 x 1024 portrait scene (the game's portrait
// layer) straight into a 1024 x 768 landscape framebuffer object (RGBA8, no depth buffer): the
// quarter turn is in the projection (loadSceneProjection). present() copies that scene as it
// is into the screen framebuffer, draws the 2-D overlay (the view tree) over it with the GL
// state saved and restored around it, and, with a window, hands the screen's pixels to the SDL
// window. Only what changed since the last present is copied, drawn and shown: the scene's
// changes as its drawer declares them (setSceneDamage; all of it otherwise), the overlay's as
// its canvas finds them by comparing its drawing with the last frame's. The scene stays as the
// game left it, so a frame the game does not draw shows the last scene under the new overlay.
// With a window, changed pixels the overlay does not draw over go to the window straight from
// the scene, and the screen framebuffer catches up only when read: snapshot() reads the same
// screen the window shows (called between drawing a scene and presenting it, it may show parts
// of the new scene).
// One surface at a time; main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/gfx/Damage.h"
#include "platform/gfx/Geometry.h"

namespace plat {

class Canvas;
class Image;

class GLSurface {
public:
    static constexpr int kSceneWidth = 768, kSceneHeight = 1024;   // portrait drawing surface
    static constexpr int kScreenWidth = 1024, kScreenHeight = 768; // landscape screen, points
    static constexpr const char* kErrorDomain = "GLSurfaceErrorDomain";
    enum ErrorCode : long {
        NoDisplay = 1,
        NoContext = 2,
        NoFramebuffer = 3,
        AlreadyExists = 4,
        ReadFailed = 5,
        NoPicture = 6
    };

    struct Options {
        bool headless = true;
        std::string title = "Ping Pong";
        // Headless only: false draws into 1 x 1 targets, so a run that nobody looks at costs no
        // rasterising; snapshot() and readScene() then fail.
        bool keepsPicture = true;
    };
    // Fails (nullopt-like null, error set) when no display or no ES 1 context can be had.
    static std::unique_ptr<GLSurface> create(const Options& options, Error* error = nullptr);
    static GLSurface* current(); // the live surface, or null
    ~GLSurface();
    GLSurface(const GLSurface&) = delete;
    GLSurface& operator=(const GLSurface&) = delete;

    bool isHeadless() const;
    bool makeCurrent();
    bool isCurrentContext() const;
    // Leaves no context current on this thread; false when the platform refuses.
    bool clearCurrent();
    // Binds the scene framebuffer, where the game draws. Its viewport is the landscape screen.
    // The next present takes all of the scene as changed, unless told better (setSceneDamage).
    void bindSceneFramebuffer();
    // The scene's pixels the drawing since the last present changed (landscape pixels, GL rows
    // from the bottom); replaces what binding the scene assumed.
    void setSceneDamage(const Damage& damage);
    // Times the scene framebuffer was bound: a drawer that keeps the scene between its frames
    // sees whether someone else bound it (and may have drawn) in between.
    uint64_t sceneBindings() const;
    // A second landscape target of the scene's size and format, for the scene's drawer to keep
    // a picture in (the layers that stay still), made on first use. Runs `draw` with it bound,
    // then binds back what was bound; the scene's bindings are not counted. False (and `draw`
    // not run) when the surface keeps no picture or the target cannot be made.
    bool drawIntoBackdrop(const std::function<void()>& draw);
    // Copies pixels `r` of the backdrop into the scene, as they are: a copy of rows, no drawing.
    void copyBackdropToScene(const PixelRect& r);
    // The window's pixels are lost (exposed, resized): the next present shows all of the frame.
    void invalidateWindow();
    // Window mode: the last present hands the window its pixels without waiting for the display;
    // this waits until the display has them (at once where nothing is outstanding).
    void waitUntilShown();
    // The screen's pixels the last present composed and showed again (all when it had to).
    const std::vector<PixelRect>& lastPresentedRects() const;
    unsigned sceneFramebuffer() const;
    // The portrait scene's size in points; its pixels are stored turned into the landscape screen.
    Size surfaceSize() const { return {kSceneWidth, kSceneHeight}; }
    // Loads the projection matrix with the quarter turn from the portrait scene's clip space to
    // the landscape framebuffer's. A portrait projection (glOrthof...) is multiplied onto it
    // where it would start from glLoadIdentity. Leaves GL_PROJECTION the matrix mode.
    static void loadSceneProjection();

    // Drawn over the scene at every present, in landscape screen points.
    using Overlay = std::function<void(Canvas&)>;
    void setOverlay(Overlay overlay);
    // Composes and shows one frame. False (and a log line) when the context is lost.
    bool present();
    uint64_t presentCount() const;
    // Frames every surface of the process presented, read lock-free: a signal handler may read
    // it while a frame is being presented.
    static uint64_t processPresentCount();
    double lastPresentTime() const; // plat::Clock seconds, negative before the first present

    // The last presented landscape frame, 1024 x 768, opaque.
    std::optional<Image> snapshot(Error* error = nullptr) const;
    bool writeScreenshot(const std::string& path, Error* error = nullptr) const;
    // The portrait scene as the game left it, 768 x 1024, top row first.
    std::optional<Image> readScene(Error* error = nullptr) const;

    // Window mode: the SDL window id (its window surface holds the last frame shown), and window
    // pixels to screen points (the frame is letterboxed when the window's aspect is not 4:3).
    // Identity when headless.
    uint32_t windowID() const;
    // Window mode on X: the display connection's descriptor, readable when events arrive;
    // -1 elsewhere.
    int eventDescriptor() const;
    // Window mode on X: whether the display has events for us, counting those the display
    // library already took off the descriptor (during a present, say), which no longer make it
    // readable. Reads what is there without blocking; `flush` first sends requests still held.
    bool displayHasEvents(bool flush) const;
    Point windowToScreen(Point windowPixel) const;
    Size windowSize() const;

private:
    GLSurface();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plat
