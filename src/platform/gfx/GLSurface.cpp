#include "platform/gfx/GLSurface.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/gfx/Canvas.h"
#include "platform/gfx/DisplayConnection.h"
#include "platform/gfx/Image.h"
#include "platform/gfx/detail/GL.h"
#include "platform/gfx/detail/ShmWindowImage.h"

namespace plat {
namespace {

// Mesa's software rasteriser (llvmpipe) runs without threads of its own. With them, the drawing
// thread recycles a scene once its fence's count says done, and frees the fence with it; the
// rasteriser thread sets that count before it wakes the fence's waiters and unlocks its mutex,
// so when it is preempted there it writes into a freed chunk of the heap (Mesa 22.3: malloc's
// crashes and hangs in long matches, headless and windowed). Without them each scene is
// rasterised on the drawing thread, and no other thread touches a fence. The driver reads this
// as EGL loads it; set before main(), while no thread can read the environment beside the
// change. An LP_NUM_THREADS of the environment stands.
[[gnu::constructor]] void rasteriseOnTheDrawingThread() {
    setenv("LP_NUM_THREADS", "0", 0);
}

GLSurface* gCurrent = nullptr;
uint64_t gGenerations = 0;
std::atomic<uint64_t> gProcessPresents{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

Error surfaceError(long code, const std::string& what) {
    return Error(GLSurface::kErrorDomain, code, what);
}

void* eglLoader(const char* name) {
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}

bool hasExtension(const char* name) {
    const char* all = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    return all && std::strstr(all, name) != nullptr;
}

// Every piece of GL state the compositor touches, so the game's once-set state survives it.
struct SavedState {
    GLint framebuffer = 0;
    GLint viewport[4] = {};
    GLint scissorBox[4] = {};
    GLboolean scissor = 0, blend = 0, texture2D = 0, depthTest = 0, cullFace = 0, alphaTest = 0, lighting = 0,
              fog = 0;
    GLint blendSrc = 0, blendDst = 0;
    GLint activeTexture = 0, clientActiveTexture = 0, boundTexture = 0, texEnvMode = 0;
    GLboolean vertexArray = 0, texCoordArray = 0, colorArray = 0, normalArray = 0;
    struct Array {
        GLint size = 4, type = GL_FLOAT, stride = 0, buffer = 0;
        void* pointer = nullptr;
    } vertex, texCoord, color;
    GLint arrayBuffer = 0;
    GLint matrixMode = 0;
    GLfloat projection[16] = {}, modelview[16] = {}, textureMatrix[16] = {};
    GLfloat currentColor[4] = {};
    GLfloat clearColor[4] = {};
    GLboolean colorMask[4] = {};
    GLint unpackAlignment = 4;

    void save() {
        glGetIntegerv(GL_FRAMEBUFFER_BINDING_OES, &framebuffer);
        glGetIntegerv(GL_VIEWPORT, viewport);
        glGetIntegerv(GL_SCISSOR_BOX, scissorBox);
        scissor = glIsEnabled(GL_SCISSOR_TEST);
        blend = glIsEnabled(GL_BLEND);
        depthTest = glIsEnabled(GL_DEPTH_TEST);
        cullFace = glIsEnabled(GL_CULL_FACE);
        alphaTest = glIsEnabled(GL_ALPHA_TEST);
        lighting = glIsEnabled(GL_LIGHTING);
        fog = glIsEnabled(GL_FOG);
        glGetIntegerv(GL_BLEND_SRC, &blendSrc);
        glGetIntegerv(GL_BLEND_DST, &blendDst);
        glGetIntegerv(GL_ACTIVE_TEXTURE, &activeTexture);
        glGetIntegerv(GL_CLIENT_ACTIVE_TEXTURE, &clientActiveTexture);
        glActiveTexture(GL_TEXTURE0);
        glClientActiveTexture(GL_TEXTURE0);
        texture2D = glIsEnabled(GL_TEXTURE_2D);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &boundTexture);
        glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &texEnvMode);
        vertexArray = glIsEnabled(GL_VERTEX_ARRAY);
        texCoordArray = glIsEnabled(GL_TEXTURE_COORD_ARRAY);
        colorArray = glIsEnabled(GL_COLOR_ARRAY);
        normalArray = glIsEnabled(GL_NORMAL_ARRAY);
        saveArray(vertex, GL_VERTEX_ARRAY_SIZE, GL_VERTEX_ARRAY_TYPE, GL_VERTEX_ARRAY_STRIDE,
                  GL_VERTEX_ARRAY_BUFFER_BINDING, GL_VERTEX_ARRAY_POINTER);
        saveArray(texCoord, GL_TEXTURE_COORD_ARRAY_SIZE, GL_TEXTURE_COORD_ARRAY_TYPE,
                  GL_TEXTURE_COORD_ARRAY_STRIDE, GL_TEXTURE_COORD_ARRAY_BUFFER_BINDING,
                  GL_TEXTURE_COORD_ARRAY_POINTER);
        saveArray(color, GL_COLOR_ARRAY_SIZE, GL_COLOR_ARRAY_TYPE, GL_COLOR_ARRAY_STRIDE,
                  GL_COLOR_ARRAY_BUFFER_BINDING, GL_COLOR_ARRAY_POINTER);
        glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
        glGetIntegerv(GL_MATRIX_MODE, &matrixMode);
        glGetFloatv(GL_PROJECTION_MATRIX, projection);
        glGetFloatv(GL_MODELVIEW_MATRIX, modelview);
        glGetFloatv(GL_TEXTURE_MATRIX, textureMatrix);
        glGetFloatv(GL_CURRENT_COLOR, currentColor);
        glGetFloatv(GL_COLOR_CLEAR_VALUE, clearColor);
        glGetBooleanv(GL_COLOR_WRITEMASK, colorMask);
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpackAlignment);
    }

    static void saveArray(Array& a, GLenum size, GLenum type, GLenum stride, GLenum buffer, GLenum pointer) {
        glGetIntegerv(size, &a.size);
        glGetIntegerv(type, &a.type);
        glGetIntegerv(stride, &a.stride);
        glGetIntegerv(buffer, &a.buffer);
        glGetPointerv(pointer, &a.pointer);
    }

    static void enable(GLenum cap, GLboolean on) { on ? glEnable(cap) : glDisable(cap); }
    static void enableClient(GLenum cap, GLboolean on) {
        on ? glEnableClientState(cap) : glDisableClientState(cap);
    }

    void restore() const {
        gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, static_cast<GLuint>(framebuffer));
        glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
        glScissor(scissorBox[0], scissorBox[1], scissorBox[2], scissorBox[3]);
        enable(GL_SCISSOR_TEST, scissor);
        enable(GL_BLEND, blend);
        enable(GL_DEPTH_TEST, depthTest);
        enable(GL_CULL_FACE, cullFace);
        enable(GL_ALPHA_TEST, alphaTest);
        enable(GL_LIGHTING, lighting);
        enable(GL_FOG, fog);
        glBlendFunc(static_cast<GLenum>(blendSrc), static_cast<GLenum>(blendDst));
        enable(GL_TEXTURE_2D, texture2D);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(boundTexture));
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, texEnvMode);
        restoreArray(vertex, [](const Array& a) {
            glVertexPointer(a.size, static_cast<GLenum>(a.type), a.stride, a.pointer);
        });
        restoreArray(texCoord, [](const Array& a) {
            glTexCoordPointer(a.size, static_cast<GLenum>(a.type), a.stride, a.pointer);
        });
        restoreArray(color, [](const Array& a) {
            glColorPointer(a.size, static_cast<GLenum>(a.type), a.stride, a.pointer);
        });
        glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(arrayBuffer));
        enableClient(GL_VERTEX_ARRAY, vertexArray);
        enableClient(GL_TEXTURE_COORD_ARRAY, texCoordArray);
        enableClient(GL_COLOR_ARRAY, colorArray);
        enableClient(GL_NORMAL_ARRAY, normalArray);
        glMatrixMode(GL_PROJECTION);
        glLoadMatrixf(projection);
        glMatrixMode(GL_TEXTURE);
        glLoadMatrixf(textureMatrix);
        glMatrixMode(GL_MODELVIEW);
        glLoadMatrixf(modelview);
        glMatrixMode(static_cast<GLenum>(matrixMode));
        glColor4f(currentColor[0], currentColor[1], currentColor[2], currentColor[3]);
        glClearColor(clearColor[0], clearColor[1], clearColor[2], clearColor[3]);
        glColorMask(colorMask[0], colorMask[1], colorMask[2], colorMask[3]);
        glPixelStorei(GL_UNPACK_ALIGNMENT, unpackAlignment);
        glActiveTexture(static_cast<GLenum>(activeTexture));
        glClientActiveTexture(static_cast<GLenum>(clientActiveTexture));
    }

    template <typename F> static void restoreArray(const Array& a, F set) {
        glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(a.buffer));
        set(a);
    }
};

struct RenderTarget {
    GLuint framebuffer = 0;
    GLuint texture = 0;
    int width = 0, height = 0;       // used area, pixels
    int texWidth = 0, texHeight = 0; // allocated

    bool create(int w, int h, bool npot) {
        width = w, height = h;
        texWidth = npot ? w : 1;
        texHeight = npot ? h : 1;
        while (texWidth < w)
            texWidth <<= 1;
        while (texHeight < h)
            texHeight <<= 1;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, texWidth, texHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        gl::ext().genFramebuffers(1, &framebuffer);
        gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, framebuffer);
        gl::ext().framebufferTexture2D(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES, GL_TEXTURE_2D, texture,
                                       0);
        return gl::ext().checkFramebufferStatus(GL_FRAMEBUFFER_OES) == GL_FRAMEBUFFER_COMPLETE_OES;
    }

    void destroy() {
        if (framebuffer)
            gl::ext().deleteFramebuffers(1, &framebuffer);
        if (texture)
            glDeleteTextures(1, &texture);
        framebuffer = texture = 0;
    }
};

// The pixels of `r` in `framebuffer`, bottom row first, RGBA (or BGRA when `bgra`), packed.
bool readPixels(GLuint framebuffer, const PixelRect& r, bool bgra, std::vector<uint8_t>& out) {
    GLint previous = 0, pack = 4;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_OES, &previous);
    glGetIntegerv(GL_PACK_ALIGNMENT, &pack);
    gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    out.resize(static_cast<size_t>(r.w) * static_cast<size_t>(r.h) * 4);
    glReadPixels(r.x, r.y, r.w, r.h, bgra ? GL_BGRA_EXT : GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    glPixelStorei(GL_PACK_ALIGNMENT, pack);
    gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, static_cast<GLuint>(previous));
    return glGetError() == GL_NO_ERROR;
}

// `n` RGBA pixels as BGRA: the read-back stays a plain copy (reading BGRA makes the driver
// convert pixel by pixel, several times slower), and the swap rides on the copy into the window.
void copyRGBAAsBGRA(uint8_t* to, const uint8_t* from, size_t n) {
    // Four pixels at a time in a vector register (GCC and Clang vector types, any target).
    using Four = uint32_t __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Four p;
        std::memcpy(&p, from + 4 * i, 16);
        p = (p & 0xff00ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16);
        std::memcpy(to + 4 * i, &p, 16);
    }
    for (; i < n; ++i) {
        uint32_t p;
        std::memcpy(&p, from + 4 * i, 4);
        p = (p & 0xff00ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16);
        std::memcpy(to + 4 * i, &p, 4);
    }
}

// The landscape target as an opaque image, top row first.
std::optional<Image> readImage(GLuint framebuffer) {
    std::vector<uint8_t> bottomUp;
    if (!readPixels(framebuffer, {0, 0, GLSurface::kScreenWidth, GLSurface::kScreenHeight}, false, bottomUp))
        return std::nullopt;
    const int w = GLSurface::kScreenWidth, h = GLSurface::kScreenHeight;
    const size_t stride = static_cast<size_t>(w) * 4;
    std::vector<uint8_t> px(bottomUp.size());
    for (int y = 0; y < h; ++y)
        std::memcpy(px.data() + static_cast<size_t>(y) * stride,
                    bottomUp.data() + static_cast<size_t>(h - 1 - y) * stride, stride);
    for (size_t i = 3; i < px.size(); i += 4)
        px[i] = 255; // the screen is opaque
    return Image::fromPremultipliedRGBA(w, h, std::move(px), Image::Kind::Opaque);
}

// Clip space of the portrait scene to that of the landscape target: a quarter turn, so that
// the scene's top-left corner lands at the screen's bottom-left. Exact zeros and ones, so
// pixel centres map onto pixel centres.
constexpr GLfloat kSceneTurn[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

} // namespace

struct GLSurface::Impl {
    bool headless = true;
    bool keepsPicture = true;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    SDL_Window* window = nullptr; // window mode: where the frames are shown
    Display* xDisplay = nullptr;  // SDL's connection, on X
    bool readsBGRA = false;       // GL_EXT_read_format_bgra

    // The scene as the game drew it (landscape, kept between frames: a frame the game does not
    // draw shows the last scene again) and the frame as shown: the scene copied, the overlay over it.
    RenderTarget scene, screen;
    RenderTarget backdrop; // the scene drawer's, made when first asked for
    bool backdropFailed = false;
    bool npot = true;
    // What changed since the last present, and whether the screen and the window still hold the
    // last frame (else they get all of the next one).
    Damage sceneDamage{kScreenWidth, kScreenHeight};
    bool screenCurrent = false, windowCurrent = false, hadOverlay = false;
    uint64_t sceneBindings = 0;
    SDL_Surface* shownSurface = nullptr;
    std::vector<PixelRect> presented;
    std::vector<SDL_Rect> windowRects;
    Overlay overlay;
    std::unique_ptr<Canvas> canvas;
    uint64_t presents = 0;
    double lastPresent = -1;
    static constexpr int kBandRows = 64;
    std::vector<uint8_t> pixels;  // window mode: a band of the frame read back, bottom row first
    std::vector<uint8_t> topDown; // the same, top row first, for a window of another size
    bool windowFailureLogged = false;
    // False where SDL may show the window surface with a GL context of its own, which then
    // becomes current.
    bool windowImageIsPlain = false;

    // Where the screen has not been given the frame shown: there the window showed the scene
    // with no overlay over it. The scene and the overlay there are still what was shown (any
    // change since would be damage, presented again), so the screen catches up by composing
    // them anew.
    Damage stale{kScreenWidth, kScreenHeight};
    std::vector<bool> shownFromScene; // per presented rectangle

    void prepareOverlay(); // the overlay's GL state, on the screen framebuffer
    void compose();
    void catchUp();
    void show();
    bool showInOwnImage(); // false where SDL's surface has to show the frame
    bool copyPresented(uint8_t* to, size_t pitch);
    std::vector<PixelRect> presentedInWindow() const;
    void logWindowFailure(const char* why);
    // Window mode on X at the screen's size: the frame's own shared-memory image, made on first
    // use; SDL's window surface where it cannot be had.
    std::unique_ptr<detail::ShmWindowImage> ownImage;
    bool ownImageFailed = false, shownByOwnImage = false;
    // `r` of `from` into `to`'s texture; bindings are left as they were.
    static void copy(const RenderTarget& from, const RenderTarget& to, const PixelRect& r) {
        GLint framebuffer = 0, texture = 0;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING_OES, &framebuffer);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
        gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, from.framebuffer);
        glBindTexture(GL_TEXTURE_2D, to.texture);
        glCopyTexSubImage2D(GL_TEXTURE_2D, 0, r.x, r.y, r.x, r.y, r.w, r.h);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
        gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, static_cast<GLuint>(framebuffer));
    }

    bool current() const { return context != EGL_NO_CONTEXT && eglGetCurrentContext() == context; }

    bool makeCurrent() {
        return current() || eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_TRUE;
    }

    std::optional<Image> read(const RenderTarget& target, const char* failure, Error* error) {
        if (!keepsPicture) {
            setError(error, surfaceError(NoPicture, "this surface keeps no picture"));
            return std::nullopt;
        }
        if (!makeCurrent()) {
            setError(error, surfaceError(ReadFailed, "no current context"));
            return std::nullopt;
        }
        auto image = readImage(target.framebuffer);
        if (!image)
            setError(error, surfaceError(ReadFailed, failure));
        return image;
    }

    // One OpenGL ES 1 context on Mesa's surfaceless platform, the same with and without a
    // window: the frame is drawn offscreen either way, and a window only shows its pixels.
    bool startContext(Error* error) {
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!getPlatformDisplay) {
            setError(error, surfaceError(NoDisplay, "EGL has no eglGetPlatformDisplayEXT"));
            return false;
        }
        // The display stays initialised for the life of the process: terminating it unloads the
        // driver, and making it again costs more than the surface itself.
        static EGLDisplay shared = EGL_NO_DISPLAY;
        if (shared == EGL_NO_DISPLAY) {
            EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
            if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr))
                shared = d;
        }
        display = shared;
        if (display == EGL_NO_DISPLAY) {
            setError(error, surfaceError(NoDisplay, "Mesa's surfaceless EGL platform is not available"));
            return false;
        }
        const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES_BIT, EGL_SURFACE_TYPE, 0,
                                           EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        eglChooseConfig(display, configAttributes, &config, 1, &count);
        eglBindAPI(EGL_OPENGL_ES_API);
        const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 1, EGL_NONE};
        context = eglCreateContext(display, count > 0 ? config : EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT,
                                   contextAttributes);
        if (context == EGL_NO_CONTEXT || !makeCurrent()) {
            setError(error, surfaceError(NoContext, "no OpenGL ES 1 context (EGL error " +
                                                        std::to_string(eglGetError()) + ")"));
            return false;
        }
        if (!gl::loadExtensions(eglLoader)) {
            setError(error, surfaceError(NoFramebuffer, "GL_OES_framebuffer_object is missing"));
            return false;
        }
        readsBGRA = hasExtension("GL_EXT_read_format_bgra");
        return true;
    }

    bool startWindow(const std::string& title, Error* error) {
        SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0"); // we translate input ourselves
        SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "0");
        // Video stays up for the life of the process, as the EGL display does.
        if (!SDL_WasInit(SDL_INIT_VIDEO) && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            setError(error, surfaceError(NoDisplay, std::string("no display: ") + SDL_GetError()));
            return false;
        }
        // SDL falls back to its invisible drivers when no display exists; only take those when asked.
        const char* driver = SDL_GetCurrentVideoDriver();
        const char* asked = SDL_getenv("SDL_VIDEODRIVER");
        if (driver && (!asked || !*asked) &&
            (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0)) {
            setError(error, surfaceError(NoDisplay, "no display"));
            return false;
        }
        // Where the video driver has an image of its own for the window surface (X's, in shared
        // memory where the server offers it), SDL is told to use it rather than a GL texture
        // drawn by its renderer: that would be one more full-screen pass. Other drivers keep
        // SDL's choice.
        windowImageIsPlain = false;
        for (const char* plain : {"x11", "offscreen", "dummy"})
            windowImageIsPlain = windowImageIsPlain || (driver && std::strcmp(driver, plain) == 0);
        if (windowImageIsPlain)
            SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        // A plain window: SDL shows our pixels through its window surface, which costs the
        // server one copy a frame.
        window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kScreenWidth,
                                  kScreenHeight, SDL_WINDOW_RESIZABLE);
        if (!window) {
            setError(error, surfaceError(NoDisplay, std::string("cannot open a window: ") + SDL_GetError()));
            return false;
        }
        // The X server going away ends the game as closing its window does (Screen).
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11)
            DisplayConnection::watch(info.info.x11.display);
        return startContext(error);
    }

    void stop() {
        if (context != EGL_NO_CONTEXT && makeCurrent()) {
            canvas.reset();
            scene.destroy();
            screen.destroy();
            backdrop.destroy();
        }
        canvas.reset();
        gl::setContextGeneration(0);
        if (context != EGL_NO_CONTEXT) {
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            eglDestroyContext(display, context);
        }
        ownImage.reset(); // before the window it shows into
        // A window whose server went away is gone with it; SDL would wait for its answer for ever.
        if (window && !DisplayConnection::lost())
            SDL_DestroyWindow(window);
        xDisplay = nullptr;
        context = EGL_NO_CONTEXT;
        display = EGL_NO_DISPLAY;
        window = nullptr;
    }

    // Window area (in window coordinates) that shows the 4:3 screen.
    Rect letterbox(double w, double h) const {
        const double scale = std::min(w / kScreenWidth, h / kScreenHeight);
        const double vw = kScreenWidth * scale, vh = kScreenHeight * scale;
        return Rect((w - vw) / 2, (h - vh) / 2, vw, vh);
    }
};

GLSurface::GLSurface() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<GLSurface> GLSurface::create(const Options& options, Error* error) {
    if (gCurrent) {
        setError(error, surfaceError(AlreadyExists, "a GL surface already exists"));
        return nullptr;
    }
    std::unique_ptr<GLSurface> surface(new GLSurface());
    Impl& m = *surface->impl_;
    m.headless = options.headless;
    m.keepsPicture = !options.headless || options.keepsPicture;
    if (!(m.headless ? m.startContext(error) : m.startWindow(options.title, error))) {
        m.stop();
        return nullptr;
    }
    gl::setContextGeneration(++gGenerations);
    const bool npot = m.npot = hasExtension("GL_OES_texture_npot");
    // Without a picture the targets are one pixel: viewports stay full size, and the rasteriser
    // clips every primitive to the framebuffer.
    const int w = m.keepsPicture ? kScreenWidth : 1, h = m.keepsPicture ? kScreenHeight : 1;
    if (!m.scene.create(w, h, npot) || !m.screen.create(w, h, npot)) {
        setError(error, surfaceError(NoFramebuffer, "the scene framebuffer is incomplete"));
        m.stop();
        return nullptr;
    }
    m.canvas = std::make_unique<Canvas>();
    // The game's surface: viewport and scissor box cover it from the start.
    glViewport(0, 0, kScreenWidth, kScreenHeight);
    glScissor(0, 0, kScreenWidth, kScreenHeight);
    glClearColor(0, 0, 0, 1);
    for (GLuint framebuffer : {m.screen.framebuffer, m.scene.framebuffer}) {
        gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, framebuffer);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    gCurrent = surface.get();
    return surface;
}

GLSurface* GLSurface::current() {
    return gCurrent;
}

GLSurface::~GLSurface() {
    impl_->stop();
    if (gCurrent == this)
        gCurrent = nullptr;
}

bool GLSurface::isHeadless() const {
    return impl_->headless;
}

bool GLSurface::makeCurrent() {
    if (impl_->makeCurrent())
        return true;
    log("Failed to set current context in GLSurface::makeCurrent");
    return false;
}

bool GLSurface::isCurrentContext() const {
    return impl_->current();
}

bool GLSurface::clearCurrent() {
    return eglMakeCurrent(impl_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) == EGL_TRUE;
}

void GLSurface::bindSceneFramebuffer() {
    if (!makeCurrent())
        return;
    gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, impl_->scene.framebuffer);
    impl_->sceneDamage.addAll();
    ++impl_->sceneBindings;
}

uint64_t GLSurface::sceneBindings() const {
    return impl_->sceneBindings;
}

bool GLSurface::drawIntoBackdrop(const std::function<void()>& draw) {
    Impl& m = *impl_;
    if (!m.keepsPicture || m.backdropFailed || !makeCurrent())
        return false;
    GLint framebuffer = 0, texture = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_OES, &framebuffer);
    if (!m.backdrop.framebuffer) {
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
        const bool made = m.backdrop.create(kScreenWidth, kScreenHeight, m.npot);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
        if (!made) {
            m.backdrop.destroy();
            m.backdropFailed = true;
            gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, static_cast<GLuint>(framebuffer));
            return false;
        }
    }
    gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, m.backdrop.framebuffer);
    draw();
    gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, static_cast<GLuint>(framebuffer));
    return true;
}

void GLSurface::copyBackdropToScene(const PixelRect& r) {
    if (impl_->backdrop.framebuffer && makeCurrent())
        Impl::copy(impl_->backdrop, impl_->scene, r);
}

void GLSurface::setSceneDamage(const Damage& damage) {
    impl_->sceneDamage.clear();
    for (const PixelRect& r : damage.rects())
        impl_->sceneDamage.add(r);
}

void GLSurface::invalidateWindow() {
    impl_->windowCurrent = false;
}

void GLSurface::waitUntilShown() {
    if (impl_->ownImage)
        impl_->ownImage->waitForLastPut();
}

const std::vector<PixelRect>& GLSurface::lastPresentedRects() const {
    return impl_->presented;
}

unsigned GLSurface::sceneFramebuffer() const {
    return impl_->scene.framebuffer;
}

void GLSurface::loadSceneProjection() {
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixf(kSceneTurn);
}

void GLSurface::setOverlay(Overlay overlay) {
    impl_->overlay = std::move(overlay);
}

// The frame: the scene, already landscape, copied as it is (a plain copy of rows, no drawing),
// and the overlay drawn over it, both only where the scene or the overlay changed. The overlay
// is recorded first, as what it changed is known only once it is drawn.
void GLSurface::Impl::prepareOverlay() {
    gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, screen.framebuffer);
    glViewport(0, 0, kScreenWidth, kScreenHeight);
    for (GLenum cap :
         {GL_SCISSOR_TEST, GL_DEPTH_TEST, GL_CULL_FACE, GL_ALPHA_TEST, GL_LIGHTING, GL_FOG, GL_BLEND})
        glDisable(cap);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glMatrixMode(GL_TEXTURE);
    glLoadIdentity();
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrthof(0, kScreenWidth, kScreenHeight, 0, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glDisableClientState(GL_COLOR_ARRAY);
    glDisableClientState(GL_NORMAL_ARRAY);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glColor4f(1, 1, 1, 1);
}

void GLSurface::Impl::compose() {
    Damage damage = sceneDamage;
    sceneDamage.clear();
    if (!screenCurrent || !keepsPicture)
        damage.addAll();
    bool copiedAll = false;
    auto copyAll = [&] {
        if (keepsPicture)
            copy(scene, screen, damage.bounds());
        copiedAll = true;
    };
    gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, screen.framebuffer);
    glViewport(0, 0, kScreenWidth, kScreenHeight);
    if (overlay) {
        prepareOverlay();
        // Without a picture there is nothing to spare: the overlay draws as it goes.
        if (damage.isFull())
            copyAll();
        canvas->setRecording(!copiedAll, copyAll);
        canvas->beginFrame(1, 1, 0, 0, kScreenHeight);
        overlay(*canvas);
        canvas->endFrame();
        if (canvas->drewDuringFrame())
            damage.addAll();
        else
            canvas->addChanges(damage);
    } else if (hadOverlay) {
        damage.addAll(); // what it drew last goes
    }
    hadOverlay = static_cast<bool>(overlay);
    presented = damage.rects();
    shownFromScene.assign(presented.size(), false);
    if (copiedAll)
        stale.clear();
    if (!copiedAll && keepsPicture) {
        for (size_t i = 0; i < presented.size(); ++i) {
            const PixelRect& r = presented[i];
            const bool overlayDraws = overlay && canvas->drawsWithin(r);
            // The window takes the scene's own pixels where nothing lies over them: the screen
            // catches up only when it is read.
            if (window && !overlayDraws) {
                shownFromScene[i] = true;
                stale.add(r);
                continue;
            }
            copy(scene, screen, r);
            if (overlay)
                canvas->replay(r);
        }
    }
    screenCurrent = true;
}

void GLSurface::Impl::catchUp() {
    if (stale.isEmpty() || !keepsPicture)
        return;
    SavedState saved;
    saved.save();
    prepareOverlay();
    for (const PixelRect& r : stale.rects()) {
        copy(scene, screen, r);
        if (hadOverlay)
            canvas->replay(r);
    }
    stale.clear();
    saved.restore();
}

// Window mode: the composed frame into the window, through SDL's window surface. The window
// shows exactly the pixels a snapshot reads; a window of another size gets them scaled into
// its 4:3 box.
// The presented rectangles into a top-down BGRA window image: read back from the scene or the
// screen, whichever holds the frame there, and turned the window's way up.
bool GLSurface::Impl::copyPresented(uint8_t* to, size_t pitch) {
    for (size_t i = 0; i < presented.size(); ++i) {
        const PixelRect& r = presented[i];
        const GLuint from = shownFromScene[i] ? scene.framebuffer : screen.framebuffer;
        // In bands of rows, so that a whole frame needs no frame-sized buffer.
        for (int y0 = r.y; y0 < r.y + r.h; y0 += kBandRows) {
            const PixelRect band{r.x, y0, r.w, std::min(kBandRows, r.y + r.h - y0)};
            if (!readPixels(from, band, false, pixels))
                return false;
            // GL's rows run bottom-up, the window's top-down.
            const size_t stride = static_cast<size_t>(band.w) * 4;
            const int top = kScreenHeight - band.y - band.h;
            for (int y = 0; y < band.h; ++y)
                copyRGBAAsBGRA(to + static_cast<size_t>(top + y) * pitch + static_cast<size_t>(band.x) * 4,
                               pixels.data() + static_cast<size_t>(band.h - 1 - y) * stride,
                               static_cast<size_t>(band.w));
        }
    }
    return true;
}

// The presented rectangles in window pixels (top row 0).
std::vector<PixelRect> GLSurface::Impl::presentedInWindow() const {
    std::vector<PixelRect> rects;
    for (const PixelRect& r : presented)
        rects.push_back({r.x, kScreenHeight - r.y - r.h, r.w, r.h});
    return rects;
}

void GLSurface::Impl::logWindowFailure(const char* why) {
    if (!windowFailureLogged)
        logf("cannot show the frame in the window: %s", why);
    windowFailureLogged = true;
}

// A window of the screen's size on X: the frame goes through our own shared-memory image.
bool GLSurface::Impl::showInOwnImage() {
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    if (w != kScreenWidth || h != kScreenHeight)
        return false;
    if (!ownImage && !ownImageFailed) {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11)
            ownImage = detail::ShmWindowImage::create(DisplayString(info.info.x11.display), info.info.x11.window,
                                                      kScreenWidth, kScreenHeight);
        ownImageFailed = !ownImage;
    }
    if (!ownImage)
        return false;
    if (!shownByOwnImage || !windowCurrent) {
        catchUp();
        presented = {PixelRect{0, 0, kScreenWidth, kScreenHeight}};
        shownFromScene = {false};
    }
    windowCurrent = false;
    shownSurface = nullptr;
    shownByOwnImage = true;
    uint8_t* to = ownImage->pixels();
    if (!to) { // the connection is gone: SDL's surface from the next frame on
        ownImage.reset();
        ownImageFailed = true;
        shownByOwnImage = false;
        return true;
    }
    if (!copyPresented(to, ownImage->stride())) {
        logWindowFailure("reading the frame failed");
        return true;
    }
    if (!ownImage->put(presentedInWindow()))
        return true;
    windowCurrent = true;
    return true;
}

void GLSurface::Impl::show() {
    if (DisplayConnection::lost())
        return; // nothing to show on: the game is ending
    if (showInOwnImage())
        return;
    shownByOwnImage = false;
    SDL_Surface* out = SDL_GetWindowSurface(window);
    uint32_t bgra[4] = {};
    int bpp = 0;
    SDL_PixelFormatEnumToMasks(SDL_PIXELFORMAT_BGRA32, &bpp, &bgra[0], &bgra[1], &bgra[2], &bgra[3]);
    const bool bgraWindow = out && out->format->BytesPerPixel == 4 && out->format->Rmask == bgra[0] &&
                            out->format->Gmask == bgra[1] && out->format->Bmask == bgra[2];
    const bool asRead = bgraWindow && readsBGRA;
    const bool inPlace = bgraWindow && out->w == kScreenWidth && out->h == kScreenHeight;
    // A new window surface (resized) or lost pixels: all of the frame.
    if (!inPlace || out != shownSurface || !windowCurrent) {
        catchUp();
        presented = {PixelRect{0, 0, kScreenWidth, kScreenHeight}};
        shownFromScene = {false};
    }
    shownSurface = out;
    windowCurrent = false;
    if (!out) {
        logWindowFailure(SDL_GetError());
        return;
    }
    const size_t screenStride = static_cast<size_t>(kScreenWidth) * 4;
    if (inPlace) {
        const bool locks = SDL_MUSTLOCK(out);
        if (locks && SDL_LockSurface(out) != 0)
            return;
        const bool copied = copyPresented(static_cast<uint8_t*>(out->pixels), static_cast<size_t>(out->pitch));
        if (locks)
            SDL_UnlockSurface(out);
        if (!copied) {
            logWindowFailure("reading the frame failed");
            return;
        }
        windowRects.clear();
        for (const PixelRect& r : presentedInWindow())
            windowRects.push_back({r.x, r.y, r.w, r.h});
        if (!windowRects.empty())
            SDL_UpdateWindowSurfaceRects(window, windowRects.data(), static_cast<int>(windowRects.size()));
    } else {
        if (!readPixels(screen.framebuffer, {0, 0, kScreenWidth, kScreenHeight}, asRead, pixels)) {
            logWindowFailure("reading the frame failed");
            return;
        }
        topDown.resize(pixels.size());
        for (int y = 0; y < kScreenHeight; ++y)
            std::memcpy(topDown.data() + static_cast<size_t>(y) * screenStride,
                        pixels.data() + static_cast<size_t>(kScreenHeight - 1 - y) * screenStride,
                        screenStride);
        SDL_Surface* frame = SDL_CreateRGBSurfaceWithFormatFrom(
            topDown.data(), kScreenWidth, kScreenHeight, 32, static_cast<int>(screenStride),
            asRead ? out->format->format : static_cast<uint32_t>(SDL_PIXELFORMAT_RGBA32));
        if (!frame)
            return;
        const Rect box = letterbox(out->w, out->h);
        SDL_Rect to{static_cast<int>(box.minX()), static_cast<int>(box.minY()), static_cast<int>(box.width()),
                    static_cast<int>(box.height())};
        SDL_FillRect(out, nullptr, SDL_MapRGB(out->format, 0, 0, 0)); // the letterbox bars
        if (asRead)
            SDL_SoftStretchLinear(frame, nullptr, out, &to);
        else
            SDL_BlitScaled(frame, nullptr, out, &to);
        SDL_FreeSurface(frame);
        SDL_UpdateWindowSurface(window);
    }
    windowCurrent = true;
    if (!windowImageIsPlain)
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
}

bool GLSurface::present() {
    Impl& m = *impl_;
    if (!makeCurrent()) {
        log("Failed to present: no current context");
        return false;
    }
    SavedState saved;
    saved.save();
    m.compose();
    if (m.window)
        m.show();
    saved.restore();
    ++m.presents;
    gProcessPresents.fetch_add(1, std::memory_order_relaxed);
    m.lastPresent = Clock::now();
    return true;
}

uint64_t GLSurface::processPresentCount() {
    return gProcessPresents.load(std::memory_order_relaxed);
}

uint64_t GLSurface::presentCount() const {
    return impl_->presents;
}
double GLSurface::lastPresentTime() const {
    return impl_->lastPresent;
}

std::optional<Image> GLSurface::snapshot(Error* error) const {
    if (impl_->makeCurrent())
        impl_->catchUp();
    return impl_->read(impl_->screen, "reading the screen failed", error);
}

bool GLSurface::writeScreenshot(const std::string& path, Error* error) const {
    auto image = snapshot(error);
    return image && image->writePNG(path, error);
}

std::optional<Image> GLSurface::readScene(Error* error) const {
    auto landscape = impl_->read(impl_->scene, "reading the scene failed", error);
    if (!landscape)
        return std::nullopt;
    // Portrait pixel (x, y) is landscape pixel (y, 767 - x).
    std::vector<uint8_t> px(static_cast<size_t>(kSceneWidth) * kSceneHeight * 4);
    const uint8_t* from = landscape->pixels();
    for (int y = 0; y < kSceneHeight; ++y)
        for (int x = 0; x < kSceneWidth; ++x)
            std::memcpy(px.data() + (static_cast<size_t>(y) * kSceneWidth + x) * 4,
                        from + (static_cast<size_t>(kScreenHeight - 1 - x) * kScreenWidth + y) * 4, 4);
    return Image::fromPremultipliedRGBA(kSceneWidth, kSceneHeight, std::move(px), Image::Kind::Opaque);
}

int GLSurface::eventDescriptor() const {
    if (!impl_->window)
        return -1;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(impl_->window, &info) || info.subsystem != SDL_SYSWM_X11)
        return -1;
    return ConnectionNumber(info.info.x11.display);
}

bool GLSurface::displayHasEvents(bool flush) const {
    if (!impl_->window || DisplayConnection::lost())
        return false;
    if (!impl_->xDisplay) {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!SDL_GetWindowWMInfo(impl_->window, &info) || info.subsystem != SDL_SYSWM_X11)
            return true; // not X: let SDL look
        impl_->xDisplay = info.info.x11.display;
    }
    return XEventsQueued(impl_->xDisplay, flush ? QueuedAfterFlush : QueuedAfterReading) > 0;
}

uint32_t GLSurface::windowID() const {
    return impl_->window ? SDL_GetWindowID(impl_->window) : 0;
}

Size GLSurface::windowSize() const {
    if (!impl_->window)
        return {kScreenWidth, kScreenHeight};
    int w = 0, h = 0;
    SDL_GetWindowSize(impl_->window, &w, &h);
    return {static_cast<double>(w), static_cast<double>(h)};
}

Point GLSurface::windowToScreen(Point p) const {
    const Size size = windowSize();
    const Rect box = impl_->letterbox(size.width, size.height);
    if (box.isEmpty())
        return p;
    return {(p.x - box.minX()) * kScreenWidth / box.width(),
            (p.y - box.minY()) * kScreenHeight / box.height()};
}

} // namespace plat
