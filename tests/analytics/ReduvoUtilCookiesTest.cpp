/*
 * Checks how updateIfChangedCookieValue alters the stored cookie map and what it returns. The
 * tests seed and read that map directly through maps(), so they compare the return value with what
 * was really stored.
 */
#include <gtest/gtest.h>

#include <string>

#include "AgentStateFixture.h"
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoUtil.h"
#include "platform/Value.h"

namespace analytics {
namespace {

using Map = ReduvoGlobalPersistentManager::Map;

class ReduvoUtilCookiesTest : public AgentStateFixture {
protected:
    // Copies the map out inside the read callback, so the checks work on a snapshot taken at the
    // call.
    static plat::Value cookies() {
        plat::Value out;
        maps()->readSync(Map::Cookies, [&](plat::Value& m) { out = m; });
        return out;
    }
};

TEST_F(ReduvoUtilCookiesTest, ChangesAreReportedOnlyWhenTheMapChanges) {
    EXPECT_TRUE(ReduvoUtil::updateIfChangedCookieValue("v1", "sid"));
    EXPECT_FALSE(ReduvoUtil::updateIfChangedCookieValue("v1", "sid"));
    // The explicit length 4 keeps the NUL and the two characters after it.
    EXPECT_TRUE(ReduvoUtil::updateIfChangedCookieValue(std::string("v\0 2", 4), "sid"));
    EXPECT_EQ(cookies()["sid"], plat::makeData("v\0 2", 4));
    EXPECT_TRUE(ReduvoUtil::updateIfChangedCookieValue("", "sid"));
    EXPECT_FALSE(cookies().contains("sid"));
    EXPECT_TRUE(ReduvoUtil::updateIfChangedCookieValue("", "never-there")); // a removal always counts
}

TEST_F(ReduvoUtilCookiesTest, AStoredValueThatIsNoDataIsReplaced) {
    maps()->writeSync(Map::Cookies, [](plat::Value& m) { m["sid"] = "v1"; });
    // The text is the same, but the stored value is a string and not data, so it counts as a
    // change.
    EXPECT_TRUE(ReduvoUtil::updateIfChangedCookieValue("v1", "sid"));
    EXPECT_EQ(cookies()["sid"], plat::makeData("v1", 2));
}

TEST_F(ReduvoUtilCookiesTest, NoNewNamesBeyondAThousand) {
    maps()->writeSync(Map::Cookies, [](plat::Value& m) {
        for (size_t i = 0; i < ReduvoUtil::kMaxCookies; ++i)
            m["c" + std::to_string(i)] = plat::makeData("x", 1);
    });
    // The map is full, so a new name is refused until removing c8 frees a place, which brings the
    // size back to the limit.
    EXPECT_FALSE(ReduvoUtil::updateIfChangedCookieValue("y", "new"));
    EXPECT_FALSE(cookies().contains("new"));
    EXPECT_TRUE(ReduvoUtil::updateIfChangedCookieValue("y", "c7")); // known names still change
    EXPECT_TRUE(ReduvoUtil::updateIfChangedCookieValue("", "c8"));
    EXPECT_TRUE(ReduvoUtil::updateIfChangedCookieValue("y", "new"));
    EXPECT_EQ(cookies().size(), ReduvoUtil::kMaxCookies);
}

} // namespace
} // namespace analytics
