#pragma once
// The reporter can be enabled once per process. A test that enables it runs in a process of its
// own: alone (as ctest runs it) it runs right here; among other tests of a whole program it runs
// this test again in a fresh copy of the program and takes that run's verdict.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace crashtest {

// True when the caller should run the test body here.
inline bool inOwnProcess() {
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (unit.test_to_run_count() == 1)
        return true;
    const testing::TestInfo& info = *unit.current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info.test_suite_name() + "." + info.name();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed in its own process (status " << status << ")";
    return false;
}

} // namespace crashtest
