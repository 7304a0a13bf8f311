// A process running the agent, for the kill and crash tests.
//   burst <count>  starts the agent and logs events "burst" numbered 0.. (all of them, until the log is full,
//   when count
//                  is 0), printing each number once logEvent has answered; then waits to be killed.
//   crash          with crash reporting on, starts the agent, logs three events, prints "ready"
//                  and aborts.
//   bad-text <event-name|parameter|user-id|error>
//                  starts the agent and hands it agentchild::kBadText (bytes that are not UTF-8, and a
//                  NUL) by that road, lets the session save itself (a location), prints "ready"
//                  once the session queue has run it all, then waits to be killed.
//   callback <step> <service>
//                  with remote configuration on against the service (base URL), starts the agent
//                  (whose stored configuration names a callback on "CALLBACK") and logs that event;
//                  prints each step of the callback attempts' lives ("staged", "firing", "fired",
//                  "answered", "filing", "filed", "acknowledged") as it is taken and kills itself with
//                  SIGKILL at the one named (any other name: never), else waits to be killed.
//   stray-start <step>
//                  with crash reporting on (a former run's report may be pending), prints
//                  "starting", starts the agent and prints "started" once its session queue has run
//                  the start, then waits to be killed; kills itself with SIGKILL at the step of
//                  taking up the crash report named (any other name: never).
//   hand-over <end|pause|wait|term> <step> <count> <prefix>
//                  starts the agent, logs <count> events "R" with the parameter id "<prefix>.<i>",
//                  printing each, then ends the session as the game's exit does, or pauses it
//                  (reports on pause), or waits to be killed, or (term) waits for SIGTERM and then
//                  ends as the game's exit does; kills itself with SIGKILL at the step
//                  of the session's hand-over named once its events are printed (any other
//                  name: never); prints "done" and
//                  exits 0 after an end, waits to be killed after a pause.
//   take-up <step> with crash reporting on, starts the agent (a former run's session and crash report
//                  are taken up), ends as the game's exit does and prints "done"; kills itself with
//                  SIGKILL at the step named (any other name: never).
//   launch-later <inactive|background>
//                  starts the agent before the application has launched (still inactive, or in
//                  the background), then lets the launch finish; before and after, prints
//                  "session <0|1> paused <0|1>".
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../AgentChildShared.h"
#include "analytics/Reduvo.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoImpl.h"
#include "analytics/ReduvoPulseCallbackReportManager.h"
#include "analytics/ReduvoSession.h"
#include "crash/ReduvoCrashReporter.h"
#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

int main(int argc, char** argv) {
    using analytics::Reduvo;
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    if (mode == "hand-over" && argc > 2 && std::strcmp(argv[2], "term") == 0) {
        // Before any thread is made: every one of them inherits the mask, and SIGTERM waits for
        // the sigwait below.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
    }
    if (mode == "crash") {
        auto reporter = agentchild::crashReporter();
        if (!reporter->enableCrashReporter())
            return 3;
        auto store = analytics::ReduvoGlobalVariableStorage::sharedInstance();
        store->setReduvoCrashReporter(reporter);
        Reduvo::setCrashReportingEnabled(true);
    }
    // The tests' service, or a refused port: never the real one.
    const char* service = std::getenv("AGENT_CHILD_SERVER_URL");
    Reduvo::setServerURL(service ? service : "http://127.0.0.1:1/aas.do");
    auto& application = plat::Application::sharedApplication();
    if (mode == "launch-later") {
        const bool background = argc > 2 && std::strcmp(argv[2], "background") == 0;
        if (background)
            application.enterBackground();
        const auto report = [] {
            bool paused = false;
            if (Reduvo::activeSessionExists())
                analytics::ReduvoImpl::instance()->withSession(
                    [&](analytics::ReduvoSession* s) { paused = s && s->isPaused(); });
            std::printf("session %d paused %d\n", int(Reduvo::activeSessionExists()), int(paused));
            std::fflush(stdout);
        };
        Reduvo::startSession(agentchild::kApiKey);
        report();
        if (background) // the launch ends with the application still in the background
            plat::NotificationCenter::defaultCenter().post(plat::Application::DidFinishLaunchingNotification);
        else
            application.launch();
        report();
        Reduvo::shutdown();
        return 0;
    }
    if (mode == "hand-over" || mode == "take-up") {
        const bool takeUp = mode == "take-up";
        if (argc < (takeUp ? 3 : 6))
            return 2;
        const std::string how = takeUp ? "end" : argv[2];
        const std::string stopAt = argv[takeUp ? 2 : 3];
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        // The kill waits until every event is logged and printed: a start's own hand-over may come
        // between two events on a busy machine, and an event killed before its line is one the
        // caller cannot count as made.
        static std::atomic<bool> armed{false};
        armed = takeUp;
        analytics::ReduvoSession::setStepObserver([stopAt](const std::string& step) {
            std::printf("step %s\n", step.c_str());
            std::fflush(stdout);
            if (step == stopAt && armed)
                ::raise(SIGKILL);
        });
        if (takeUp) {
            analytics::ReduvoGlobalVariableStorage::sharedInstance()->setReduvoCrashReporter(
                agentchild::crashReporter());
            Reduvo::setCrashReportingEnabled(true);
        }
        application.launch();
        Reduvo::startSession(agentchild::kApiKey);
        const long count = takeUp ? 0 : std::atol(argv[4]);
        for (long i = 0; i < count; ++i) {
            const plat::Value p = {{"id", std::string(argv[5]) + "." + std::to_string(i)}};
            std::printf("event %ld -> %d\n", i, Reduvo::logEvent("R", &p));
            std::fflush(stdout);
        }
        armed = true;
        if (how == "term") {
            int signal = 0;
            ::sigwait(&term, &signal);
        }
        if (how == "pause") {
            Reduvo::pauseSession();
            Reduvo::getSessionID(); // waits for the session queue
        } else if (how == "end" || how == "term") {
            Reduvo::finishForExit(10);
            std::printf("done\n");
            std::fflush(stdout);
            return 0;
        }
        for (;;)
            ::pause();
    }
    if (mode == "stray-start") {
        const std::string stopAt = argc > 2 ? argv[2] : "";
        analytics::ReduvoSession::setStepObserver([stopAt](const std::string& step) {
            if (step == stopAt)
                ::raise(SIGKILL);
        });
        auto store = analytics::ReduvoGlobalVariableStorage::sharedInstance();
        store->setReduvoCrashReporter(agentchild::crashReporter());
        Reduvo::setCrashReportingEnabled(true);
        std::printf("starting\n");
        std::fflush(stdout);
        application.launch();
        Reduvo::startSession(agentchild::kApiKey);
        Reduvo::getSessionID(); // waits for the session queue
        std::printf("started\n");
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    if (mode == "callback") {
        if (argc < 4)
            return 2;
        const std::string stopAt = argv[2], base = argv[3];
        analytics::ReduvoPulseCallbackReportManager::setStepObserver(
            [stopAt](const std::string& step, const std::vector<std::string>&) {
                std::printf("%s\n", step.c_str());
                std::fflush(stdout);
                if (step == stopAt)
                    ::raise(SIGKILL);
            });
        Reduvo::setPulseServerURL(base + "/sdk/v1/config");
        Reduvo::setPulseCBServerURL(base + "/pcr.do");
        Reduvo::setPulseEnabled(true);
        application.launch();
        Reduvo::startSession(agentchild::kApiKey);
        Reduvo::logEvent("CALLBACK");
        for (;;)
            ::pause();
    }
    application.launch();
    Reduvo::startSession(agentchild::kApiKey);
    if (mode == "burst") {
        const long count = argc > 2 ? std::atol(argv[2]) : 0;
        for (long i = 0; count == 0 || i < count; ++i) {
            plat::Value p = {{"i", std::to_string(i)}};
            if (Reduvo::logEvent("burst", &p) != 1)
                break; // the log is full: nothing more is kept, wait for the kill
            std::printf("%ld\n", i);
            std::fflush(stdout);
        }
        for (;;)
            ::pause();
    }
    if (mode == "bad-text") {
        const std::string road = argc > 2 ? argv[2] : "";
        const std::string bad = agentchild::kBadText;
        if (road == "event-name") {
            Reduvo::logEvent(bad);
        } else if (road == "parameter") {
            const plat::Value p = {{"k", bad}};
            Reduvo::logEvent("bad-parameter", &p);
        } else if (road == "user-id") {
            Reduvo::setUserID(bad);
        } else if (road == "error") {
            const std::runtime_error thrown(bad);
            Reduvo::logError(bad, bad, &thrown);
        } else {
            return 2;
        }
        Reduvo::setLatitude(48.5, 2.25, 10, 10);
        Reduvo::getSessionID(); // waits for the session queue
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    if (mode == "crash") {
        for (int i = 0; i < 3; ++i)
            Reduvo::logEvent("before-crash");
        std::printf("ready\n");
        std::fflush(stdout);
        std::abort();
    }
    return 2;
}
