#pragma once
// A test's helper program run as a child process: its standard output read through a pipe line
// by line, and the process killed with SIGKILL or waited for.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/ChildEnvironment.h"
#include "support/ThreadStacks.h"

namespace analytics::test {

struct ChildProcess {
    pid_t pid = -1;
    int out = -1;
    std::string received;

    // With `withStandardError` the child's standard error is read with its output; with
    // `standardErrorClosed` it starts with none.
    ChildProcess(const char* executable, std::vector<std::string> args,
                 testsupport::ChildEnvironment env = testsupport::ChildEnvironment(),
                 bool withStandardError = false, bool standardErrorClosed = false) {
        // Made before the fork: the child of a threaded parent may not allocate.
        std::vector<char*> argv{const_cast<char*>(executable)};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        char** envp = env.envp();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            if (withStandardError)
                ::dup2(fds[1], STDERR_FILENO);
            else if (standardErrorClosed)
                ::close(STDERR_FILENO);
            ::execve(executable, argv.data(), envp);
            ::_exit(127);
        }
        ::close(fds[1]);
        out = fds[0];
    }
    ~ChildProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            ::close(out);
    }
    // Reads until `lines` whole lines arrived (or the child went silent for a minute).
    bool waitForLines(size_t lines) {
        while (size_t(std::count(received.begin(), received.end(), '\n')) < lines) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 60000) != 1)
                return false;
            if (!readSome())
                return false;
        }
        return true;
    }
    // Reads until the child closes its output, at most `seconds`. A child still writing or
    // silent then has its threads' stacks printed (where gdb is at hand) for the failure's log.
    bool readToEnd(double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{out, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) {
                printStacks();
                return false;
            }
            if (!readSome())
                return true;
        }
    }
    void printStacks() const {
        std::fprintf(stderr, "child %d still running; its threads:\n", int(pid));
        testsupport::printThreadStacks(pid);
    }
    bool readSome() {
        char buffer[4096];
        ssize_t n = ::read(out, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        received.append(buffer, size_t(n));
        return true;
    }
    int killAndWait() {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        while (readSome()) {
        }
        return status;
    }
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        while (readSome()) {
        }
        return status;
    }
    std::vector<std::string> wholeLines() const {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t nl; (nl = received.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(received.substr(start, nl - start));
        return lines;
    }
};

} // namespace analytics::test
