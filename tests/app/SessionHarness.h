#pragma once
// The harness of whole scripted sessions in-process, as `pingpong --headless --virtual-clock
// --script` plays them: the game built over a script on the virtual clock, the near player's
// serves, and a look at the pixels of a frame. Header-only, for the session test programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "AnalyticsLink.h"
#include "GameApp.h"
#include "Options.h"
#include "Script.h"
#include "audio/ALBuffer.h"
#include "audio/ALChannelSource.h"
#include "audio/ALSoundSourcePool.h"
#include "audio/ALSource.h"
#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "game/Projection.h"
#include "menus/MenuViewController.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Reachability.h"
#include "platform/audio/AudioSession.h"
#include "platform/gfx/GLSurface.h"
#include "platform/gfx/Image.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Motion.h"
#include "platform/ui/Window.h"
#include "support/FreshHome.h"
#include "support/VirtualTime.h"

namespace sessiontest {

// Every test starts as a first launch does, also after other tests of the same program.
inline const bool kFreshHomeForEachTest = testsupport::freshHomeBeforeEachTest();

// Serves: draw the paddle back to the bottom of the touch area, then push it through the ball.
inline std::string careerServes(int count) {
    std::string script;
    for (int i = 0; i < count; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "%d drag 512 420 512 760 0.5\n+0.7 drag 512 760 512 420 0.6\n",
                      2 + 3 * i);
        script += line;
    }
    return script;
}

class Session {
public:
    Session(app::Options options, const std::string& script) {
        game::GameGlobals = game::Globals{};
        game::resetProjectionView();
        plat::AudioSession::sharedInstance().resetToDefaults();
        plat::Motion::clearInjectedTilt();
        // The machine's own routes must not decide a session: online unless a test says otherwise.
        plat::Reachability::setOverride(plat::Reachability::kReachable);
        // The analytics client asks the process's application whether the launch is over before
        // it starts; the session's own application stands for it in everything else.
        plat::Application::sharedApplication().launch();
        std::string error;
        auto parsed = app::parseScript(script, "script", &error);
        EXPECT_TRUE(parsed) << error;
        options.headless = true;
        options.virtualClock = true;
        // The ad client talks to a server: sessions leave it out unless a test names one.
        if (!options.adEndpoint)
            options.noAds = true;
        game = app::GameApp::create(options, std::move(parsed), &error);
        EXPECT_TRUE(game) << error;
        if (game)
            game->attach(application);
    }
    ~Session() {
        // Alerts wait in one queue of the process: what this session left up is not the next one's.
        while (plat::ui::AlertView* alert = plat::ui::AlertView::current())
            alert->dismissWithClickedButtonIndex(0, false);
        // As the program's exit: the analytics client lets its uploads under way finish, then its
        // threads stop before the game goes (or a reachability change below sets off an upload
        // that outlives the process's statics, and an upload cut short goes again next start).
        app::AnalyticsLink::finish();
        game.reset();
        plat::Reachability::setOverride(std::nullopt);
        plat::Motion::clearInjectedTilt();
        game::GameGlobals = game::Globals{};
    }

    // Runs in steps of 1/8 s until `done` holds; false when `seconds` pass first.
    bool runUntil(const std::function<bool()>& done, double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 8); ++i) {
            if (done())
                return true;
            time.runFor(0.125);
        }
        return done();
    }
    plat::ui::View* tagged(int tag) { return game->window().viewWithTag(tag); }
    menus::MenuViewController* menu() {
        return dynamic_cast<menus::MenuViewController*>(game->delegate()->menuController());
    }
    // The frame as it is now, written to `folder`/`name` and read back. Needs the option
    // `screenshot` set, which keeps the frames drawn.
    plat::Image screenshot(const std::filesystem::path& folder, const std::string& name) {
        std::filesystem::create_directories(folder);
        game->surface().present();
        const std::string path = (folder / name).string();
        EXPECT_TRUE(game->surface().writeScreenshot(path)) << path;
        auto image = plat::Image::load(path);
        EXPECT_TRUE(image) << path;
        return image.value_or(plat::Image{});
    }

    // How many times the timed analytics event `name` has ended.
    long timedEventEnds(const std::string& name) const {
        const std::string line = "analytics: timed event end " + name + " ";
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const auto& l) { return l.second.find(line) != std::string::npos; });
    }
    bool visible(int tag) {
        plat::ui::View* v = tagged(tag);
        return v && v->window() && !v->isHidden();
    }
    // Whether the screen `tag` stands where it is shown, centred at x.
    bool shownAt(int tag, double x) {
        plat::ui::View* v = tagged(tag);
        return v && v->window() && v->center().x == x;
    }
    // A finger down and up at a window point.
    void tap(double x, double y) {
        static long finger = 100;
        const long id = ++finger;
        game->window().handleTouch(id, plat::ui::TouchPhase::Began, {x, y}, plat::Clock::now());
        time.runFor(0.05);
        game->window().handleTouch(id, plat::ui::TouchPhase::Ended, {x, y}, plat::Clock::now());
        time.runFor(0.05);
    }
    // A finger down and up on the middle of the view, where the window shows it.
    void tapOn(plat::ui::View* view) {
        ASSERT_TRUE(view && view->window());
        const plat::Rect b = view->bounds();
        const plat::Point at = view->convertPointToView(
            {b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2}, nullptr);
        tap(at.x, at.y);
    }
    void tapOn(int tag) { tapOn(tagged(tag)); }
    // How many of the effects channel's voices last played `buffer`.
    int voicesPlaying(const std::shared_ptr<audio::ALBuffer>& buffer) {
        int count = 0;
        if (game::GameGlobals.effectsChannel)
            for (const auto& source : game::GameGlobals.effectsChannel->sourcePool().sources())
                if (auto al = std::dynamic_pointer_cast<audio::ALSource>(source);
                    al && al->buffer() == buffer)
                    ++count;
        return count;
    }
#ifdef PINGPONG_TEST_SHOTS
    // The same, into the build tree's screenshot folder.
    plat::Image screenshot(const std::string& name) {
        return screenshot(PINGPONG_TEST_SHOTS, name);
    }
#endif

    testsupport::VirtualTime time;
    plat::LogCapture log;
    plat::Application application;
    std::unique_ptr<app::GameApp> game;
};

// Share of the pixels of the window rectangle (x, y, w, h) that are close to `want`.
inline double shareNear(const plat::Image& image, int x, int y, int w, int h, plat::RGBA8 want) {
    int near = 0;
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i) {
            const plat::RGBA8 c = image.pixel(i, j);
            near += std::abs(c.r - want.r) < 40 && std::abs(c.g - want.g) < 40 && std::abs(c.b - want.b) < 40;
        }
    return static_cast<double>(near) / (w * h);
}

} // namespace sessiontest
