#include "TemporaryHome.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/StandardStreams.h"

namespace showcase {

namespace {

int64_t nowMilliseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// This process's children (unreaped ones included, so their numbers cannot have been reused).
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return out;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (name) state ppid ...": the name may hold anything, the last ')' ends it.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == self)
            out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return out;
}

int statusOf(int waited) {
    return WIFEXITED(waited) ? WEXITSTATUS(waited) : 128 + WTERMSIG(waited);
}

[[noreturn]] void keep(pid_t run, const std::string& home, sigset_t set) {
    std::optional<int> status;    // the run's, once it has ended
    int64_t leftoverDeadline = 0; // when its leftover processes are killed
    for (;;) {
        int waited = 0;
        for (pid_t pid; (pid = ::waitpid(-1, &waited, WNOHANG)) > 0;)
            if (pid == run) {
                status = statusOf(waited);
                leftoverDeadline = nowMilliseconds() + kLeftoverMilliseconds;
            }
        if (status) {
            const std::vector<pid_t> left = children();
            if (left.empty())
                break;
            if (nowMilliseconds() >= leftoverDeadline)
                for (const pid_t pid : left)
                    ::kill(pid, SIGKILL);
        }
        // A child's end wakes this at once; the bound only paces the look for leftovers.
        const timespec wait{status ? 0 : 1, status ? 20'000'000 : 0};
        const int sig = ::sigtimedwait(&set, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM) {
            if (!status)
                ::kill(run, sig);
            else
                leftoverDeadline = 0;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    if (ec) {
        plat::printLine(plat::StandardStream::Error,
                        "ad_showcase: cannot remove the temporary folder '%s': %s", home.c_str(),
                        ec.message().c_str());
        if (*status == 0)
            status = 1;
    }
    std::fflush(nullptr);
    std::_Exit(*status);
}

} // namespace

bool keepTemporaryHome(const std::string& home, std::string& why) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGCHLD);
    // Blocked before the fork: a run that ends at once is still heard.
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &set, &before);
    // Whatever the run leaves running is adopted here, to be waited for before the home goes
    // (the run itself does not inherit this).
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t keeper = ::getpid();
    const pid_t run = ::fork();
    if (run < 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        why = "cannot start a process";
        return false;
    }
    if (run == 0) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        // A group of its own: a terminal's Ctrl-C (or a signal to the whole group) reaches the
        // keeper alone, which hands it on once; two would read as a second signal. Its lines go
        // to the terminal all the same.
        ::setpgid(0, 0);
        ::signal(SIGTTOU, SIG_IGN);
        ::signal(SIGTTIN, SIG_IGN);
        // A keeper that is killed still stops the run.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != keeper)
            ::_exit(128 + SIGTERM);
        return true;
    }
    ::setpgid(run, run); // as the child does: whichever runs first
    keep(run, home, set);
}

} // namespace showcase
