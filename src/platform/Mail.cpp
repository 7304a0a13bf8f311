/*
 * Turns a message into an argument list and starts xdg-email with it through posix_spawn rather
 * than a shell command line, so the text needs no quoting. A recorder, held in one static slot,
 * takes precedence over the program in both canSendMail() and compose(). Without one, each call
 * searches PATH afresh.
 */
#include "platform/Mail.h"
#include "platform/Thread.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/Log.h"

extern char** environ;

namespace plat {

namespace {

Mail::Recorder& recorder() {
    static Mail::Recorder r;
    return r;
}

// Returns the first executable match in PATH order, or an empty string. Empty parts are skipped:
// in "/a::/b" the second part has start == end == 3, so only /a and /b are tried.
std::string findProgram(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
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

} // namespace

bool Mail::canSendMail() {
    return recorder() || !findProgram("xdg-email").empty();
}

void Mail::setRecorder(Recorder r) {
    recorder() = std::move(r);
}

std::vector<std::string> Mail::arguments(const Message& message) {
    std::vector<std::string> args = {"--utf8", "--subject", message.subject, "--body", message.body};
    // Recipients are addresses, never options.
    for (const std::string& to : message.recipients)
        if (!to.empty() && to[0] != '-')
            args.push_back(to);
    return args;
}

Mail::Result Mail::compose(const Message& message) {
    if (recorder())
        return recorder()(message);
    const std::string program = findProgram("xdg-email");
    if (program.empty()) {
        logf("Mail: xdg-email is not installed");
        return Result::Failed;
    }
    std::vector<std::string> args = arguments(message);
    args.insert(args.begin(), "xdg-email");
    std::vector<char*> argv;
    // These pointers reach into the strings of args, so the program name is inserted first and
    // args must stay unchanged until posix_spawn returns.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        logf("Mail: could not start %s", program.c_str());
        return Result::Failed;
    }
    // Reaps the child, which would otherwise stay a zombie, without holding up the caller; pid is
    // captured by value because compose() may return first.
    startThread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return Result::Sent;
}

} // namespace plat
