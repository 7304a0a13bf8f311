// The window on a real X display. The event pump: SDL is asked for events only when the display
// has some, so a click must still get through whether it wakes the sleeping loop or was already
// taken off the connection by the display library. The window's pixels: each present hands the
// display only what changed, without waiting for it, and the window must still hold every frame
// exactly as a snapshot reads it.
#include <GLES/gl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "platform/gfx/GLSurface.h"
#include "platform/gfx/Image.h"
#include "platform/ui/GLView.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "support/OwnDisplay.h"
#include "support/RunMainUntil.h"

#include <gtest/gtest.h>
// Last: Xlib's macros (None, Bool, Status) would clash with the names above.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using plat::ui::TouchPhase;

// SDL's video on `display` for the test's length; down again before the display goes.
class SdlOnDisplay {
public:
    explicit SdlOnDisplay(const std::string& display) {
        if (const char* d = std::getenv("DISPLAY"))
            saved_ = d, hadDisplay_ = true;
        setenv("DISPLAY", display.c_str(), 1);
        if (const char* driver = std::getenv("SDL_VIDEODRIVER"))
            savedDriver_ = driver, hadDriver_ = true;
        unsetenv("SDL_VIDEODRIVER");
        SDL_QuitSubSystem(SDL_INIT_VIDEO); // another test's driver
        // A click right after the window takes the focus would otherwise be dropped.
        SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    }
    ~SdlOnDisplay() {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        hadDisplay_ ? setenv("DISPLAY", saved_.c_str(), 1) : unsetenv("DISPLAY");
        if (hadDriver_)
            setenv("SDL_VIDEODRIVER", savedDriver_.c_str(), 1);
    }
    SdlOnDisplay(const SdlOnDisplay&) = delete;
    SdlOnDisplay& operator=(const SdlOnDisplay&) = delete;

private:
    std::string saved_, savedDriver_;
    bool hadDisplay_ = false, hadDriver_ = false;
};

// A window surface on an Xvfb of the test's own.
class OnOwnDisplay : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
        sdl = std::make_unique<SdlOnDisplay>(display.name());
        plat::GLSurface::Options options;
        options.headless = false;
        plat::Error error;
        surface = plat::GLSurface::create(options, &error);
        ASSERT_TRUE(surface) << error.localizedDescription();
    }
    void TearDown() override {
        surface.reset();
        sdl.reset(); // SDL's video goes before the display
    }
    testsupport::OwnDisplay display;
    std::unique_ptr<SdlOnDisplay> sdl;
    std::unique_ptr<plat::GLSurface> surface;
};
using XEventPumpTest = OnOwnDisplay;
using XWindowImageTest = OnOwnDisplay;

TEST_F(XEventPumpTest, AClickGetsThroughWhetherItWakesTheLoopOrAPresentReadItFirst) {
    ASSERT_GE(surface->eventDescriptor(), 0);

    auto window = std::make_shared<plat::ui::Window>();
    std::vector<TouchPhase> seen;
    auto gl = std::make_shared<plat::ui::GLView>(plat::Rect(0, 0, 1024, 768));
    gl->setTouchHandler([&seen](TouchPhase phase, const plat::ui::TouchSet&, const plat::ui::Event&) {
        seen.push_back(phase);
    });
    window->addSubview(gl);
    {
        plat::ui::Screen screen(*surface, window);
        screen.installEventPump();

        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        ASSERT_TRUE(SDL_GetWindowWMInfo(SDL_GetWindowFromID(surface->windowID()), &info));
        const ::Window target = info.info.x11.window;
        Display* peer = XOpenDisplay(display.name().c_str());
        ASSERT_NE(peer, nullptr);
        // The server has handed the event to the game's connection once the peer's round trip
        // is answered: both go out in the same flush.
        auto button = [&](bool press) {
            XEvent event{};
            event.xbutton.type = press ? ButtonPress : ButtonRelease;
            event.xbutton.display = peer;
            event.xbutton.window = target;
            event.xbutton.root = DefaultRootWindow(peer);
            event.xbutton.button = Button1;
            event.xbutton.x = 300;
            event.xbutton.y = 200;
            event.xbutton.same_screen = True;
            XSendEvent(peer, target, True, press ? ButtonPressMask : ButtonReleaseMask, &event);
            XSync(peer, False);
        };
        // Let the window's own start-up events (mapping, exposure, focus) be taken first.
        ASSERT_TRUE(testsupport::runMainUntil([&] { return surface->displayHasEvents(true) == false; }, 30));

        button(true);
        EXPECT_TRUE(testsupport::runMainUntil([&] { return !seen.empty(); }, 30))
            << "a press on a sleeping loop";

        button(false);
        surface->present(); // may read the release off the connection
        EXPECT_TRUE(testsupport::runMainUntil([&] { return seen.size() >= 2; }, 30))
            << "a release read by a present";
        EXPECT_EQ(seen, (std::vector<TouchPhase>{TouchPhase::Began, TouchPhase::Ended}));
        XCloseDisplay(peer);
        screen.removeEventPump();
    }
    surface.reset();
}

// Pixels where the window, as the display holds it (read on another connection), differs from
// `frame`; -1 when the window cannot be read as 32-bit pixels.
// A window opens without the keyboard focus, which its display gives it once it is shown (a
// window manager, or here the pointer over it or a peer's request): until then it counts as
// unfocused, so a video an ad starts meanwhile waits (the ad views' own tests), and the focus's
// coming is heard once. Closed, the focus counts as present again, as without a window.
TEST_F(XEventPumpTest, AWindowHasTheFocusOnlyOnceItsDisplayGivesIt) {
    plat::Application& app = plat::Application::sharedApplication();
    app.windowDidGainFocus(); // as an earlier window left it
    int gained = 0;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        plat::Application::WindowDidGainFocusNotification, nullptr,
        [&](const plat::Notification&) { ++gained; });
    auto window = std::make_shared<plat::ui::Window>();
    {
        plat::ui::Screen screen(*surface, window);
        EXPECT_FALSE(app.windowHasFocus()) << "a window just opened";
        screen.installEventPump();
        ASSERT_TRUE(testsupport::runMainUntil([&] { return surface->displayHasEvents(true) == false; }, 30));
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        ASSERT_TRUE(SDL_GetWindowWMInfo(SDL_GetWindowFromID(surface->windowID()), &info));
        Display* peer = XOpenDisplay(display.name().c_str());
        ASSERT_NE(peer, nullptr);
        // Shown by now (its mapping was among the events taken): the focus may be asked for it.
        XWindowAttributes attributes{};
        ASSERT_TRUE(XGetWindowAttributes(peer, info.info.x11.window, &attributes));
        ASSERT_EQ(attributes.map_state, IsViewable);
        XSetInputFocus(peer, info.info.x11.window, RevertToPointerRoot, CurrentTime);
        XSync(peer, False);
        EXPECT_TRUE(testsupport::runMainUntil([&] { return app.windowHasFocus(); }, 30));
        EXPECT_EQ(gained, 1);
        XCloseDisplay(peer);
        screen.removeEventPump();
    }
    EXPECT_TRUE(app.windowHasFocus());
    surface.reset();
}

long differingPixels(Display* peer, ::Window target, const plat::Image& frame) {
    const int w = frame.pixelWidth(), h = frame.pixelHeight();
    XImage* image =
        XGetImage(peer, target, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!image)
        return -1;
    long differing = -1;
    if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst) { // blue, green, red, pad
        differing = 0;
        const uint8_t* px = frame.pixels();
        for (int y = 0; y < h; ++y) {
            const auto* row = reinterpret_cast<const uint8_t*>(image->data) +
                              static_cast<ptrdiff_t>(y) * image->bytes_per_line;
            const uint8_t* want = px + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
            for (int x = 0; x < w; ++x)
                differing += row[4 * x + 2] != want[4 * x] || row[4 * x + 1] != want[4 * x + 1] ||
                             row[4 * x] != want[4 * x + 2];
        }
    }
    XDestroyImage(image);
    return differing;
}

TEST_F(XWindowImageTest, TheWindowHoldsEveryPartialFrameAsTheSnapshotReadsIt) {
    SDL_Window* sdlWindow = SDL_GetWindowFromID(surface->windowID());
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(sdlWindow, &info));
    const ::Window target = info.info.x11.window;
    Display* peer = XOpenDisplay(display.name().c_str());
    ASSERT_NE(peer, nullptr);

    // A square that moves over a backdrop of two colours; only the square's old and new places
    // are declared changed.
    constexpr int kSide = 60;
    int last = -1;
    auto frame = [&](int x, bool whole) {
        surface->bindSceneFramebuffer();
        glEnable(GL_SCISSOR_TEST);
        if (whole) {
            for (int half = 0; half < 2; ++half) {
                glScissor(half * 512, 0, 512, 768);
                glClearColor(0.1f + 0.5f * static_cast<float>(half), 0.2f, 0.7f, 1);
                glClear(GL_COLOR_BUFFER_BIT);
            }
        } else {
            glScissor(last, 300, kSide, kSide);
            glClearColor(last < 512 ? 0.1f : 0.6f, 0.2f, 0.7f, 1);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        glScissor(x, 300, kSide, kSide);
        glClearColor(1, 0.8f, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
        plat::Damage damage(1024, 768);
        if (whole) {
            damage.addAll();
        } else {
            damage.add({last, 300, kSide, kSide});
            damage.add({x, 300, kSide, kSide});
        }
        surface->setSceneDamage(damage);
        last = x;
        ASSERT_TRUE(surface->present());
        surface->waitUntilShown();
    };
    auto expectShown = [&](const char* what) {
        const std::optional<plat::Image> read = surface->snapshot();
        ASSERT_TRUE(read) << what;
        EXPECT_EQ(differingPixels(peer, target, *read), 0) << what;
    };

    frame(100, true);
    expectShown("first frame");
    for (int x = 130; x < 700; x += 97) {
        frame(x, false);
        SCOPED_TRACE(x);
        expectShown("moved");
        EXPECT_LT(surface->lastPresentedRects().size(), 3u);
    }
    // Shown by SDL at another size, then at the screen's size again: the whole frame, not just
    // what changed since.
    SDL_SetWindowSize(sdlWindow, 800, 600);
    frame(720, false);
    SDL_SetWindowSize(sdlWindow, 1024, 768);
    frame(740, false);
    EXPECT_EQ(surface->lastPresentedRects(), (std::vector<plat::PixelRect>{{0, 0, 1024, 768}}));
    expectShown("back at the screen's size");
    XCloseDisplay(peer);
    surface.reset();
}

} // namespace
