/*
 * Exercises the file cache against the real file system: one shared instance, file names built
 * from prefix, key and version, and values saved, read back and removed. Each test starts and ends
 * with no shared instance and no agent folder, so files left by one test cannot satisfy another.
 * Apart from the shared instance test, the tests build their own cache objects, whose files are
 * told apart only by name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "analytics/ReduvoFileCache.h"
#include "analytics/ReduvoUtil.h"
#include "platform/Paths.h"
#include "platform/Value.h"

namespace analytics {
namespace {

namespace fs = std::filesystem;
using plat::Value;

class ReduvoFileCacheTest : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Runs on both sides of a test, since the shared instance and the folder outlive a fixture
    // object. The error code overload keeps a failed removal from throwing.
    static void reset() {
        ReduvoFileCache::cleanup();
        std::error_code ec;
        fs::remove_all(ReduvoUtil::filePathDirectory(), ec);
    }
};

TEST_F(ReduvoFileCacheTest, TheFirstCreationFixesTheSharedCache) {
    EXPECT_EQ(ReduvoFileCache::instance(), nullptr);
    const auto first = ReduvoFileCache::createInstanceWithApiKey("KEY1", "194");
    const auto second = ReduvoFileCache::createInstanceWithApiKey("KEY2", "195");
    // The second call's key and version are ignored while an instance exists; only cleanup() lets
    // KEY2 take effect.
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->apiKey(), "KEY1");
    EXPECT_EQ(second->agentVersion(), "194");
    EXPECT_EQ(ReduvoFileCache::instance(), first);
    ReduvoFileCache::cleanup();
    EXPECT_EQ(ReduvoFileCache::instance(), nullptr);
    EXPECT_EQ(ReduvoFileCache::createInstanceWithApiKey("KEY2", "195")->apiKey(), "KEY2");
}

TEST_F(ReduvoFileCacheTest, FileNamesComeFromPrefixKeyAndVersion) {
    const ReduvoFileCache cache("KEY", "194");
    const std::string folder = ReduvoUtil::filePathDirectory();
    EXPECT_EQ(cache.createFilePath("ses", true), folder + "/reduvoCache_ses_KEY_194.archive");
    // Without the version its separator stays, so the name ends in "KEY_.archive" and cannot match
    // a versioned one.
    EXPECT_EQ(cache.createFilePath("ses", false), folder + "/reduvoCache_ses_KEY_.archive");
}

TEST_F(ReduvoFileCacheTest, SavedValuesComeBackPerVersionAndAreRemoved) {
    const ReduvoFileCache cache("KEY", "194");
    const Value value = {{"a", 1}, {"when", plat::makeDate(5)}};
    const auto path = cache.save(value, "p");
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(fs::exists(*path));
    EXPECT_EQ(cache.get("p"), value);
    EXPECT_FALSE(cache.get("p", false).has_value()); // the version-free file is another file
    EXPECT_TRUE(cache.save(Value::array({1, 2}), "p", false).has_value());
    EXPECT_EQ(cache.get("p", false), Value::array({1, 2}));
    // Another version of the agent does not see this version's file.
    EXPECT_FALSE(ReduvoFileCache("KEY", "195").get("p").has_value());

    EXPECT_TRUE(cache.remove("p"));
    // The first removal deleted the versioned file, so a repeat reports false; the version-free
    // file under the same prefix is untouched.
    EXPECT_FALSE(cache.remove("p"));
    EXPECT_FALSE(cache.get("p").has_value());
    EXPECT_TRUE(cache.get("p", false).has_value());
}

TEST_F(ReduvoFileCacheTest, AnUnreadableFileIsDeletedOnRead) {
    const ReduvoFileCache cache("KEY", "194");
    const std::string path = *cache.createFilePath("bad", true);
    // The temporary stream closes at the end of this statement, so the text is flushed before
    // get() reads the file.
    std::ofstream(path) << "no archive";
    EXPECT_FALSE(cache.get("bad").has_value());
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ReduvoFileCacheTest, NamesThatWouldLeaveTheAgentFolderAreRefused) {
    // With this folder present, "d/../../escape" would resolve to a file beside the agent folder.
    fs::create_directories(ReduvoUtil::filePathDirectory() + "/reduvoCache_d");
    // The prefix and the key are each tried, as both become part of the name: the first pair would
    // give "reduvoCache_d/../../escape_K_194.archive". The explicit length 3 keeps the NUL and the
    // "x" after it in the string.
    for (const auto& [key, prefix] : {std::pair<std::string, std::string>{"K", "d/../../escape"},
                                      {"K/../../escape", "d"},
                                      {"K", std::string("d\0x", 3)}}) {
        SCOPED_TRACE(key + " " + prefix);
        const ReduvoFileCache cache(key, "194");
        EXPECT_FALSE(cache.createFilePath(prefix, true).has_value());
        EXPECT_FALSE(cache.save(Value{{"a", 1}}, prefix).has_value());
        EXPECT_FALSE(cache.get(prefix).has_value());
        EXPECT_FALSE(cache.remove(prefix));
    }
    // Searches the whole home, not just the agent folder, because an escaped file would lie
    // outside that folder.
    for (const auto& entry : fs::recursive_directory_iterator(plat::Paths::home()))
        EXPECT_EQ(entry.path().filename().string().find("escape"), std::string::npos) << entry.path();
}

} // namespace
} // namespace analytics
