#pragma once
// What the ad client's tests share: a capture of standard error (where the client's log
// writes), and a guard that restores the log level.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ads/net/RZLog.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

namespace adstest {

using ads::RZLog;

// Points descriptor 2 at a file for the life of the object, to see what the log writes.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        path_ = std::string(std::getenv("PINGPONG_HOME")) + "/stderr-XXXXXX";
        fd_ = ::mkstemp(path_.data());
        saved_ = ::dup(2);
        ::dup2(fd_, 2);
    }
    ~StderrCapture() {
        restore();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    std::string text() {
        RZLog::flushLog();
        std::string out;
        char buf[4096];
        ssize_t n;
        ::lseek(fd_, 0, SEEK_SET);
        while ((n = ::read(fd_, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    void restore() {
        if (saved_ >= 0) {
            RZLog::flushLog();
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }

private:
    std::string path_;
    int fd_ = -1;
    int saved_ = -1;
};

// The log's texts with their wrapping undone: each line as it was logged.
inline std::string unwrapped(std::string log) {
    const std::string continuation = RZLog::kContinuation;
    for (size_t at = log.find(continuation); at != std::string::npos; at = log.find(continuation, at))
        log.erase(at, continuation.size());
    return log;
}

// Turns every log flag on for the life of the object.
struct VerboseLog {
    int saved = ads::RZLogLevel.load();
    VerboseLog() { ads::RZLogLevel = ads::RZLogLevelVerbose; }
    ~VerboseLog() { ads::RZLogLevel = saved; }
};

// A file the disk will not let go until makeDeletable: immutable for root (whom permissions do
// not stop), its folder read-only for anyone else. False where neither can be done.
inline bool makeUndeletable(const std::string& path) {
    if (::geteuid() != 0)
        return ::chmod(std::filesystem::path(path).parent_path().c_str(), 0500) == 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags |= FS_IMMUTABLE_FL;
    set = set && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return set;
}

inline void makeDeletable(const std::string& path) {
    if (::geteuid() != 0) {
        ::chmod(std::filesystem::path(path).parent_path().c_str(), 0700);
        return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
}

// Gives a test the caches folder and the preferences of a fresh process: a whole test program
// runs in one home folder, and what an earlier test cached or stored must not answer for this one.
inline void clearCachesAndPreferences() {
    std::error_code ec;
    std::filesystem::remove_all(plat::Paths::caches(), ec);
    plat::UserDefaults::resetStandardUserDefaults(); // flushed and dropped: the next use reads the file
    std::filesystem::remove(plat::Paths::preferences() + "/pingpong.plist", ec);
}

} // namespace adstest
