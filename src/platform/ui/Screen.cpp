#include "platform/ui/Screen.h"

#include <SDL.h>

#include <optional>

#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Timer.h"
#include "platform/gfx/DisplayConnection.h"
#include "platform/gfx/GLSurface.h"
#include "platform/ui/Window.h"

namespace plat::ui {

namespace {

std::optional<Key> keyOf(SDL_Keycode code) {
    switch (code) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        return Key::Return;
    case SDLK_ESCAPE:
        return Key::Escape;
    case SDLK_BACKSPACE:
        return Key::Backspace;
    case SDLK_DELETE:
        return Key::Delete;
    case SDLK_LEFT:
        return Key::Left;
    case SDLK_RIGHT:
        return Key::Right;
    case SDLK_UP:
        return Key::Up;
    case SDLK_DOWN:
        return Key::Down;
    case SDLK_HOME:
        return Key::Home;
    case SDLK_END:
        return Key::End;
    case SDLK_TAB:
        return Key::Tab;
    case SDLK_PAGEUP:
        return Key::PageUp;
    case SDLK_PAGEDOWN:
        return Key::PageDown;
    default:
        return std::nullopt;
    }
}

} // namespace

void Screen::setTextInputActive(bool active) {
    if (!SDL_WasInit(SDL_INIT_VIDEO))
        return;
    if (active)
        SDL_StartTextInput();
    else
        SDL_StopTextInput();
}

Screen::Screen(GLSurface& surface, std::shared_ptr<Window> window)
    : surface_(surface), window_(std::move(window)) {
    window_->makeKeyWindow();
    // A window opens without the focus until its window manager gives it (an event soon after,
    // or never while the person works elsewhere): until then a video waits.
    if (SDL_Window* shown = surface_.windowID() ? SDL_GetWindowFromID(surface_.windowID()) : nullptr)
        Application::sharedApplication().windowDidOpen((SDL_GetWindowFlags(shown) & SDL_WINDOW_INPUT_FOCUS) !=
                                                       0);
    surface_.setOverlay([this](Canvas& canvas) { window_->composite(canvas); });
    window_->setCompositeRequestHandler([this] { requestFrames(); });
    if (window_->wantsFrames())
        requestFrames();
}

Screen::~Screen() {
    removeEventPump();
    if (surface_.windowID())
        Application::sharedApplication().windowDidClose();
    if (link_)
        link_->invalidate();
    window_->setCompositeRequestHandler({});
    surface_.setOverlay({});
}

bool Screen::displayLinkRunning() const {
    return link_ && link_->isValid();
}

void Screen::setDisplayLinkEnabled(bool enabled) {
    linkEnabled_ = enabled;
    if (!enabled && link_) {
        link_->invalidate();
        link_.reset();
    } else if (enabled && window_->wantsFrames()) {
        requestFrames();
    }
}

void Screen::requestFrames() {
    if (!linkEnabled_ || displayLinkRunning())
        return;
    seenPresents_ = surface_.presentCount();
    link_ = Timer::scheduled(
        kFrameInterval, true, [this](Timer&) { tick(); }, &RunLoop::main());
}

void Screen::tick() {
    const bool presentedMeanwhile = surface_.presentCount() != seenPresents_;
    if (!window_->wantsFrames()) {
        link_->invalidate();
        link_.reset();
        return;
    }
    // While someone else (the game's frame timer) presents at about the frame rate, its frames
    // show the views too: a frame of ours between two of its late or early ones would be an
    // extra full frame nobody needs.
    if (presentedMeanwhile)
        othersPresentedAt_ = surface_.lastPresentTime();
    if (!presentedMeanwhile && Clock::now() - othersPresentedAt_ > 1.5 * kFrameInterval)
        surface_.present();
    seenPresents_ = surface_.presentCount();
}

void Screen::installEventPump() {
    if (pump_ || surface_.isHeadless())
        return;
    // One pump a turn, and only when there is something to take: SDL_PollEvent would ask the
    // display again before each event it returns, and SDL's pump costs several calls into the
    // kernel (flush, poll, reads) even when nothing came, at every turn of the loop.
    auto pump = [this] {
        if (DisplayConnection::lost()) {
            displayGone();
            return;
        }
        if (SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT) == SDL_FALSE && !surface_.displayHasEvents(false))
            return;
        SDL_PumpEvents();
        SDL_Event event;
        while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0)
            handleEvent(event);
        if (DisplayConnection::lost())
            displayGone();
    };
    // The idle game sleeps until the display has something for it (or a timer is due), instead
    // of asking every few milliseconds. Events the display library already read, during a
    // present say, no longer make its descriptor readable: those are looked for first.
    pump_ = RunLoop::main().addPoller(surface_.eventDescriptor(), pump, [this] {
        return DisplayConnection::lost() || SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT) == SDL_TRUE ||
               surface_.displayHasEvents(true);
    });
}

// The X server went away (the desktop session ended): one more way out, as closing the window.
// Nothing asks the display anything after this; the game saves and ends with status 0.
void Screen::displayGone() {
    removeEventPump();
    log(LogLevel::Notice, kDisplayGone);
    closeWindow(Application::sharedApplication());
}

void Screen::removeEventPump() {
    if (!pump_)
        return;
    RunLoop::main().removePoller(pump_);
    pump_ = 0;
}

long Screen::fingerTouchId(int64_t device, int64_t finger, bool create) {
    const auto key = std::make_pair(device, finger);
    auto it = fingers_.find(key);
    if (it != fingers_.end())
        return it->second;
    if (!create)
        return 0;
    return fingers_[key] = nextFinger_++;
}

bool Screen::handleEvent(const SDL_Event& e) {
    const double now = Clock::now();
    Window& w = *window_;
    switch (e.type) {
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        if (e.button.which == SDL_TOUCH_MOUSEID || e.button.button != SDL_BUTTON_LEFT)
            return false;
        const Point p =
            surface_.windowToScreen({static_cast<double>(e.button.x), static_cast<double>(e.button.y)});
        const bool down = e.type == SDL_MOUSEBUTTONDOWN;
        if (down == mouseDown_)
            return false;
        mouseDown_ = down;
        w.handleTouch(kMouseTouchId, down ? TouchPhase::Began : TouchPhase::Ended, p, now);
        return true;
    }
    case SDL_MOUSEMOTION: {
        if (e.motion.which == SDL_TOUCH_MOUSEID || !mouseDown_)
            return false;
        const Point p =
            surface_.windowToScreen({static_cast<double>(e.motion.x), static_cast<double>(e.motion.y)});
        w.handleTouch(kMouseTouchId, TouchPhase::Moved, p, now);
        return true;
    }
    case SDL_FINGERDOWN:
    case SDL_FINGERMOTION:
    case SDL_FINGERUP: {
        const Size size = surface_.windowSize();
        const Point p = surface_.windowToScreen({e.tfinger.x * size.width, e.tfinger.y * size.height});
        const long id = fingerTouchId(e.tfinger.touchId, e.tfinger.fingerId, e.type == SDL_FINGERDOWN);
        if (id == 0)
            return false;
        const TouchPhase phase = e.type == SDL_FINGERDOWN ? TouchPhase::Began
                                 : e.type == SDL_FINGERUP ? TouchPhase::Ended
                                                          : TouchPhase::Moved;
        if (e.type == SDL_FINGERUP)
            fingers_.erase({e.tfinger.touchId, e.tfinger.fingerId});
        w.handleTouch(id, phase, p, now);
        return true;
    }
    case SDL_MOUSEWHEEL: {
        if (e.wheel.which == SDL_TOUCH_MOUSEID)
            return false;
        int mx = 0, my = 0;
        SDL_GetMouseState(&mx, &my);
        const Point p = surface_.windowToScreen({static_cast<double>(mx), static_cast<double>(my)});
        const double sign = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
        // Wheel up shows what is above: the content offset goes down.
        return w.handleScrollWheel(p, -sign * e.wheel.preciseX * kWheelStep,
                                   -sign * e.wheel.preciseY * kWheelStep);
    }
    case SDL_KEYDOWN: {
        if ((e.key.keysym.mod & KMOD_CTRL) && e.key.keysym.sym == SDLK_v) {
            char* text = SDL_GetClipboardText();
            const std::string pasted = text ? text : "";
            SDL_free(text);
            return !pasted.empty() && w.handleText(pasted);
        }
        const std::optional<Key> key = keyOf(e.key.keysym.sym);
        return key && w.handleKey(*key);
    }
    case SDL_TEXTINPUT:
        return w.handleText(e.text.text);
    case SDL_WINDOWEVENT: {
        if (surface_.windowID() && e.window.windowID != surface_.windowID())
            return false;
        Application& app = Application::sharedApplication();
        switch (e.window.event) {
        case SDL_WINDOWEVENT_FOCUS_LOST:
            // A drag in progress never gets its mouse-up now: end it as cancelled.
            mouseDown_ = false;
            fingers_.clear();
            w.cancelAllTouches();
            app.windowDidLoseFocus();
            return true;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            app.windowDidGainFocus();
            return true;
        // A focus change is no change of the life cycle; the window going out of sight and
        // coming back is.
        case SDL_WINDOWEVENT_MINIMIZED:
        case SDL_WINDOWEVENT_HIDDEN:
            app.enterBackground();
            return true;
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_SHOWN:
            if (app.hasFinishedLaunching() && app.applicationState() != Application::State::Active)
                app.becomeActive();
            return true;
        case SDL_WINDOWEVENT_CLOSE:
            closeWindow(Application::sharedApplication());
            return true;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            surface_.invalidateWindow();
            w.setNeedsComposite();
            return true;
        default:
            return false;
        }
    }
    case SDL_QUIT:
        Application::sharedApplication().terminate();
        return true;
    default:
        return false;
    }
}

void Screen::closeWindow(Application& application) {
    if (application.isTerminating())
        return;
    NotificationCenter::defaultCenter().post(WindowWillCloseNotification);
    application.terminate();
}

} // namespace plat::ui
