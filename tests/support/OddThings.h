#pragma once
// What may stand where the game keeps a file by the time it starts: a FIFO (whose plain open
// waits for a writer for ever), a link to one, a socket, a link to a device, a link to nowhere,
// a folder, a file no one may open. The tests of every store that reads a file back put each in
// place of it. A reader that blocks on one anyway is released (its FIFO given a writer that goes
// at once), so that the test fails instead of hanging.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace testsupport {

struct OddThing {
    const char* name;
    // Puts it at `path`, whatever stood there removed.
    std::function<void(const std::string& path)> put;
};

namespace oddthings {

inline void clear(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Things the links point at, outside every folder the game uses.
inline std::string sideFolder() {
    static const std::string folder = [] {
        char name[] = "/tmp/pingpong-odd-XXXXXX";
        return std::string(::mkdtemp(name) ? name : "/tmp");
    }();
    return folder;
}

inline void fifo(const std::string& path) {
    clear(path);
    ::mkfifo(path.c_str(), 0600);
}

// Bound under a short name (a socket's path is limited to 107 bytes) and moved into place.
inline void socketAt(const std::string& path) {
    clear(path);
    static int n = 0;
    const std::string shortName = sideFolder() + "/s" + std::to_string(++n);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, shortName.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        ::rename(shortName.c_str(), path.c_str());
    if (fd >= 0)
        ::close(fd);
}

inline void linkTo(const std::string& path, const std::string& target) {
    clear(path);
    [[maybe_unused]] const int made = ::symlink(target.c_str(), path.c_str());
}

} // namespace oddthings

inline const std::vector<OddThing>& oddThings() {
    using namespace oddthings;
    static const std::vector<OddThing> things = {
        {"a FIFO", fifo},
        {"a link to a FIFO",
         [](const std::string& p) {
             static int n = 0;
             const std::string target = sideFolder() + "/fifo" + std::to_string(++n);
             fifo(target);
             linkTo(p, target);
         }},
        {"a socket", socketAt},
        {"a link to /dev/zero", [](const std::string& p) { linkTo(p, "/dev/zero"); }},
        {"a link to nowhere", [](const std::string& p) { linkTo(p, sideFolder() + "/nothing-here"); }},
        {"a folder",
         [](const std::string& p) {
             clear(p);
             std::filesystem::create_directories(p + "/inside");
         }},
        {"a file no one may open",
         [](const std::string& p) {
             clear(p);
             const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0);
             if (fd >= 0) {
                 [[maybe_unused]] const ssize_t n = ::write(fd, "kept", 4);
                 ::close(fd);
             }
         }},
    };
    return things;
}

// Root opens any file whatever its mode: while one lives, this thread checks permissions as a
// player's process does (root's override of them is dropped from its effective set, and only
// on this thread). Nothing where the tests do not run as root.
class AsAPlayer {
public:
    AsAPlayer() {
        if (::geteuid() != 0 || !get(saved_))
            return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        lowered_ = set(lowered);
    }
    ~AsAPlayer() {
        if (lowered_)
            set(saved_);
    }
    AsAPlayer(const AsAPlayer&) = delete;
    AsAPlayer& operator=(const AsAPlayer&) = delete;

private:
    static bool get(__user_cap_data_struct (&data)[2]) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return ::syscall(SYS_capget, &header, data) == 0;
    }
    static bool set(__user_cap_data_struct (&data)[2]) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return ::syscall(SYS_capset, &header, data) == 0;
    }
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};

// While one lives, no open in this process gets a descriptor (EMFILE): a shortage of the
// moment, not a bad file, which a reader must leave where it is. The limit is set to the lowest
// free descriptor, so every lower one is taken and every new one would lie above it.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0)
            return;
        const int lowestFree = ::dup(0);
        if (lowestFree < 0)
            return;
        ::close(lowestFree);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);
        active_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~NoDescriptorsLeft() {
        if (active_)
            ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;
    bool active() const { return active_; }

private:
    rlimit saved_{};
    bool active_ = false;
};

// While one lives, no file of this process grows past `bytes`: a write beyond fails (EFBIG; the
// signal it would raise is ignored meanwhile), as on a full disk, while every file stays whole and
// readable and what is mapped already takes its writes. (Output to a file longer than that is lost
// too.)
class NoFileLargerThan {
public:
    explicit NoFileLargerThan(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        oldAction_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit tight = saved_;
        tight.rlim_cur = bytes;
        active_ = ::setrlimit(RLIMIT_FSIZE, &tight) == 0;
    }
    ~NoFileLargerThan() {
        if (active_)
            ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, oldAction_);
    }
    NoFileLargerThan(const NoFileLargerThan&) = delete;
    NoFileLargerThan& operator=(const NoFileLargerThan&) = delete;
    bool active() const { return active_; }

private:
    rlimit saved_{};
    sighandler_t oldAction_ = SIG_DFL;
    bool active_ = false;
};

// Runs `work` on this thread, as a player would (AsAPlayer), and answers whether it ended
// within `seconds`. Past that, a reader held by the FIFO at `path` (or where a link there
// points) is released again and again until `work` ends, so that the test can go on and fail.
inline bool endsWithin(double seconds, const std::string& path, const std::function<void()>& work) {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false, released = false;
    std::thread watch([&] {
        std::unique_lock lock(mutex);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done) {
            if (changed.wait_until(lock, deadline) != std::cv_status::timeout)
                continue;
            released = true;
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                ::close(writer);
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        }
    });
    {
        AsAPlayer player;
        work();
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    watch.join();
    return !released;
}

} // namespace testsupport
