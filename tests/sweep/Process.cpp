/*
 * Starts a program, gathers what it prints, and reads the meaning of the run out of that text and
 * its exit status. runProgram fills a Run in order: pipe and spawn, then a loop that reads output,
 * asks stopWhen, collects the exit and checks the time limit, then the final status. The Run
 * methods only search or format the stored output and status, so they can be called in any order
 * afterwards. failsOneCall looks at the variables meant for a run, not at its result.
 */
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/ChildEnvironment.h"

namespace sweep {

bool Run::faulted() const {
    // rfind with position 0 tests the very start of the output only; a later match must follow a
    // newline, so "fault: " in the middle of a line does not count.
    return output.rfind("fault: ", 0) == 0 || output.find("\nfault: ") != std::string::npos;
}

// Searches anywhere in the output, because sanitizers put a process id or a source position before
// these words.
bool Run::sanitizerSpoke() const {
    return says("ERROR: AddressSanitizer") || says("ERROR: LeakSanitizer") ||
           says("WARNING: ThreadSanitizer") || says("runtime error:");
}

bool Run::shortOfTheMoment() const {
    // `at` is 0 for a first-line match, otherwise the index of the newline before "fault: "; that
    // newline stays in `line`, which is harmless as only the line's end is compared.
    for (size_t at = output.rfind("fault: ", 0) == 0 ? 0 : output.find("\nfault: "); at != std::string::npos;
         at = output.find("\nfault: ", at + 1)) {
        const size_t end = output.find('\n', at + 1);
        const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The size check comes first: on a shorter line the subtraction would wrap and compare
        // would throw.
        for (const char* error : {": EMFILE", ": ENFILE", ": ENOMEM", ": EINTR", ": ENOLCK"})
            if (line.size() >= std::strlen(error) &&
                line.compare(line.size() - std::strlen(error), std::string::npos, error) == 0)
                return true;
    }
    return false;
}

std::vector<std::string> Run::faults() const {
    std::vector<std::string> lines;
    for (size_t at = output.rfind("fault: ", 0) == 0 ? 0 : output.find("\nfault: "); at != std::string::npos;
         at = output.find("\nfault: ", at + 1)) {
        // Steps over the newline that matched: in "ok\nfault: a" `at` is 2 and the line starts at
        // 3.
        const size_t start = output[at] == '\n' ? at + 1 : at;
        const size_t end = output.find('\n', start);
        lines.push_back(output.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return lines;
}

// The first PINGPONG_FAULTS entry decides and later ones are not looked at; with none the answer
// is false. "open:/x:0:1:EIO" gives true, while a count of 2 or an option ":then=" gives false.
bool failsOneCall(const Variables& fault) {
    for (const auto& [name, rule] : fault) {
        if (name != "PINGPONG_FAULTS")
            continue;
        // <call>:<path>:<skip>:<count>:<action>[:options]
        std::vector<std::string> fields;
        for (size_t at = 0;;) {
            const size_t colon = rule.find(':', at);
            fields.push_back(rule.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
            if (colon == std::string::npos)
                break;
            at = colon + 1;
        }
        return fields.size() >= 5 && fields[3] == "1" && fields[4].starts_with('E') &&
               rule.find(":then=") == std::string::npos;
    }
    return false;
}

std::string Run::statusText() const {
    std::string text = "status " + std::to_string(status);
    // sigabbrev_np returns null for a number without a name, and the text then stays a bare
    // status.
    if (status > 128 && status < 128 + NSIG)
        if (const char* name = sigabbrev_np(status - 128))
            text += std::string(" (SIG") + name + ")";
    return text;
}

std::string Run::tail(size_t lines) const {
    std::vector<std::string> all;
    size_t start = 0;
    for (size_t nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1)
        all.push_back(output.substr(start, nl - start));
    // Keeps a last line that has no newline; output that ends in one adds no empty line here.
    if (start < output.size())
        all.push_back(output.substr(start));
    std::string text;
    // The comparison keeps the unsigned subtraction from wrapping: 15 lines with a limit of 12
    // start at index 3, 5 lines start at 0.
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        text += all[i] + "\n";
    return text;
}

Run runProgram(const std::string& what, const std::string& program, const std::vector<std::string>& args,
               const Variables& variables, double timeLimitSeconds,
               const std::function<bool(const std::string& output)>& stopWhen) {
    Run run;
    run.what = what;
    // Made before the spawn: nothing is allocated in the child of this threaded process.
    testsupport::ChildEnvironment env;
    for (const auto& [name, value] : variables)
        if (name.starts_with('-'))
            env.unset(name.substr(1));
        else
            env.set(name, value);
    // argv points into these strings, so `words` must not change between here and the spawn.
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps the pipe's own ends out of the started program; the dup2 copies below do
    // not carry the flag and stay open there.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        run.output = "no pipe for the program's output\n";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0); // a group of its own: a hung run goes with its helpers
    // The child starts with the usual dispositions, whatever this process blocks.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, and takes the program as a path without
    // searching PATH.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), env.envp());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        run.output = "cannot start " + program + "\n";
        return run;
    }
    run.started = true;
    run.pid = pid;
    // A steady clock, so setting the system time neither shortens nor stretches the limit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeLimitSeconds);
    int status = 0;
    bool ended = false, open = true;
    std::chrono::steady_clock::time_point endedAt;
    char buffer[8192];
    // Reading ends once each copy of the write end is closed, which is why this process closes its
    // own right after the spawn.
    while (open) {
        pollfd p{fds[0], POLLIN, 0};
        // Waits at most 100 ms, so the exit and the time limit are checked even while the program
        // prints nothing.
        if (::poll(&p, 1, 100) == 1) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n > 0)
                run.output.append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                open = false;
            // The negative pid signals the whole group. The loop goes on afterwards to read what
            // is still in the pipe, and `ended` keeps stopWhen from being asked again.
            if (n > 0 && stopWhen && !ended && stopWhen(run.output)) {
                ::kill(-pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ended = true;
                endedAt = std::chrono::steady_clock::now();
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // Once collected, the pid may belong to another process, so `ended` guards each later wait
        // and kill.
        if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            endedAt = now;
        }
        // A helper the program left running may hold the output open: a second is enough.
        if (ended && now - endedAt > std::chrono::seconds(1))
            break;
        if (!ended && now >= until) {
            run.hung = true;
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ended = true;
            break;
        }
    }
    // The output can close before the exit was seen in the loop, and the status is then still to
    // be collected.
    if (!ended)
        ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A kill at the time limit counts as hung, not killed; one asked for by stopWhen does count as
    // killed, with status 128 + 9 = 137.
    run.killed = !run.hung && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    return run;
}

} // namespace sweep
