#pragma once
// A test's helper program run as a child process: its standard output read through a pipe line
// by line, and the process killed with SIGKILL or waited for.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace analytics::test {

struct ChildProcess {
    pid_t pid = -1;
    int out = -1;
    std::string received;

    ChildProcess(const char* executable, std::vector<std::string> args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            std::vector<char*> argv{const_cast<char*>(executable)};
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(executable, argv.data());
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
