#include "analytics/ReduvoFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "analytics/ReduvoUtil.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"

namespace analytics {

namespace {

std::mutex gLocksMutex;
std::map<std::string, std::weak_ptr<ReduvoFolderLock>> gLocks; // by folder

std::string agentFolder() {
    return plat::Paths::home() + "/ApplicationSupport/" + ReduvoUtil::kAgentFolderName;
}

// Waits, in the kernel, until the process holding the lock file releases it: a shared lock is
// granted once the exclusive one is gone. Taken and dropped at once; the caller then competes
// for the lock itself again.
void waitForRelease(const std::string& folder) {
    const std::string path = folder + "/" + plat::InstanceLock::kFileName;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

} // namespace

ReduvoFolderLock::ReduvoFolderLock(std::string folder, std::unique_ptr<plat::InstanceLock> lock)
    : folder_(std::move(folder)), lock_(std::move(lock)) {}

ReduvoFolderLock::~ReduvoFolderLock() = default;

bool ReduvoFolderLock::held() {
    std::lock_guard guard(gLocksMutex);
    const auto it = gLocks.find(agentFolder());
    return it != gLocks.end() && !it->second.expired();
}

std::shared_ptr<ReduvoFolderLock> ReduvoFolderLock::current() {
    std::lock_guard guard(gLocksMutex);
    const auto it = gLocks.find(agentFolder());
    return it == gLocks.end() ? nullptr : it->second.lock();
}

std::shared_ptr<ReduvoFolderLock> ReduvoFolderLock::acquire(std::string* problem) {
    const std::string folder = agentFolder();
    std::lock_guard guard(gLocksMutex);
    if (auto held = gLocks[folder].lock())
        return held;
    std::string why;
    bool said = false;
    while (plat::Paths::createDirectories(folder, &why)) {
        std::unique_ptr<plat::InstanceLock> lock;
        long holder = 0;
        switch (plat::InstanceLock::acquire(folder, &lock, &holder, &why)) {
        case plat::InstanceLock::Result::Acquired:
            // A lock file left by an earlier start opens in a folder made read-only since.
            if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
                why = std::string(std::strerror(errno)) + ": " + folder;
                break;
            }
            {
                auto handle =
                    std::shared_ptr<ReduvoFolderLock>(new ReduvoFolderLock(folder, std::move(lock)));
                gLocks[folder] = handle;
                return handle;
            }
        case plat::InstanceLock::Result::HeldElsewhere:
            if (!said) {
                const std::string who = holder > 0 ? " (process " + std::to_string(holder) + ")" : "";
                ReduvoUtil::log(1, kWaitingLine, who.c_str(), folder.c_str());
                said = true;
            }
            waitForRelease(folder);
            continue;
        case plat::InstanceLock::Result::Failed:
            break;
        }
        break;
    }
    if (problem)
        *problem = why; // the caller says it
    else
        ReduvoUtil::log(1,
                        "Reduvo: the analytics folder '%s' cannot be used (%s); nothing can be kept or sent",
                        folder.c_str(), why.c_str());
    return nullptr;
}

} // namespace analytics
