#include "platform/InstanceLock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace plat {

InstanceLock::Result InstanceLock::acquire(const std::string& folder, std::unique_ptr<InstanceLock>* lock,
                                           long* holderPid, std::string* error) {
    const std::string path = folder + "/" + kFileName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error)
            *error = "cannot open " + path + ": " + std::strerror(errno);
        return Result::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if (code == EWOULDBLOCK) {
            if (holderPid) {
                char text[32] = {};
                const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
                *holderPid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
            }
            ::close(fd);
            return Result::HeldElsewhere;
        }
        ::close(fd);
        if (error)
            *error = "cannot lock " + path + ": " + std::strerror(code);
        return Result::Failed;
    }
    // The holder's process id, for the message the next copy prints.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // Only the message loses its process id; the lock holds.
    }
    lock->reset(new InstanceLock(fd));
    return Result::Acquired;
}

InstanceLock::~InstanceLock() {
    ::close(fd_); // closing drops the lock
}

} // namespace plat
