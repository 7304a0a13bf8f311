#include "platform/InstanceLock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Paths.h"
#include "platform/StoredFile.h"

namespace plat {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The regular file at `path`, opened for writing the holder's process id when it can be. A lock
// file left read-only (a data folder made read-only since, the file with it) still takes the
// advisory lock through a read-only descriptor; one this user owns but cannot read is made
// readable again (a running copy may hold it). -1 with errno when it cannot be opened.
int openRegular(const std::string& path, const struct stat& seen, bool* writable) {
    *writable = true;
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        *writable = false;
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == EACCES && seen.st_uid == ::geteuid() && ::chmod(path.c_str(), 0600) == 0) {
            fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            *writable = fd >= 0;
        }
    }
    struct stat opened {};
    if (fd >= 0 && (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
        ::close(fd); // swapped for something else since it was looked at
        errno = ELOOP;
        return -1;
    }
    return fd;
}

// Moves `seen`, the odd thing at `path`, aside with one line. Another copy starting at the same
// moment may have moved it first and made its lock file there: what was moved is checked, and a
// lock file moved by mistake is put back at once.
bool setAsideOdd(const std::string& path, const struct stat& seen, const std::string& problem) {
    std::string movedTo;
    if (!StoredFile::setAside(path, "pingpong", "lock file", problem, {}, &movedTo))
        return false;
    struct stat moved {};
    if (::lstat(movedTo.c_str(), &moved) == 0 && !sameFile(moved, seen))
        ::renameat2(AT_FDCWD, movedTo.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    return true;
}

// The lock file, opened. Only a regular file can be a running copy's lock; whatever else stands
// in its place (a socket, a FIFO, a device, a folder, a link, a file of another user this one
// cannot open) is damage: set aside, and a lock file made in its place. A file of this user's
// that cannot be opened (no descriptor, an I/O error, no permission) is no damage: another copy
// may hold it, so it stays, and `*there` says so.
int openLockFile(const std::string& path, bool* writable, std::string* error, int* code, bool* there) {
    std::string problem = "cannot be made the lock";
    for (int round = 0; round < 4; ++round) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            const int err = errno;
            int fd = -1;
            if (err == ENOENT) {
                *writable = true;
                fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                if (fd >= 0)
                    return fd;
                if (errno == EEXIST)
                    continue; // another copy made it meanwhile: look again
            }
            *code = err == ENOENT ? errno : err;
            *error = "cannot open " + path + ": " + std::strerror(*code);
            return -1;
        }
        if (S_ISREG(st.st_mode)) {
            const int fd = openRegular(path, st, writable);
            if (fd >= 0)
                return fd;
            const int err = errno;
            if (err == ENOENT || err == ELOOP)
                continue; // changed meanwhile: look again
            if ((err == EACCES || err == EPERM) && st.st_uid != ::geteuid()) {
                // Another user's file (its owner says so, not the failed open): no copy of this
                // user's can hold it, and left there it would keep every start of theirs out.
                problem = std::string("cannot be opened (") + std::strerror(err) + ")";
            } else {
                *there = true;
                *code = err;
                *error = "cannot open " + path + ": " + std::strerror(err);
                return -1;
            }
        } else if (const std::string kind = Paths::kindOf(path); S_ISLNK(st.st_mode)) {
            problem = kind == "a link to nowhere" ? "is " + kind : "is a link to " + kind + ", not a file";
        } else {
            problem = "is " + kind + ", not a file";
        }
        if (!setAsideOdd(path, st, problem)) {
            // The folder's own fault, usually: it cannot be written in.
            *error = "cannot open " + path + ": it " + problem;
            return -1;
        }
    }
    *error = "cannot open " + path + ": it " + problem;
    return -1;
}

} // namespace

InstanceLock::Result InstanceLock::acquire(const std::string& folder, std::unique_ptr<InstanceLock>* lock,
                                           long* holderPid, std::string* error, int* errorNumber) {
    const std::string path = folder + "/" + kFileName;
    std::string why;
    int code = 0;
    for (int round = 0; round < 3; ++round) {
        bool writable = true;
        bool there = false;
        const int fd = openLockFile(path, &writable, &why, &code, &there);
        if (fd < 0 && there) {
            if (error)
                *error = why;
            if (errorNumber)
                *errorNumber = code;
            return Result::Unopened;
        }
        if (fd < 0)
            break;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            code = errno;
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
            why = "cannot lock " + path + ": " + std::strerror(code);
            break;
        }
        // Locked: but a lock on a file that another copy has since moved aside locks nothing.
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 || !sameFile(held, named)) {
            ::close(fd);
            continue;
        }
        // The holder's process id, for the message the next copy prints.
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (writable && (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0)) {
            // Only the message loses its process id; the lock holds.
        }
        lock->reset(new InstanceLock(fd));
        return Result::Acquired;
    }
    if (error)
        *error = why.empty() ? "cannot lock " + path : why;
    if (errorNumber)
        *errorNumber = code;
    return Result::Failed;
}

InstanceLock::~InstanceLock() {
    ::close(fd_); // closing drops the lock
}

} // namespace plat
