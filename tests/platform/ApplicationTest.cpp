#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/Mail.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "support/ChildEnvironment.h"
#include "support/FakeHelpers.h"
#include "support/VirtualTime.h"

using plat::Application;
using testsupport::FakeHelpers;
using testsupport::pumpUntil;

namespace {

struct RecordingDelegate : plat::ApplicationDelegate {
    std::vector<std::string> calls;
    void applicationDidFinishLaunching(Application&) override { calls.push_back("launch"); }
    void applicationWillResignActive(Application&) override { calls.push_back("resign"); }
    void applicationDidBecomeActive(Application&) override { calls.push_back("active"); }
    void applicationWillEnterForeground(Application&) override { calls.push_back("foreground"); }
    void applicationDidEnterBackground(Application&) override { calls.push_back("background"); }
    void applicationWillTerminate(Application&) override { calls.push_back("terminate"); }
};

TEST(ApplicationTest, LifeCycleReachesDelegateAndNotificationsInOrder) {
    testsupport::VirtualTime time;
    Application app;
    auto delegate = std::make_shared<RecordingDelegate>();
    app.setDelegate(delegate);
    std::vector<std::string> posted;
    auto token =
        plat::NotificationCenter::defaultCenter().addObserver("", nullptr, [&](const plat::Notification& n) {
            if (n.name.rfind("UIApplication", 0) == 0)
                posted.push_back(n.name);
        });

    app.launch();
    EXPECT_EQ(app.applicationState(), Application::State::Active);
    app.enterBackground();
    EXPECT_EQ(app.applicationState(), Application::State::Background);
    app.becomeActive();
    app.resignActive();
    app.resignActive(); // already inactive: nothing
    app.terminate();
    time.runUntilIdle();

    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"launch", "active", "resign", "background",
                                                         "foreground", "active", "resign", "terminate"}));
    ASSERT_EQ(posted.size(), delegate->calls.size());
    EXPECT_EQ(posted.front(), Application::DidFinishLaunchingNotification);
    EXPECT_EQ(posted.back(), Application::WillTerminateNotification);
    EXPECT_TRUE(app.isTerminating());
}

// A client started inside did-finish-launching waits for the notification; one started later
// must not, since the notification has gone by.
TEST(ApplicationTest, LaunchCountsAsFinishedFromTheNotificationOn) {
    struct Delegate : plat::ApplicationDelegate {
        bool finishedDuringLaunch = true;
        void applicationDidFinishLaunching(Application& app) override {
            finishedDuringLaunch = app.hasFinishedLaunching();
        }
    };
    testsupport::VirtualTime time;
    Application app;
    auto delegate = std::make_shared<Delegate>();
    app.setDelegate(delegate);
    std::optional<bool> finishedAtNotification;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        Application::DidFinishLaunchingNotification, nullptr,
        [&](const plat::Notification&) { finishedAtNotification = app.hasFinishedLaunching(); });
    EXPECT_FALSE(app.hasFinishedLaunching());
    app.launch();
    EXPECT_FALSE(delegate->finishedDuringLaunch);
    EXPECT_EQ(finishedAtNotification, std::optional<bool>(true));
    EXPECT_TRUE(app.hasFinishedLaunching());
}

TEST(ApplicationTest, BackgroundTasksExpireAfterTheAllowedTime) {
    testsupport::VirtualTime time;
    Application app;
    app.launch();
    int expired = 0;
    Application::BackgroundTaskIdentifier task = 0;
    task = app.beginBackgroundTask([&] {
        ++expired;
        app.endBackgroundTask(task);
    });
    const auto finishedTask = app.beginBackgroundTask([&] { expired += 100; });
    app.endBackgroundTask(finishedTask);
    app.enterBackground();
    time.runFor(Application::kBackgroundTimeAllowed - 1);
    EXPECT_EQ(expired, 0);
    EXPECT_NEAR(app.backgroundTimeRemaining(), 1.0, 1e-6);
    time.runFor(2);
    EXPECT_EQ(expired, 1);
}

TEST(ApplicationTest, OpenURLRecordsWellFormedURLsOnly) {
    Application app;
    EXPECT_TRUE(app.openURL("https://example.invalid/app"));
    EXPECT_TRUE(app.openURL("itms-apps://itunes.apple.com/app/id1"));
    EXPECT_FALSE(app.openURL(""));
    EXPECT_FALSE(app.openURL("no scheme here"));
    EXPECT_EQ(app.openedURLs(), (std::vector<std::string>{"https://example.invalid/app",
                                                          "itms-apps://itunes.apple.com/app/id1"}));
}

// A link nothing can open is reported to the caller and logged in one line, and the helper's
// own complaints stay out of the game's output; one that opens is reported as opened.
TEST(ApplicationTest, OpeningALinkReportsWhetherAProgramTookItWithoutTheHelpersNoise) {
    testsupport::VirtualTime time;
    FakeHelpers helpers;
    helpers.add("fails-to-open", 3);
    helpers.add("opens", 0);
    struct Case {
        const char* opener;
        bool opened;
    };
    for (const Case& c : {Case{"fails-to-open", false}, Case{"opens", true}, Case{"not-installed", false}}) {
        SCOPED_TRACE(c.opener);
        Application app;
        app.setURLOpener(c.opener);
        plat::LogCapture log;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::optional<bool> opened;
        EXPECT_TRUE(app.openURL("https://example.invalid/page", [&](bool o) { opened = o; }));
        const bool reported = pumpUntil(time, [&] { return opened.has_value(); });
        const std::string out =
            testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        ASSERT_TRUE(reported);
        EXPECT_EQ(*opened, c.opened);
        EXPECT_EQ(out.find("noise"), std::string::npos) << out;
        EXPECT_EQ(log.contains("nothing on this computer could open 'https://example.invalid/page'"),
                  !c.opened)
            << log.text();
    }
}

// The mail is reported sent only when the mail program took it.
TEST(ApplicationTest, MailIsSentOnlyWhenTheMailProgramTookIt) {
    testsupport::VirtualTime time;
    for (const int status : {0, 1}) {
        SCOPED_TRACE(status);
        FakeHelpers helpers;
        helpers.add("xdg-email", status);
        std::optional<plat::Mail::Result> result;
        plat::Mail::compose({"S", "B", true, {}}, [&](plat::Mail::Result r) { result = r; });
        ASSERT_TRUE(pumpUntil(time, [&] { return result.has_value(); }));
        EXPECT_EQ(*result, status == 0 ? plat::Mail::Result::Sent : plat::Mail::Result::Failed);
    }
}

constexpr const char* kSignalChild = "PINGPONG_TEST_SIGNAL_CHILD";
// The signals a person or the system sends to end a program.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR2, SIGXCPU, SIGPWR};

// The child's part: the process's application, run as the game runs it, says on file
// descriptor 3 'l' once it has launched and 't' as it terminates, then 'e' once run() returned.
// Given "twice", it then waits for the second signal to end it; else it exits with run()'s status.
// Given "nohup", it ignores SIGHUP before it runs, as nohup starts a program. Given "stuck", its
// will-terminate never returns.
class EndingSignalChild : public testing::Environment {
public:
    void SetUp() override {
        const char* mode = std::getenv(kSignalChild);
        if (!mode)
            return;
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore); // a SIGQUIT's core would be left in the build tree
        struct Telling : plat::ApplicationDelegate {
            bool stuck = false;
            void applicationDidFinishLaunching(Application&) override { tell('l'); }
            void applicationWillTerminate(Application&) override {
                tell('t');
                while (stuck) // a save that waits for a disk that never answers
                    pause();
            }
        };
        if (std::string(mode) == "nohup")
            signal(SIGHUP, SIG_IGN);
        Application& app = Application::sharedApplication();
        auto delegate = std::make_shared<Telling>();
        delegate->stuck = std::string(mode) == "stuck";
        app.setDelegate(delegate);
        const int status = app.run();
        tell('e');
        if (std::string(mode) == "twice")
            for (;;)
                pause();
        _exit(status);
    }
    static void tell(char what) {
        if (write(3, &what, 1) != 1)
            _exit(6);
    }
};
const auto* const kEndingSignalChild = testing::AddGlobalTestEnvironment(new EndingSignalChild);

// This test program again, playing the child's part, with the ending signals blocked from its
// start: a test program has threads of its own (its stall watch) before the application runs,
// and one of them would take a signal that run() blocks only for itself and the threads after it
// (the game calls run() before any thread starts; tests/app/ProgramTest sends the game these
// signals itself). Its file descriptor 3 writes to `reports`.
struct SignalChild {
    pid_t pid = -1;
    int reports = -1;
};

SignalChild spawnSignalChild(const std::string& mode) {
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    testsupport::ChildEnvironment env;
    env.set(kSignalChild, mode);
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string exe = "/proc/self/exe";
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int sig : kEndingSignals)
        if (!(mode == "nohup" && sig == SIGHUP)) // nohup's SIGHUP is ignored, and not blocked
            sigaddset(&blocked, sig);
    // Each at its default, whatever this program was started with (a shell starts a background
    // job with SIGINT and SIGQUIT ignored, which the child would keep ignoring, as it should).
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : kEndingSignals)
        sigaddset(&defaults, sig);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attr, &blocked);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    SignalChild child;
    if (posix_spawn(&child.pid, exe.c_str(), &actions, &attr, argv.data(), env.envp()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    child.reports = fds[0];
    return child;
}

// Reads what the child says until `until` is among it (0: until it ends); false when the child
// falls silent for 30 s, as a child the signal never reached would.
bool readUntil(int reports, std::string& told, char until) {
    for (;;) {
        pollfd ready{reports, POLLIN, 0};
        if (poll(&ready, 1, 30000) != 1)
            return false;
        char c;
        if (read(reports, &c, 1) != 1)
            return until == 0;
        told.push_back(c);
        if (c == until)
            return true;
    }
}

// The signals the main thread of a process blocks (`field` "SigBlk") or ignores ("SigIgn").
sigset_t signalsOf(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    sigset_t set;
    sigemptyset(&set);
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) != 0)
            continue;
        const unsigned long long bits = std::stoull(line.substr(field.size() + 1), nullptr, 16);
        for (int sig = 1; sig <= 64; ++sig)
            if (bits & (1ull << (sig - 1)))
                sigaddset(&set, sig);
    }
    return set;
}

// Reads what the child says until it ends (killed if it fell silent before) and answers its
// status.
int endOf(const SignalChild& child, std::string& told, bool heard) {
    heard = heard && readUntil(child.reports, told, 0);
    if (!heard)
        kill(child.pid, SIGKILL);
    close(child.reports);
    int status = 0;
    EXPECT_EQ(waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(heard) << "the child fell silent after saying '" << told << "'";
    return status;
}

// A program started by nohup keeps ignoring SIGHUP: the application leaves out of its signals one
// its starter set to be ignored, so the terminal's closing does not end it; the other signals still do.
TEST(ApplicationTest, ASignalTheStarterIgnoresStaysIgnored) {
    const SignalChild child = spawnSignalChild("nohup");
    ASSERT_GT(child.pid, 0);
    std::string told;
    bool heard = readUntil(child.reports, told, 'l');
    if (heard) {
        const sigset_t blocked = signalsOf(child.pid, "SigBlk");
        EXPECT_FALSE(sigismember(&blocked, SIGHUP))
            << "blocked, a hangup would be queued for the application";
        EXPECT_TRUE(sigismember(&blocked, SIGQUIT)) << "the others are the application's";
        const sigset_t ignored = signalsOf(child.pid, "SigIgn");
        EXPECT_TRUE(sigismember(&ignored, SIGHUP));
    }
    kill(child.pid, SIGHUP);
    kill(child.pid, SIGTERM);
    const int status = endOf(child, told, heard);
    EXPECT_EQ(told, "lte");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Every signal a person or the system sends to end a program (the terminal's Ctrl-C, its quit
// key and its closing, kill's default, the CPU time limit, a power failure, a stray SIGUSR2) ends
// the application as Ctrl-C does: through will-terminate and its save, with status 0. A second
// one ends it at once after that save: with 128 + the signal, a second SIGQUIT by its default
// action (a core dump where they are enabled), as a person asking for one expects.
TEST(ApplicationTest, EveryEndingSignalEndsTheApplicationAsCtrlCDoes) {
    struct Case {
        int sig;
        bool twice;
    };
    std::vector<Case> cases;
    for (const int sig : kEndingSignals)
        cases.push_back({sig, false});
    for (const int sig : {SIGTERM, SIGQUIT})
        cases.push_back({sig, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << strsignal(c.sig) << (c.twice ? ", twice" : ""));
        const SignalChild child = spawnSignalChild(c.twice ? "twice" : "once");
        ASSERT_GT(child.pid, 0);
        std::string told;
        bool heard = readUntil(child.reports, told, 'l');
        kill(child.pid, c.sig);
        if (heard && c.twice) {
            heard = readUntil(child.reports, told, 't');
            kill(child.pid, c.sig);
        }
        const int status = endOf(child, told, heard);
        // Twice, the second signal may end it before run() has returned.
        EXPECT_EQ(c.twice ? told.substr(0, 2) : told, c.twice ? "lt" : "lte")
            << "launched, terminated, run() returned";
        if (!c.twice) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        } else if (c.sig == SIGQUIT) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << "status " << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.sig) << "status " << status;
        }
    }
}

// A will-terminate that never ends (a save waiting for a disk that does not answer) holds the
// first ending signal's end, but a second signal still ends the process, a moment later.
TEST(ApplicationTest, ASecondSignalEndsTheApplicationWhenTheFirstOnesSaveNeverComes) {
    const SignalChild child = spawnSignalChild("stuck");
    ASSERT_GT(child.pid, 0);
    std::string told;
    bool heard = readUntil(child.reports, told, 'l');
    kill(child.pid, SIGTERM);
    heard = heard && readUntil(child.reports, told, 't');
    const auto second = std::chrono::steady_clock::now();
    kill(child.pid, SIGINT);
    const int status = endOf(child, told, heard);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - second).count();
    EXPECT_EQ(told, "lt");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << "status " << status;
    // Its wait is bounded so that a person who asked twice sees the end within 2 s; the margin is
    // the child's own end on a busy machine.
    EXPECT_LT(seconds, 4.0) << "the second signal waited for the save";
}

} // namespace
