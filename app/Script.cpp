/*
 * Reads a text script of timed input and life-cycle events and plays it into the window and the
 * application. loadScript gathers the text within a size and a time limit, and parseScript turns
 * each line into a checked event, sorted by time. ScriptPlayer then puts every event on the main
 * run loop at once, and each one acts when its time comes. Touches of all kinds pass through one
 * function that knows which fingers are down, so the window gets no move or end for a finger that
 * never began.
 */
#include "Script.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/GameService.h"
#include "platform/Reachability.h"
#include "platform/Timer.h"
#include "platform/ui/Motion.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

namespace app {

namespace {

// 4 x 1048576 = 4194304 bytes; loadScript checks it as the text grows, since a pipe has no size to
// ask for beforehand.
constexpr size_t kMaxScriptBytes = 4u << 20;
constexpr double kMaxTime = 7 * 24 * 3600.0; // a week of game time
constexpr double kMaxDragSeconds = 60;
constexpr int kMaxFinger = 9;
// Touch ids of the script's own fingers, clear of the mouse (-1) and the touch screen's (1 up).
constexpr long kFingerBase = 1L << 20;

// Accepts a word only when strtod uses all of it and the result is finite, so "1.5s", "inf" and
// "nan" are refused. errno is cleared first because strtod leaves an older error standing.
bool number(const std::string& word, double& out) {
    if (word.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(word.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

// A cursor over the words of one line. It starts at 2, past the time and the event's name, and
// moves on only when a read succeeds; a failed read leaves its reason in problem. It refers to the
// words without copying them, so they must outlive it.
struct LineReader {
    const std::vector<std::string>& words;
    size_t next = 2;
    std::string problem;

    bool point(plat::Point& p) {
        double x = 0, y = 0;
        if (next + 1 >= words.size() || !number(words[next], x) || !number(words[next + 1], y)) {
            problem = "wants a point X Y";
            return false;
        }
        next += 2;
        // The upper limits are exclusive: with a width of 1024, x = 1023.5 passes and x = 1024 is
        // already off the screen.
        if (x < 0 || x >= plat::ui::Window::kWidth || y < 0 || y >= plat::ui::Window::kHeight) {
            problem = "point outside the 1024 x 768 screen";
            return false;
        }
        p = {x, y};
        return true;
    }
    bool value(double& v, const char* what) {
        if (next >= words.size() || !number(words[next], v)) {
            problem = std::string("wants ") + what;
            return false;
        }
        ++next;
        return true;
    }
    bool finger(int& f) {
        double v = 0;
        if (!value(v, "a finger 1-9"))
            return false;
        // The number was read as a double, so a fraction has to be refused here: 2.5 would
        // otherwise be cut to finger 2 by the cast. "2.0" is accepted.
        if (v != std::floor(v) || v < 1 || v > kMaxFinger) {
            problem = "finger must be 1-9";
            return false;
        }
        f = static_cast<int>(v);
        return true;
    }
};

} // namespace

// Stops at the first bad line and returns no partial script. A text with no events is valid and
// gives an empty script.
std::optional<Script> parseScript(const std::string& text, const std::string& name, std::string* error) {
    Script script;
    std::istringstream in(text);
    std::string line;
    double previous = 0;
    int lineNumber = 0;
    auto fail = [&](const std::string& what) {
        if (error)
            *error = name + " line " + std::to_string(lineNumber) + ": " + what;
        return std::nullopt;
    };
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so messages and ScriptEvent::line
        // match what an editor shows.
        ++lineNumber;
        // A comment may follow an event on the same line; what is left may be blank, which the
        // check for no words then skips.
        if (const size_t hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        if (w.empty())
            continue;
        if (w.size() < 2)
            return fail("wants a time and an event");

        ScriptEvent e;
        e.line = lineNumber;
        // A leading + counts from the event on the line before, not from the latest time so far:
        // after "5 tap ..." and "2 tap ...", "+1" means 3. For the first event it counts from 0. A
        // lone "+" leaves an empty word, which number refuses.
        const bool relative = w[0][0] == '+';
        double t = 0;
        if (!number(relative ? w[0].substr(1) : w[0], t) || t < 0)
            return fail("not a time: '" + w[0] + "'");
        e.time = relative ? previous + t : t;
        // Checked on the sum, as a run of small relative steps can pass the limit too.
        if (e.time > kMaxTime)
            return fail("time beyond a week");
        previous = e.time;

        LineReader r{w, 2, {}};
        const std::string& kind = w[1];
        bool ok = true;
        if (kind == "tap") {
            e.kind = ScriptEvent::Kind::Tap;
            ok = r.point(e.from);
        } else if (kind == "drag") {
            e.kind = ScriptEvent::Kind::Drag;
            // The chain stops at the first read that fails, so the words are taken in order and
            // problem names the first fault.
            ok = r.point(e.from) && r.point(e.to) && r.value(e.duration, "a duration in seconds");
            if (ok && (e.duration <= 0 || e.duration > kMaxDragSeconds)) {
                r.problem = "drag duration must be above 0 and at most 60 s";
                ok = false;
            }
        } else if (kind == "down" || kind == "move") {
            e.kind = kind == "down" ? ScriptEvent::Kind::Down : ScriptEvent::Kind::Move;
            ok = r.finger(e.finger) && r.point(e.from);
        } else if (kind == "up") {
            e.kind = ScriptEvent::Kind::Up;
            ok = r.finger(e.finger);
        } else if (kind == "tilt") {
            e.kind = ScriptEvent::Kind::Tilt;
            ok = r.value(e.tilt, "a tilt -1 to 1");
            if (ok && (e.tilt < -1 || e.tilt > 1)) {
                r.problem = "tilt must be -1 to 1";
                ok = false;
            }
        } else if (kind == "resign") {
            e.kind = ScriptEvent::Kind::Resign;
        } else if (kind == "become") {
            e.kind = ScriptEvent::Kind::Become;
        } else if (kind == "background") {
            e.kind = ScriptEvent::Kind::Background;
        } else if (kind == "foreground") {
            e.kind = ScriptEvent::Kind::Foreground;
        } else if (kind == "quit") {
            e.kind = ScriptEvent::Kind::Quit;
        } else if (kind == "close") {
            e.kind = ScriptEvent::Kind::Close;
        } else if (kind == "offline") {
            e.kind = ScriptEvent::Kind::Offline;
        } else if (kind == "online") {
            e.kind = ScriptEvent::Kind::Online;
        } else if (kind == "gameservice") {
            e.kind = ScriptEvent::Kind::GameService;
            // The switch is checked while parsing, so a misspelt one is reported with its line
            // rather than halfway through a session.
            if (r.next < w.size() && plat::GameService::isSwitch(w[r.next])) {
                e.word = w[r.next++];
            } else {
                r.problem = "wants signin-fail, signin-cancel, signin-ok, reports-fail or reports-ok";
                ok = false;
            }
        } else {
            return fail("unknown event '" + kind + "'");
        }
        if (!ok)
            return fail(kind + ": " + r.problem);
        // Every reader moves next past what it used, so anything left is surplus: "tap 10 20 30"
        // ends with next at 4 and is refused for '30'.
        if (r.next < w.size())
            return fail(kind + ": unexpected '" + w[r.next] + "'");
        script.events.push_back(e);
    }
    // Absolute times may stand in any order in the file. The sort is stable, so events due at the
    // same time keep the order of their lines, such as a down before its move.
    std::stable_sort(script.events.begin(), script.events.end(),
                     [](const ScriptEvent& a, const ScriptEvent& b) { return a.time < b.time; });
    return script;
}

std::optional<Script> loadScript(const std::string& path, std::string* error, double waitSeconds) {
    auto fail = [&](const std::string& why) -> std::optional<Script> {
        if (error)
            *error = "script '" + path + "' " + why;
        return std::nullopt;
    };
    // Without blocking: a FIFO with no writer opens at once, and the wait for its bytes is ours
    // to bound.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return fail("cannot be read (" + std::string(std::strerror(errno)) + ")");
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        // For a directory fstat succeeded and errno says nothing, so EISDIR is put in its place.
        // The value is kept before close, which may change errno.
        const int why = S_ISDIR(info.st_mode) ? EISDIR : errno;
        ::close(fd);
        return fail("cannot be read (" + std::string(std::strerror(why)) + ")");
    }
    const bool regular = S_ISREG(info.st_mode);
    // The clamp also keeps the conversion in range: a day is 86400000 ms, which fits an int.
    const int waitMs = static_cast<int>(std::lround(std::clamp(waitSeconds, 0.0, 86400.0) * 1000));
    // One bound for the whole script: a writer that trickles a byte now and then holds the start
    // no longer than one that sends nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::string text;
    char buffer[65536];
    for (;;) {
        // A regular file needs no wait, so poll and the deadline apply only to pipes, FIFOs and
        // the like.
        if (!regular) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            // poll takes a negative timeout as "wait for ever", so a deadline already passed
            // becomes 0, which still picks up bytes that are ready.
            const int polled = ::poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            // A signal cut the wait short; the time left is worked out anew from the deadline, so
            // signals do not stretch it.
            if (polled < 0 && errno == EINTR)
                continue;
            // Zero means the deadline passed with nothing to read. Whether any text had come
            // before decides which of the two messages is given.
            if (polled <= 0) {
                const int why = errno;
                ::close(fd);
                if (polled < 0)
                    return fail("cannot be read (" + std::string(std::strerror(why)) + ")");
                char said[120];
                std::snprintf(said, sizeof said,
                              text.empty()
                                  ? "gave nothing to read for %.1f s (a pipe or FIFO that nobody writes to?)"
                                  : "did not come whole in %.1f s (a pipe or FIFO whose writer stalls?)",
                              waitMs / 1000.0);
                return fail(said);
            }
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            // The descriptor does not block, so a read can find nothing even after poll called it
            // ready. Going round again leads back to poll, and so to the deadline.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            const int why = errno;
            ::close(fd);
            return fail("cannot be read (" + std::string(std::strerror(why)) + ")");
        }
        text.append(buffer, static_cast<size_t>(n));
        // Tested after each piece, so the text held never exceeds the limit by more than one
        // buffer of 65536 bytes.
        if (text.size() > kMaxScriptBytes) {
            ::close(fd);
            return fail("is larger than 4 MB");
        }
    }
    ::close(fd);
    return parseScript(text, path, error);
}

// The window and the application are kept by reference and must outlive the player.
ScriptPlayer::ScriptPlayer(Script script, plat::ui::Window& window, plat::Application& application)
    : script_(std::move(script)), window_(window), application_(application) {}

// The queued blocks and the drag timers hold a bare this, so all of them have to be stopped before
// the object goes.
ScriptPlayer::~ScriptPlayer() {
    for (plat::RunLoop::Id id : pending_)
        plat::RunLoop::main().cancel(id);
    for (Drag& drag : drags_)
        drag.moves->invalidate();
}

// Queues a block and remembers its id for the destructor. Blocks that use this should be queued
// through here, or they could run after the player is gone.
void ScriptPlayer::after(double seconds, std::function<void()> block) {
    pending_.push_back(plat::RunLoop::main().performAfter(seconds, std::move(block)));
}

// Times count from this call. The blocks hold an index into script_.events, so that list must not
// change while the player lives.
void ScriptPlayer::start() {
    for (size_t i = 0; i < script_.events.size(); ++i)
        after(script_.events[i].time, [this, i] { play(script_.events[i]); });
}

// The one way to the window for script touches. fingers_ holds each touch that is down and where
// it last was; a second Began, or a Moved or Ended without a Began, is dropped. The map is updated
// before the window is told.
void ScriptPlayer::touch(long id, plat::ui::TouchPhase phase, plat::Point at) {
    if (phase == plat::ui::TouchPhase::Began) {
        if (!fingers_.emplace(id, at).second)
            return; // already down
    } else {
        auto it = fingers_.find(id);
        if (it == fingers_.end())
            return; // not down
        if (phase == plat::ui::TouchPhase::Ended)
            fingers_.erase(it);
        else
            it->second = at;
    }
    window_.handleTouch(id, phase, at, plat::Clock::now());
}

// Ends each drag whose time has come, one due exactly now included. It is called from play, from a
// drag's timer and from the block queued for its end; whichever comes first finishes the drag, and
// the others then no longer find it.
void ScriptPlayer::endDrags() {
    const double now = plat::Clock::now();
    for (size_t i = 0; i < drags_.size();) {
        if (drags_[i].end > now) {
            ++i;
            continue;
        }
        // Copied out because the erase destroys the element, while its timer, id and end point are
        // still needed. The index stays put, as the next drag slides into its place.
        const Drag drag = drags_[i];
        drags_.erase(drags_.begin() + static_cast<std::ptrdiff_t>(i));
        drag.moves->invalidate();
        // The timer seldom ticks exactly at the end, so a last move brings the finger to the
        // drag's end point before it lifts.
        touch(drag.id, plat::ui::TouchPhase::Moved, drag.to);
        touch(drag.id, plat::ui::TouchPhase::Ended, drag.to);
    }
}

void ScriptPlayer::play(const ScriptEvent& e) {
    using plat::ui::TouchPhase;
    // Counts events reached, including those that then have no effect, such as an up for a finger
    // that is not down.
    ++played_;
    // A drag ends at its time, before whatever else the script has due then begins.
    endDrags();
    switch (e.kind) {
    case ScriptEvent::Kind::Tap: {
        // Each tap and drag takes an id of its own, so several can overlap without ending one
        // another's touch.
        const long id = nextTouch_++;
        touch(id, TouchPhase::Began, e.from);
        after(kTapHold, [this, id, at = e.from] { touch(id, TouchPhase::Ended, at); });
        break;
    }
    case ScriptEvent::Kind::Drag: {
        const long id = nextTouch_++;
        touch(id, TouchPhase::Began, e.from);
        const double start = plat::Clock::now();
        auto moves = plat::Timer::scheduled(
            kMoveInterval, true,
            [this, id, e, start](plat::Timer&) {
                // The share of the drag's time gone by, from the clock rather than a count of
                // ticks, so late ticks do not slow the drag. From x 100 to 300 over 2 s, 0.5 s
                // after the start, f is 0.25 and x is 150.
                const double f = (plat::Clock::now() - start) / e.duration;
                // From 1 on the formula below would carry the finger past the end point, so the
                // finish is left to endDrags.
                if (f >= 1) {
                    endDrags();
                    return;
                }
                touch(id, TouchPhase::Moved,
                      {e.from.x + (e.to.x - e.from.x) * f, e.from.y + (e.to.y - e.from.y) * f});
            },
            &plat::RunLoop::main());
        drags_.push_back({id, e.to, start + e.duration, std::move(moves)});
        // Does not rely on a timer tick falling at the end, so the finger lifts on time.
        after(e.duration, [this] { endDrags(); });
        break;
    }
    case ScriptEvent::Kind::Down:
        touch(kFingerBase + e.finger, TouchPhase::Began, e.from);
        break;
    case ScriptEvent::Kind::Move:
        touch(kFingerBase + e.finger, TouchPhase::Moved, e.from);
        break;
    case ScriptEvent::Kind::Up:
        // An up line carries no point, so the finger lifts where its last down or move left it.
        // One that is not down is ignored.
        if (auto it = fingers_.find(kFingerBase + e.finger); it != fingers_.end())
            touch(it->first, TouchPhase::Ended, it->second); // where the finger is
        break;
    case ScriptEvent::Kind::Tilt:
        plat::Motion::injectTilt(e.tilt);
        break;
    case ScriptEvent::Kind::Resign:
        application_.resignActive();
        break;
    case ScriptEvent::Kind::Become:
        application_.becomeActive();
        break;
    case ScriptEvent::Kind::Background:
        application_.enterBackground();
        break;
    case ScriptEvent::Kind::Foreground:
        application_.enterForeground();
        break;
    case ScriptEvent::Kind::Quit:
        // GameApp drops its player when the application terminates, so nothing in this case uses
        // the player after the call.
        application_.terminate(0);
        break;
    case ScriptEvent::Kind::Close:
        plat::ui::Screen::closeWindow(application_);
        break;
    case ScriptEvent::Kind::GameService:
        plat::GameService::shared().applySwitch(e.word);
        break;
    case ScriptEvent::Kind::Offline:
        plat::Reachability::setOverride(0u);
        break;
    case ScriptEvent::Kind::Online:
        plat::Reachability::setOverride(std::nullopt);
        break;
    }
}

} // namespace app
