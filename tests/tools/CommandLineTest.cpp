// Every program and script a person starts answers --help (and -h) with its usage on standard
// output and status 0, and refuses an option it does not know on standard error, naming itself
// and showing the usage, with status 2.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RunCommand.h"

namespace {

using testsupport::runCommand;

struct Program {
    std::string path;
    std::string usage;  // how its usage line names it
    std::string prefix; // how its messages begin
};

std::vector<Program> programs() {
    std::vector<Program> list;
    std::ifstream built(COMMAND_LINE_PROGRAMS);
    for (std::string line; std::getline(built, line);) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        const std::string name = line.substr(0, tab);
        list.push_back({line.substr(tab + 1), "usage: " + name, name + ": "});
    }
    const std::string source = PINGPONG_SOURCE_DIR;
    for (const char* script : {"measure-frame", "measure-idle", "measure-memory", "measure-startup"})
        list.push_back({source + "/scripts/" + script, std::string("usage: scripts/") + script,
                        std::string(script) + ": "});
    list.push_back({source + "/scripts/fuzz", "usage: scripts/fuzz", "scripts/fuzz: "});
    list.push_back({source + "/tools/random_taps/soak", "usage: tools/random_taps/soak", "soak: "});
    list.push_back(
        {source + "/tools/random_taps/random_taps.py", "usage: random_taps.py", "random_taps.py: "});
    return list;
}

TEST(CommandLineTest, EveryProgramAnswersHelpAndRefusesAnUnknownOptionAlike) {
    const std::vector<Program> list = programs();
    ASSERT_GE(list.size(), 12u) << "the built programs are listed in " COMMAND_LINE_PROGRAMS;
    for (const Program& p : list) {
        SCOPED_TRACE(p.path);
        const auto help = runCommand({p.path, "--help"});
        EXPECT_EQ(help.status, 0) << help.err;
        EXPECT_EQ(help.out.rfind(p.usage, 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");
        const auto shortHelp = runCommand({p.path, "-h"});
        EXPECT_EQ(shortHelp.status, 0);
        EXPECT_EQ(shortHelp.out, help.out);

        const auto unknown = runCommand({p.path, "--no-such-option"});
        EXPECT_EQ(unknown.status, 2) << unknown.err;
        EXPECT_EQ(unknown.out, "");
        EXPECT_NE(unknown.err.find(p.prefix), std::string::npos) << unknown.err;
        EXPECT_NE(unknown.err.find(p.usage), std::string::npos) << unknown.err;
    }
}

std::string programNamed(const std::string& name) {
    for (const Program& p : programs())
        if (p.prefix == name + ": ")
            return p.path;
    return {};
}

// The tools that talk to an ad server or analytics service refuse an address that is none,
// rather than take it for "not given" and talk to the real one. Without a display, so that
// ad_showcase stops at once whatever it makes of the address.
TEST(CommandLineTest, ToolsRefuseAServerAddressThatIsNone) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        const char* variable; // PINGPONG_ANALYTICS_URL's value, when not null
        const char* message;
    };
    const std::string home = std::string(std::getenv("PINGPONG_HOME")) + "/demo";
    for (const Case& c :
         {Case{"ad_showcase",
               {"rz_endpoint", "http://"},
               nullptr,
               "ad_showcase: rz_endpoint: not an http or https URL: 'http://' (No host part in the URL)\n"},
          Case{"analytics_demo",
               {"--home", home, "--wait", "0"},
               "http:///127.0.0.1:1",
               "analytics_demo: PINGPONG_ANALYTICS_URL is not an http or https URL: "
               "'http:///127.0.0.1:1'\n"}}) {
        SCOPED_TRACE(c.program);
        const std::string path = programNamed(c.program);
        if (path.empty())
            continue; // not built here (ad_showcase needs cpp-httplib)
        std::vector<std::string> args{path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        testsupport::ChildEnvironment env;
        env.unset("DISPLAY");
        if (c.variable)
            env.set("PINGPONG_ANALYTICS_URL", c.variable);
        const auto run = runCommand(args, env);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.message);
    }
}

// crash_report takes one file; "--" lets a file whose name begins with '-' through. A folder
// named in its place is said to be one.
TEST(CommandLineTest, CrashReportTakesOneFileAndTheDoubleDashBeforeIt) {
    const std::string tool = programNamed("crash_report");
    ASSERT_FALSE(tool.empty());
    const std::string folder = std::getenv("PINGPONG_HOME");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    for (const Case& c : {Case{{}, 2, "crash_report: no report file given\nusage: crash_report"},
                          Case{{"a.rvcrash", "b.rvcrash"}, 2, "crash_report: one report file at a time\n"},
                          Case{{"--", "--help"}, 1, "crash_report: --help: No such file or directory\n"},
                          Case{{"-x"}, 2, "crash_report: unknown option '-x'\n"},
                          Case{{folder}, 1, "crash_report: " + folder + ": Is a directory\n"}}) {
        std::vector<std::string> args{tool};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.message);
        const auto run = runCommand(args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
    }
}

// The simulator and the pointer player name what they refuse: an option they do not know as
// such (whether or not a value follows it), a value out of range with the range it must be in.
TEST(CommandLineTest, MatchToolsNameTheUnknownOptionAndTheRangeOfABadValue) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string message; // the first line of standard error
    };
    for (const Case& c : {
             Case{"match_sim", {"--bogus"}, "match_sim: unknown option --bogus"},
             Case{"match_sim", {"--bogus", "3"}, "match_sim: unknown option --bogus"},
             Case{"match_sim", {"--mode"}, "match_sim: missing value after --mode"},
             Case{"match_sim",
                  {"--mode", "career", "--difficulty", "0.9"},
                  "match_sim: --difficulty wants 0..0.5, got '0.9'"},
             Case{"pointer_player", {"--bogus"}, "pointer_player: unknown option --bogus"},
             Case{"pointer_player", {"--difficulty"}, "pointer_player: missing value after --difficulty"},
             Case{"pointer_player",
                  {"--difficulty", "0.9"},
                  "pointer_player: --difficulty wants 0..0.5, got '0.9'"},
             Case{"pointer_player",
                  {"--difficulty", "easy"},
                  "pointer_player: --difficulty wants 0..0.5, got 'easy'"},
             // 0 is in the game's range: the refusal that follows is the road's, not the value's.
             Case{"pointer_player",
                  {"--difficulty", "0", "--headless"},
                  "pointer_player: the pointer road needs a window"},
             Case{"pointer_player",
                  {"--seed", "1.5"},
                  "pointer_player: --seed wants a whole number 0..4294967295, got '1.5'"},
             Case{"pointer_player", {"--miss", "2"}, "pointer_player: --miss wants a chance 0..1, got '2'"},
             Case{"pointer_player",
                  {"--window", "800x600x2"},
                  "pointer_player: --window wants WxH, 64x48 to 8192x8192, got '800x600x2'"},
             Case{"pointer_player",
                  {"--mode", "arcade"},
                  "pointer_player: --mode wants career, tournament or final, got 'arcade'"},
         }) {
        SCOPED_TRACE(testing::Message() << c.program << " " << testing::PrintToString(c.args));
        const std::string path = programNamed(c.program);
        ASSERT_FALSE(path.empty()) << c.program << " is not built";
        std::vector<std::string> args{path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = runCommand(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.message) << run.err;
        EXPECT_NE(run.err.find("usage: " + c.program), std::string::npos) << run.err;
    }
}

} // namespace

namespace {

// match_sim plays in a private home it removes: its matches are said to be kept nowhere, never
// "kept".
TEST(CommandLineTest, MatchSimNeverSaysAMatchIsKept) {
    const std::string path = programNamed("match_sim");
    ASSERT_FALSE(path.empty()) << "match_sim is not built";
    for (const char* mode : {"career", "arcade"}) {
        SCOPED_TRACE(mode);
        const auto run = runCommand({path, "--mode", mode, "--matches", "2"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find(", kept"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("kept nowhere"), std::string::npos) << run.err;
    }
}

} // namespace

namespace {

// A host of a client whose output's reader is gone (`| head` that has had its line) ends as it
// would have, with a status of its own, never killed by its next line. No ad server answers, so
// track_demo says after its wait that the client did not start (status 1), in lines nobody reads.
TEST(CommandLineTest, TrackDemoOutlivesAGoneReaderOfItsOutput) {
    const std::string path = programNamed("track_demo");
    ASSERT_FALSE(path.empty()) << "track_demo is not built";
    const std::string home = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                             "/track-demo-reader-" + std::to_string(::getpid());
    std::filesystem::remove_all(home);
    testsupport::ChildEnvironment env;
    env.set("rz_endpoint", "http://127.0.0.1:9");
    char** envp = env.envp();
    std::vector<std::string> args{path, "--home", home, "--records", "3", "--wait", "1"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    ::close(out[0]); // the reader is gone before the first line
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    ::close(out[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "status " + std::to_string(WEXITSTATUS(status)));
    std::filesystem::remove_all(home);
}

} // namespace
