// One copy of the game per data folder: only a lock another holder has means another copy.
// Whatever else stands where the lock file goes still serves as the lock.
#include "platform/InstanceLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/Paths.h"

namespace {

namespace fs = std::filesystem;
using plat::InstanceLock;

std::string freshFolder(const std::string& name) {
    const std::string dir = plat::Paths::home() + "/lock-" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(InstanceLockTest, WhateverStandsForTheLockFileServesAsTheLockAndIsNoOtherCopy) {
    struct Case {
        const char* name;
        std::function<void(const std::string& lockPath)> prepare;
    };
    const Case cases[] = {
        {"nothing there yet", [](const std::string&) {}},
        {"a lock file left by an earlier run",
         [](const std::string& p) { ASSERT_TRUE(plat::Paths::writeFileAtomically(p, "12345\n")); }},
        {"a folder", [](const std::string& p) { fs::create_directories(p + "/inside"); }},
        {"a file that cannot be written",
         [](const std::string& p) {
             ASSERT_TRUE(plat::Paths::writeFileAtomically(p, ""));
             chmod(p.c_str(), 0400);
         }},
        {"a file that cannot be read",
         [](const std::string& p) {
             ASSERT_TRUE(plat::Paths::writeFileAtomically(p, ""));
             chmod(p.c_str(), 0);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = freshFolder(std::to_string(n++));
        c.prepare(folder + "/" + InstanceLock::kFileName);
        std::unique_ptr<InstanceLock> first, second;
        std::string error;
        ASSERT_EQ(InstanceLock::acquire(folder, &first, nullptr, &error), InstanceLock::Result::Acquired)
            << error;
        // A second holder (another open of the same file, as another process makes) is turned away.
        EXPECT_EQ(InstanceLock::acquire(folder, &second), InstanceLock::Result::HeldElsewhere);
        first.reset();
        EXPECT_EQ(InstanceLock::acquire(folder, &second), InstanceLock::Result::Acquired);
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
