#include "PointerPlayer.h"

#include <algorithm>
#include <cmath>

#include "XPointer.h"
#include "game/GameGlobals.h"
#include "game/Main.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/gfx/GLSurface.h"
#include "platform/ui/Touch.h"
#include "platform/ui/Window.h"

namespace pointerplayer {

namespace {
constexpr double kFrame = 1.0 / 60;
// The finger of the window-touch road, clear of the mouse's and the script's.
constexpr long kTouchId = 1L << 22;
} // namespace

const char* roadName(Road road) {
    switch (road) {
    case Road::Table:
        return "table";
    case Road::Touch:
        return "touch";
    case Road::Pointer:
        return "pointer";
    }
    return "?";
}

PointerPlayer::PointerPlayer(Road road, uint64_t seed, float missChance, plat::ui::Window& window,
                             plat::GLSurface& surface)
    : road_(road), bot_(0, seed, missChance), window_(window), surface_(surface) {
    if (road != Road::Pointer)
        return;
    pointer_ = XPointer::overGame(surface, error_);
}

PointerPlayer::~PointerPlayer() {
    stop();
}

void PointerPlayer::screenToWindow(const plat::GLSurface& surface, double x, double y, int& wx, int& wy) {
    // The inverse of the window's letterbox: the 4:3 screen scaled into the window, centred.
    const plat::Size size = surface.windowSize();
    const double scale =
        std::min(size.width / plat::GLSurface::kScreenWidth, size.height / plat::GLSurface::kScreenHeight);
    const double left = (size.width - plat::GLSurface::kScreenWidth * scale) / 2;
    const double top = (size.height - plat::GLSurface::kScreenHeight * scale) / 2;
    // The first pixel at or past the point, as the game truncates the point a pixel shows: a
    // window at least as large as the screen shows every point.
    constexpr double kSlack = 1e-9;
    wx = static_cast<int>(std::ceil(left + x * scale - kSlack));
    wy = static_cast<int>(std::ceil(top + y * scale - kSlack));
}

void PointerPlayer::start() {
    stop();
    // Half a frame on: the game's frames come 1/60 s after a match starts.
    delayed_ = plat::RunLoop::main().performAfter(kFrame / 2, [this] {
        delayed_ = 0;
        timer_ = plat::Timer::scheduled(
            kFrame, true, [this](plat::Timer&) { act(); }, &plat::RunLoop::main());
        act();
    });
}

void PointerPlayer::stop() {
    if (delayed_)
        plat::RunLoop::main().cancel(delayed_);
    delayed_ = 0;
    if (timer_)
        timer_->invalidate();
    timer_.reset();
    if (down_) {
        if (road_ == Road::Pointer)
            pointer_->release(false);
        else if (road_ == Road::Touch)
            touch(static_cast<int>(plat::ui::TouchPhase::Ended), lastX_, lastY_);
        down_ = false;
    }
}

void PointerPlayer::touch(int phase, double x, double y) {
    window_.handleTouch(kTouchId, static_cast<plat::ui::TouchPhase>(phase), {x, y}, plat::Clock::now());
}

void PointerPlayer::act() {
    using game::GameGlobals;
    // Between points, paused or after the match the hand stays where it is, held down.
    if (GameGlobals.runState != game::RunStatePlaying || !GameGlobals.mainObject)
        return;
    float aimX = 0;
    float aimY = 0;
    if (!bot_.aim(aimX, aimY))
        return;
    // The touch that the grab offset taken when the finger came down carries to the aim.
    const int x = static_cast<int>(std::lround(aimX)) - GameGlobals.grabOffsetX[0];
    const int y = static_cast<int>(std::lround(aimY)) - GameGlobals.grabOffsetY[0];
    switch (road_) {
    case Road::Table:
        GameGlobals.mainObject->setMouseWho(0, x, y);
        return;
    case Road::Touch:
        touch(static_cast<int>(down_ ? plat::ui::TouchPhase::Moved : plat::ui::TouchPhase::Began), x, y);
        break;
    case Road::Pointer: {
        int wx = 0;
        int wy = 0;
        screenToWindow(surface_, x, y, wx, wy);
        // On the virtual clock the game must have the event before its next frame.
        const bool wait = plat::Clock::isVirtual();
        pointer_->moveTo(wx, wy, wait && down_);
        if (!down_)
            pointer_->press(wait);
        break;
    }
    }
    down_ = true;
    lastX_ = x;
    lastY_ = y;
}

} // namespace pointerplayer
