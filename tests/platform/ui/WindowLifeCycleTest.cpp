// What the window's events mean for the application's life cycle: on a desktop the focus comes
// and goes all the time, so a focus change reaches the delegate and the focus notifications
// only, until the focus has stayed away kLongAbsence; the window going out of sight (minimised,
// hidden) and coming back is a change of the life cycle.
#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "UiTestSupport.h"
#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Screen.h"
#include "support/VirtualTime.h"

using plat::Application;

namespace {

// Feeds SDL window events and stretches of virtual time to the screen and compares what the
// application reports with a table of expected calls. Recorder writes down the delegate's calls in
// order, while an observer collects the application's notifications separately, so both channels
// can be checked against each other. The cases run one after another on the one shared
// application, so each has to end active and focused for the next to start from a known state.
struct Recorder : plat::ApplicationDelegate {
    std::vector<std::string> calls;
    void applicationWillResignActive(Application&) override { calls.push_back("resign"); }
    void applicationDidBecomeActive(Application&) override { calls.push_back("active"); }
    void applicationWillEnterForeground(Application&) override { calls.push_back("foreground"); }
    void applicationDidEnterBackground(Application&) override { calls.push_back("background"); }
    void applicationWindowDidLoseFocus(Application&) override { calls.push_back("focus lost"); }
    void applicationWindowDidGainFocus(Application&) override { calls.push_back("focus back"); }
};

// Everything but the type and the window event's id stays zero, the window's id included.
SDL_Event windowEvent(SDL_WindowEventID id) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = static_cast<Uint8>(id);
    return e;
}

TEST(WindowLifeCycleTest, AFocusChangeIsNoLifeCycleChangeUnlessTheFocusStaysAwayLong) {
    testsupport::VirtualTime time;
    uitest::Stage stage;
    ASSERT_TRUE(stage.screen);
    Application& app = Application::sharedApplication();
    app.launch(); // nothing when launched already
    // Done before the recorder is attached, so that the starting state is known and getting there
    // is not recorded.
    app.windowDidGainFocus();
    auto recorder = std::make_shared<Recorder>();
    app.setDelegate(recorder);
    std::vector<std::string> posted;
    auto token =
        plat::NotificationCenter::defaultCenter().addObserver("", nullptr, [&](const plat::Notification& n) {
            // A prefix test. A focus notification whose name began this way would be counted too
            // and upset the comparison of totals below.
            if (n.name.rfind("UIApplication", 0) == 0)
                posted.push_back(n.name);
        });

    using Step = std::variant<SDL_WindowEventID, double>; // an event, or seconds passing
    const double away = Application::kLongAbsence;
    // The order matters: the application resigns before it goes to the background, and enters the
    // foreground before it is active again.
    const std::vector<std::string> leaveAndComeBack{"resign", "background", "foreground", "active"};
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> calls;
    };
    // Losing the focus for long only resigns; the background is for a window out of sight.
    // Minimised and hidden together count as one departure, restored and shown as one return, and
    // an absence running out meanwhile adds no second resign. Restoring makes the application
    // active even without the focus, and in the last case an absence of away + 1 after that
    // resigns it again.
    for (const Case& c : {
             // Each absence is shorter than kLongAbsence, but together they last away + 64 s. Only
             // absences that are not added up leave the life cycle alone.
             Case{"three focus cycles",
                  {SDL_WINDOWEVENT_FOCUS_LOST, 5.0, SDL_WINDOWEVENT_FOCUS_GAINED, SDL_WINDOWEVENT_FOCUS_LOST,
                   60.0, SDL_WINDOWEVENT_FOCUS_GAINED, SDL_WINDOWEVENT_FOCUS_LOST, away - 1,
                   SDL_WINDOWEVENT_FOCUS_GAINED},
                  {"focus lost", "focus back", "focus lost", "focus back", "focus lost", "focus back"}},
             Case{"the focus away long",
                  {SDL_WINDOWEVENT_FOCUS_LOST, away + 1, SDL_WINDOWEVENT_FOCUS_GAINED},
                  {"focus lost", "resign", "focus back", "active"}},
             Case{"minimised and restored",
                  {SDL_WINDOWEVENT_MINIMIZED, 10.0, SDL_WINDOWEVENT_RESTORED},
                  leaveAndComeBack},
             Case{
                 "hidden and shown", {SDL_WINDOWEVENT_HIDDEN, 10.0, SDL_WINDOWEVENT_SHOWN}, leaveAndComeBack},
             Case{"the focus lost with the minimising, back after the restoring",
                  {SDL_WINDOWEVENT_FOCUS_LOST, SDL_WINDOWEVENT_MINIMIZED, SDL_WINDOWEVENT_HIDDEN, away + 1,
                   SDL_WINDOWEVENT_RESTORED, SDL_WINDOWEVENT_SHOWN, SDL_WINDOWEVENT_FOCUS_GAINED},
                  {"focus lost", "resign", "background", "foreground", "active", "focus back"}},
             Case{"restored while the focus stays away, then left long",
                  {SDL_WINDOWEVENT_FOCUS_LOST, SDL_WINDOWEVENT_MINIMIZED, away + 1, SDL_WINDOWEVENT_RESTORED,
                   away + 1, SDL_WINDOWEVENT_FOCUS_GAINED},
                  {"focus lost", "resign", "background", "foreground", "active", "resign", "focus back",
                   "active"}},
         }) {
        SCOPED_TRACE(c.name);
        recorder->calls.clear();
        posted.clear();
        for (const Step& step : c.steps) {
            // A number lets the virtual clock run, so minutes away cost no real waiting; anything
            // else is an event, which the screen must report as handled.
            if (const double* seconds = std::get_if<double>(&step))
                time.runFor(*seconds);
            else
                EXPECT_TRUE(stage.screen->handleEvent(windowEvent(std::get<SDL_WindowEventID>(step))));
        }
        // Lets work still due after the last step run, so that a late call shows up in this case
        // and not in the next.
        time.runUntilIdle();
        EXPECT_EQ(recorder->calls, c.calls);
        size_t lifeCycle = 0;
        // Adds 1 for each call that does not begin with "focus". For the long absence, four calls
        // hold two such, \"resign\" and \"active\", so two notifications are expected.
        for (const auto& call : recorder->calls)
            lifeCycle += call.rfind("focus", 0) != 0;
        EXPECT_EQ(posted.size(), lifeCycle) << "each life-cycle change is posted, a focus change is not one";
        EXPECT_EQ(app.applicationState(), Application::State::Active);
        EXPECT_TRUE(app.windowHasFocus());
    }
    // The application outlives this test, so the recorder must not stay behind as its delegate.
    app.setDelegate(nullptr);
}

} // namespace
