#pragma once
// The game as the command line starts it: the GL surface (an SDL window, or EGL offscreen with
// --headless), the view tree composited on it, the GL view, and the application delegate with
// the stand-in services, whose title leads straight into the chosen match. Around them the
// tooling of the command line: the "started" line, the time limit, the scripted session, the
// screenshot of the last frame, and the start-up timings. However the program ends, a match under
// way ends as the pause screen's Quit would end it. Main thread only.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Options.h"
#include "Script.h"
#include "platform/NotificationCenter.h"

namespace plat {
class Application;
class GLSurface;
namespace ui {
class Screen;
class Window;
} // namespace ui
} // namespace plat

namespace game {
class EAGLView;
class MainAppDelegate;
} // namespace game

namespace app {

class GameApp {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Null, with one line in *error, when no surface can be made (no display without
    // --headless, or no GL ES 1 context). `started` is when the process started, for the
    // start-up timings.
    static std::unique_ptr<GameApp> create(const Options& options, std::optional<Script> script,
                                           std::string* error,
                                           TimePoint started = std::chrono::steady_clock::now());
    ~GameApp(); // the delegate goes first, the surface last
    GameApp(const GameApp&) = delete;
    GameApp& operator=(const GameApp&) = delete;

    // Hooks the tooling into `application`'s launch and termination and makes the delegate
    // its delegate. Call once, before launching it.
    void attach(plat::Application& application);

    const std::shared_ptr<game::MainAppDelegate>& delegate() const { return delegate_; }
    plat::GLSurface& surface() { return *surface_; }
    plat::ui::Window& window() { return *window_; }
    double launchedAt() const { return launchedAt_; } // where a script's times count from
    const ScriptPlayer* scriptPlayer() const { return player_.get(); }
    // The screenshot asked for could not be written.
    bool failed() const { return failed_; }

private:
    GameApp(const Options& options, std::optional<Script> script, TimePoint started);
    void launched(plat::Application& application);
    void terminating();
    void titleEnded();
    double msSinceStart() const;

    Options options_;
    std::optional<Script> script_;
    TimePoint started_;
    double launchedAt_ = 0; // plat::Clock time of the launch
    bool failed_ = false;
    std::unique_ptr<plat::GLSurface> surface_;
    std::shared_ptr<plat::ui::Window> window_;
    std::unique_ptr<plat::ui::Screen> screen_;
    std::shared_ptr<game::EAGLView> glView_;
    std::shared_ptr<game::MainAppDelegate> delegate_;
    std::unique_ptr<ScriptPlayer> player_;
    plat::Application* application_ = nullptr;
    plat::NotificationCenter::Token launchObserver_;
    plat::NotificationCenter::Token terminateObserver_;
};

} // namespace app
