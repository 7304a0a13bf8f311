#include "platform/QuietSpawn.h"
#include "platform/Thread.h"

#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/DispatchQueue.h"

extern char** environ;

namespace plat {

namespace {

// The umask the program was started with, read before anything tightens it (the game keeps its
// own files private, the web engine's included): the helpers it starts for the person, and the
// programs they open (a browser, a mail program), get it back, so what they write is as the
// person set it.
const mode_t kStartUmask = [] {
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}();

} // namespace

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

void spawnQuietly(const std::string& name, const std::vector<std::string>& arguments,
                  std::function<void(int status)> done) {
    auto report = [done = std::move(done)](int status) {
        if (done)
            DispatchQueue::main().async([done, status] { done(status); });
    };
    const std::string program = findProgram(name);
    if (program.empty()) {
        report(-1);
        return;
    }
    std::vector<std::string> args = arguments;
    args.insert(args.begin(), name);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The signals the game takes through its descriptor are blocked in every thread of it; the
    // helper and what it opens get none blocked, or SIGTERM and Ctrl-C would not end them. The
    // broken pipe and the file size limit the game ignores are theirs at their default again (a
    // script's pipelines end by a broken pipe).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // Looser for the moment of the start only: files this process makes meanwhile are no looser
    // than the person's own setting.
    const mode_t ours = ::umask(kStartUmask);
    const int started = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    ::umask(ours);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        report(-1);
        return;
    }
    startThread([pid, report = std::move(report)] {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid)
            return report(-1);
        report(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }).detach();
}

} // namespace plat
