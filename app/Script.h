#pragma once
// Scripted sessions (--script FILE): a text file of timed touches, tilts and life-cycle
// events, played on the main run loop from launch. One event per line:
//
//   <time> <event> [arguments]        # comment
//
// <time> is in seconds since launch, or "+S" for S seconds after the previous line's time.
// Points are window points of the 1024 x 768 landscape screen, as the mouse gives them.
//
//   tap X Y                  a finger down and up again 0.05 s later
//   drag X1 Y1 X2 Y2 S       a finger down at (X1, Y1), moved to (X2, Y2) over S seconds, up
//   down F X Y | move F X Y | up F    finger F (1-9) by hand, for several fingers at once
//   tilt T                   the device's sideways tilt, -1 (left) to 1 (right); 0 levels it
//   resign | become | background | foreground    the application's life cycle
//   gameservice SWITCH       the game service's test switch: signin-fail, signin-cancel,
//                            signin-ok, reports-fail or reports-ok
//   offline | online         the network as the game sees it: none, or the machine's own again
//   quit                     ends the program
//
// Taps and drags each use a finger of their own, so they may overlap. Tooling for tests and
// benchmarks; main thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/gfx/Geometry.h"
#include "platform/ui/Touch.h"

namespace plat {
class Application;
class Timer;
namespace ui {
class Window;
}
} // namespace plat

namespace app {

struct ScriptEvent {
    enum class Kind {
        Tap,
        Drag,
        Down,
        Move,
        Up,
        Tilt,
        Resign,
        Become,
        Background,
        Foreground,
        Quit,
        Close, // the window's close button
        GameService,
        Offline,
        Online
    };
    double time = 0;
    Kind kind = Kind::Tap;
    int finger = 0;
    plat::Point from, to;
    double duration = 0;
    double tilt = 0;
    std::string word; // the game service switch
    int line = 0;
};

struct Script {
    std::vector<ScriptEvent> events; // in time order (lines with equal times in file order)
};

// Nullopt with "<name> line N: <what is wrong>" in *error for a bad line.
std::optional<Script> parseScript(const std::string& text, const std::string& name, std::string* error);
// Reads and parses a file; a missing, unreadable or oversized file is an error too, and so is a
// pipe or FIFO that keeps the start waiting longer than `waitSeconds` for its next bytes.
inline constexpr double kScriptWaitSeconds = 10;
std::optional<Script> loadScript(const std::string& path, std::string* error,
                                 double waitSeconds = kScriptWaitSeconds);

class ScriptPlayer {
public:
    static constexpr double kTapHold = 0.05;
    static constexpr double kMoveInterval = 1.0 / 60;

    ScriptPlayer(Script script, plat::ui::Window& window, plat::Application& application);
    ~ScriptPlayer(); // cancels what has not run yet
    ScriptPlayer(const ScriptPlayer&) = delete;
    ScriptPlayer& operator=(const ScriptPlayer&) = delete;

    // Schedules every event relative to now.
    void start();
    int eventsPlayed() const { return played_; }

private:
    struct Drag {
        long id;
        plat::Point to;
        double end; // plat::Clock time of the finger's up
        std::shared_ptr<plat::Timer> moves;
    };
    void play(const ScriptEvent& event);
    void touch(long id, plat::ui::TouchPhase phase, plat::Point at);
    void after(double seconds, std::function<void()> block);
    // Lifts the fingers of the drags whose end has come.
    void endDrags();

    Script script_;
    plat::ui::Window& window_;
    plat::Application& application_;
    std::vector<plat::RunLoop::Id> pending_;
    std::vector<Drag> drags_;
    std::map<long, plat::Point> fingers_; // fingers down, where they are
    long nextTouch_ = (1L << 20) + 100;   // taps and drags, after the numbered fingers
    int played_ = 0;
};

} // namespace app
