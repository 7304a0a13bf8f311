// The game executable as a user starts it: flags, time limits, Ctrl-C.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Options.h"

namespace {

struct ProgramRun {
    int status = -1;  // exit status, or 128 + signal
    std::string output;
};

// Starts pingpong with `args`; `onLine` sees each output line and may signal the child.
ProgramRun runProgram(const std::vector<std::string>& args, const std::function<void(pid_t, const std::string&)>& onLine = {}) {
    int pipeFd[2];
    if (pipe(pipeFd) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFd[1], 1);
        dup2(pipeFd[1], 2);
        close(pipeFd[0]);
        close(pipeFd[1]);
        std::vector<char*> argv{const_cast<char*>(PINGPONG_EXE)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(PINGPONG_EXE, argv.data());
        _exit(127);
    }
    close(pipeFd[1]);
    ProgramRun run;
    std::string line;
    char c;
    while (read(pipeFd[0], &c, 1) == 1) {
        run.output.push_back(c);
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        if (onLine) onLine(pid, line);
        line.clear();
    }
    close(pipeFd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

TEST(ProgramTest, AnHourOfVirtualTimeEndsCleanly) {
    const ProgramRun run = runProgram({"--headless", "--virtual-clock", "--seconds", "3600"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("ran for 3600.000 s"), std::string::npos) << run.output;
}

TEST(ProgramTest, FramesLimitCountsSixtiethsOfASecond) {
    const ProgramRun run = runProgram({"--headless", "--virtual-clock", "--frames", "90"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("ran for 1.500 s"), std::string::npos) << run.output;
}

TEST(ProgramTest, CtrlCQuitsWithStatusZero) {
    const ProgramRun run = runProgram({"--headless"}, [](pid_t pid, const std::string& line) {
        if (line.find("started") != std::string::npos) kill(pid, SIGINT);
    });
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("ran for"), std::string::npos) << run.output;
}

TEST(ProgramTest, BadOptionsAreRefusedWithUsage) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--frames"}, {"--frames", "ten"}, {"--seconds", "-1"}, {"--seed", "x"}, {"--bogus"}}) {
        SCOPED_TRACE(args[0]);
        const ProgramRun run = runProgram(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.output.find("usage: pingpong"), std::string::npos);
    }
    const ProgramRun help = runProgram({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("--virtual-clock"), std::string::npos);
}

TEST(OptionsTest, ParsesEveryFlag) {
    std::string error;
    const auto o = app::parseOptions({"--headless", "--virtual-clock", "--frames", "12", "--seconds", "2.5", "--seed", "99"},
                                     &error);
    ASSERT_TRUE(o) << error;
    EXPECT_TRUE(o->headless);
    EXPECT_TRUE(o->virtualClock);
    EXPECT_EQ(*o->frames, 12);
    EXPECT_DOUBLE_EQ(*o->seconds, 2.5);
    EXPECT_EQ(*o->seed, 99u);
}

}  // namespace
