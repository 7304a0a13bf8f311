// The cache folders as one prefetch step sees them: read once, kept up to date with what the
// step itself writes and removes, and never stale for a thread outside a step.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "AdsTestSupport.h"
#include "ads/net/RZCacheListing.h"
#include "platform/FileManager.h"
#include "platform/Paths.h"

using ads::RZCacheListing;

namespace {

class RZCacheListingTest : public testing::Test {
protected:
    void SetUp() override {
        adstest::clearCachesAndPreferences();
        folder = plat::Paths::caches() + "/listing";
        plat::FileManager::createDirectory(folder + "/sub", true);
        write("a", "12345");
    }
    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(folder + "/" + name) << bytes;
    }
    std::string folder;
};

TEST_F(RZCacheListingTest, AStepReadsAFolderOnceAndFollowsItsOwnChanges) {
    RZCacheListing::Scope step;
    auto a = RZCacheListing::find(folder + "/a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size, 5);
    EXPECT_FALSE(a->isDirectory);
    EXPECT_TRUE(RZCacheListing::find(folder + "/sub")->isDirectory);
    EXPECT_FALSE(RZCacheListing::exists(folder + "/missing"));

    // Changed behind the step's back: the step keeps what it read...
    write("b", "xy");
    EXPECT_FALSE(RZCacheListing::exists(folder + "/b"));
    // ...until it says it wrote it.
    RZCacheListing::noteWritten(folder + "/b");
    ASSERT_TRUE(RZCacheListing::exists(folder + "/b"));
    EXPECT_EQ(RZCacheListing::find(folder + "/b")->size, 2);
    auto names = RZCacheListing::names(folder);
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "sub"}));

    plat::FileManager::removeItem(folder + "/a");
    RZCacheListing::noteRemoved(folder + "/a");
    EXPECT_FALSE(RZCacheListing::exists(folder + "/a"));
    // A removed folder forgets what it held.
    write("sub/c", "c");
    EXPECT_TRUE(RZCacheListing::exists(folder + "/sub/c"));
    plat::FileManager::removeItem(folder + "/sub");
    RZCacheListing::noteRemoved(folder + "/sub");
    EXPECT_FALSE(RZCacheListing::exists(folder + "/sub"));
    EXPECT_FALSE(RZCacheListing::exists(folder + "/sub/c"));
    EXPECT_FALSE(RZCacheListing::names(folder + "/sub"));
}

TEST_F(RZCacheListingTest, OutsideAStepAndOnOtherThreadsTheDiskIsAsked) {
    {
        RZCacheListing::Scope step;
        {
            RZCacheListing::Scope nested; // shares the outer step's listing
            EXPECT_TRUE(RZCacheListing::exists(folder + "/a"));
        }
        write("late", "1");
        EXPECT_FALSE(RZCacheListing::exists(folder + "/late")); // the outer step still lists
        bool seenElsewhere = false;
        std::thread([&] { seenElsewhere = RZCacheListing::exists(folder + "/late"); }).join();
        EXPECT_TRUE(seenElsewhere);
    }
    EXPECT_TRUE(RZCacheListing::exists(folder + "/late"));
    EXPECT_FALSE(RZCacheListing::names(folder + "/nowhere"));
}

} // namespace
