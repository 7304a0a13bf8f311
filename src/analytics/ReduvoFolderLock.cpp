#include "analytics/ReduvoFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "analytics/ReduvoUtil.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"

namespace analytics {

namespace {

std::mutex gLocksMutex;
std::map<std::string, std::weak_ptr<ReduvoFolderLock>> gLocks; // by folder

// Between two tries of a waiting program whose wait the kernel cannot do.
constexpr auto kRetryInterval = std::chrono::milliseconds(250);

std::string agentFolder() {
    return plat::Paths::home() + "/ApplicationSupport/" + ReduvoUtil::kAgentFolderName;
}

// A failure of the moment: no descriptor, memory or lock record free, or a signal.
bool shortage(int code) {
    return code == EMFILE || code == ENFILE || code == ENOMEM || code == ENOLCK || code == EINTR;
}

// Waits, in the kernel, until the process holding the lock file releases it: a shared lock is
// granted once the exclusive one is gone. Taken and dropped at once; the caller then competes
// for the lock itself again. False when the file could not be opened for it (then the caller
// waits a moment before it tries again, rather than trying at once).
bool waitForRelease(const std::string& folder) {
    const std::string path = folder + "/" + plat::InstanceLock::kFileName;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return true;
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

ReduvoFolderLock::Attempt ReduvoFolderLock::tryAcquire() {
    Attempt attempt;
    attempt.folder = agentFolder();
    const std::string& folder = attempt.folder;
    std::lock_guard guard(gLocksMutex);
    if (auto held = gLocks[folder].lock()) {
        attempt.outcome = Outcome::Acquired;
        attempt.lock = std::move(held);
        return attempt;
    }
    std::string why;
    if (!plat::Paths::createDirectories(folder, &why)) {
        attempt.problem = why;
        return attempt;
    }
    std::unique_ptr<plat::InstanceLock> lock;
    int code = 0;
    switch (plat::InstanceLock::acquire(folder, &lock, &attempt.holder, &why, &code)) {
    case plat::InstanceLock::Result::Acquired:
        // A lock file left by an earlier start opens in a folder made read-only since.
        if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
            attempt.problem = std::string(std::strerror(errno)) + ": " + folder;
            return attempt;
        }
        attempt.lock = std::shared_ptr<ReduvoFolderLock>(new ReduvoFolderLock(folder, std::move(lock)));
        gLocks[folder] = attempt.lock;
        attempt.outcome = Outcome::Acquired;
        return attempt;
    case plat::InstanceLock::Result::HeldElsewhere:
        attempt.outcome = Outcome::HeldElsewhere;
        return attempt;
    case plat::InstanceLock::Result::Unopened:
        // The lock file stays as it is (another process may hold it): a later try may open it.
        attempt.outcome = Outcome::Short;
        attempt.problem = why;
        return attempt;
    case plat::InstanceLock::Result::Failed:
        // Out of descriptors is no verdict on the folder: the next try may find one.
        attempt.outcome = shortage(code) ? Outcome::Short : Outcome::Unusable;
        attempt.problem = why;
        return attempt;
    }
    return attempt;
}

void ReduvoFolderLock::say(const Attempt& attempt) {
    // Level 0: whatever the host keeps quiet, a start that waits says why.
    switch (attempt.outcome) {
    case Outcome::Acquired:
        break;
    case Outcome::HeldElsewhere: {
        const std::string who =
            attempt.holder > 0 ? " (process " + std::to_string(attempt.holder) + ")" : std::string();
        ReduvoUtil::log(0, kWaitingLine, who.c_str(), attempt.folder.c_str());
        break;
    }
    case Outcome::Short:
        ReduvoUtil::log(0, kShortLine, attempt.problem.c_str());
        break;
    case Outcome::Unusable:
        ReduvoUtil::log(1,
                        "Reduvo: the analytics folder '%s' cannot be used (%s); nothing can be kept or sent",
                        attempt.folder.c_str(), attempt.problem.c_str());
        break;
    }
}

std::shared_ptr<ReduvoFolderLock> ReduvoFolderLock::acquire(std::string* problem, double shortageSeconds) {
    bool saidHeld = false;
    bool saidShort = false;
    std::optional<std::chrono::steady_clock::time_point> shortSince;
    for (;;) {
        Attempt attempt = tryAcquire();
        switch (attempt.outcome) {
        case Outcome::Acquired:
            return attempt.lock;
        case Outcome::HeldElsewhere:
            shortSince.reset();
            if (!saidHeld)
                say(attempt);
            saidHeld = true;
            if (!waitForRelease(attempt.folder))
                std::this_thread::sleep_for(kRetryInterval);
            continue;
        case Outcome::Short: {
            const auto now = std::chrono::steady_clock::now();
            if (!shortSince)
                shortSince = now;
            if (now - *shortSince >= std::chrono::duration<double>(shortageSeconds)) {
                attempt.problem += ", for " + std::to_string(int(shortageSeconds)) + " s";
                attempt.outcome = Outcome::Unusable;
                break;
            }
            if (!saidShort)
                say(attempt);
            saidShort = true;
            std::this_thread::sleep_for(kRetryInterval);
            continue;
        }
        case Outcome::Unusable:
            break;
        }
        if (problem)
            *problem = attempt.problem; // the caller says it
        else
            say(attempt);
        return nullptr;
    }
}

} // namespace analytics
