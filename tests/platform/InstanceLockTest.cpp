// One copy of the game per data folder: only a lock another holder has means another copy.
#include "platform/InstanceLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/Paths.h"
#include "support/OddThings.h"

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
    if (geteuid() == 0)
        cases.push_back({"a file of another user",
                         [](const std::string& p) {
                             ASSERT_TRUE(plat::Paths::writeFileAtomically(p, "1\n"));
                             ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
                         },
                         true});
    else
        std::cout << "(a file of another user: only root can make one here)\n";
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
