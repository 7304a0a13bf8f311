// The script format: every event with its arguments, relative times, comments, and a clear
// error naming the line for each kind of bad input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Script.h"
#include "platform/Application.h"
#include "platform/ui/Motion.h"
#include "platform/ui/Touch.h"
#include "platform/ui/Window.h"
#include "support/VirtualTime.h"

using app::ScriptEvent;

namespace {

TEST(ScriptTest, ParsesEveryEventInTimeOrder) {
    std::string error;
    const auto script = app::parseScript("# a session\n"
                                         "2.5 drag 512 600 512 700 0.25   # draw back\n"
                                         "1 tap 100 200\n"
                                         "+0.5 down 2 700 300\n"
                                         "+0 move 2 710 320\n"
                                         "+0.1 up 2\n"
                                         "\n"
                                         "3 tilt -0.5\n"
                                         "4 resign\n4 become\n5 background\n5 foreground\n6 quit\n7 close\n",
                                         "s.txt", &error);
    ASSERT_TRUE(script) << error;
    const auto& e = script->events;
    ASSERT_EQ(e.size(), 12u);
    EXPECT_EQ(e[0].kind, ScriptEvent::Kind::Tap);
    EXPECT_DOUBLE_EQ(e[0].time, 1);
    EXPECT_EQ(e[0].from, (plat::Point{100, 200}));
    // Relative times count from the line before in the file, not from the sorted order.
    EXPECT_EQ(e[1].kind, ScriptEvent::Kind::Down);
    EXPECT_DOUBLE_EQ(e[1].time, 1.5);
    EXPECT_EQ(e[1].finger, 2);
    EXPECT_EQ(e[2].kind, ScriptEvent::Kind::Move);
    EXPECT_DOUBLE_EQ(e[2].time, 1.5);
    EXPECT_EQ(e[3].kind, ScriptEvent::Kind::Up);
    EXPECT_DOUBLE_EQ(e[3].time, 1.6);
    EXPECT_EQ(e[4].kind, ScriptEvent::Kind::Drag);
    EXPECT_EQ(e[4].to, (plat::Point{512, 700}));
    EXPECT_DOUBLE_EQ(e[4].duration, 0.25);
    EXPECT_EQ(e[4].line, 2);
    EXPECT_EQ(e[5].kind, ScriptEvent::Kind::Tilt);
    EXPECT_DOUBLE_EQ(e[5].tilt, -0.5);
    EXPECT_EQ(e[6].kind, ScriptEvent::Kind::Resign);
    EXPECT_EQ(e[7].kind, ScriptEvent::Kind::Become);
    EXPECT_EQ(e[8].kind, ScriptEvent::Kind::Background);
    EXPECT_EQ(e[9].kind, ScriptEvent::Kind::Foreground);
    EXPECT_EQ(e[10].kind, ScriptEvent::Kind::Quit);
    EXPECT_EQ(e[11].kind, ScriptEvent::Kind::Close);
}

TEST(ScriptTest, BadLinesAreRefusedNamingTheLineAndTheProblem) {
    struct Case {
        const char* text;
        const char* message;
    };
    for (const Case& c : {
             Case{"1\n", "s line 1: wants a time and an event"},
             Case{"# ok\nsoon tap 1 1\n", "s line 2: not a time: 'soon'"},
             Case{"-1 tap 1 1\n", "s line 1: not a time: '-1'"},
             Case{"1e9 quit\n", "s line 1: time beyond a week"},
             Case{"1 jump\n", "s line 1: unknown event 'jump'"},
             Case{"1 tap 100\n", "s line 1: tap: wants a point X Y"},
             Case{"1 tap 1024 10\n", "s line 1: tap: point outside the 1024 x 768 screen"},
             Case{"1 tap 10 nan\n", "s line 1: tap: wants a point X Y"},
             Case{"1 tap 10 10 10\n", "s line 1: tap: unexpected '10'"},
             Case{"1 drag 1 1 2 2\n", "s line 1: drag: wants a duration in seconds"},
             Case{"1 drag 1 1 2 2 0\n", "s line 1: drag: drag duration must be above 0 and at most 60 s"},
             Case{"1 down 0 5 5\n", "s line 1: down: finger must be 1-9"},
             Case{"1 up 1.5\n", "s line 1: up: finger must be 1-9"},
             Case{"1 tilt 2\n", "s line 1: tilt: tilt must be -1 to 1"},
             Case{"1 resign now\n", "s line 1: resign: unexpected 'now'"},
             Case{"1 gameservice nap\n",
                  "s line 1: gameservice: wants signin-fail, signin-cancel, signin-ok, "
                  "reports-fail or reports-ok"},
             Case{"1 gameservice reports-fail x\n", "s line 1: gameservice: unexpected 'x'"},
         }) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(app::parseScript(c.text, "s", &error));
        EXPECT_EQ(error, c.message);
    }
}

TEST(ScriptTest, MissingAndOversizedFilesAreErrors) {
    std::string error;
    EXPECT_FALSE(app::loadScript("/nonexistent/script.txt", &error));
    EXPECT_NE(error.find("cannot be read"), std::string::npos);

    const auto path = std::filesystem::path(std::getenv("PINGPONG_HOME")) / "big.txt";
    {
        std::ofstream out(path);
        const std::string line(1023, '#');
        for (int i = 0; i < 4 * 1024 + 1; ++i)
            out << line << '\n';
    }
    EXPECT_FALSE(app::loadScript(path.string(), &error));
    EXPECT_NE(error.find("larger than 4 MB"), std::string::npos);
}

// A script may come through a FIFO (`--script <(...)`): it is read to its end, and one that
// keeps the start waiting past the bound, whether it stalls or trickles, is given up with a line,
// never waited for without end. Real time is the point here; the bound is short for the stalls.
TEST(ScriptTest, AFifoIsReadToItsEndAndOneThatStallsIsGivenUp) {
    struct Case {
        const char* what;
        bool writer;           // someone opens the FIFO to write
        bool closes;           // and closes it after the script's first line
        double wait;           // the bound
        const char* fragment;  // of the error; null: the script is read
        bool trickles = false; // after the line, a blank every 50 ms for 3 s, then it closes
    };
    for (const Case& c :
         {Case{"nobody writes to it", false, false, 0.2, "gave nothing to read for 0.2 s"},
          Case{"its writer stops without closing", true, false, 0.2, "0.2 s (a pipe or FIFO"},
          Case{"its writer trickles past the bound", true, true, 0.5, "0.5 s (a pipe or FIFO", true},
          Case{"its writer writes and closes", true, true, 30, nullptr}}) {
        SCOPED_TRACE(c.what);
        const auto fifo = std::filesystem::path(std::getenv("PINGPONG_HOME")) / "script.fifo";
        std::filesystem::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::atomic<bool> done{false};
        std::thread writer;
        if (c.writer)
            writer = std::thread([&] {
                // Not a blocking open: a reader that gave up first would leave it waiting for ever.
                int fd = -1;
                while (fd < 0 && !done) {
                    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                    if (fd < 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (fd < 0)
                    return;
                const std::string line = "1 tap 10 20\n";
                EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
                // The reader may have given up and closed its end: a write then fails, not ends us.
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                for (int i = 0; c.trickles && i < 60 && !done; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    [[maybe_unused]] const ssize_t n = write(fd, " ", 1);
                }
                while (!c.closes && !done)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                close(fd);
            });
        std::string error;
        const auto script = app::loadScript(fifo.string(), &error, c.wait);
        done = true;
        if (writer.joinable())
            writer.join();
        if (c.fragment) {
            EXPECT_FALSE(script);
            EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
            EXPECT_NE(error.find("script '" + fifo.string() + "'"), std::string::npos) << error;
        } else {
            ASSERT_TRUE(script) << error;
            EXPECT_EQ(script->events.size(), 1u);
        }
    }
}

} // namespace

namespace {

// Records the touches a full-screen view gets, with the time they came.
class TouchLog : public plat::ui::View {
public:
    explicit TouchLog(bool multipleTouch = true) : View(plat::Rect(0, 0, 1024, 768)) {
        setMultipleTouchEnabled(multipleTouch);
    }
    std::vector<std::string> lines;
    void touchesBegan(const plat::ui::TouchSet& t, const plat::ui::Event&) override { record("began", t); }
    void touchesMoved(const plat::ui::TouchSet& t, const plat::ui::Event&) override { record("moved", t); }
    void touchesEnded(const plat::ui::TouchSet& t, const plat::ui::Event&) override { record("ended", t); }

private:
    void record(const char* what, const plat::ui::TouchSet& touches) {
        for (const plat::ui::Touch* touch : touches) {
            const plat::Point p = touch->locationInView(this);
            char line[96];
            std::snprintf(line, sizeof line, "%s %.0f,%.0f", what, p.x, p.y);
            lines.push_back(line);
        }
    }
};

struct LifeCycleLog : plat::ApplicationDelegate {
    std::vector<std::string> lines;
    void applicationWillResignActive(plat::Application&) override { lines.push_back("resign"); }
    void applicationDidBecomeActive(plat::Application&) override { lines.push_back("become"); }
    void applicationDidEnterBackground(plat::Application&) override { lines.push_back("background"); }
    void applicationWillEnterForeground(plat::Application&) override { lines.push_back("foreground"); }
    void applicationWillTerminate(plat::Application&) override { lines.push_back("terminate"); }
};

TEST(ScriptPlayerTest, PlaysTouchesTiltsAndTheLifeCycleAtTheirTimes) {
    testsupport::VirtualTime time;
    plat::Motion::clearInjectedTilt();
    auto window = std::make_shared<plat::ui::Window>();
    auto view = std::make_shared<TouchLog>();
    window->addSubview(view);
    plat::Application application;
    auto lifeCycle = std::make_shared<LifeCycleLog>();
    application.setDelegate(lifeCycle);
    application.launch();
    lifeCycle->lines.clear();

    std::string error;
    auto script = app::parseScript("1 tap 100 200\n"
                                   "2 drag 100 100 200 300 0.5\n"
                                   "2.1 down 1 500 500\n+0.1 down 2 600 600\n+0.1 move 1 510 520\n+0.1 up 1\n"
                                   "2.5 up 2\n2.6 up 3\n"
                                   "3 tilt -0.4\n"
                                   "4 resign\n5 become\n6 background\n7 foreground\n8 quit\n",
                                   "s", &error);
    ASSERT_TRUE(script) << error;
    app::ScriptPlayer player(std::move(*script), *window, application);
    player.start();

    time.runFor(1.01);
    EXPECT_EQ(view->lines, (std::vector<std::string>{"began 100,200"}));
    time.runFor(0.05);
    EXPECT_EQ(view->lines.back(), "ended 100,200");

    view->lines.clear();
    time.runFor(1.0); // to 2.06: the drag has begun and moved a little, finger 1 is down
    ASSERT_GE(view->lines.size(), 3u);
    EXPECT_EQ(view->lines[0], "began 100,100");
    EXPECT_EQ(view->lines[1].rfind("moved ", 0), 0u);
    time.runFor(0.5); // to 2.56
    const auto& l = view->lines;
    for (const char* want : {"began 500,500", "began 600,600", "moved 510,520", "ended 510,520",
                             "ended 600,600", "ended 200,300"})
        EXPECT_NE(std::find(l.begin(), l.end(), want), l.end()) << want;
    // The drag moves along its line, evenly in time.
    EXPECT_NE(std::find(l.begin(), l.end(), "moved 140,180"), l.end());
    EXPECT_EQ(window->activeTouchCount(), 0u);

    time.runFor(0.5);
    EXPECT_EQ(plat::Motion::injectedTilt(), -0.4);
    time.runFor(5);
    EXPECT_EQ(lifeCycle->lines, (std::vector<std::string>{"resign", "become", "resign", "background",
                                                          "foreground", "terminate"}));
    EXPECT_TRUE(application.isTerminating());
    EXPECT_EQ(player.eventsPlayed(), 14);
    plat::Motion::clearInjectedTilt();
}

// A drag's finger is up at the drag's end, before anything of the script due at that instant:
// a drag that starts as the last one ends reaches a view that takes one finger at a time (the
// game's, in a match) instead of finding that finger still down.
TEST(ScriptPlayerTest, ADragEndsAtItsTimeBeforeTheNextTouchBegins) {
    for (const double duration : {0.5, 0.25, 1.0 / 3, 0.6, 0.7}) {
        SCOPED_TRACE(duration);
        testsupport::VirtualTime time;
        auto window = std::make_shared<plat::ui::Window>();
        auto view = std::make_shared<TouchLog>(false);
        window->addSubview(view);
        plat::Application application;
        char text[160];
        std::snprintf(text, sizeof text, "2 drag 512 420 512 760 %.17g\n+%.17g drag 512 760 512 420 0.6\n",
                      duration, duration);
        std::string error;
        auto script = app::parseScript(text, "s", &error);
        ASSERT_TRUE(script) << error;
        app::ScriptPlayer player(std::move(*script), *window, application);
        player.start();
        time.runFor(2 + 2 * duration + 0.7);
        const auto& l = view->lines;
        const auto firstUp = std::find(l.begin(), l.end(), "ended 512,760");
        const auto secondDown = std::find(l.begin(), l.end(), "began 512,760");
        ASSERT_NE(firstUp, l.end());
        ASSERT_NE(secondDown, l.end()) << "the second drag never reached the view";
        EXPECT_LT(firstUp - l.begin(), secondDown - l.begin());
        EXPECT_NE(std::find(l.begin(), l.end(), "ended 512,420"), l.end());
        EXPECT_EQ(window->activeTouchCount(), 0u);
    }
}

} // namespace
