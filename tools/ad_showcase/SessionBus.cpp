/*
 * Gives the process a private dbus-daemon when no session bus can be found. startIfNone writes a
 * configuration into the folder, forks the daemon with its standard output on a pipe, reads back
 * the address it prints and puts that into the environment for this process and its later
 * children. pid_ holds the only state: above zero there is a daemon to end, and stop, which the
 * destructor also calls, terminates and reaps it.
 */
#include "SessionBus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/QuietSpawn.h"

namespace showcase {

namespace {

// Room for a socket's path (sockaddr_un holds 108 bytes with its final NUL).
constexpr size_t kMaxSocketPath = 100;

bool isSocket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

bool SessionBus::reachable() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    // Without an address, the runtime folder's socket counts as a bus if it exists; nothing
    // connects to it here.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime && isSocket(std::string(runtime) + "/bus");
}

bool SessionBus::startIfNone(const std::string& folder, std::string& why) {
    if (started() || reachable())
        return true;
    const std::string socket = folder + "/bus";
    // A folder of 96 characters gives a path of exactly 100 with "/bus" and passes; one more is
    // refused.
    if (socket.size() > kMaxSocketPath) {
        why = "the home's path is too long for a socket";
        return false;
    }
    // Nothing but a bus: no service it could start, nobody else's messages refused.
    const std::string config = folder + "/session-bus.conf";
    {
        std::ofstream out(config, std::ios::trunc);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
            << socket
            << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
        // Writes are buffered, so a failed open or a full disk may show only after the flush; the
        // daemon also needs the whole file before it starts.
        if (!out.flush()) {
            why = "cannot write '" + config + "'";
            return false;
        }
    }
    const std::string program = plat::findProgram("dbus-daemon");
    if (program.empty()) {
        why = "dbus-daemon is not installed";
        return false;
    }
    int pipe[2];
    // Close-on-exec keeps both ends out of the daemon; the copy dup2 makes on descriptor 1 loses
    // that flag and stays open.
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        why = "no pipe for the bus's address";
        return false;
    }
    const std::string configArgument = "--config-file=" + config;
    // Built before the fork: the showcase has other threads, and a child that allocated memory
    // could wait forever on a lock one of them held.
    std::vector<char*> argv{const_cast<char*>("dbus-daemon"),       const_cast<char*>("--nofork"),
                            const_cast<char*>("--nopidfile"),       const_cast<char*>(configArgument.c_str()),
                            const_cast<char*>("--print-address=1"), nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The showcase takes its ending signals on a thread of its own (blocked elsewhere): the
        // daemon gets them as a program does.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
            ::signal(sig, SIG_DFL);
        // Ends with the showcase, however the showcase ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended before prctl took effect, no death signal would come; a changed
        // parent id shows that case.
        if (::getppid() != parent)
            ::_exit(127);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(pipe[1], 1) < 0 || ::dup2(null, 2) < 0)
            ::_exit(127);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipe[1]);
    if (pid < 0) {
        ::close(pipe[0]);
        why = "cannot start a process";
        return false;
    }
    pid_ = pid;
    // Its address, one line, once it listens.
    std::string address;
    pollfd p{pipe[0], POLLIN, 0};
    // Reads until the line is whole, as it may come in pieces. A daemon that exits early closes
    // the last write end, so read returns 0 and the loop ends without waiting out the time.
    while (address.find('\n') == std::string::npos && ::poll(&p, 1, kStartMilliseconds) > 0) {
        char buf[256];
        const ssize_t n = ::read(pipe[0], buf, sizeof buf);
        if (n <= 0)
            break;
        address.append(buf, static_cast<size_t>(n));
    }
    ::close(pipe[0]);
    address = address.substr(0, address.find('\n'));
    // stop also resets pid_, so started() is false and a later call may try again.
    if (address.empty()) {
        stop();
        why = "dbus-daemon did not start";
        return false;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    return true;
}

void SessionBus::stop() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // A signal can interrupt the wait; without the retry the ended daemon would stay a zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

} // namespace showcase
