// The scripts' own choices, run against stand-ins: scripts/fuzz with a build folder that lists
// fuzzers and a cmake that only records its arguments; the measurement scripts with an Xvfb and
// a game that only record the display they were given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RunCommand.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildEnvironment;
using testsupport::runCommand;

const std::string kSource = PINGPONG_SOURCE_DIR;

// A folder of this test's own under the program's home, emptied first, with an empty bin
// folder in it for the stand-ins.
fs::path testFolder() {
    const fs::path folder = fs::path(std::getenv("PINGPONG_HOME")) /
                            testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(folder);
    fs::create_directories(folder / "bin");
    return folder;
}

void writeExecutable(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A bin folder with only what scripts/fuzz may run before it builds, and a cmake that records
// its arguments and fails, so that nothing is built or fuzzed.
class FuzzScriptTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = testFolder();
        const fs::path bin = folder_ / "bin";
        for (const char* tool : {"bash", "dirname", "nproc", "cut", "grep", "tr", "sed", "cat"})
            fs::create_symlink(std::string("/usr/bin/") + tool, bin / tool);
        writeExecutable(bin / "cmake", "#!/usr/bin/bash\necho \"$*\" >>\"$FAKE_CMAKE_LOG\"\nexit 3\n");
        fs::create_directories(folder_ / "build");
        std::ofstream(folder_ / "build/fuzzers.tsv") << "fuzz_alpha\t/nonexistent/fuzz_alpha\t\t\n"
                                                        "fuzz_beta\t/nonexistent/fuzz_beta\t-dict=x\tseeds\n";
        env_.set("PATH", bin.string())
            .set("PINGPONG_FUZZ_BUILD", (folder_ / "build").string())
            .set("FAKE_CMAKE_LOG", (folder_ / "cmake.log").string());
    }

    testsupport::CommandRun fuzz(std::vector<std::string> args) {
        args.insert(args.begin(), kSource + "/scripts/fuzz");
        return runCommand(args, env_);
    }

    fs::path folder_;
    ChildEnvironment env_;
};

TEST_F(FuzzScriptTest, AnUnknownNameStopsTheRunEvenBesideAKnownOne) {
    for (const std::vector<std::string>& names :
         {std::vector<std::string>{"alpha", "alhpa"}, std::vector<std::string>{"fuzz_alhpa", "beta"}}) {
        SCOPED_TRACE(names[0] + " " + names[1]);
        std::vector<std::string> args{"1"};
        args.insert(args.end(), names.begin(), names.end());
        const auto run = fuzz(args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.err, "scripts/fuzz: no fuzzer named fuzz_alhpa; there are: fuzz_alpha fuzz_beta\n");
    }
    EXPECT_FALSE(fs::exists(folder_ / "cmake.log")) << "nothing was built";
}

TEST_F(FuzzScriptTest, KnownNamesWithOrWithoutTheirPrefixAreBuilt) {
    const auto run = fuzz({"1", "alpha", "fuzz_beta"});
    EXPECT_EQ(run.status, 3) << "the stand-in cmake's status: " << run.err;
    EXPECT_EQ(readFile(folder_ / "cmake.log"),
              "--build " + (folder_ / "build").string() + " --target fuzz_alpha_build fuzz_beta_build\n");
}

// scripts/run-whole-tests (what scripts/test --whole runs) over a build folder that lists two
// test programs, each a stand-in that records that it ran.
class WholeTestsScriptTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = testFolder();
        std::ofstream list(folder_ / "test-programs.tsv");
        for (const char* name : {"alpha_tests", "beta_tests"}) {
            writeExecutable(folder_ / "bin" / name, "#!/usr/bin/bash\necho \"$(basename \"$0\")\" >>\"$FAKE_RUN_LOG\"\n"
                                                    "echo '[  PASSED  ] 1 test.'\n");
            list << name << '\t' << (folder_ / "bin" / name).string() << "\t\n";
        }
        env_.set("FAKE_RUN_LOG", (folder_ / "ran.log").string());
    }

    testsupport::CommandRun runWhole(const std::vector<std::string>& names) {
        std::vector<std::string> args{kSource + "/scripts/run-whole-tests", folder_.string(), "1"};
        args.insert(args.end(), names.begin(), names.end());
        return runCommand(args, env_);
    }

    fs::path folder_;
    ChildEnvironment env_;
};

TEST_F(WholeTestsScriptTest, AnUnknownNameStopsTheRunEvenBesideAKnownOne) {
    const auto run = runWhole({"alpha_tests", "alhpa_tests"});
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(run.err, "scripts/test --whole: no test program named alhpa_tests; there are: alpha_tests beta_tests\n");
    EXPECT_FALSE(fs::exists(folder_ / "ran.log")) << "nothing ran";

    const auto known = runWhole({"beta_tests"});
    EXPECT_EQ(known.status, 0) << known.out << known.err;
    EXPECT_EQ(readFile(folder_ / "ran.log"), "beta_tests\n");
}

// An Xvfb that records its arguments and either refuses (its display taken) or reports the
// display it was given (":N", else 77 as "any free one") and waits; a game that records the
// DISPLAY it got and shows its first match frame until SIGINT.
class MeasureScriptTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = testFolder();
        const fs::path bin = folder_ / "bin";
        writeExecutable(bin / "Xvfb", R"(#!/usr/bin/bash
echo "$*" >>"$FAKE_XVFB_LOG"
[ "${FAKE_XVFB_TAKEN:-}" = 1 ] && { echo 'server already running'; exit 1; }
display=77
for a in "$@"; do [[ $a == :* ]] && display=${a#:}; done
echo "$display" >&3
exec 3>&-
exec sleep 60
)");
        game_ = folder_ / "game";
        // Python, since a shell started in the background cannot take SIGINT.
        writeExecutable(game_, R"(#!/usr/bin/python3
import os, signal, sys
with open(os.environ['FAKE_GAME_LOG'], 'a') as log:
    log.write(os.environ.get('DISPLAY', '') + '\n')
signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
print('pingpong: first match frame after 12.5 ms', file=sys.stderr, flush=True)
signal.pause()
)");
        env_.set("PATH", bin.string() + ":" + std::getenv("PATH"))
            .set("FAKE_XVFB_LOG", (folder_ / "xvfb.log").string())
            .set("FAKE_GAME_LOG", (folder_ / "game.log").string())
            .unset("DISPLAY_NUMBER");
    }

    testsupport::CommandRun measure(const std::string& script, std::vector<std::string> args) {
        args.insert(args.begin(), kSource + "/scripts/" + script);
        return runCommand(args, env_);
    }

    fs::path folder_, game_;
    ChildEnvironment env_;
};

TEST_F(MeasureScriptTest, TheDisplayComesFromTheOptionOrTheVariableElseAnyFreeOne) {
    struct Case {
        const char* variable; // DISPLAY_NUMBER, when not null
        std::vector<std::string> args;
        const char* xvfbDisplay; // what Xvfb was asked for
        const char* gameDisplay;
    };
    for (const Case& c :
         {Case{nullptr, {}, "-displayfd", ":77"}, Case{"4242", {}, ":4242 -displayfd", ":4242"},
          Case{"4242", {"--display", "4343"}, ":4343 -displayfd", ":4343"}}) {
        SCOPED_TRACE(c.gameDisplay);
        fs::remove(folder_ / "xvfb.log");
        fs::remove(folder_ / "game.log");
        if (c.variable)
            env_.set("DISPLAY_NUMBER", c.variable);
        std::vector<std::string> args{"--runs", "1", "--game", game_.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = measure("measure-startup", args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("measure-startup: median"), std::string::npos) << run.out;
        EXPECT_EQ(readFile(folder_ / "xvfb.log").rfind(c.xvfbDisplay, 0), 0u)
            << readFile(folder_ / "xvfb.log");
        EXPECT_EQ(readFile(folder_ / "game.log"), std::string(c.gameDisplay) + "\n");
    }
}

// A display chosen but taken stops each script, naming it, rather than measuring elsewhere.
TEST_F(MeasureScriptTest, AChosenDisplayThatIsTakenStopsEveryScript) {
    env_.set("DISPLAY_NUMBER", "4242").set("FAKE_XVFB_TAKEN", "1");
    for (const char* script : {"measure-frame", "measure-idle", "measure-memory", "measure-startup"}) {
        SCOPED_TRACE(script);
        fs::remove(folder_ / "xvfb.log");
        const auto run = measure(script, {"--game", game_.string()});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err.rfind(std::string(script) + ": Xvfb did not start on display :4242", 0), 0u)
            << run.err;
        EXPECT_NE(run.err.find("server already running"), std::string::npos) << run.err;
        EXPECT_EQ(readFile(folder_ / "xvfb.log").rfind(":4242 ", 0), 0u);
        EXPECT_FALSE(fs::exists(folder_ / "game.log")) << "the game never started";
    }
}

TEST_F(MeasureScriptTest, ADisplayThatIsNoNumberIsRefused) {
    for (const char* script : {"measure-frame", "measure-idle", "measure-memory", "measure-startup"}) {
        SCOPED_TRACE(script);
        const auto run = measure(script, {"--game", game_.string(), "--display", ":5"});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(
            run.err.rfind(std::string(script) + ": the display number must be a whole number, not ':5'", 0),
            0u)
            << run.err;
        EXPECT_FALSE(fs::exists(folder_ / "xvfb.log"));
    }
}

// scripts/run and scripts/test (the README's two commands) say what they do before each step
// that is silent for long on a fresh clone: the package check and the build's configuration,
// then the build itself. Against stand-ins: a dpkg-query that finds every package installed and
// a cmake that fails at once, each noting its call in the same file as the script's standard
// error, so that the order shows. (scripts/test's release build: configuring the sanitizer one
// may first remove a build folder made by another compiler.)
TEST(RunScriptTest, EachStepIsSaidBeforeItStarts) {
    struct Case {
        const char* script;
        const char* argument; // or null
        const char* prefix;   // of its lines
    };
    for (const Case& c : {Case{"run", nullptr, "run: "}, Case{"test", "--whole", "test: "}}) {
        SCOPED_TRACE(c.script);
        const fs::path folder = testFolder();
        const fs::path bin = folder / "bin";
        for (const char* tool : {"bash", "dirname", "cat", "grep", "id", "nproc"})
            fs::create_symlink(std::string("/usr/bin/") + tool, bin / tool);
        writeExecutable(bin / "dpkg-query", "#!/usr/bin/bash\necho \"[dpkg-query]\" >>\"$FAKE_LOG\"\n"
                                            "echo 'install ok installed'\n");
        writeExecutable(bin / "cmake", "#!/usr/bin/bash\necho \"[cmake $1]\" >>\"$FAKE_LOG\"\nexit 3\n");
        const fs::path log = folder / "log";
        ChildEnvironment env;
        env.set("PATH", bin.string()).set("FAKE_LOG", log.string()).unset("PINGPONG_JOBS");
        std::vector<std::string> args{"/usr/bin/bash", "-c", "exec 2>>\"$FAKE_LOG\"; exec \"$0\" \"$@\"",
                                      kSource + "/scripts/" + c.script};
        if (c.argument)
            args.push_back(c.argument);
        const auto run = runCommand(args, env);
        EXPECT_EQ(run.status, 3);
        const std::string said = readFile(log);
        const size_t check = said.find(std::string(c.prefix) + "checking the Debian packages");
        const size_t configure = said.find(std::string(c.prefix) + "configuring");
        ASSERT_NE(check, std::string::npos) << said;
        ASSERT_NE(configure, std::string::npos) << said;
        EXPECT_EQ(check, 0u) << "the first line says what comes\n" << said;
        EXPECT_LT(check, said.find("[dpkg-query]")) << said;
        EXPECT_LT(said.rfind("[dpkg-query]"), configure) << said;
        EXPECT_LT(configure, said.find("[cmake -S]")) << said;
    }
}

} // namespace
