#include "platform/StoredFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace plat {

namespace {

// Paths::readFile's message as what is wrong with the file, for a line that names it already:
// "cannot be read (it is a FIFO, not a file)", "cannot be read (Permission denied)".
std::string problemOf(const std::string& path, const std::string& message) {
    const std::string named = "'" + path + "' ";
    if (message.starts_with(named))
        return "cannot be read (it " + message.substr(named.size()) + ")";
    for (const char* verb : {"cannot open '", "cannot read '"}) {
        const std::string start = verb + path + "': ";
        if (message.starts_with(start))
            return "cannot be read (" + message.substr(start.size()) + ")";
    }
    return "cannot be read (" + message + ")";
}

std::mutex& unreadMutex() {
    static std::mutex m;
    return m;
}

// The paths whose failed read was said, until they read again.
std::set<std::string>& unreadSaid() {
    static std::set<std::string> paths;
    return paths;
}

void forgetUnread(const std::string& path) {
    std::lock_guard lock(unreadMutex());
    unreadSaid().erase(path);
}

} // namespace

// The one rule every reader of a stored file goes by: a file is damaged only when what stands
// there says so (its kind, its size). A call that fails on a regular file, whatever its error (no
// descriptor or memory, an I/O error of a failing disk or a soft mount, no permission since a
// change of modes), says nothing of its bytes: the file stays for a later read. Too large is
// what its size says, never an error: a call may fail with EFBIG on a file of any size.
StoredFile::Status StoredFile::failureAt(const std::string& path, int err, size_t maxBytes) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Status::Absent : Status::Failed;
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0)
        // A link to nowhere (or round in a circle) names no file at all; one whose target cannot
        // be looked at just now may name a sound one.
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Status::Unreadable : Status::Failed;
    if (!S_ISREG(st.st_mode))
        return Status::Unreadable;
    return err == EFBIG && static_cast<uint64_t>(st.st_size) > maxBytes ? Status::TooLarge : Status::Failed;
}

bool StoredFile::standsThere(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

StoredFile::Status StoredFile::read(const std::string& path, std::string& bytes, std::string* why,
                                    size_t maxBytes) {
    std::string message;
    if (Paths::readFile(path, bytes, &message, maxBytes)) {
        forgetUnread(path);
        return Status::Read;
    }
    const int err = errno;
    if (why)
        *why = problemOf(path, message);
    const Status status = failureAt(path, err, maxBytes);
    if (status != Status::Failed)
        forgetUnread(path);
    return status;
}

bool StoredFile::newlyUnread(const std::string& path) {
    std::lock_guard lock(unreadMutex());
    return unreadSaid().insert(path).second;
}

bool StoredFile::sayUnread(const std::string& path, std::string_view owner, std::string_view noun,
                           std::string_view why) {
    if (!newlyUnread(path))
        return false;
    logf("%.*s: the %.*s '%s' %.*s just now; it is left as it is and read again at its next use",
         int(owner.size()), owner.data(), int(noun.size()), noun.data(), path.c_str(), int(why.size()),
         why.data());
    return true;
}

bool StoredFile::readableOrSetAside(const std::string& path, std::string_view owner, std::string_view noun) {
    std::string message;
    const int fd = Paths::openFileForReading(path, &message);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (failureAt(path, errno) == Status::Unreadable)
        setAside(path, owner, noun, problemOf(path, message));
    return false;
}

std::string StoredFile::moveAside(const std::string& path, const std::string& aside, std::string* movedTo) {
    if (movedTo)
        movedTo->clear();
    std::string to = aside;
    if (to.empty()) {
        const std::string base =
            path + ".corrupt-" + std::to_string(static_cast<long long>(Clock::wallTime()));
        to = base;
        for (int n = 2; standsThere(to); ++n)
            to = base + "-" + std::to_string(n);
    }
    // The name moves, never what a link points at: the link itself is the damage.
    if (::rename(path.c_str(), to.c_str()) == 0) {
        if (movedTo)
            *movedTo = to;
        return "moved it to '" + to + "'";
    }
    return std::string("cannot move it aside (") + std::strerror(errno) + ")";
}

bool StoredFile::setAside(const std::string& path, std::string_view owner, std::string_view noun,
                          std::string_view problem, const std::string& aside, std::string* movedTo) {
    std::string to;
    const std::string outcome = moveAside(path, aside, &to);
    logf("%.*s: the %.*s '%s' %.*s; %s", int(owner.size()), owner.data(), int(noun.size()), noun.data(),
         path.c_str(), int(problem.size()), problem.data(), outcome.c_str());
    if (movedTo)
        *movedTo = to;
    return !to.empty();
}

std::optional<std::string> StoredFile::readOrSetAside(const std::string& path, std::string_view owner,
                                                      std::string_view noun, size_t maxBytes) {
    std::string bytes, why;
    switch (read(path, bytes, &why, maxBytes)) {
    case Status::Read:
        return bytes;
    case Status::Unreadable:
    case Status::TooLarge:
        setAside(path, owner, noun, why);
        return std::nullopt;
    case Status::Failed:
        sayUnread(path, owner, noun, why);
        break;
    case Status::Absent:
        break;
    }
    return std::nullopt;
}

int StoredFile::openForUpdate(const std::string& path, std::string_view owner, std::string_view noun,
                              std::string* why) {
    std::string problem;
    // Damage found is set aside and the place looked at again; a few rounds, since another
    // process may be doing the same.
    for (int round = 0; round < 3; ++round) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                // The folder's trouble or the disk's, not what the file holds: it stays.
                if (why)
                    *why = "cannot look at '" + path + "': " + std::strerror(errno);
                return -1;
            }
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0)
                return fd;
            if (errno == EEXIST)
                continue; // made meanwhile: look again
            if (why)
                *why = "cannot create '" + path + "': " + std::strerror(errno);
            return -1;
        } else if (S_ISLNK(st.st_mode)) {
            // Written in place, a link would carry the writes to whatever it names, wherever that
            // is: the link is the damage, and what it names is left as it is.
            problem =
                "is a link to " +
                (Paths::kindOf(path) == "a link to nowhere" ? std::string("nowhere") : "another place") +
                ", not a file";
        } else if (S_ISREG(st.st_mode)) {
            // Opened without waiting and without following a link put there since: a FIFO or a
            // link swapped in must neither hold the caller nor take its writes.
            const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                    if (st.st_nlink <= 1) {
                        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                        return fd;
                    }
                    // Another name of the same file (a hard link, perhaps from outside the
                    // folder) would take every write too.
                    ::close(fd);
                    problem = "has another name elsewhere (" + std::to_string(st.st_nlink) +
                              " links), which its writes would reach";
                } else {
                    ::close(fd);
                    continue; // swapped while opened: look again
                }
            } else if (errno == ELOOP) {
                continue; // a link put there since: look again
            } else {
                // A file that cannot be opened (no descriptor, no memory, an I/O error, no
                // permission) may hold sound bytes: it is damaged only when they say so, so it
                // stays where it is for a later open.
                if (why)
                    *why = "cannot open '" + path + "': " + std::strerror(errno);
                return -1;
            }
        } else {
            problem = "is " + Paths::kindOf(path) + ", not a file";
        }
        if (round == 2 || !setAside(path, owner, noun, problem))
            break;
    }
    if (why)
        *why = "'" + path + "' " + problem;
    return -1;
}

} // namespace plat
