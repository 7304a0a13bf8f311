/*
 * Starts a program in a fresh folder under PINGPONG_HOME, waits for its end within a bound, and
 * takes what it wrote to stdout as the path of a report to decode. Runs that want a core go
 * through fork, the others through posix_spawn; both hand over the same arguments, environment and
 * stdout file, and meet again at the pid. Stdout is read only after the child has been reaped, so
 * its output is complete by then.
 */
#include "CrashChild.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <span>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Paths.h"
#include "support/ChildEnvironment.h"

namespace crashtest {

std::string readAll(const std::string& path) {
    std::string bytes;
    plat::Paths::readFile(path, bytes);
    return bytes;
}

ChildRun runChild(const char* program, const std::vector<std::string>& args, bool core,
                  const std::string& asanOptions, int boundSeconds) {
    ChildRun run;
    std::string pattern = std::string(getenv("PINGPONG_HOME")) + "/child-XXXXXX";
    run.folder = mkdtemp(pattern.data());
    const std::string out = run.folder + "/stdout";
    const std::string home = run.folder + "/home";
    testsupport::ChildEnvironment env;
    const char* asan = getenv("ASAN_OPTIONS");
    // Options are joined by colons, so `asanOptions` must bring its own leading one: "a=1"
    // inherited, with `core` and ":b=0", becomes "a=1:disable_coredump=0:b=0".
    env.set("ASAN_OPTIONS",
            std::string(asan ? asan : "") + (core ? ":disable_coredump=0" : "") + asanOptions);
    char** envp = env.envp();
    std::vector<const char*> argv{program, home.c_str()};
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The core limit must be raised in the child alone, between fork and exec; posix_spawn has no
    // attribute for resource limits.
    if (core) {
        pid = fork();
        if (pid == 0) {
            if (chdir(run.folder.c_str()) != 0)
                _exit(3);
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            setrlimit(RLIMIT_CORE, &unlimited);
            execve(program, const_cast<char**>(argv.data()), envp);
            // Reached only when execve fails. _exit skips the exit handlers and stdio buffers
            // copied from the parent, and the 4 shows up in `exitStatus`.
            _exit(4);
        }
    } else {
        // Spawned, not forked: a copy of this (large, instrumented) process for each of the many
        // runs would cost more than the runs themselves.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, run.folder.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid, program, &actions, nullptr, const_cast<char**>(argv.data()), envp) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    if (pid < 0) {
        run.error.description = "the child could not be started";
        return run;
    }
    // Its end is watched through a descriptor of the process, waited for with the bound.
    const int watch = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // The descriptor turns readable when the process ends but does not reap it, so the status is
    // still there for waitpid.
    if (watch >= 0) {
        pollfd ended{watch, POLLIN, 0};
        int ready = 0;
        while ((ready = poll(&ended, 1, boundSeconds * 1000)) < 0 && errno == EINTR)
            ;
        if (ready == 0) {
            run.timedOut = true;
            kill(pid, SIGKILL);
        }
        close(watch);
    }
    int status = 0;
    // Also reaps a child that was just killed, whose `termsig` is then normally SIGKILL.
    waitpid(pid, &status, 0);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    run.endedNs = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    run.termsig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.reportPath = readAll(out);
    // All of stdout is the path, so only the newlines at its end may go; with no output, `report`
    // stays null.
    while (!run.reportPath.empty() && run.reportPath.back() == '\n')
        run.reportPath.pop_back();
    if (!run.reportPath.empty()) {
        const std::string bytes = readAll(run.reportPath);
        run.report = crash::ReduvoCrashReport::initWithData(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
            &run.error);
    }
    return run;
}

const crash::ReduvoCrashReportThreadInfo* crashedThread(const crash::ReduvoCrashReport& report) {
    for (const auto& thread : report.threads())
        if (thread.crashed())
            return &thread;
    return nullptr;
}

} // namespace crashtest
