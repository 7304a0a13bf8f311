#pragma once
// This test program started again to run the current test in a child process, with variables
// added to its environment (a test reads them in a global environment's SetUp to play the
// child's part). The child's standard output goes nowhere; its file descriptor 3 writes to
// `reports`, so it can say how far it got before the parent kills it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/ChildEnvironment.h"

namespace testsupport {

struct SelfChild {
    pid_t pid = -1;   // -1 when it could not start
    int reports = -1; // read end of the child's file descriptor 3; the caller closes it
};

inline SelfChild spawnSelf(const std::vector<std::pair<std::string, std::string>>& variables) {
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    ChildEnvironment env;
    for (const auto& [name, value] : variables)
        env.set(name, value);
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string exe = "/proc/self/exe";
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    SelfChild child;
    if (posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv.data(), env.envp()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    child.reports = fds[0];
    return child;
}

} // namespace testsupport
