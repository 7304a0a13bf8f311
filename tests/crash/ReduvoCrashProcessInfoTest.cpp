// Process facts from the kernel's record.
#include <gtest/gtest.h>

#include <ctime>
#include <unistd.h>

#include "crash/ReduvoCrashProcessInfo.h"

using namespace crash;

TEST(ReduvoCrashProcessInfoTest, NameIsTheLongestValidUtf8Prefix) {
    struct Case {
        const char* what;
        // A std::string with its own length, so the NUL case keeps the bytes behind the NUL and
        // the loop can pass the full size: 9 for that case, of which 4 are kept.
        std::string bytes;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"plain", "pingpong", "pingpong"},
        {"stops at a NUL", std::string("ping\0pong", 9), "ping"},
        {"a leading byte-order mark is valid", "\xef\xbb\xbfgame", "\xef\xbb\xbfgame"},
        {"two-byte sequence", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"cut two-byte sequence", "caf\xc3", "caf"},
        {"four-byte lead without its followers", "ab\xf0\x9f\x8f", "ab"},
        {"a follower byte without a lead",
         "ab\x80"
         "cd",
         "ab"},
        {"bad follower", "x\xe2\x28\xa1", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ReduvoCrashProcessInfo::validUtf8Prefix(c.bytes.data(), c.bytes.size()), c.name);
    }
}

TEST(ReduvoCrashProcessInfoTest, CurrentProcessFacts) {
    const auto info = ReduvoCrashProcessInfo::currentProcessInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->processID(), getpid());
    EXPECT_EQ(info->parentProcessID(), getppid());
    ASSERT_TRUE(info->processName().has_value());
    // The process name is compared with a fixed text, so this holds only in a test program running
    // under that name.
    EXPECT_EQ(*info->processName(), "crash_tests");
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // Both sides are whole seconds, so a process started within the current second gives equal
    // values; hence less or equal.
    EXPECT_LE(info->startTime().seconds, now);
    EXPECT_GT(info->startTime().seconds, now - 3600); // the test started moments ago
    EXPECT_FALSE(ReduvoCrashProcessInfo::initWithProcessID(-1).has_value());
}
