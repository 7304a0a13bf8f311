// The window's event pump on a real X display: SDL is asked for events only when the display
// has some, so a click must still get through whether it wakes the sleeping loop or was already
// taken off the connection by the display library during a present.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/gfx/GLSurface.h"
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

TEST(XEventPumpTest, AClickGetsThroughWhetherItWakesTheLoopOrAPresentReadItFirst) {
    testsupport::OwnDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    SdlOnDisplay sdl(display.name());
    plat::GLSurface::Options options;
    options.headless = false;
    plat::Error error;
    auto surface = plat::GLSurface::create(options, &error);
    ASSERT_TRUE(surface) << error.localizedDescription();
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
        EXPECT_TRUE(testsupport::runMainUntil([&] { return !seen.empty(); }, 30)) << "a press on a sleeping loop";

        button(false);
        surface->present(); // its round trip reads the release off the connection
        EXPECT_TRUE(testsupport::runMainUntil([&] { return seen.size() >= 2; }, 30))
            << "a release read by a present";
        EXPECT_EQ(seen, (std::vector<TouchPhase>{TouchPhase::Began, TouchPhase::Ended}));
        XCloseDisplay(peer);
        screen.removeEventPump();
    }
    surface.reset();
}

} // namespace
