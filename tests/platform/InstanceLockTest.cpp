// One copy of the game per data folder: only a lock another holder has means another copy.
#include "platform/InstanceLock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/Paths.h"
#include "support/OddThings.h"
#include "support/SelfChild.h"

namespace {

namespace fs = std::filesystem;
using plat::InstanceLock;

std::string freshFolder(const std::string& name) {
    const std::string dir = plat::Paths::home() + "/lock-" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

size_t setAsideIn(const std::string& folder) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder))
        n += e.path().filename().string().starts_with(std::string(InstanceLock::kFileName) + ".corrupt-") ? 1
                                                                                                          : 0;
    return n;
}

// A lock file of an earlier run serves again, even one made read-only or unreadable since (a
// running copy may hold it); anything else in its place is no lock a copy holds: it is set aside
// with one line and the lock taken on a file made anew. Either way a second holder is turned away.
TEST(InstanceLockTest, OnlyALockFileServesAsTheLockAndAnythingElseIsSetAsideOnce) {
    struct Case {
        const char* name;
        std::function<void(const std::string& lockPath)> prepare;
        bool setAside;
    };
    std::vector<Case> cases = {
        {"nothing there yet", [](const std::string&) {}, false},
        {"a lock file left by an earlier run",
         [](const std::string& p) { ASSERT_TRUE(plat::Paths::writeFileAtomically(p, "12345\n")); }, false},
        {"a file that cannot be written",
         [](const std::string& p) {
             ASSERT_TRUE(plat::Paths::writeFileAtomically(p, ""));
             chmod(p.c_str(), 0400);
         },
         false},
        {"a file that cannot be read",
         [](const std::string& p) {
             ASSERT_TRUE(plat::Paths::writeFileAtomically(p, ""));
             chmod(p.c_str(), 0);
         },
         false},
    };
    for (const auto& thing : testsupport::oddThings())
        if (std::string(thing.name) != "a file no one may open") // this user's own: made readable
            cases.push_back({thing.name, thing.put, true});
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = freshFolder(std::to_string(n++));
        const std::string path = folder + "/" + InstanceLock::kFileName;
        c.prepare(path);
        std::unique_ptr<InstanceLock> first, second;
        std::string error;
        plat::LogCapture log;
        InstanceLock::Result result = InstanceLock::Result::Failed;
        EXPECT_TRUE(testsupport::endsWithin(
            5, path, [&] { result = InstanceLock::acquire(folder, &first, nullptr, &error); }));
        ASSERT_EQ(result, InstanceLock::Result::Acquired) << error;
        EXPECT_EQ(setAsideIn(folder), c.setAside ? 1u : 0u);
        EXPECT_EQ(log.lines().size(), c.setAside ? 1u : 0u) << log.text();
        // A second holder (another open of the same file, as another process makes) is turned away.
        EXPECT_EQ(InstanceLock::acquire(folder, &second), InstanceLock::Result::HeldElsewhere);
        first.reset();
        EXPECT_EQ(InstanceLock::acquire(folder, &second), InstanceLock::Result::Acquired);
        EXPECT_EQ(setAsideIn(folder), c.setAside ? 1u : 0u);
        EXPECT_EQ(log.lines().size(), c.setAside ? 1u : 0u) << log.text();
    }
}

// A lock file whose open fails, whatever the error, may be a running copy's lock with nothing
// wrong in it: it stays where it is with its bytes, nothing is set aside or said, and the lock
// cannot be had for now (Unopened, with the errno). Once the open succeeds it serves again.
struct UnopenedCase {
    const char* name;
    const char* faults; // PINGPONG_FAULTS in the child, for its lock file (under "<folder>/")
    int code;
};
const UnopenedCase kUnopenedCases[] = {
    {"an I/O error", "open:*/pingpong.lock:0:-1:EIO", EIO},
    {"no permission", "open:*/pingpong.lock:0:-1:EACCES", EACCES},
    {"no descriptor", "open:*/pingpong.lock:0:-1:EMFILE", EMFILE},
};
constexpr const char* kUnopenedFolder = "INSTANCE_LOCK_UNOPENED_FOLDER";

// The child's part (this program again, the fault shim preloaded): one try, said on descriptor 3
// as "<result> <errno>", then gone.
class UnopenedChild : public testing::Environment {
public:
    void SetUp() override {
        const char* folder = std::getenv(kUnopenedFolder);
        if (!folder)
            return;
        std::unique_ptr<InstanceLock> lock;
        std::string error;
        int code = 0;
        const InstanceLock::Result result = InstanceLock::acquire(folder, &lock, nullptr, &error, &code);
        const std::string line =
            std::to_string(int(result)) + " " + std::to_string(code) + " " + error + "\n";
        [[maybe_unused]] const ssize_t n = ::write(3, line.data(), line.size());
        ::_exit(0);
    }
};
const auto* const kUnopenedChild = testing::AddGlobalTestEnvironment(new UnopenedChild);

TEST(InstanceLockTest, ALockFileThatCannotBeOpenedStaysAsItIsAndServesOnceItOpens) {
    int n = 0;
    for (const UnopenedCase& c : kUnopenedCases) {
        SCOPED_TRACE(c.name);
        const std::string folder = freshFolder("unopened-" + std::to_string(n++));
        const std::string path = folder + "/" + InstanceLock::kFileName;
        ASSERT_TRUE(plat::Paths::writeFileAtomically(path, "12345\n"));
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        const testsupport::SelfChild child = testsupport::spawnSelf({{kUnopenedFolder, folder},
                                                                     {"LD_PRELOAD", PINGPONG_FAULT_SHIM},
                                                                     {"PINGPONG_FAULTS", c.faults},
                                                                     {"ASAN_OPTIONS", "detect_leaks=0"}});
        ASSERT_GT(child.pid, 0);
        std::string said;
        char buffer[512];
        for (ssize_t got; (got = ::read(child.reports, buffer, sizeof buffer)) != 0;)
            if (got > 0)
                said.append(buffer, size_t(got));
            else if (errno != EINTR)
                break;
        ::close(child.reports);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        std::istringstream in(said);
        int result = -1, code = -1;
        in >> result >> code;
        EXPECT_EQ(result, int(InstanceLock::Result::Unopened)) << said;
        EXPECT_EQ(code, c.code) << said;
        EXPECT_NE(said.find(path), std::string::npos) << said;
        EXPECT_EQ(setAsideIn(folder), 0u);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, where it was";
        // The open succeeds again: the same file is the lock.
        std::unique_ptr<InstanceLock> lock;
        std::string error;
        ASSERT_EQ(InstanceLock::acquire(folder, &lock, nullptr, &error), InstanceLock::Result::Acquired)
            << error;
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(setAsideIn(folder), 0u);
    }
}

// A lock file of another user may be a running copy's, of that user: it is never set aside.
// Either it opens (a root that may open anything) and serves, or it stays and the lock waits.
TEST(InstanceLockTest, ALockFileOfAnotherUserIsNeverSetAside) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can make a file of another user here";
    const std::string folder = freshFolder("other-user");
    const std::string path = folder + "/" + InstanceLock::kFileName;
    ASSERT_TRUE(plat::Paths::writeFileAtomically(path, "1\n"));
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool opens = probe >= 0;
    if (opens)
        ::close(probe);
    std::unique_ptr<InstanceLock> lock;
    std::string error;
    plat::LogCapture log;
    int code = 0;
    const InstanceLock::Result result = InstanceLock::acquire(folder, &lock, nullptr, &error, &code);
    EXPECT_EQ(result, opens ? InstanceLock::Result::Acquired : InstanceLock::Result::Unopened) << error;
    if (!opens) {
        EXPECT_EQ(code, EACCES) << error;
    }
    EXPECT_EQ(setAsideIn(folder), 0u);
    EXPECT_TRUE(log.text().empty()) << log.text();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}

TEST(InstanceLockTest, AFolderThatCannotHoldTheLockIsAFailureThatSaysWhy) {
    const std::string blocker = freshFolder("blocked") + "/not a folder";
    ASSERT_TRUE(plat::Paths::writeFileAtomically(blocker, "a file where the data folder should be"));
    std::unique_ptr<InstanceLock> lock;
    std::string error;
    EXPECT_EQ(InstanceLock::acquire(blocker, &lock, nullptr, &error), InstanceLock::Result::Failed);
    EXPECT_FALSE(lock);
    EXPECT_NE(error.find(blocker + "/pingpong.lock"), std::string::npos) << error;
    EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
}

TEST(InstanceLockTest, TheHolderLeavesItsProcessIdForTheNextCopysMessage) {
    const std::string folder = freshFolder("pid");
    std::unique_ptr<InstanceLock> first, second;
    ASSERT_EQ(InstanceLock::acquire(folder, &first), InstanceLock::Result::Acquired);
    long holder = 0;
    EXPECT_EQ(InstanceLock::acquire(folder, &second, &holder), InstanceLock::Result::HeldElsewhere);
    EXPECT_EQ(holder, getpid());
}

} // namespace
