// The game executable as a user starts it: flags, time limits, Ctrl-C, no display, a scripted
// session with its screenshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <linux/capability.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "AnalyticsLink.h"
#include "Options.h"
#include "ads/client/RZTrack.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "game/MainAppDelegate.h"
#include "platform/Bundle.h"
#include "platform/InstanceLock.h"
#include "platform/Plist.h"
#include "platform/Store.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/gfx/Image.h"
#include "support/AdServer.h"
#include "support/AnalyticsService.h"
#include "support/ChildEnvironment.h"
#include "support/OddThings.h"
#include "support/OwnDisplay.h"
#include "support/VirtualTime.h"

namespace {

struct ProgramRun {
    int status = -1;       // exit status, or 128 + signal
    bool signaled = false; // ended by a signal (its status then 128 + it)
    std::string output;
};

// Exit status of a child that could not be made to check permissions as a player's process does.
constexpr int kNoPlayerStart = 125;
// Exit status of a child that could not be given a network of its own (no network namespaces).
constexpr int kNoOfflineStart = 124;
// Set for a run: the program starts in a network of its own with no interface up, as a computer
// without network.
bool gOffline = false;

// Root's override of file permissions, dropped for good before a program starts: it then runs as
// root still (so it reaches its build wherever that is), but meets each file's mode as a player
// does. False where this process may not drop it (a container without the capability to).
bool dropRootsFileOverride() {
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            return false;
    return true;
}

// Starts `exe`, a program of the game's, with `args` (and without the environment variables in
// `unset`); `onLine` sees each output line and may signal the child, as may `onStarted` once it
// runs. With `asPlayer`, started by root, it meets file permissions as a player's process does
// (status kNoPlayerStart where that cannot be); with `workingFolder`, it starts there; with
// `home`, that is its data folder.
ProgramRun runExecutable(const char* exe, const std::vector<std::string>& args,
                         const std::function<void(pid_t, const std::string&)>& onLine = {},
                         const std::vector<std::string>& unset = {},
                         const std::function<void(pid_t)>& onStarted = {}, bool asPlayer = false,
                         const std::string& workingFolder = {}, const std::string& home = {}) {
    // The ad client's server: a closed loopback port unless a test names one, so no run looks
    // for the ad network outside this machine.
    testsupport::ChildEnvironment env;
    env.set("rz_endpoint", "http://127.0.0.1:9", false);
    if (!home.empty())
        env.set("PINGPONG_HOME", home);
    for (const auto& name : unset)
        env.unset(name);
    char** envp = env.envp();
    std::vector<char*> argv{const_cast<char*>(exe)};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipeFd[2];
    if (pipe(pipeFd) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFd[1], 1);
        dup2(pipeFd[1], 2);
        close(pipeFd[0]);
        close(pipeFd[1]);
        if (asPlayer && geteuid() == 0 && !dropRootsFileOverride())
            _exit(kNoPlayerStart);
        if (gOffline && unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            _exit(kNoOfflineStart);
        if (!workingFolder.empty() && chdir(workingFolder.c_str()) != 0)
            _exit(126);
        const rlimit noCore{0, 0}; // a signal's core dump stays out of the build tree
        setrlimit(RLIMIT_CORE, &noCore);
        execve(exe, argv.data(), envp);
        _exit(127);
    }
    close(pipeFd[1]);
    if (onStarted)
        onStarted(pid);
    ProgramRun run;
    std::string line;
    char c;
    while (read(pipeFd[0], &c, 1) == 1) {
        run.output.push_back(c);
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        if (onLine)
            onLine(pid, line);
        line.clear();
    }
    close(pipeFd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.signaled = WIFSIGNALED(status);
    return run;
}

// The same for pingpong.
ProgramRun runProgram(const std::vector<std::string>& args,
                      const std::function<void(pid_t, const std::string&)>& onLine = {},
                      const std::vector<std::string>& unset = {},
                      const std::function<void(pid_t)>& onStarted = {}, bool asPlayer = false,
                      const std::string& workingFolder = {}) {
    return runExecutable(PINGPONG_EXE, args, onLine, unset, onStarted, asPlayer, workingFolder);
}

// An environment variable set (or removed) for one scope, then as it was.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str()))
            saved_ = old;
        if (value)
            setenv(name_.c_str(), value->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (saved_)
            setenv(name_.c_str(), saved_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

std::string homeFile(const std::string& name) {
    return (std::filesystem::path(std::getenv("PINGPONG_HOME")) / name).string();
}

std::string writeFile(const std::string& name, const std::string& text) {
    const std::string path = homeFile(name);
    std::ofstream(path) << text;
    return path;
}

size_t linesContaining(const std::string& output, const std::string& fragment) {
    size_t count = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        count += line.find(fragment) != std::string::npos ? 1 : 0;
    return count;
}

// A start into a match on a machine without a sound device: the game says so in one line, and
// the libraries' diagnostic lines (the sound engine's, the missing watch) stay for --verbose,
// which shows them.
TEST(ProgramTest, AStartWithoutSoundSaysSoOnceAndKeepsDiagnosticsForVerbose) {
    const char* drivers = std::getenv("ALSOFT_DRIVERS");
    const std::string saved = drivers ? drivers : "";
    setenv("ALSOFT_DRIVERS", "no-such-driver", 1);
    const std::vector<std::string> args{"--headless", "--virtual-clock", "--no-ads", "--match",
                                        "career",     "--seconds",       "3"};
    const ProgramRun quiet = runProgram(args);
    std::vector<std::string> verboseArgs = args;
    verboseArgs.push_back("--verbose");
    const ProgramRun verbose = runProgram(verboseArgs);
    if (drivers)
        setenv("ALSOFT_DRIVERS", saved.c_str(), 1);
    else
        unsetenv("ALSOFT_DRIVERS");

    ASSERT_EQ(quiet.status, 0) << quiet.output;
    EXPECT_EQ(linesContaining(quiet.output, "Sound: no audio device could be opened"), 1u) << quiet.output;
    for (const char* diagnostic : {"sound device", "SND ", "WatchConnectivity"})
        EXPECT_EQ(linesContaining(quiet.output, diagnostic), 0u) << diagnostic << "\n" << quiet.output;
    // A tooling run: the match chosen and the timings are what its scripts read.
    for (const char* timing : {"career match against 1", "first match frame after", "ran for 3.000 s"})
        EXPECT_EQ(linesContaining(quiet.output, timing), 1u) << timing << "\n" << quiet.output;
    ASSERT_EQ(verbose.status, 0) << verbose.output;
    for (const char* diagnostic : {"Sound: no audio device", "WatchConnectivity", "career match against 1"})
        EXPECT_EQ(linesContaining(verbose.output, diagnostic), 1u) << diagnostic << "\n" << verbose.output;
}

TEST(ProgramTest, TimeLimitEndsCleanlyAfterExactlyThatMuchGameTime) {
    const ProgramRun run = runProgram({"--headless", "--virtual-clock", "--seconds", "5"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("ran for 5.000 s"), std::string::npos) << run.output;
}

TEST(ProgramTest, FramesLimitCountsSixtiethsOfASecond) {
    const ProgramRun run = runProgram({"--headless", "--virtual-clock", "--frames", "90"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("ran for 1.500 s"), std::string::npos) << run.output;
}

// The game's own line once it runs; others may say "started" too (the web engine's, with a
// display), and a second Ctrl-C would end the game at once.
constexpr const char* kGameStarted = "pingpong: started (";

TEST(ProgramTest, CtrlCQuitsWithStatusZero) {
    const ProgramRun run = runProgram({"--headless"}, [](pid_t pid, const std::string& line) {
        if (line.find(kGameStarted) != std::string::npos)
            kill(pid, SIGINT);
    });
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("ran for"), std::string::npos) << run.output;
}

TEST(ProgramTest, WithoutADisplayItSaysSoInOneLinePointingToHeadless) {
    const ProgramRun run =
        runProgram({"--frames", "1"}, {}, {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output,
              "pingpong: no display to open a window on; run with --headless to play offscreen\n");
}

// A machine without a sound card: the game says so in its own lines, and the sound libraries'
// own chatter stays out of standard error.
TEST(ProgramTest, NoSoundCardGivesOurLinesWithoutTheLibrariesChatter) {
    const ProgramRun run = runProgram({"--headless", "--virtual-clock", "--seconds", "1"}, {},
                                      {"ALSOFT_DRIVERS", "ALSOFT_LOGLEVEL"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("ALSA lib"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("AL lib:"), std::string::npos) << run.output;
    // Where no device opens (as on the test machines), that is said once, in the game's own line.
    if (run.output.find("Sound: no audio device could be opened") != std::string::npos) {
        EXPECT_EQ(run.output.find("SND "), std::string::npos) << run.output;
    }
}

// A resource folder that is empty, missing or only holds another build's assets somewhere below
// it (as /tmp can) stops the start in one line naming the folder and what it lacks.
TEST(ProgramTest, AnEmptyOrMissingResourceFolderStopsWithOneLine) {
    const std::string empty = homeFile("empty-bundle");
    std::filesystem::create_directories(empty);
    const std::string holder = homeFile("bundle-holder");
    const std::filesystem::path otherBuild = std::filesystem::path(holder) / "other/build/assets";
    std::filesystem::create_directories(otherBuild);
    for (const char* name : {"Info.plist", "Localizable.strings", "title-background.jpg", "maker-logo.png",
                             "ball.png", "but-options.png", "flag0.png"})
        std::filesystem::copy_file(plat::Bundle::mainBundle().pathForResource(name, ""), otherBuild / name,
                                   std::filesystem::copy_options::overwrite_existing);
    // Resources below a folder without its Info.plist: it is no bundle, refused before a search
    // walks it (one below /tmp or a home folder would take seconds), and so never finds them.
    const std::string unbundled = homeFile("unbundled");
    std::filesystem::create_directories(unbundled + "/below");
    for (const char* name : {"Localizable.strings", "title-background.jpg", "maker-logo.png", "ball.png",
                             "but-options.png", "flag0.png"})
        std::filesystem::copy_file(plat::Bundle::mainBundle().pathForResource(name, ""),
                                   unbundled + "/below/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    for (const std::string& folder : {empty, homeFile("no-such-bundle"), holder, unbundled}) {
        SCOPED_TRACE(folder);
        ScopedEnv bundle("PINGPONG_BUNDLE", folder);
        const ProgramRun run = runProgram({"--headless", "--virtual-clock", "--frames", "1"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, "pingpong: the resource folder '" + folder +
                                  "' lacks Info.plist, Localizable.strings, title-background.jpg and 4 "
                                  "more; point PINGPONG_BUNDLE at the built assets folder\n");
    }
}

// A scripted arcade session: a tap, a drag and a tilt, then the script quits; the last frame
// is written as a PNG of the landscape screen.
TEST(ProgramTest, ScriptedSessionQuitsOnCueAndWritesItsScreenshot) {
    const std::string script = writeFile("session.txt", "# serve and quit\n"
                                                        "1 tap 512 600\n"
                                                        "+0.2 drag 512 600 512 700 0.3\n"
                                                        "+0.1 tilt 0.5\n"
                                                        "2.5 quit\n");
    const std::string shot = homeFile("shot.png");
    const ProgramRun run = runProgram(
        {"--headless", "--virtual-clock", "--match", "arcade", "--script", script, "--screenshot", shot});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("menus: arcade match"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("ran for 2.500 s"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("screenshot written to " + shot), std::string::npos) << run.output;
    const auto image = plat::Image::load(shot);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), 1024);
    EXPECT_EQ(image->pixelHeight(), 768);
}

TEST(ProgramTest, BadScriptsAndUnwritableScreenshotsFail) {
    const std::string bad = writeFile("bad.txt", "1 tap 10 10\n2 jump\n");
    ProgramRun run = runProgram({"--headless", "--virtual-clock", "--script", bad});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("bad.txt line 2: unknown event 'jump'"), std::string::npos) << run.output;

    run = runProgram({"--headless", "--virtual-clock", "--script", homeFile("missing.txt")});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("cannot be read"), std::string::npos) << run.output;

    run = runProgram(
        {"--headless", "--virtual-clock", "--frames", "1", "--screenshot", "/nonexistent/dir/x.png"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("not written"), std::string::npos) << run.output;
}

TEST(ProgramTest, BadOptionsAreRefusedWithUsage) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--frames"},
                                                                  {"--frames", "ten"},
                                                                  {"--seconds", "-1"},
                                                                  {"--seed", "x"},
                                                                  {"--match", "squash"},
                                                                  {"--script"},
                                                                  {"--screenshot", ""},
                                                                  {"--bogus"}}) {
        SCOPED_TRACE(args[0]);
        const ProgramRun run = runProgram(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.output.find("usage: pingpong"), std::string::npos);
    }
    const ProgramRun help = runProgram({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* flag :
         {"--virtual-clock", "--match", "--script", "--screenshot", "PINGPONG_ANALYTICS_URL"})
        EXPECT_NE(help.output.find(flag), std::string::npos) << flag;
}

// scripts/run prints the same option list without setting up or building anything: with only
// bash, dirname and cat on the PATH, cmake and apt cannot run.
TEST(ProgramTest, RunScriptPrintsHelpWithoutBuilding) {
    const std::filesystem::path bin = std::filesystem::path(std::getenv("PINGPONG_HOME")) / "bin";
    std::filesystem::remove_all(bin); // a repeated run finds the last one's
    std::filesystem::create_directories(bin);
    for (const char* tool : {"bash", "dirname", "cat"})
        std::filesystem::create_symlink(std::string("/usr/bin/") + tool, bin / tool);
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        const std::string command = "PATH=" + bin.string() + " " PINGPONG_SOURCE_DIR "/scripts/run " + flag;
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_TRUE(pipe);
        std::string output;
        char buffer[256];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0);
        EXPECT_EQ(output, app::usage());
    }
}

TEST(OptionsTest, ParsesEveryFlag) {
    std::string error;
    const auto o =
        app::parseOptions({"--headless", "--virtual-clock", "--frames", "12", "--seconds", "2.5", "--seed",
                           "99", "--match", "h2h", "--script", "s.txt", "--screenshot", "f.png"},
                          &error);
    ASSERT_TRUE(o) << error;
    EXPECT_TRUE(o->headless);
    EXPECT_TRUE(o->virtualClock);
    EXPECT_EQ(*o->frames, 12);
    EXPECT_DOUBLE_EQ(*o->seconds, 2.5);
    EXPECT_EQ(*o->seed, 99u);
    EXPECT_EQ(o->match, "h2h");
    EXPECT_EQ(*o->script, "s.txt");
    EXPECT_EQ(*o->screenshot, "f.png");
    const auto defaults = app::parseOptions({}, &error);
    ASSERT_TRUE(defaults);
    EXPECT_FALSE(defaults->match); // no match chosen: the title and the menus
    EXPECT_FALSE(defaults->script);
}

// The servers named by hand are checked where the client would read them: the ad server's
// variable only without the argument, which wins; nothing while the help is asked for.
TEST(OptionsTest, ServerAddressesAreCheckedWhereTheClientsWouldTakeThem) {
    ScopedEnv adServer("rz_endpoint", "127.0.0.1:8080");
    ScopedEnv analytics("PINGPONG_ANALYTICS_URL", "https://analytics.example/base");
    std::string error;
    EXPECT_FALSE(app::parseOptions({}, &error));
    EXPECT_EQ(error, "environment variable rz_endpoint: not an http or https URL: '127.0.0.1:8080' (it must "
                     "begin with http:// or https://)");
    const auto argumentWins = app::parseOptions({"rz_endpoint", "http://127.0.0.1:9/ads"}, &error);
    ASSERT_TRUE(argumentWins) << error;
    EXPECT_EQ(argumentWins->adEndpoint, "http://127.0.0.1:9/ads");
    EXPECT_TRUE(app::parseOptions({"--help"}, &error)) << "the help needs no server";
    {
        ScopedEnv goodAdServer("rz_endpoint", "https://ads.example");
        EXPECT_TRUE(app::parseOptions({}, &error)) << error;
        ScopedEnv badAnalytics("PINGPONG_ANALYTICS_URL", "https://user@analytics.example");
        EXPECT_FALSE(app::parseOptions({}, &error));
        EXPECT_NE(error.find("PINGPONG_ANALYTICS_URL"), std::string::npos) << error;
        EXPECT_NE(error.find("user name or password"), std::string::npos) << error;
    }
}

// Used as a library, past the options' check, a mistyped analytics service still sends nothing
// to the vendor's: the client is pointed at no service; a good one is taken as named.
TEST(OptionsTest, AMistypedAnalyticsServiceIsNoneNotTheVendors) {
    using analytics::ReduvoNetworkUtil;
    struct Case {
        const char* value;
        std::string root; // where the client then sends, "" for nowhere
    };
    for (const Case& c : {Case{"http//127.0.0.1:8080", ""}, Case{"https://", ""}, Case{"ftp://a.example", ""},
                          Case{"http://127.0.0.1:9/base/", "http://127.0.0.1:9/base"}}) {
        SCOPED_TRACE(c.value);
        ReduvoNetworkUtil::resetForTesting();
        ScopedEnv analytics(app::AnalyticsLink::kServiceEnvironmentVariable, c.value);
        app::AnalyticsLink::applyServiceFromEnvironment();
        const auto at = [&](const char* path) { return c.root.empty() ? c.root : c.root + path; };
        EXPECT_EQ(ReduvoNetworkUtil::serverURL(), at("/aas.do"));
        EXPECT_EQ(ReduvoNetworkUtil::pulseServerUrl(), at("/sdk/v1/config"));
        EXPECT_EQ(ReduvoNetworkUtil::pulseCBServerUrl(), at("/pcr.do"));
    }
    ReduvoNetworkUtil::resetForTesting();
}

// How deep standard error goes: a player's start (a window, at most a chosen match) writes
// faults and what the player must know; a tooling run adds its timings and the match chosen;
// --verbose (or PINGPONG_VERBOSE=1) adds every diagnostic line.
TEST(OptionsTest, EachKindOfStartWritesItsOwnDepthOfLines) {
    using plat::LogLevel;
    struct Case {
        std::vector<std::string> args;
        LogLevel threshold;
    };
    ScopedEnv unset("PINGPONG_VERBOSE", std::nullopt);
    for (const Case& c :
         {Case{{}, LogLevel::Notice}, Case{{"--match", "career", "--seed", "4"}, LogLevel::Notice},
          Case{{"--crash-reporting", "--virtual-clock"}, LogLevel::Notice},
          Case{{"--headless"}, LogLevel::Info}, Case{{"--script", "s.txt"}, LogLevel::Info},
          Case{{"--seconds", "3"}, LogLevel::Info}, Case{{"--frames", "3"}, LogLevel::Info},
          Case{{"--screenshot", "a.png"}, LogLevel::Info}, Case{{"--verbose"}, LogLevel::Debug},
          Case{{"--headless", "--verbose"}, LogLevel::Debug}}) {
        std::string error;
        const auto options = app::parseOptions(c.args, &error);
        ASSERT_TRUE(options) << error;
        EXPECT_EQ(app::logThresholdFor(*options), c.threshold) << testing::PrintToString(c.args);
    }
    std::string error;
    const auto fromEnvironment = [&] {
        ScopedEnv verbose("PINGPONG_VERBOSE", "1");
        return app::parseOptions({}, &error);
    }();
    ASSERT_TRUE(fromEnvironment);
    EXPECT_EQ(app::logThresholdFor(*fromEnvironment), LogLevel::Debug);
}

} // namespace

namespace {

// Every file under `folder` with its bytes.
std::map<std::string, std::string> folderContents(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            files[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    return files;
}

// PINGPONG_HOME for the programs started inside one test: a fresh player's, however often the
// test runs in one process.
class HomeFor {
public:
    explicit HomeFor(const std::string& folder) : saved_(std::getenv("PINGPONG_HOME")) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        setenv("PINGPONG_HOME", folder.c_str(), 1);
    }
    ~HomeFor() { setenv("PINGPONG_HOME", saved_.c_str(), 1); }

private:
    std::string saved_;
};

long long savedCogs(const std::string& home) {
    return plat::UserDefaults(home + "/Preferences/pingpong.plist").integerForKey("UpgradePoints");
}

// The frames a run presented, from its last line (the one it ends with).
long framesPresented(const std::string& output) {
    const size_t at = output.rfind(" frames presented");
    if (at == std::string::npos)
        return -1;
    size_t begin = output.rfind(", ", at);
    return begin == std::string::npos ? -1 : std::atol(output.c_str() + begin + 2);
}

} // namespace

// A measurement asks for the frames presented so far at both ends of its window (SIGUSR1):
// each answer is one line, the counts never go back, and the game plays on to its usual end.
TEST(ProgramTest, SigusrOneReportsTheFramesPresentedSoFarAndPlaysOn) {
    std::vector<long> counts;
    long firstMatchFrame = -1;
    const ProgramRun run =
        runProgram({"--headless", "--match", "career"}, [&](pid_t pid, const std::string& line) {
            if (const size_t at = line.find("first match frame after"); at != std::string::npos) {
                firstMatchFrame = std::atol(line.c_str() + line.find("(frame ") + 7);
                kill(pid, SIGUSR1);
            } else if (const size_t so = line.find(" frames presented so far"); so != std::string::npos) {
                counts.push_back(std::atol(line.c_str() + line.find("pingpong: ") + 10));
                kill(pid, counts.size() < 2 ? SIGUSR1 : SIGINT);
            }
        });
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(counts.size(), 2u) << run.output;
    EXPECT_GE(counts[0], firstMatchFrame);
    EXPECT_GE(counts[1], counts[0]);
    EXPECT_GE(framesPresented(run.output), counts[1]) << run.output;
}

// A player's start in a window on a computer without network: the ad network and the analytics
// service are out of reach, and standard error stays empty, as nothing went wrong that the
// player could act on. With --verbose the same start shows the clients' failures, the missing
// watch and the start-up timings.
TEST(ProgramTest, APlayersStartWithoutNetworkWritesNothingAndVerboseShowsWhy) {
    testsupport::OwnDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    ScopedEnv onDisplay("DISPLAY", display.name());
    ScopedEnv notVerbose("PINGPONG_VERBOSE", std::nullopt);
    ScopedEnv noClientLevel("RZ_LOG_LEVEL", std::nullopt);
    // The ad network fails its prefetch listing; the interstitial is asked for only after the
    // client has dealt with that failure, so its request marks the failure's line as written.
    testsupport::AdServer ads{game::MainAppDelegate::kAppSignature};
    ads.scriptFault("/webview/v2/prefetch", "/status/500");
    const std::string interstitial = "/webview/v2/interstitial/get";
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "--verbose" : "a player's start");
        HomeFor home(homeFile(verbose ? "player-verbose" : "player"));
        const size_t asked = ads.receivedAt(interstitial).size();
        std::vector<std::string> args{"rz_endpoint", ads.baseURL()};
        if (verbose)
            args.push_back("--verbose");
        // Verbose, the main menu says when it shows: that too comes before the quit.
        std::atomic<bool> menuShown{!verbose};
        std::thread quitter;
        const auto noteMenu = [&](pid_t, const std::string& line) {
            if (line.find("pingpong: main menu shown") != std::string::npos)
                menuShown = true;
        };
        const ProgramRun run = runProgram(args, noteMenu, {}, [&](pid_t pid) {
            quitter = std::thread([&ads, &interstitial, &menuShown, asked, pid] {
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                while ((ads.receivedAt(interstitial).size() == asked || !menuShown) &&
                       std::chrono::steady_clock::now() < limit) {
                    siginfo_t ended = {};
                    // Gone already (not reaped: runProgram does that): nothing to stop.
                    if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        ended.si_pid == pid)
                        return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                kill(pid, SIGINT);
            });
        });
        quitter.join();
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_GT(ads.receivedAt(interstitial).size(), asked) << "the ad client never got that far";
        if (!verbose) {
            EXPECT_EQ(run.output, "");
            continue;
        }
        for (const char* line : {"Getting prefetch list failed", "WatchConnectivity isn't linked",
                                 "pingpong: started (windowed, real clock)", "pingpong: main menu shown"})
            EXPECT_GE(linesContaining(run.output, line), 1u) << line << "\n" << run.output;
    }
}

// Whether process `pid` maps a file whose path holds `fragment`.
bool mapsFile(pid_t pid, const std::string& fragment) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(fragment) != std::string::npos)
            return true;
    return false;
}

// The children of `pid` whose name starts with `prefix`.
int childrenNamed(pid_t pid, const std::string& prefix) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 3 >= line.size())
            continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        if (std::strtol(line.c_str() + close + 3, nullptr, 10) == pid && name.rfind(prefix, 0) == 0)
            ++count;
    }
    return count;
}

// Every "user_agent" in a request's JSON body, at any depth.
void userAgentsIn(const plat::Value& body, std::vector<std::string>& found) {
    if (body.is_object()) {
        for (auto it = body.begin(); it != body.end(); ++it) {
            if (it.key() == "user_agent" && it->is_string())
                found.push_back(it->get<std::string>());
            else
                userAgentsIn(*it, found);
        }
    } else if (body.is_array()) {
        for (const auto& item : body)
            userAgentsIn(item, found);
    }
}

// A first start's ad requests carry the web engine's user agent (what its own program gives,
// which the web-view tests compare with what a page sends), from the first request on, and the
// game asks it of that program without the engine: no library of WebKit in the game and none of
// its processes at the menu. A later start finds it kept and asks nothing.
TEST(ProgramTest, AFirstStartsAdRequestsCarryTheEnginesUserAgentWithoutTheEngineInTheGame) {
    testsupport::OwnDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    ScopedEnv onDisplay("DISPLAY", display.name());
    std::string expected;
    {
        FILE* program = popen("'" PINGPONG_WEB_USER_AGENT "' 2>/dev/null", "r");
        ASSERT_TRUE(program);
        char line[1024];
        if (std::fgets(line, sizeof line, program))
            expected = line;
        pclose(program);
        if (!expected.empty() && expected.back() == '\n')
            expected.pop_back();
    }
    ASSERT_NE(expected.find("AppleWebKit/"), std::string::npos) << expected;
    // The program through a wrapper that counts its runs.
    const std::string runs = homeFile("user-agent-runs");
    std::filesystem::remove(runs);
    const std::string wrapper = writeFile(
        "user-agent-wrapper", "#!/bin/sh\necho run >> '" + runs + "'\nexec '" PINGPONG_WEB_USER_AGENT "'\n");
    ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
    ScopedEnv helper("PINGPONG_WEB_USER_AGENT_HELPER", wrapper);
    ScopedEnv notVerbose("PINGPONG_VERBOSE", std::nullopt);
    testsupport::AdServer ads{game::MainAppDelegate::kAppSignature};
    HomeFor home(homeFile("first-start-agent"));
    const std::string interstitial = "/webview/v2/interstitial/get";
    for (const char* start : {"a first start", "a start on a kept home"}) {
        SCOPED_TRACE(start);
        const size_t before = ads.receivedCount();
        const size_t asked = ads.receivedAt(interstitial).size();
        std::atomic<bool> webKitMapped{true};
        std::atomic<int> engineProcesses{-1};
        std::thread quitter;
        const ProgramRun run = runProgram({"rz_endpoint", ads.baseURL()}, {}, {}, [&](pid_t pid) {
            quitter = std::thread([&, pid] {
                // The interstitial is asked for last of the start's requests.
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                while (ads.receivedAt(interstitial).size() == asked &&
                       std::chrono::steady_clock::now() < limit) {
                    siginfo_t ended = {};
                    if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        ended.si_pid == pid)
                        return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                webKitMapped = mapsFile(pid, "libwebkit2gtk") || mapsFile(pid, "libgtk-3");
                engineProcesses = childrenNamed(pid, "WebKit");
                kill(pid, SIGINT);
            });
        });
        quitter.join();
        EXPECT_EQ(run.status, 0) << run.output;
        const auto received = ads.received();
        ASSERT_GT(ads.receivedAt(interstitial).size(), asked) << "the ad client never got that far";
        for (size_t i = before; i < received.size(); ++i) {
            SCOPED_TRACE(received[i].request.path);
            std::vector<std::string> agents;
            userAgentsIn(received[i].body, agents);
            ASSERT_FALSE(agents.empty()) << received[i].request.body;
            for (const std::string& agent : agents)
                EXPECT_EQ(agent, expected);
        }
        EXPECT_FALSE(webKitMapped) << "the web engine's libraries are in the game";
        EXPECT_EQ(engineProcesses, 0);
    }
    std::ifstream counted(runs);
    const std::string text((std::istreambuf_iterator<char>(counted)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "run\n") << "the engine's program ran other than once in the two starts";
}

// Two copies on one data folder would each write their preferences over the other's, losing
// what the other bought. The second copy says so in one line and goes before touching anything;
// the first keeps every Cogs it holds, whichever of the two started first.
TEST(ProgramTest, ASecondCopySaysSoInOneLineAndNothingBoughtIsLost) {
    const std::string home = homeFile("two-copies");
    HomeFor scoped(home);
    const std::vector<std::string> brief{"--headless", "--virtual-clock", "--frames", "30"};
    ASSERT_EQ(runProgram(brief).status, 0);
    {
        plat::UserDefaults prefs(home + "/Preferences/pingpong.plist");
        prefs.setUnsigned("UpgradePoints", 1005); // a pack bought in an earlier session
        ASSERT_TRUE(prefs.synchronize());
    }

    // This test holds the running copy's lock: the copy started now exits at once, untouched data.
    {
        std::unique_ptr<plat::InstanceLock> lock;
        ASSERT_EQ(plat::InstanceLock::acquire(home, &lock), plat::InstanceLock::Result::Acquired);
        const auto before = folderContents(home);
        const ProgramRun second = runProgram(brief);
        EXPECT_EQ(second.status, 3);
        EXPECT_EQ(std::count(second.output.begin(), second.output.end(), '\n'), 1) << second.output;
        EXPECT_NE(second.output.find("pingpong: another copy of the game is already running (process " +
                                     std::to_string(getpid()) + ")"),
                  std::string::npos)
            << second.output;
        EXPECT_EQ(folderContents(home), before);
    }

    // Two real copies, the second started as the first opens and once it is in its menus: it is
    // turned away, and the first ends with the purchase kept.
    for (const bool secondTriesLate : {false, true}) {
        SCOPED_TRACE(secondTriesLate);
        ProgramRun second;
        const ProgramRun first = runProgram({"--headless"}, [&](pid_t pid, const std::string& line) {
            if (line.find(secondTriesLate ? "main menu shown" : kGameStarted) != std::string::npos) {
                if (second.status == -1)
                    second = runProgram(brief);
                kill(pid, SIGINT);
            }
        });
        EXPECT_EQ(first.status, 0) << first.output;
        EXPECT_EQ(second.status, 3) << second.output;
        EXPECT_EQ(savedCogs(home), 1005);
    }
    // With the first gone, the next copy plays as usual and still finds the purchase.
    EXPECT_EQ(runProgram(brief).status, 0);
    EXPECT_EQ(savedCogs(home), 1005);
}

// The signals a person sends to end a program (Ctrl-C, kill's SIGTERM, the terminal's closing
// (SIGHUP) or its quit key (SIGQUIT)) in the middle of a career match end it as closing the
// window does: the match is booked as lost (no serve was made, so with no points against), once,
// and the game ends with status 0. (The others the application takes alike are in
// ApplicationTest.)
TEST(ProgramTest, AnEndingSignalMidMatchBooksTheLossAsClosingTheWindow) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string home = homeFile("signal-" + std::to_string(sig));
        HomeFor scoped(home);
        const ProgramRun run = runProgram({"--headless", "--virtual-clock", "--match", "career"},
                                          [sig](pid_t pid, const std::string& line) {
                                              if (line.find("first match frame") != std::string::npos)
                                                  kill(pid, sig);
                                          });
        EXPECT_EQ(run.status, 0) << run.output;
        const plat::Value rows =
            plat::UserDefaults(home + "/Preferences/pingpong.plist").arrayForKey("Countries");
        ASSERT_TRUE(rows.is_array() && !rows.empty()) << run.output;
        EXPECT_EQ(rows[0].value("star0loss", 0LL), 1) << rows[0].dump();
        EXPECT_EQ(rows[0].value("star0win", 0LL), 0) << rows[0].dump();
    }
}

// A second signal that comes before the first is handled ends the game at once, but not before
// the match the first one ended is booked: with 128 + the signal, or, when it is SIGQUIT, by
// SIGQUIT's own default action (the core dump a person pressing the quit key again asks for).
// (Two of the same signal sent at once may arrive as one; these pairs are two.)
TEST(ProgramTest, ASecondSignalAtOnceEndsTheGameOnlyOnceTheMatchIsBooked) {
    struct Case {
        int first, second;
        bool byQuit; // ends by SIGQUIT's default action
    };
    for (const Case& c : {Case{SIGINT, SIGTERM, false}, Case{SIGINT, SIGQUIT, true}}) {
        SCOPED_TRACE(testing::Message() << strsignal(c.first) << ", then " << strsignal(c.second));
        const std::string home = homeFile("second-signal-" + std::to_string(c.second));
        HomeFor scoped(home);
        const ProgramRun run = runProgram({"--headless", "--virtual-clock", "--match", "career"},
                                          [&c](pid_t pid, const std::string& line) {
                                              if (line.find("first match frame") == std::string::npos)
                                                  return;
                                              kill(pid, c.first);
                                              kill(pid, c.second);
                                          });
        if (c.byQuit) {
            EXPECT_TRUE(run.signaled && run.status == 128 + SIGQUIT) << run.status << "\n" << run.output;
        } else {
            EXPECT_FALSE(run.signaled);
            EXPECT_TRUE(run.status == 128 + c.first || run.status == 128 + c.second) << run.status << "\n"
                                                                                     << run.output;
        }
        const plat::Value rows =
            plat::UserDefaults(home + "/Preferences/pingpong.plist").arrayForKey("Countries");
        ASSERT_TRUE(rows.is_array() && !rows.empty()) << run.output;
        EXPECT_EQ(rows[0].value("star0loss", 0LL), 1) << rows[0].dump();
    }
}

#ifdef POINTER_PLAYER_EXE
// A won tournament final left by an ending signal as its banner starts (the terminal closed, its
// quit key) keeps everything an end with screens keeps: the same preferences, key
// for key (records, Cogs, the tournament flags, and the champion's paddle, which the ladder's
// congratulations that such an end never shows used to unlock). The game plays the final itself
// (pointer_player's table road) and says when it is decided; the end with screens lets it run on
// past the ladder. The runs go side by side, each in a fresh data folder.
TEST(ProgramTest, AWonFinalLeftBySignalDuringItsBannerKeepsAllAnEndWithScreensKeeps) {
    struct Case {
        const char* name;
        int sig; // 0: no signal, the game runs on past its screens
    };
    // (Ctrl-C, SIGTERM and every other way out at every moment reach the same end of the program:
    // tests/app/MatchEndSessionTest.cpp.)
    const std::vector<Case> cases{{"screens", 0}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};
    std::vector<ProgramRun> runs(cases.size());
    std::vector<std::string> homes;
    std::vector<std::thread> players;
    for (size_t i = 0; i < cases.size(); ++i) {
        homes.push_back(homeFile(std::string("final-left-") + cases[i].name));
        std::filesystem::remove_all(homes[i]); // a fresh player, however often the test runs
        std::filesystem::create_directories(homes[i]);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        players.emplace_back([&, i] {
            const int sig = cases[i].sig;
            runs[i] = runExecutable(
                POINTER_PLAYER_EXE,
                {"--road", "table", "--headless", "--virtual-clock", "--mode", "final", "--difficulty", "0",
                 "--miss", "0", "--linger", sig ? "30" : "12"},
                [sig](pid_t pid, const std::string& line) {
                    if (sig && line == "pointer_player: decided")
                        kill(pid, sig);
                },
                {}, {}, false, {}, homes[i]);
        });
    }
    for (std::thread& t : players)
        t.join();
    std::vector<plat::Value> kept;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(runs[i].status, 0) << runs[i].output;
        EXPECT_NE(runs[i].output.find("\"winner\":0"), std::string::npos) << "the final won\n"
                                                                          << runs[i].output;
        const std::optional<plat::Value> prefs =
            plat::Plist::readFile(homes[i] + "/Preferences/pingpong.plist");
        ASSERT_TRUE(prefs && prefs->is_object()) << runs[i].output;
        const plat::Value& paddles = (*prefs)["Paddles"];
        ASSERT_TRUE(paddles.is_array() && paddles.size() > 7);
        EXPECT_NE(paddles[7].value("isLocked", 1LL), 1) << "the champion's paddle";
        EXPECT_EQ((*prefs)["Countries"][0].value("tournwin", 0LL), 1) << "one tournament won";
        kept.push_back(*prefs);
    }
    for (size_t i = 1; i < cases.size(); ++i)
        EXPECT_EQ(kept[i], kept[0]) << cases[i].name << " keeps what the end with screens keeps:\n"
                                    << kept[i].dump() << "\n"
                                    << kept[0].dump();
}
#endif

// The display going away in the middle of a match (the desktop session ended, the X server
// killed) is one more way out: the game books the match as closing the window does, stops its
// sound and clients in order, saves, and ends with status 0, saying in one line what happened.
TEST(ProgramTest, TheDisplayGoingAwayMidMatchEndsItAsClosingTheWindow) {
    testsupport::OwnDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    ScopedEnv onDisplay("DISPLAY", display.name());
    const std::string home = homeFile("display-gone");
    HomeFor scoped(home);
    // A time limit far away makes it a tooling run, which says when the match's first frame shows.
    const ProgramRun run = runProgram({"--no-ads", "--match", "career", "--seconds", "600"},
                                      [&display](pid_t, const std::string& line) {
                                          if (line.find("first match frame") != std::string::npos)
                                              display.stop();
                                      });
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(linesContaining(run.output, "the display went away"), 1u) << run.output;
    const plat::Value rows =
        plat::UserDefaults(home + "/Preferences/pingpong.plist").arrayForKey("Countries");
    ASSERT_TRUE(rows.is_array() && !rows.empty()) << run.output;
    EXPECT_EQ(rows[0].value("star0loss", 0LL), 1) << rows[0].dump();
    EXPECT_EQ(rows[0].value("star0win", 0LL), 0) << rows[0].dump();
}

// The game started with both its output streams into a pipe this test holds: its read end is
// the reader of the game's output, and a write end of the test's own fills it.
struct PipedGame {
    pid_t pid = -1;
    int reader = -1;
    int filler = -1;

    static PipedGame start(const char* exe, const std::vector<std::string>& args, const std::string& home,
                           bool verbose = false) {
        testsupport::ChildEnvironment env;
        env.set("rz_endpoint", "http://127.0.0.1:9", false);
        env.set("PINGPONG_HOME", home);
        if (verbose)
            env.set("PINGPONG_VERBOSE", "1");
        char** envp = env.envp();
        std::vector<char*> argv{const_cast<char*>(exe)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int fds[2];
        PipedGame game;
        if (pipe2(fds, O_CLOEXEC) != 0)
            return game;
        game.pid = fork();
        if (game.pid == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            execve(exe, argv.data(), envp);
            _exit(127);
        }
        game.reader = fds[0];
        // A description of the pipe of its own: the game's stays blocking while this one fills.
        game.filler =
            open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        close(fds[1]);
        return game;
    }
    // Reads the game's output until a line holds `fragment`, for at most `seconds`.
    bool readUntil(const std::string& fragment, double seconds, std::string* output) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::string line;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{reader, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char c;
            if (read(reader, &c, 1) != 1)
                return false;
            output->push_back(c);
            if (c != '\n') {
                line.push_back(c);
                continue;
            }
            if (line.find(fragment) != std::string::npos)
                return true;
            line.clear();
        }
    }
    // The reader stops reading: the pipe is filled, so the game's next line waits.
    void stopReading() const {
        const std::string block(4096, '.');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        for (char c = '.'; write(filler, &c, 1) == 1;) {
        }
    }
    // The reader is gone: the game's writes fail from now on.
    void readerGone() {
        close(reader);
        close(filler);
        reader = filler = -1;
    }
    int wait() const {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// Career matches the player won or lost, as the preferences on disk hold them (read without a
// store, which might write).
long long careerMatches(const std::string& home) {
    const std::optional<plat::Value> prefs = plat::Plist::readFile(home + "/Preferences/pingpong.plist");
    if (!prefs || !prefs->is_object() || !prefs->contains("Countries"))
        return 0;
    const plat::Value& rows = prefs->at("Countries");
    if (!rows.is_array() || rows.empty())
        return 0;
    long long matches = 0;
    for (int star = 0; star < 5; ++star)
        for (const char* outcome : {"win", "loss"})
            matches += rows[0].value("star" + std::to_string(star) + outcome, 0LL);
    return matches;
}

// Waits, at most `seconds`, for a career match to reach the preferences; true once one has.
bool waitForCareerMatch(const std::string& home, double seconds) {
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(watch, (home + "/Preferences").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool booked = false;
    while (!(booked = careerMatches(home) > 0)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{watch, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) > 0) {
            char events[4096];
            while (read(watch, events, sizeof events) > 0) {
            }
        }
    }
    close(watch);
    return booked;
}

// The reader of the game's output may go at any moment (a pager quit, `| head`, a launcher's log
// pipe closed) or stop reading (a paused pager, a launcher that no longer reads): the game ends
// as it would have, with status 0 and the match booked once, whatever the way out. A way out
// books the match before it writes a line: the reader stops reading as the match's first frame
// shows, so that the game's next line waits, and goes once the match is on disk (or once it is
// plain that it never gets there while that line waits). The ways out: an ending signal, the
// window closed (on the game's script), and a match decided by play (pointer_player's table
// road), whose reader goes as its first frame shows.
TEST(ProgramTest, AGoneOutputReaderCostsNeitherTheGameNorItsMatch) {
    struct Case {
        const char* name;
        int sig;      // the way out, or 0
        bool decided; // played to its end by pointer_player
    };
    const std::string script = homeFile("close-under-way.txt");
    // Virtual seconds: the match under way (no serve is made, so it stays 0-0).
    std::ofstream(script) << "20 close\n";
    std::vector<Case> cases{{"SIGTERM", SIGTERM, false},
                            {"SIGHUP", SIGHUP, false},
                            {"SIGINT", SIGINT, false},
                            {"window closed", 0, false}};
#ifdef POINTER_PLAYER_EXE
    cases.push_back({"decided", 0, true});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string home = homeFile(std::string("reader-gone-") + c.name);
        HomeFor scoped(home);
        std::filesystem::create_directories(home + "/Preferences");
        const char* exe = PINGPONG_EXE;
        std::vector<std::string> args{"--headless", "--virtual-clock", "--no-ads", "--match", "career"};
        if (c.sig == 0 && !c.decided)
            args.insert(args.end(), {"--script", script, "--screenshot", home + "/shot.png"});
#ifdef POINTER_PLAYER_EXE
        if (c.decided) {
            exe = POINTER_PLAYER_EXE;
            args = {"--road", "table", "--headless", "--virtual-clock", "--difficulty", "0", "--miss", "0"};
        }
#endif
        // pointer_player says when the match's first frame shows among the game's Info lines.
        PipedGame game = PipedGame::start(exe, args, home, c.decided);
        ASSERT_GT(game.pid, 0);
        std::string output;
        if (!game.readUntil("first match frame", 120, &output)) {
            kill(game.pid, SIGKILL);
            game.wait();
            FAIL() << "no first match frame:\n" << output;
        }
        bool bookedWhileWaiting = true;
        if (!c.decided) {
            game.stopReading();
            if (c.sig)
                kill(game.pid, c.sig);
            bookedWhileWaiting = waitForCareerMatch(home, 60);
        }
        game.readerGone();
        EXPECT_EQ(game.wait(), 0) << output;
        EXPECT_TRUE(bookedWhileWaiting) << "the match was not on disk while the game's next line waited";
        EXPECT_EQ(careerMatches(home), 1) << "booked once";
    }
}

// A data folder of a player's own, outside this program's home. The game is started in it as a
// player's process (runProgram's asPlayer): root's override of permissions would write anywhere.
class PlayerHome {
public:
    PlayerHome() {
        char base[] = "/tmp/pingpong-player-XXXXXX";
        if (!mkdtemp(base))
            return;
        base_ = base;
        path_ = base_ + "/home";
        std::filesystem::create_directories(path_);
    }
    ~PlayerHome() {
        chmod(path_.c_str(), 0700);
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    PlayerHome(const PlayerHome&) = delete;
    PlayerHome& operator=(const PlayerHome&) = delete;
    const std::string& path() const { return path_; }
    ProgramRun start(const std::vector<std::string>& args) const {
        ScopedEnv home("PINGPONG_HOME", path_);
        ScopedEnv userHome("HOME", path_);
        return runProgram(args, {}, {}, {}, true);
    }

private:
    std::string base_, path_;
};

size_t outputLines(const ProgramRun& run) {
    return static_cast<size_t>(std::count(run.output.begin(), run.output.end(), '\n'));
}

// Only a lock that another running copy holds means another copy (status 3). A data folder the
// game cannot write in stops the start with a status of its own, one line naming why, and the
// data left as it is. Whatever else stands where the lock file goes is set aside with one line.
TEST(ProgramTest, AnUnusableDataFolderHasItsOwnStatusAndAnOddLockFileIsNoOtherCopy) {
    if (geteuid() == 0) {
        PlayerHome probe;
        if (probe.start({"--help"}).status == kNoPlayerStart)
            GTEST_SKIP() << "root's override of file permissions cannot be dropped here, so no start "
                            "meets a folder it may not write in";
    }
    const std::vector<std::string> brief{"--headless", "--virtual-clock", "--frames", "30"};
    struct Unusable {
        const char* name;
        std::function<std::string(const PlayerHome&)> prepare; // the PINGPONG_HOME to start with
        const char* cause;
        size_t entriesLeft; // in the player's folder
    };
    const Unusable unusable[] = {
        {"a file where the data folder should be",
         [](const PlayerHome& p) {
             std::ofstream(p.path() + "/not-a-folder") << "in the way";
             return p.path() + "/not-a-folder/home";
         },
         "cannot create folder", 1},
        {"a data folder whose parent cannot be written in",
         [](const PlayerHome& p) {
             chmod(p.path().c_str(), 0500);
             return p.path() + "/home";
         },
         "cannot create folder", 0},
        {"a data folder the player cannot write in",
         [](const PlayerHome& p) {
             chmod(p.path().c_str(), 0500);
             return p.path();
         },
         "Permission denied", 0},
        {"a data folder made read-only after a start, its lock file with it",
         [](const PlayerHome& p) {
             const std::string lock = p.path() + "/pingpong.lock";
             std::ofstream(lock) << "123\n";
             chmod(lock.c_str(), 0400);
             chmod(p.path().c_str(), 0500);
             return p.path();
         },
         "Permission denied", 1},
    };
    for (const Unusable& c : unusable) {
        SCOPED_TRACE(c.name);
        PlayerHome player;
        const std::string home = c.prepare(player);
        ScopedEnv homeVariable("PINGPONG_HOME", home);
        ScopedEnv userHome("HOME", player.path());
        const ProgramRun run = runProgram(brief, {}, {}, {}, true);
        EXPECT_EQ(run.status, 4) << run.output;
        EXPECT_EQ(outputLines(run), 1u) << run.output;
        EXPECT_NE(run.output.find("pingpong: the data folder " + home + " cannot be used ("),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find(c.cause), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("pingpong.lock: No such file"), std::string::npos) << run.output;
        chmod(player.path().c_str(), 0700);
        const auto left = std::distance(std::filesystem::directory_iterator(player.path()),
                                        std::filesystem::directory_iterator());
        EXPECT_EQ(static_cast<size_t>(left), c.entriesLeft) << "the start wrote in the folder";
    }

    // A few of the odd things, end to end (the lock's own tests take every kind): set aside
    // with one line, and the next start finds a lock file of its own making.
    struct Odd {
        const char* name;
        std::function<void(const std::string& lockPath)> prepare;
        bool setAside;
    };
    std::vector<Odd> odd = {
        {"a lock file that cannot be read",
         [](const std::string& lock) {
             std::ofstream(lock) << "123\n";
             chmod(lock.c_str(), 0);
         },
         false},
    };
    for (const auto& thing : testsupport::oddThings())
        if (std::string(thing.name) == "a socket" || std::string(thing.name) == "a link to nowhere")
            odd.push_back({thing.name, thing.put, true});
    if (geteuid() == 0)
        odd.push_back({"a file of another user",
                       [](const std::string& lock) {
                           std::ofstream(lock) << "1\n";
                           chmod(lock.c_str(), 0600);
                           [[maybe_unused]] const int owned = chown(lock.c_str(), 65534, 65534);
                       },
                       true});
    else
        std::cout << "(a lock file of another user: only root can make one here)\n";
    for (const Odd& c : odd) {
        SCOPED_TRACE(c.name);
        PlayerHome player;
        const std::string lock = player.path() + "/pingpong.lock";
        c.prepare(lock);
        const ProgramRun run = player.start(brief);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find("another copy"), std::string::npos) << run.output;
        EXPECT_EQ(linesContaining(run.output, "pingpong: the lock file '" + lock + "'"), c.setAside ? 1u : 0u)
            << run.output;
        if (&c == &odd[1]) {
            const ProgramRun next = player.start(brief);
            EXPECT_EQ(next.status, 0) << next.output;
            EXPECT_EQ(linesContaining(next.output, "lock file"), 0u) << next.output;
        }
    }
}

// Kills a started program that has not ended within `seconds` (a start that waits for ever
// would otherwise hold the test until its time limit).
class Watchdog {
public:
    explicit Watchdog(double seconds) : seconds_(seconds) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    void watch(pid_t pid) {
        thread_ = std::thread([this, pid] {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, std::chrono::duration<double>(seconds_), [this] { return done_; }))
                kill(pid, SIGKILL);
        });
    }

private:
    double seconds_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

// Whatever stands in place of the files a start reads back (a FIFO, a link to one, a socket, a
// link to a device), the start goes on: each is set aside with one line, the good copy of the
// preferences stands in, and the next start says nothing more.
TEST(ProgramTest, OddThingsInPlaceOfStoredFilesCostALineEachAndNeverHoldTheGame) {
    namespace fs = std::filesystem;
    const std::string home = homeFile("odd-files");
    HomeFor scoped(home);
    const std::vector<std::string> start{"--headless", "--virtual-clock", "--seconds", "3"};
    ASSERT_EQ(runProgram(start).status, 0);
    {
        plat::UserDefaults prefs(home + "/Preferences/pingpong.plist");
        prefs.setUnsigned("UpgradePoints", 1005);
        ASSERT_TRUE(prefs.synchronize());
    }
    std::string journal;
    for (const auto& e : fs::directory_iterator(home + "/ApplicationSupport/ReduvoFiles"))
        if (e.path().filename().string().starts_with(".reduvoJournal"))
            journal = e.path().string();
    ASSERT_FALSE(journal.empty());
    const auto thing = [](const char* name) {
        for (const auto& t : testsupport::oddThings())
            if (std::string(t.name) == name)
                return t.put;
        return std::function<void(const std::string&)>();
    };
    fs::create_directories(home + "/ApplicationSupport/StoreKit");
    const std::vector<std::pair<std::string, const char*>> odd = {
        {home + "/Preferences/pingpong.plist", "a FIFO"},
        {home + "/ApplicationSupport/StoreKit/receipt", "a link to a FIFO"},
        {home + "/keychain/keychain.plist", "a socket"},
        {home + "/ApplicationSupport/ReduvoFiles/ReduvoSenderIndex.info", "a link to /dev/zero"},
        {journal, "a FIFO"},
        {home + "/Caches/RZTrackDirectory/rz_previous_session_info", "a FIFO"},
    };
    for (const auto& [path, kind] : odd)
        thing(kind)(path);
    ProgramRun run;
    {
        Watchdog watchdog(120);
        run = runProgram(start, {}, {}, [&](pid_t pid) { watchdog.watch(pid); });
    }
    EXPECT_EQ(run.status, 0) << run.output;
    for (const auto& [path, kind] : odd) {
        SCOPED_TRACE(path);
        EXPECT_EQ(linesContaining(run.output, "'" + path + "'"), 1u) << run.output;
    }
    EXPECT_EQ(savedCogs(home), 1005);
    const ProgramRun next = runProgram(start);
    EXPECT_EQ(next.status, 0) << next.output;
    for (const auto& [path, kind] : odd)
        EXPECT_EQ(linesContaining(next.output, "'" + path + "'"), 0u) << next.output;
}

// The display going away while a page is being built (the help, the stats board after a career
// or a tournament match; the moment the web engine has started for it) ends the game as closing
// its window does: status 0, the match's loss in the final save, the analytics session closed.
// On the virtual clock, so that the scripted taps find their screens however loaded the machine.
TEST(ProgramTest, TheDisplayGoingAwayWhileAPageIsBuiltEndsTheGameAfterItsSave) {
    const std::string quitMatch = "5 tap 934 192\n7 tap 714 648\n9 tap 581 411\n"; // pause, Quit, confirm
    struct Case {
        const char* screen;
        const char* match; // "" for the menus
        std::string script;
        const char* lossKey; // the loss the final save holds, "" for none
    };
    for (const Case& c : {Case{"help", "", "8 tap 713 570\n", ""},
                          Case{"stats after a career match", "career", quitMatch, "star0loss"},
                          Case{"stats after a tournament match", "tournament", quitMatch, "r1loss"}}) {
        SCOPED_TRACE(c.screen);
        testsupport::OwnDisplay display;
        ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
        ScopedEnv onDisplay("DISPLAY", display.name());
        const std::string home = homeFile("display-gone-page");
        HomeFor scoped(home);
        const std::string script = writeFile("taps.txt", c.script);
        std::vector<std::string> args{"--no-ads", "--virtual-clock", "--seconds",
                                      "100000",   "--script",        script};
        if (*c.match)
            args.insert(args.end(), {"--match", c.match});
        bool stopped = false;
        ProgramRun run;
        {
            Watchdog watchdog(240);
            run = runProgram(
                args,
                [&](pid_t, const std::string& line) {
                    if (!stopped && line.find("web engine started") != std::string::npos) {
                        display.stop();
                        stopped = true;
                    }
                },
                {}, [&](pid_t pid) { watchdog.watch(pid); });
        }
        EXPECT_TRUE(stopped) << run.output;
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(linesContaining(run.output, "the display went away"), 1u) << run.output;
        EXPECT_EQ(linesContaining(run.output, "analytics: finished for exit"), 1u) << run.output;
        if (*c.lossKey) {
            const plat::Value rows =
                plat::UserDefaults(home + "/Preferences/pingpong.plist").arrayForKey("Countries");
            ASSERT_TRUE(rows.is_array() && !rows.empty()) << run.output;
            EXPECT_EQ(rows[0].value(c.lossKey, 0LL), 1) << rows[0].dump();
        }
    }
}

// Mesa keeps its shader cache in the game's caches and opens what it finds there: FIFOs in
// place of the cache's entries (the next start reads them back) cost a line each and never hold
// a start before its first frame; the next start says nothing more.
TEST(ProgramTest, OddThingsInTheShaderCacheCostALineEachAndNeverHoldAStart) {
    namespace fs = std::filesystem;
    const std::string home = homeFile("odd-shader-cache");
    HomeFor scoped(home);
    const std::vector<std::string> start{"--headless", "--virtual-clock", "--frames", "30"};
    const std::vector<std::string> cacheOn{"MESA_SHADER_CACHE_DISABLE", "MESA_SHADER_CACHE_DIR"};
    ASSERT_EQ(runProgram(start, {}, cacheOn).status, 0);
    const std::string cache = home + "/Caches/mesa_shader_cache/mesa_shader_cache";
    std::vector<std::string> odd;
    for (const auto& entry : fs::recursive_directory_iterator(cache))
        if (entry.is_regular_file() && entry.path().filename() != "index")
            odd.push_back(entry.path().string());
    ASSERT_FALSE(odd.empty()) << "no entry in " << cache;
    for (const std::string& path : odd)
        testsupport::oddthings::fifo(path);
    ProgramRun run;
    {
        Watchdog watchdog(120);
        run = runProgram(start, {}, cacheOn, [&](pid_t pid) { watchdog.watch(pid); });
    }
    EXPECT_EQ(run.status, 0) << run.output;
    for (const std::string& path : odd)
        EXPECT_EQ(linesContaining(run.output, "'" + path + "'"), 1u) << run.output;
    const ProgramRun next = runProgram(start, {}, cacheOn);
    EXPECT_EQ(next.status, 0) << next.output;
    for (const std::string& path : odd)
        EXPECT_EQ(linesContaining(next.output, "'" + path + "'"), 0u) << next.output;
}

// The names of the threads of `pid` (empty when it has ended).
std::vector<std::string> threadNames(pid_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        if (std::string name; std::getline(comm, name))
            names.push_back(name);
    }
    return names;
}

// Mesa's rasteriser threads write into fences the drawing thread has already freed, which
// corrupted the heap of long matches: every kind of start draws without them, as a player starts
// it (no LP_NUM_THREADS of its own), whatever the machine's cores.
TEST(ProgramTest, EveryKindOfStartRasterisesOnItsDrawingThread) {
    testsupport::OwnDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    struct Case {
        const char* kind;
        std::vector<std::string> args;
        bool windowed;
    };
    const std::vector<Case> cases{
        {"offscreen, with nobody looking", {"--headless", "--virtual-clock"}, false},
        {"offscreen, for a screenshot",
         {"--headless", "--virtual-clock", "--screenshot", homeFile("drawn.png")},
         false},
        {"in a window", {"--virtual-clock"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ScopedEnv onDisplay("DISPLAY",
                            c.windowed ? std::optional<std::string>(display.name()) : std::nullopt);
        std::vector<std::string> args = c.args;
        // A limit far away: the match still runs when its threads are listed.
        args.insert(args.end(), {"--no-ads", "--match", "arcade", "--seconds", "3600"});
        std::vector<std::string> names;
        const ProgramRun run = runProgram(args,
                                          [&](pid_t pid, const std::string& line) {
                                              if (line.find("first match frame") == std::string::npos)
                                                  return;
                                              names = threadNames(pid);
                                              kill(pid, SIGTERM);
                                          },
                                          {"LP_NUM_THREADS"});
        EXPECT_EQ(run.status, 0) << run.output;
        ASSERT_FALSE(names.empty()) << run.output;
        for (const std::string& name : names)
            EXPECT_FALSE(name.starts_with("llvmpipe")) << name;
    }
}

// Whether a thread of `pid` waits in the kernel for the other end of a FIFO.
bool waitsOnAFifo(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream wchan(task.path() / "wchan");
        std::string where;
        if (std::getline(wchan, where) && where == "wait_for_partner")
            return true;
    }
    return false;
}

// A sound device whose open never ends (the sound library's wave writer pointed at a FIFO nobody
// reads) holds neither the start nor SIGTERM: the game plays its match without sound, saying so
// once, and a SIGTERM sent while the open hangs ends it cleanly.
TEST(ProgramTest, ASoundDeviceThatNeverOpensHoldsNeitherTheStartNorItsEnd) {
    const std::string folder = homeFile("hung-sound-device");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ASSERT_EQ(mkfifo((folder + "/out.wav").c_str(), 0600), 0);
    writeFile("hung-sound-device/alsoft.conf", "drivers=wave\n[wave]\nfile=" + folder + "/out.wav\n");
    ScopedEnv config("ALSOFT_CONF", folder + "/alsoft.conf");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool terminated; // SIGTERM once the open hangs
    };
    for (const Case& c : {Case{"a match played", {"--frames", "120"}, false},
                          Case{"SIGTERM while the open hangs", {"--seconds", "600"}, true}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--headless", "--virtual-clock", "--no-ads", "--match", "career"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramRun run;
        std::thread terminator;
        bool signalled = false;
        {
            Watchdog watchdog(60);
            run = runProgram(args, {}, {"ALSOFT_DRIVERS"}, [&](pid_t pid) {
                watchdog.watch(pid);
                if (c.terminated)
                    terminator = std::thread([pid, &signalled] {
                        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                        while (!waitsOnAFifo(pid) && std::chrono::steady_clock::now() < end)
                            std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        signalled = kill(pid, SIGTERM) == 0;
                    });
            });
            if (terminator.joinable())
                terminator.join();
        }
        EXPECT_EQ(run.status, 0) << run.output;
        if (c.terminated)
            EXPECT_TRUE(signalled);
        else
            EXPECT_EQ(linesContaining(run.output, "Sound: no audio device could be opened"), 1u)
                << run.output;
    }
}

// A relative PINGPONG_HOME names a folder below the one the game starts in, as any path does:
// everything goes there, and nothing to the user's own folders.
TEST(ProgramTest, ARelativeDataFolderIsTakenFromTheWorkingFolderAndNothingGoesElsewhere) {
    namespace fs = std::filesystem;
    const fs::path base = homeFile("relative-home");
    fs::remove_all(base);
    const fs::path work = base / "work", user = base / "user";
    fs::create_directories(work);
    fs::create_directories(user);
    ScopedEnv userHome("HOME", user.string());
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    ScopedEnv relative("PINGPONG_HOME", "relgame");
    const ProgramRun run =
        runProgram({"--headless", "--virtual-clock", "--frames", "30"}, {}, {}, {}, false, work.string());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(fs::is_regular_file(work / "relgame/Preferences/pingpong.plist"));
    EXPECT_TRUE(fs::is_regular_file(work / "relgame/pingpong.lock"));
    std::vector<std::string> elsewhere;
    for (const auto& e : fs::recursive_directory_iterator(user))
        elsewhere.push_back(e.path().string());
    EXPECT_TRUE(elsewhere.empty()) << elsewhere.size() << " written in the user's folders, the first "
                                   << elsewhere.front();
}

// Whatever a start writes, the libraries' files included (Mesa's shader cache), is in the game's
// folders and for the player alone, even under a umask that lets everyone read everything.
TEST(ProgramTest, EverythingAStartWritesIsInTheGamesFoldersAndPrivate) {
    namespace fs = std::filesystem;
    const fs::path home = homeFile("private-start");
    const fs::path elsewhere = homeFile("the user's own folders");
    HomeFor scoped(home.string());
    std::vector<std::unique_ptr<ScopedEnv>> userFolders;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
        fs::create_directories(elsewhere / name);
        userFolders.push_back(std::make_unique<ScopedEnv>(name, (elsewhere / name).string()));
    }
    const mode_t saved = umask(0);
    const ProgramRun run =
        runProgram({"--headless", "--virtual-clock", "--frames", "30", "--match", "career"}, {},
                   {"MESA_SHADER_CACHE_DISABLE", "MESA_SHADER_CACHE_DIR"});
    umask(saved);
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<std::string> outside, loose;
    for (const auto& entry : fs::recursive_directory_iterator(elsewhere))
        if (!entry.is_directory())
            outside.push_back(entry.path().string());
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077) != 0)
            loose.push_back(entry.path().string());
    }
    EXPECT_TRUE(outside.empty()) << outside.size() << " written outside, the first " << outside.front();
    EXPECT_TRUE(loose.empty()) << loose.size() << " open to others, the first " << loose.front();
    EXPECT_TRUE(fs::exists(home / "Caches/mesa_shader_cache"));
}

// A page shown in a window where no login session gave a runtime folder (XDG_RUNTIME_DIR: a bare
// X server, as here): the web engine's libraries would make stand-ins in the user's home (GLib
// its cache folder, looking for the session bus as the page is made). Nothing appears there, not
// even an empty folder.
TEST(ProgramTest, APageShownWithoutALoginSessionWritesNothingInTheUsersFolders) {
    namespace fs = std::filesystem;
    testsupport::OwnDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    ScopedEnv onDisplay("DISPLAY", display.name());
    ScopedEnv noSession("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const fs::path home = homeFile("page-without-session");
    const fs::path user = homeFile("the user's home for a page");
    HomeFor scoped(home.string());
    fs::remove_all(user);
    fs::create_directories(user);
    // A home of its own, with the folders in it found as most people's are: by the defaults.
    ScopedEnv userHome("HOME", user.string());
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    // The help button, again and again until the menu is there to take it; the game is ended once
    // the page has loaded.
    std::string taps;
    for (int second = 3; second <= 90; second += 3)
        taps += std::to_string(second) + " tap 713 570\n";
    const std::string script = writeFile("help-taps.txt", taps);
    bool loaded = false;
    const ProgramRun run =
        runProgram({"--verbose", "--script", script}, [&](pid_t pid, const std::string& line) {
            if (!loaded && line.find("web view: page loaded") != std::string::npos) {
                loaded = true;
                kill(pid, SIGINT);
            }
        });
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(loaded) << run.output;
    std::vector<std::string> outside;
    for (const auto& entry : fs::recursive_directory_iterator(user))
        outside.push_back(entry.path().string());
    EXPECT_TRUE(outside.empty()) << outside.size() << " written in the user's home, the first "
                                 << outside.front();
}

// The game with its ad client pointed at a loopback ad server: the client's start-up road goes
// out, signed, and the match's frames come as they do without the client.
TEST(ProgramTest, RzEndpointPointsTheAdClientAtALocalServerWithoutDelayingTheMatch) {
    // Without a display: there, a first start's requests wait for the web engine's user agent, from
    // a program on real time, and the virtual clock can run the match out before it answers (the
    // user agent's own road is AFirstStartsAdRequestsCarryTheEnginesUserAgent...).
    ScopedEnv x11("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    testsupport::AdServer server{game::MainAppDelegate::kAppSignature};
    const std::vector<std::string> match = {"--headless", "--virtual-clock", "--seconds",
                                            "30",         "--match",         "career"};
    std::vector<std::string> withAds = match;
    withAds.insert(withAds.end(), {"rz_endpoint", server.baseURL()});
    std::vector<std::string> withoutAds = match;
    withoutAds.push_back("--no-ads");

    auto timed = [](const std::vector<std::string>& args) {
        const auto start = std::chrono::steady_clock::now();
        ProgramRun run = runProgram(args);
        return std::make_pair(
            run, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    };
    const auto [adsRun, adsSeconds] = timed(withAds);
    const auto [plainRun, plainSeconds] = timed(withoutAds);
    ASSERT_EQ(adsRun.status, 0) << adsRun.output;
    ASSERT_EQ(plainRun.status, 0) << plainRun.output;

    std::vector<std::string> road;
    for (const auto& r : server.received()) {
        EXPECT_TRUE(r.signatureValid) << r.request.path;
        if (std::find(road.begin(), road.end(), r.request.path) == road.end())
            road.push_back(r.request.path);
    }
    // The configuration first; then install, prefetch listing and the parked cache request leave
    // one after the other, each on its own connection, so they may arrive in any order.
    ASSERT_GE(road.size(), 4u);
    EXPECT_EQ(road[0], "/api/config");
    std::vector<std::string> after(road.begin() + 1, road.begin() + 4);
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, (std::vector<std::string>{"/api/install", "/webview/v2/interstitial/get",
                                               "/webview/v2/prefetch"}));

    const long adsFrames = framesPresented(adsRun.output), plainFrames = framesPresented(plainRun.output);
    std::cout << "30 s career match: with the ad client " << adsFrames << " frames in " << adsSeconds
              << " s; without it " << plainFrames << " frames in " << plainSeconds << " s\n";
    EXPECT_GT(plainFrames, 1000);
    EXPECT_EQ(adsFrames, plainFrames);
    // The client's lines stay few: no flood.
    EXPECT_LT(std::count(adsRun.output.begin(), adsRun.output.end(), '\n'),
              std::count(plainRun.output.begin(), plainRun.output.end(), '\n') + 10)
        << adsRun.output;
}

// Without a reachable server the game plays on, and says so in a line or two, not a flood.
TEST(ProgramTest, AnUnreachableAdServerLeavesTheGamePlaying) {
    const ProgramRun run = runProgram({"--headless", "--virtual-clock", "--seconds", "20", "--match",
                                       "career", "rz_endpoint", "http://127.0.0.1:9"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("ran for 20.000 s"), std::string::npos) << run.output;
    EXPECT_LT(std::count(run.output.begin(), run.output.end(), '\n'), 25) << run.output;
}

// How long the program said its analytics exit took ("analytics: finished for exit in 0.412 s"),
// or -1 without the line.
double analyticsExitSeconds(const std::string& output) {
    const std::string mark = "analytics: finished for exit in ";
    const size_t at = output.find(mark);
    return at == std::string::npos ? -1 : std::strtod(output.c_str() + at + mark.size(), nullptr);
}

// An analytics service that refuses connections or never answers: the match plays to its end,
// the failure is one line, and the quit does not wait for the service. The stalled service never
// answers while this test runs, so a quit that waited for it would never end; the exit's own
// report shows it gave the uploads no more than their grace (and as much again for stopping them,
// which takes no network).
TEST(ProgramTest, AnUnreachableOrStalledAnalyticsServiceLeavesTheGamePlaying) {
    testsupport::AnalyticsService stalled;
    stalled.scriptFault(testsupport::AnalyticsService::kReportPath,
                        testsupport::AnalyticsService::Fault::Stall, 100);
    for (const std::string& service : {std::string("http://127.0.0.1:1"), stalled.baseURL()}) {
        SCOPED_TRACE(service);
        setenv("PINGPONG_ANALYTICS_URL", service.c_str(), 1);
        const ProgramRun run =
            runProgram({"--headless", "--virtual-clock", "--seconds", "20", "--match", "career"});
        setenv("PINGPONG_ANALYTICS_URL", "http://127.0.0.1:1", 1);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("ran for 20.000 s"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("analytics: service at " + service), std::string::npos) << run.output;
        const double exitSeconds = analyticsExitSeconds(run.output);
        EXPECT_GE(exitSeconds, 0.0) << run.output;
        EXPECT_LT(exitSeconds, 2 * app::AnalyticsLink::kExitGraceSeconds)
            << "the quit waited for the service";
        EXPECT_LT(std::count(run.output.begin(), run.output.end(), '\n'), 25) << run.output;
    }
    EXPECT_GE(stalled.requests(testsupport::AnalyticsService::kReportPath).size(), 1u);
}

// A server named by hand that is no http(s) URL with a host stops the start with status 2, the
// setting and the reason: the clients would take it for "not given" and talk to the real ad
// network or analytics service instead.
TEST(ProgramTest, AServerAddressThatIsNoneStopsTheStart) {
    struct Case {
        std::vector<std::string> args;
        const char* variable; // set to `value` for the run, when not null
        const char* value;
        const char* message;
    };
    for (const Case& c :
         {Case{{"rz_endpoint"}, nullptr, nullptr, "pingpong: rz_endpoint needs a value\n"},
          Case{{"rz_endpoint", "ftp://x"},
               nullptr,
               nullptr,
               "pingpong: rz_endpoint: not an http or https URL: 'ftp://x' (the scheme is 'ftp', not http or "
               "https)\n"},
          Case{{"rz_endpoint", "http://"},
               nullptr,
               nullptr,
               "pingpong: rz_endpoint: not an http or https URL: 'http://' (No host part in the URL)\n"},
          Case{{},
               "rz_endpoint",
               "http//127.0.0.1:8080",
               "pingpong: environment variable rz_endpoint: not an http or https URL: 'http//127.0.0.1:8080' "
               "(it must begin with http:// or https://)\n"},
          Case{{},
               "PINGPONG_ANALYTICS_URL",
               "http://",
               "pingpong: environment variable PINGPONG_ANALYTICS_URL: not an http or https URL: 'http://' "
               "(No host part in the URL)\n"},
          Case{{},
               "PINGPONG_ANALYTICS_URL",
               "",
               "pingpong: environment variable PINGPONG_ANALYTICS_URL: not an http or https URL: '' "
               "(empty)\n"}}) {
        std::vector<std::string> args = {"--headless", "--virtual-clock", "--frames", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.message);
        std::optional<ScopedEnv> variable;
        if (c.variable)
            variable.emplace(c.variable, c.value);
        const ProgramRun run = runProgram(args);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_EQ(run.output.rfind(c.message, 0), 0u) << run.output;
        EXPECT_NE(run.output.find("usage: pingpong"), std::string::npos) << run.output;
    }
}

// A download in flight is no work for the exit to wait for: with the ad cache's file coming in
// slowly (20 MB at 16 KiB a 50 ms), SIGTERM in the match ends the game at once, not when the file
// is in (the bound leaves room for a sanitized build on a busy machine; the wait was a minute).
TEST(ProgramTest, AnAdDownloadInFlightDoesNotHoldTheExit) {
    testsupport::AdServer server{game::MainAppDelegate::kAppSignature};
    const std::string slow = server.server().url("/bytes/20000000?trickleMs=50");
    server.scriptBody(
        "/webview/v2/prefetch",
        {{"status", 200},
         {"message", "ok"},
         {"cache_assets", {{"videos", plat::Value::array({{{"name", "slow.mp4"}, {"value", slow}}})}}}});
    ScopedEnv verbose("RZ_LOG_LEVEL", "info"); // for the line that says the download started
    bool downloading = false, playing = false;
    std::chrono::steady_clock::time_point signalled;
    const ProgramRun run =
        runProgram({"--headless", "--seconds", "300", "--match", "career", "rz_endpoint", server.baseURL()},
                   [&](pid_t pid, const std::string& line) {
                       if (signalled != std::chrono::steady_clock::time_point())
                           return;
                       downloading = downloading || line.find("download file:") != std::string::npos;
                       playing = playing || line.find("first match frame") != std::string::npos;
                       if (downloading && playing) {
                           signalled = std::chrono::steady_clock::now();
                           kill(pid, SIGTERM);
                       }
                   });
    ASSERT_NE(signalled, std::chrono::steady_clock::time_point()) << run.output;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    std::cout << "SIGTERM to exit with a slow download in flight: " << seconds << " s\n";
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("background work still running at exit"), std::string::npos) << run.output;
    EXPECT_LT(seconds, 10.0) << "the exit waited for the download";
}

namespace {

// The ad server of a records test: configured to track every level, every tracking upload kept
// (its records as they came), and the first one answered only once `beforeFirstAnswer` returns.
class TrackingServer {
public:
    explicit TrackingServer(std::function<void()> beforeFirstAnswer) : before_(std::move(beforeFirstAnswer)) {
        plat::Value levels = plat::Value::object();
        for (const char* level : {"system", "session", "error", "debug", "critical"})
            levels[level] = true;
        ads_.scriptBody("/api/config",
                        {{"status", 200}, {"message", "ok"}, {"response", {{"trackingLevels", levels}}}});
        ads_.server().on("POST", ads::RZTrack::kTrackPath, [this](const testsupport::HttpRequest& request) {
            bool first = false;
            {
                std::lock_guard lock(mutex_);
                const plat::Value body = plat::Value::parse(request.body, nullptr, false);
                if (body.is_object() && body.contains("track"))
                    batches_.push_back(body["track"]["events"].dump());
                first = batches_.size() == 1;
            }
            if (first)
                before_();
            return testsupport::AdServer::jsonReply(
                testsupport::AdServer::defaultResponseFor(ads::RZTrack::kTrackPath));
        });
    }
    std::string url() const { return ads_.baseURL(); }
    std::vector<std::string> batches() const {
        std::lock_guard lock(mutex_);
        return batches_;
    }

private:
    std::function<void()> before_;
    testsupport::AdServer ads_{game::MainAppDelegate::kAppSignature};
    mutable std::mutex mutex_;
    std::vector<std::string> batches_; // each upload's records, as sent
};

} // namespace

// A tracking upload answered as the game ends: the answer comes once the main loop has stopped. A quit takes
// it in before the process ends, so the next start sends none of those records again. A kill right after the
// answer cannot: the batch stays and goes again, and nothing is lost.
TEST(ProgramTest, TrackingRecordsAnsweredAsTheGameEndsGoOnceAndNeverGetLost) {
    struct Case {
        const char* name;
        int signal;
        bool sentAgain;
    };
    for (const Case& c : {Case{"a quit", SIGTERM, false}, Case{"a kill", SIGKILL, true}}) {
        SCOPED_TRACE(c.name);
        const std::string home = homeFile(std::string("tracking-") + std::to_string(c.signal));
        HomeFor scoped(home);
        std::atomic<pid_t> game{0};
        std::mutex mutex;
        std::condition_variable changed;
        bool ending = false;
        TrackingServer server([&] {
            ::kill(game.load(), c.signal);
            if (c.signal == SIGKILL)
                return;
            // Answered once the game is past its main loop.
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return ending; });
        });
        ScopedEnv endpoint("rz_endpoint", server.url());
        const ProgramRun first = runProgram(
            {"--headless", "--verbose"},
            [&](pid_t, const std::string& line) {
                if (line.find("pingpong: main loop ended") == std::string::npos)
                    return;
                std::lock_guard lock(mutex);
                ending = true;
                changed.notify_all();
            },
            {}, [&](pid_t pid) { game = pid; });
        ASSERT_EQ(first.status, c.signal == SIGKILL ? 128 + SIGKILL : 0) << first.output;
        const auto sentFirst = server.batches();
        ASSERT_EQ(sentFirst.size(), 1u) << first.output;

        const ProgramRun next = runProgram({"--headless", "--seconds", "2"});
        EXPECT_EQ(next.status, 0) << next.output;
        const auto all = server.batches();
        const auto times = std::count(all.begin(), all.end(), sentFirst[0]);
        EXPECT_EQ(times, c.sentAgain ? 2 : 1) << first.output;
    }
}

// Both clients' uploads unanswered as the game quits (the analytics service and the ad server's
// tracking stall): the end waits for their answers once, not for each in turn.
TEST(ProgramTest, AQuitWaitsForUnansweredUploadsOnceNotForEachClientInTurn) {
    HomeFor scoped(homeFile("stalled-both"));
    testsupport::AnalyticsService analytics;
    analytics.scriptFault(testsupport::AnalyticsService::kReportPath,
                          testsupport::AnalyticsService::Fault::Stall, 100);
    std::atomic<pid_t> game{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool over = false;
    TrackingServer ads([&] {
        ::kill(game.load(), SIGTERM);
        std::unique_lock lock(mutex); // never answered while the game runs
        changed.wait_for(lock, std::chrono::seconds(120), [&] { return over; });
    });
    ScopedEnv endpoint("rz_endpoint", ads.url());
    ScopedEnv service("PINGPONG_ANALYTICS_URL", analytics.baseURL());
    using Clock = std::chrono::steady_clock;
    Clock::time_point ended, unanswered;
    const ProgramRun run = runProgram(
        {"--headless", "--verbose"},
        [&](pid_t, const std::string& line) {
            if (line.find("pingpong: main loop ended") != std::string::npos)
                ended = Clock::now();
            else if (line.find("still unanswered at exit") != std::string::npos)
                unanswered = Clock::now();
        },
        {}, [&](pid_t pid) { game = pid; });
    {
        std::lock_guard lock(mutex);
        over = true;
        changed.notify_all();
    }
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_NE(ended, Clock::time_point()) << run.output;
    ASSERT_NE(unanswered, Clock::time_point()) << run.output;
    EXPECT_GE(analyticsExitSeconds(run.output), 0.0) << run.output;
    // Each wait is up to 2 s of the real clock: in turn they would be 4 s at least.
    EXPECT_LT(std::chrono::duration<double>(unanswered - ended).count(),
              app::AnalyticsLink::kExitGraceSeconds + 1.5)
        << run.output;
}

// A start without network, with tracking records from a former start: their uploads wait in the
// ad client's queue and are never sent, so the quit has no answer to wait for. The records stay
// for a start with network.
TEST(ProgramTest, AQuitWithoutNetworkWaitsForNoAnswer) {
    HomeFor scoped(homeFile("tracking-offline"));
    TrackingServer server([] {});
    ScopedEnv endpoint("rz_endpoint", server.url());
    const ProgramRun online = runProgram({"--headless", "--seconds", "2"});
    ASSERT_EQ(online.status, 0) << online.output;
    gOffline = true;
    const ProgramRun offline = runProgram({"--headless", "--verbose", "--seconds", "2"});
    gOffline = false;
    if (offline.status == kNoOfflineStart)
        GTEST_SKIP() << "no network namespace for a start without network";
    EXPECT_EQ(offline.status, 0) << offline.output;
    EXPECT_EQ(offline.output.find("still unanswered at exit"), std::string::npos) << offline.output;
}

// A start whose first reads of the preferences (and of their last good copy) fail, whatever the
// error (no descriptor, an I/O error of a failing disk, no permission), takes nothing for damage:
// the Cogs the player holds are there at the next start, and nothing was set aside.
TEST(ProgramTest, PreferencesThatCannotBeReadForAMomentKeepTheirCogs) {
    for (const char* error : {"EMFILE", "EIO", "EACCES"})
        // The first two: the file and its copy at the start; -1: every read of the run.
        for (const int failedReads : {2, -1}) {
            SCOPED_TRACE(std::string(error) + ", " + std::to_string(failedReads));
            const std::string home =
                homeFile("prefs-unread-" + std::string(error) + "-" + std::to_string(failedReads));
            HomeFor scoped(home);
            const std::vector<std::string> brief{"--headless", "--virtual-clock", "--frames", "30",
                                                 "--no-ads"};
            for (int save = 0; save < 2; ++save) { // the second save leaves a good copy of the Cogs
                plat::UserDefaults prefs(home + "/Preferences/pingpong.plist");
                prefs.setUnsigned("UpgradePoints", 1005);
                prefs.setInteger("Saves", save);
                ASSERT_TRUE(prefs.synchronize());
            }
            {
                ScopedEnv preload("LD_PRELOAD", PINGPONG_FAULT_SHIM);
                ScopedEnv faults("PINGPONG_FAULTS",
                                 "open:pingpong.plist:0:" + std::to_string(failedReads) + ":" + error);
                const ProgramRun run = runProgram(brief);
                EXPECT_EQ(run.status, 0) << run.output;
            }
            EXPECT_EQ(savedCogs(home), 1005);
            for (const auto& [path, bytes] : folderContents(home + "/Preferences"))
                EXPECT_EQ(path.find(".corrupt-"), std::string::npos) << path;
        }
}

// A purchase the store holds unfinished (the game stopped before its Cogs were credited), at a
// start whose first read of the list of unfinished purchases fails (an I/O error, no permission,
// no descriptor): the list is no damage, so the 1,000 Cogs are credited, once, and nothing of the
// store is set aside.
TEST(ProgramTest, APurchaseOwedAcrossAListThatCannotBeReadForAMomentIsCreditedOnce) {
    for (const char* error : {"EIO", "EACCES", "EMFILE"}) {
        SCOPED_TRACE(error);
        const std::string home = homeFile("purchase-unread-" + std::string(error));
        HomeFor scoped(home);
        const std::vector<std::string> brief{"--headless", "--virtual-clock", "--frames", "120", "--no-ads"};
        ASSERT_EQ(runProgram(brief).status, 0);
        const long long before = savedCogs(home);
        {
            testsupport::VirtualTime time;
            plat::Store store(home + "/ApplicationSupport/StoreKit");
            store.loadCatalogue(
                plat::Value::array({{{"productIdentifier", "com.pingpong.tablet.CogsPurchase7"},
                                     {"title", "1,000 Cogs"},
                                     {"description", "*1000* Cogs"},
                                     {"price", 6.99},
                                     {"currency", "USD"}}}));
            store.setOutcome(plat::Store::Outcome::Purchase);
            store.addPayment("com.pingpong.tablet.CogsPurchase7");
            time.runUntilIdle(); // taken, never finished: as a game stopped before the credit
            ASSERT_EQ(store.transactions().size(), 1u);
        }
        {
            ScopedEnv preload("LD_PRELOAD", PINGPONG_FAULT_SHIM);
            ScopedEnv faults("PINGPONG_FAULTS", std::string("read:StoreKit/transactions:0:1:") + error);
            const ProgramRun run = runProgram(brief);
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_NE(run.output.find("fault: read"), std::string::npos) << run.output;
        }
        EXPECT_EQ(runProgram(brief).status, 0);
        EXPECT_EQ(savedCogs(home), before + 1000);
        for (const auto& [path, bytes] : folderContents(home + "/ApplicationSupport/StoreKit"))
            EXPECT_EQ(path.find(".corrupt-"), std::string::npos) << path;
    }
}
