#include "platform/gfx/GLSurface.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/gfx/Canvas.h"
#include "platform/gfx/Image.h"
#include "platform/gfx/detail/GL.h"

namespace plat {
namespace {

GLSurface* gCurrent = nullptr;
uint64_t gGenerations = 0;

Error surfaceError(long code, const std::string& what) {
    return Error(GLSurface::kErrorDomain, code, what);
}

void* eglLoader(const char* name) {
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}
void* sdlLoader(const char* name) {
    return SDL_GL_GetProcAddress(name);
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

    bool create(int w, int h, GLenum format, GLenum type, bool npot) {
        width = w, height = h;
        texWidth = npot ? w : 1;
        texHeight = npot ? h : 1;
        while (texWidth < w)
            texWidth <<= 1;
        while (texHeight < h)
            texHeight <<= 1;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        // Both targets are copied pixel for pixel (the scene turned a quarter, the screen into
        // a window of its size): nearest sampling is exact there and much cheaper.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), texWidth, texHeight, 0, format, type,
                     nullptr);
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

    float maxS() const { return static_cast<float>(width) / static_cast<float>(texWidth); }
    float maxT() const { return static_cast<float>(height) / static_cast<float>(texHeight); }
};

std::optional<Image> readFramebuffer(GLuint framebuffer, int w, int h) {
    GLint previous = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_OES, &previous);
    gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, framebuffer);
    GLint pack = 4;
    glGetIntegerv(GL_PACK_ALIGNMENT, &pack);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    std::vector<uint8_t> bottomUp(static_cast<size_t>(w) * h * 4);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
    glPixelStorei(GL_PACK_ALIGNMENT, pack);
    gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, static_cast<GLuint>(previous));
    if (glGetError() != GL_NO_ERROR)
        return std::nullopt;
    std::vector<uint8_t> px(bottomUp.size());
    const size_t stride = static_cast<size_t>(w) * 4;
    for (int y = 0; y < h; ++y)
        std::memcpy(px.data() + y * stride, bottomUp.data() + (h - 1 - y) * stride, stride);
    for (size_t i = 3; i < px.size(); i += 4)
        px[i] = 255; // the screen is opaque
    return Image::fromPremultipliedRGBA(w, h, std::move(px), Image::Kind::Opaque);
}

// Filtering of the bound texture.
void setFilter(GLint filter) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
}

// One textured quad from screen points, with texture coordinates per corner (TL, TR, BL, BR).
void drawScreenQuad(GLuint texture, float x0, float y0, float x1, float y1, const GLfloat st[8]) {
    const GLfloat xy[8] = {x0, y0, x1, y0, x0, y1, x1, y1};
    glBindTexture(GL_TEXTURE_2D, texture);
    glVertexPointer(2, GL_FLOAT, 0, xy);
    glTexCoordPointer(2, GL_FLOAT, 0, st);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

} // namespace

struct GLSurface::Impl {
    bool headless = true;
    bool keepsPicture = true;
    // Headless
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    // Window
    SDL_Window* window = nullptr;
    SDL_GLContext glContext = nullptr;

    RenderTarget scene, output;
    Overlay overlay;
    std::unique_ptr<Canvas> canvas;
    uint64_t presents = 0;
    double lastPresent = -1;
    bool outputStale = false; // window mode: the screen target lags the last present

    void compose(GLuint framebuffer, const Rect& box, int targetHeight);

    bool current() const {
        if (headless)
            return context != EGL_NO_CONTEXT && eglGetCurrentContext() == context;
        return glContext && SDL_GL_GetCurrentContext() == glContext;
    }

    bool makeCurrent() {
        if (current())
            return true;
        if (headless)
            return eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_TRUE;
        return SDL_GL_MakeCurrent(window, glContext) == 0;
    }

    // The w x h picture of `target`, top row first.
    std::optional<Image> read(const RenderTarget& target, int w, int h, const char* failure, Error* error) {
        if (!keepsPicture) {
            setError(error, surfaceError(NoPicture, "this surface keeps no picture"));
            return std::nullopt;
        }
        if (!makeCurrent()) {
            setError(error, surfaceError(ReadFailed, "no current context"));
            return std::nullopt;
        }
        auto image = readFramebuffer(target.framebuffer, w, h);
        if (!image)
            setError(error, surfaceError(ReadFailed, failure));
        return image;
    }

    bool startHeadless(Error* error) {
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
            // One pixel needs no rasteriser threads, whose hand-offs would then cost more than
            // the drawing (Mesa reads this when the driver loads; a choice already made stands).
            if (!keepsPicture)
                setenv("LP_NUM_THREADS", "0", 0);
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
        return gl::loadExtensions(eglLoader) ||
               (setError(error, surfaceError(NoFramebuffer, "GL_OES_framebuffer_object is missing")), false);
    }

    bool startWindow(const std::string& title, Error* error) {
        SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0"); // we translate input ourselves
        SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "0");
        // Video and the GL library stay up for the life of the process, as the EGL display does
        // headless: unloading the driver leaks inside it, and loading it again is slow.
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
        static const bool glLoaded = SDL_GL_LoadLibrary(nullptr) == 0;
        if (!glLoaded) {
            setError(error, surfaceError(NoContext, std::string("no GL library: ") + SDL_GetError()));
            return false;
        }
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 1);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);
        SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kScreenWidth,
                                  kScreenHeight,
                                  SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
        if (!window) {
            setError(error, surfaceError(NoDisplay, std::string("cannot open a window: ") + SDL_GetError()));
            return false;
        }
        glContext = SDL_GL_CreateContext(window);
        if (!glContext || !makeCurrent()) {
            setError(error,
                     surfaceError(NoContext, std::string("no OpenGL ES 1 context: ") + SDL_GetError()));
            return false;
        }
        SDL_GL_SetSwapInterval(1);
        return gl::loadExtensions(sdlLoader) ||
               (setError(error, surfaceError(NoFramebuffer, "GL_OES_framebuffer_object is missing")), false);
    }

    void stop() {
        if (context != EGL_NO_CONTEXT || glContext) {
            if (makeCurrent()) {
                canvas.reset();
                scene.destroy();
                output.destroy();
            }
        }
        canvas.reset();
        gl::setContextGeneration(0);
        if (context != EGL_NO_CONTEXT) {
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            eglDestroyContext(display, context);
        }
        if (glContext)
            SDL_GL_DeleteContext(glContext);
        if (window)
            SDL_DestroyWindow(window);
        context = EGL_NO_CONTEXT;
        display = EGL_NO_DISPLAY;
        glContext = nullptr;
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
    if (!(m.headless ? m.startHeadless(error) : m.startWindow(options.title, error))) {
        m.stop();
        return nullptr;
    }
    gl::setContextGeneration(++gGenerations);
    const bool npot = hasExtension("GL_OES_texture_npot");
    // Without a picture the targets are one pixel: viewports stay full size, and the rasteriser
    // clips every primitive to the framebuffer.
    const int scale = m.keepsPicture ? 1 : 0;
    if (!m.scene.create(std::max(1, kSceneWidth * scale), std::max(1, kSceneHeight * scale), GL_RGB,
                        GL_UNSIGNED_SHORT_5_6_5, npot) ||
        !m.output.create(std::max(1, kScreenWidth * scale), std::max(1, kScreenHeight * scale), GL_RGBA,
                         GL_UNSIGNED_BYTE, npot)) {
        setError(error, surfaceError(NoFramebuffer, "the scene framebuffer is incomplete"));
        m.stop();
        return nullptr;
    }
    m.canvas = std::make_unique<Canvas>();
    // The game's surface: viewport and scissor box cover it from the start.
    gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, m.scene.framebuffer);
    glViewport(0, 0, kSceneWidth, kSceneHeight);
    glScissor(0, 0, kSceneWidth, kSceneHeight);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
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
    if (impl_->headless)
        return eglMakeCurrent(impl_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) == EGL_TRUE;
    return SDL_GL_MakeCurrent(impl_->window, nullptr) == 0;
}

void GLSurface::bindSceneFramebuffer() {
    if (!makeCurrent())
        return;
    gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, impl_->scene.framebuffer);
}

unsigned GLSurface::sceneFramebuffer() const {
    return impl_->scene.framebuffer;
}

void GLSurface::setOverlay(Overlay overlay) {
    impl_->overlay = std::move(overlay);
}

// The frame: the portrait scene turned by -90 degrees and the overlay over it, drawn straight
// into `framebuffer` (the window's own, or the headless screen) at `box`, in pixels of a target
// `targetHeight` pixels high. The window and the headless screen take this one path, so a
// screenshot holds what the window shows.
void GLSurface::Impl::compose(GLuint framebuffer, const Rect& box, int targetHeight) {
    gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, framebuffer);
    glViewport(static_cast<GLint>(box.minX()), static_cast<GLint>(targetHeight - box.maxY()),
               static_cast<GLsizei>(box.width()), static_cast<GLsizei>(box.height()));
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

    // Screen (X, Y) shows scene point (768 - Y, X), and the scene texture's rows run bottom-up.
    // Pixel for pixel, nearest sampling is exact and far cheaper than linear.
    const bool oneToOne =
        static_cast<int>(box.width()) == kScreenWidth && static_cast<int>(box.height()) == kScreenHeight;
    const float s = scene.maxS(), t = scene.maxT();
    const GLfloat st[8] = {s, t, s, 0, 0, t, 0, 0};
    glBindTexture(GL_TEXTURE_2D, scene.texture);
    setFilter(oneToOne ? GL_NEAREST : GL_LINEAR);
    drawScreenQuad(scene.texture, 0, 0, kScreenWidth, kScreenHeight, st);
    if (overlay) {
        canvas->beginFrame(box.width() / kScreenWidth, box.height() / kScreenHeight, box.minX(), box.minY(),
                           targetHeight);
        overlay(*canvas);
        canvas->endFrame();
    }
}

bool GLSurface::present() {
    Impl& m = *impl_;
    if (!makeCurrent()) {
        log("Failed to present: no current context");
        return false;
    }
    SavedState saved;
    saved.save();
    if (m.headless) {
        m.compose(m.output.framebuffer, Rect(0, 0, kScreenWidth, kScreenHeight), m.output.height);
    } else {
        // Straight into the window: no screen-sized copy between the scene and what is shown.
        int dw = 0, dh = 0;
        SDL_GL_GetDrawableSize(m.window, &dw, &dh);
        gl::ext().bindFramebuffer(GL_FRAMEBUFFER_OES, 0);
        glDisable(GL_SCISSOR_TEST);
        glViewport(0, 0, dw, dh);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT); // the letterbox bars
        m.compose(0, m.letterbox(dw, dh), dh);
        SDL_GL_SwapWindow(m.window);
        m.outputStale = true;
    }
    saved.restore();
    ++m.presents;
    m.lastPresent = Clock::now();
    return true;
}

uint64_t GLSurface::presentCount() const {
    return impl_->presents;
}
double GLSurface::lastPresentTime() const {
    return impl_->lastPresent;
}

std::optional<Image> GLSurface::snapshot(Error* error) const {
    Impl& m = *impl_;
    if (!m.headless && m.outputStale && m.presents > 0 && m.makeCurrent()) {
        // The window's buffer is gone once swapped: the same frame again, at the screen's size.
        SavedState saved;
        saved.save();
        m.compose(m.output.framebuffer, Rect(0, 0, kScreenWidth, kScreenHeight), m.output.height);
        saved.restore();
        m.outputStale = false;
    }
    return m.read(m.output, kScreenWidth, kScreenHeight, "reading the screen failed", error);
}

bool GLSurface::writeScreenshot(const std::string& path, Error* error) const {
    auto image = snapshot(error);
    return image && image->writePNG(path, error);
}

std::optional<Image> GLSurface::readScene(Error* error) const {
    return impl_->read(impl_->scene, kSceneWidth, kSceneHeight, "reading the scene failed", error);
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
