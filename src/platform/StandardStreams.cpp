#include "platform/StandardStreams.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Log.h"

namespace plat {
namespace {

// What a pipe the output goes to is grown to hold, where the system lets it.
constexpr int kPipeBytes = 1 << 20;

// Lines a signal handler could not write, added to the next count said (no lock there).
std::atomic<size_t> gDroppedBySignal[3];

// What writeLine() keeps for one stream. Guarded by its mutex.
struct StreamState {
    std::mutex mutex;
    size_t dropped = 0; // lines dropped since the output last took one
    bool cut = false;   // the last write ended inside a line
    // The stream's pipe or terminal opened again without blocking, for as long as the descriptor
    // still names that pipe or terminal (a test may point it elsewhere for a while).
    int own = -1;
    dev_t ownDevice = 0;
    ino_t ownInode = 0;
    bool ownTried = false; // for that device and inode: -1 means it could not be opened
};

StreamState& stateOf(StandardStream stream) {
    static StreamState states[2];
    return states[stream == StandardStream::Output ? 0 : 1];
}

int descriptorOf(StandardStream stream) {
    return static_cast<int>(stream);
}

bool blocksOnAReader(const struct stat& st, int fd) {
    return S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(fd));
}

// A description of its own for the pipe or terminal `fd` names, which does not block; -1 when
// none can be had (no /proc, a pipe without a reader, a terminal hung up). Signal-safe.
int openWithoutBlocking(int fd) {
    char path[32] = "/proc/self/fd/";
    size_t at = std::strlen(path);
    char digits[12];
    int n = 0;
    for (unsigned v = static_cast<unsigned>(fd); n == 0 || v > 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    while (n > 0)
        path[at++] = digits[--n];
    path[at] = '\0';
    int own;
    do
        own = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (own < 0 && errno == EINTR);
    return own;
}

// Writes as much of `data` as `fd` takes without waiting: a send that does not wait on a socket,
// a plain write on a description that does not block, and otherwise (a pipe or terminal that
// could not be opened again) only what poll says fits. Signal-safe.
size_t writeWithoutWaiting(int fd, bool nonBlocking, const char* data, size_t size) {
    bool socket = !nonBlocking;
    bool polled = false;
    if (!nonBlocking) {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return 0;
        socket = S_ISSOCK(st.st_mode);
        polled = blocksOnAReader(st, fd);
    }
    size_t written = 0;
    while (written < size) {
        size_t piece = size - written;
        if (polled) {
            // Room for at least this much once poll says the output takes more.
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT))
                break;
            piece = piece < 512 ? piece : 512;
        }
        const ssize_t n = socket ? ::send(fd, data + written, piece, MSG_DONTWAIT | MSG_NOSIGNAL)
                                 : ::write(fd, data + written, piece);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break; // full (EAGAIN), reader gone (EPIPE), disk full, closed
    }
    return written;
}

// Writes `data` to `stream` without waiting; the bytes written. Under the stream's mutex.
size_t writeNow(StandardStream stream, StreamState& state, const std::string& data) {
    const int fd = descriptorOf(stream);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return 0;
    if (flags & O_NONBLOCK)
        return writeWithoutWaiting(fd, true, data.data(), data.size());
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return 0;
    if (!blocksOnAReader(st, fd))
        return writeWithoutWaiting(fd, false, data.data(), data.size());
    if (!state.ownTried || state.ownDevice != st.st_dev || state.ownInode != st.st_ino) {
        if (state.own >= 0)
            ::close(state.own);
        state.own = openWithoutBlocking(fd);
        state.ownDevice = st.st_dev;
        state.ownInode = st.st_ino;
        state.ownTried = true;
    }
    return state.own >= 0 ? writeWithoutWaiting(state.own, true, data.data(), data.size())
                          : writeWithoutWaiting(fd, false, data.data(), data.size());
}

std::string droppedNote(StandardStream stream, size_t count) {
    char note[200];
    std::snprintf(note, sizeof note,
                  "%s: %zu line%s to standard %s dropped: its reader did not take %s in time\n",
                  program_invocation_short_name, count, count == 1 ? "" : "s",
                  stream == StandardStream::Output ? "output" : "error", count == 1 ? "it" : "them");
    return note;
}

} // namespace

bool writeLine(StandardStream stream, std::string_view line) {
    StreamState& state = stateOf(stream);
    std::lock_guard<std::mutex> lock(state.mutex);
    const size_t pending = state.dropped + gDroppedBySignal[static_cast<int>(stream)].exchange(0);
    // What has to reach the reader before this line: the end of a line cut short, the count.
    std::string out;
    if (state.cut)
        out.push_back('\n');
    if (pending > 0)
        out += droppedNote(stream, pending);
    const size_t before = out.size();
    out.append(line);
    out.push_back('\n');
    const size_t written = writeNow(stream, state, out);
    if (written == out.size()) {
        state.dropped = 0;
        state.cut = false;
        return true;
    }
    if (written > 0)
        state.cut = true;
    // The count goes again with the next line unless it went out whole.
    state.dropped = (written >= before ? 0 : pending) + 1;
    return false;
}

bool printLine(StandardStream stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    std::string_view line = text;
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    return writeLine(stream, line);
}

size_t droppedLines(StandardStream stream) {
    StreamState& state = stateOf(stream);
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.dropped + gDroppedBySignal[static_cast<int>(stream)].load();
}

void writeFromSignalHandler(StandardStream stream, const char* text, size_t size) {
    const int saved = errno;
    const int fd = descriptorOf(stream);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || writeWithoutWaiting(fd, (flags & O_NONBLOCK) != 0, text, size) != size)
        gDroppedBySignal[static_cast<int>(stream)].fetch_add(1);
    errno = saved;
}

void fillStandardDescriptors() {
    // One at a time, so that two threads starting a library at once cannot both fill a number.
    static std::mutex filling;
    std::lock_guard lock(filling);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number is this one, unless another thread opened a file below it
        // meanwhile: only a descriptor that landed on it is kept. Without /dev/null (a bare
        // chroot) a folder holds the number: writes to it fail at once.
        int held = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (held < 0)
            held = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (held == fd)
            ::fcntl(fd, F_SETFD, 0); // a standard descriptor goes to the programs started too
        else if (held >= 0)
            ::close(held);
    }
}

void prepareStandardStreams() {
    fillStandardDescriptors();
    for (const StandardStream stream : {StandardStream::Output, StandardStream::Error}) {
        const int fd = descriptorOf(stream);
        const int flags = ::fcntl(fd, F_GETFL);
        struct stat st {};
        if (flags < 0 || (flags & O_NONBLOCK) || ::fstat(fd, &st) != 0 || !blocksOnAReader(st, fd))
            continue;
        // A reader that only lags behind (a busy machine) loses nothing in a burst of lines:
        // the pipe holds more of them (as far as the system lets this user; it costs memory only
        // as it fills).
        if (S_ISFIFO(st.st_mode) && ::fcntl(fd, F_GETPIPE_SZ) < kPipeBytes)
            ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
        const int own = openWithoutBlocking(fd);
        if (own < 0)
            continue; // a pipe without a reader fails at once anyway; else writeLine polls first
        ::dup3(own, fd, 0);
        ::close(own);
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

} // namespace plat
