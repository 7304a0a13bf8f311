#include "platform/ui/WebUserAgent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/Thread.h"

extern char** environ;

namespace plat::ui {
namespace {

constexpr const char* kFailedLog = "web view: the web engine's user agent could not be read (%s)";
// What of the program's standard error is kept for that line: its last line names the cause.
constexpr size_t kErrorTail = 240;

bool hasDisplay() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int d = -1) : fd(d) {}
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// The last line of what the program wrote on standard error, for the log.
std::string lastLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (const size_t nl = text.rfind('\n'); nl != std::string::npos)
        text.erase(0, nl + 1);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            c = '?';
    return text;
}

// Reads the program's two outputs until both end or `deadline` passes; false then.
bool readOutputs(int out, int err, std::chrono::steady_clock::time_point deadline, std::string& answer,
                 std::string& complaint) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    char buffer[4096];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0)
            return false;
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR)
            return false;
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                fds[i].fd = -1; // ended (or failed): nothing more from it
                continue;
            }
            std::string& into = i == 0 ? answer : complaint;
            into.append(buffer, static_cast<size_t>(n));
            // More than a user agent is no answer: enough is kept to tell.
            if (i == 0 && into.size() > WebUserAgent::kMaxLength + 2)
                into.resize(WebUserAgent::kMaxLength + 2);
            if (i == 1 && into.size() > 4 * kErrorTail)
                into.erase(0, into.size() - 2 * kErrorTail);
        }
    }
    return true;
}

// Runs the program and waits for it (on the calling thread, never the main one): the user agent,
// or nullopt with `why` set.
std::optional<std::string> ask(const std::string& program, double boundSeconds, std::string& why) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        why = std::string("no pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    Descriptor outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        why = std::string("no pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    Descriptor errRead(errPipe[0]), errWrite(errPipe[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.fd, STDERR_FILENO);
    // Nothing else of ours goes with it (a descriptor some library left inheritable included):
    // a caller waiting for the end of our output never waits for this program too.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The signals this program takes through a descriptor are blocked in its threads; the
    // helper gets none blocked and the broken pipe at its default, so that it ends when we do.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string arg0 = std::filesystem::path(program).filename().string();
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    const int started = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        why = program + ": " + std::strerror(started);
        return std::nullopt;
    }
    outWrite.reset();
    errWrite.reset();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(boundSeconds));
    std::string answer, complaint;
    const bool ended = readOutputs(outRead.fd, errRead.fd, deadline, answer, complaint);
    if (!ended)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended) {
        why = "no answer within " + format("%.1f", boundSeconds) + " s; ended";
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                : std::string("ended by signal ") + std::to_string(WTERMSIG(status));
        if (const std::string said = lastLine(complaint); !said.empty())
            why += ": " + said.substr(0, kErrorTail);
        return std::nullopt;
    }
    if (!answer.empty() && answer.back() == '\n')
        answer.pop_back();
    if (!WebUserAgent::isUserAgent(answer)) {
        why = "its answer is no user agent (" + std::to_string(answer.size()) + " bytes)";
        return std::nullopt;
    }
    return answer;
}

} // namespace

bool WebUserAgent::isUserAgent(const std::string& text) {
    if (text.empty() || text.size() > kMaxLength || text.front() == ' ' || text.back() == ' ')
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u <= 0x7e;
    });
}

std::string WebUserAgent::helperPath() {
    if (const char* env = std::getenv("PINGPONG_WEB_USER_AGENT_HELPER"); env && *env)
        return env;
    std::error_code ec;
    if (std::filesystem::exists(PINGPONG_WEB_USER_AGENT_PATH, ec))
        return PINGPONG_WEB_USER_AGENT_PATH;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (const auto& dir : {exe.parent_path(), exe.parent_path() / "lib"}) {
            const auto candidate = dir / PINGPONG_WEB_USER_AGENT_NAME;
            if (std::filesystem::exists(candidate, ec))
                return candidate.string();
        }
    }
    return PINGPONG_WEB_USER_AGENT_PATH; // missing: its start says so
}

void WebUserAgent::request(Answer answer, double boundSeconds) {
    auto reply = [answer = std::move(answer)](std::optional<std::string> agent) {
        DispatchQueue::main().async([answer, agent = std::move(agent)] {
            if (answer)
                answer(agent);
        });
    };
    // The engine could not start here either: nothing to ask, and nothing worth a line.
    if (!hasDisplay()) {
        reply(std::nullopt);
        return;
    }
    const std::string program = helperPath();
    startThread([program, boundSeconds, reply = std::move(reply)] {
        std::string why;
        std::optional<std::string> agent = ask(program, boundSeconds, why);
        if (!agent)
            logf(LogLevel::Info, kFailedLog, why.c_str());
        reply(std::move(agent));
    }).detach();
}

} // namespace plat::ui
