#pragma once
// The game's OpenGL ES 1.1 surface on Mesa. The game draws into a 768 x 1024 portrait scene
// (a framebuffer object with an RGB565 colour buffer and no depth buffer, the game's portrait
// layer); present() turns it into the 1024 x 768 landscape screen, draws the 2-D
// overlay (the view tree) over it with the GL state saved and restored around it, and then
// shows the frame in the SDL window or, headless, keeps it for snapshot()/writeScreenshot().
// Both ways draw through the same path. Headless uses EGL on Mesa's surfaceless platform.
// One surface at a time; main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"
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
    // Binds the scene framebuffer, where the game draws.
    void bindSceneFramebuffer();
    unsigned sceneFramebuffer() const;
    Size surfaceSize() const { return {kSceneWidth, kSceneHeight}; }

    // Drawn over the scene at every present, in landscape screen points.
    using Overlay = std::function<void(Canvas&)>;
    void setOverlay(Overlay overlay);
    // Composes and shows one frame. False (and a log line) when the context is lost.
    bool present();
    uint64_t presentCount() const;
    double lastPresentTime() const; // plat::Clock seconds, negative before the first present

    // The last presented landscape frame, 1024 x 768, opaque.
    std::optional<Image> snapshot(Error* error = nullptr) const;
    bool writeScreenshot(const std::string& path, Error* error = nullptr) const;
    // The portrait scene as the game left it, 768 x 1024, top row first.
    std::optional<Image> readScene(Error* error = nullptr) const;

    // Window mode: the SDL window id, and window pixels to screen points (the frame is
    // letterboxed when the window's aspect is not 4:3). Identity when headless.
    uint32_t windowID() const;
    Point windowToScreen(Point windowPixel) const;
    Size windowSize() const;

private:
    GLSurface();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plat
