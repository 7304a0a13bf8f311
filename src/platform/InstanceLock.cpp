#include "platform/InstanceLock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

// The lock file, opened for writing the holder's process id when it can be. Whatever stands in
// its place serves as the lock as long as it can be opened: a read-only descriptor, even one of a
// folder, takes the same advisory lock, and every copy opens the same thing. A file this user
// owns but cannot read is made readable again.
int openLockFile(const std::string& path, bool* writable, int* err) {
    *writable = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    *err = errno;
    if (*err != EISDIR && *err != EACCES && *err != EPERM && *err != EROFS)
        return -1;
    *writable = false;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    struct stat st {};
    if (errno == EACCES && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid() && ::chmod(path.c_str(), 0600) == 0) {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        *writable = fd >= 0;
        if (fd >= 0)
            return fd;
    }
    // The first failure names the cause: the folder that cannot be written, say.
    return -1;
}

} // namespace

InstanceLock::Result InstanceLock::acquire(const std::string& folder, std::unique_ptr<InstanceLock>* lock,
                                           long* holderPid, std::string* error) {
    const std::string path = folder + "/" + kFileName;
    bool writable = true;
    int openError = 0;
    const int fd = openLockFile(path, &writable, &openError);
    if (fd < 0) {
        if (error)
            *error = "cannot open " + path + ": " + std::strerror(openError);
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
    if (writable && (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0)) {
        // Only the message loses its process id; the lock holds.
    }
    lock->reset(new InstanceLock(fd));
    return Result::Acquired;
}

InstanceLock::~InstanceLock() {
    ::close(fd_); // closing drops the lock
}

} // namespace plat
