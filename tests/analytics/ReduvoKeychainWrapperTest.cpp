/*
 * Exercises a wrapper that stores bytes, strings and archived objects in the platform keychain
 * under one service name. Each test takes its wrapper from the fixture, which removes the shared
 * keys before and after the test, because items stay in the keychain when a wrapper goes away. The
 * tests write through one method and read back through another, so they also pin how the data,
 * string, object and accessibility views of one item agree.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "analytics/ReduvoKeychainWrapper.h"
#include "analytics/ReduvoUtil.h"
#include "platform/Bundle.h"
#include "platform/Keychain.h"
#include "platform/KeyedArchiver.h"
#include "platform/Paths.h"
#include "platform/Value.h"

namespace analytics {
namespace {

using Accessibility = ReduvoKeychainWrapper::Accessibility;

class ReduvoKeychainWrapperTest : public testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static ReduvoKeychainWrapper wrapper() {
        // The factory returns an optional that is empty for an empty suffix, so this unchecked
        // dereference relies on the suffix constant having text.
        return *ReduvoKeychainWrapper::keychainWrapperWithIdentifier(ReduvoUtil::kKeychainServiceSuffix);
    }
    static void clear() {
        // A test that writes under a new key has to add it here, or its item is still there for
        // later tests.
        for (const char* key : {"k", "ReduvoSessionInstallIDKey", "ReduvoUserOptOut", "object"})
            wrapper().removeObjectForKey(key);
    }
};

TEST_F(ReduvoKeychainWrapperTest, ServiceIsTheBundleIdentifierFollowedByTheSuffix) {
    EXPECT_FALSE(ReduvoKeychainWrapper::keychainWrapperWithIdentifier("").has_value());
    const std::string bundle = plat::Bundle::mainBundle().bundleIdentifier();
    ASSERT_FALSE(bundle.empty());
    EXPECT_EQ(wrapper().identifier(), bundle + ReduvoUtil::kKeychainServiceSuffix);
    // The agent's utilities use the same service.
    EXPECT_EQ(wrapper().identifier(), ReduvoUtil::keychainService());
}

TEST_F(ReduvoKeychainWrapperTest, WritingAKeyTwiceReplacesItsValue) {
    auto w = wrapper();
    EXPECT_FALSE(w.dataForKey("k").has_value());
    // The explicit length 5 keeps the NUL and the x behind it; built from the literal alone, the
    // string would end at "one".
    EXPECT_TRUE(w.setData(std::string("one\0x", 5), "k"));
    EXPECT_EQ(w.dataForKey("k"), std::string("one\0x", 5));
    EXPECT_TRUE(w.setData("two", "k"));
    EXPECT_EQ(w.stringForKey("k"), "two");
    // Another wrapper of the same service sees it: the items live in the keychain, not the wrapper.
    EXPECT_EQ(wrapper().dataForKey("k"), "two");
    w.removeObjectForKey("k");
    EXPECT_FALSE(w.dataForKey("k").has_value());
    EXPECT_FALSE(w.accessibilityForKey("k").has_value());
}

TEST_F(ReduvoKeychainWrapperTest, AnItemKeepsTheAccessibilityOfItsFirstWrite) {
    auto w = wrapper();
    EXPECT_TRUE(w.setThisDeviceString("INSTALL-1", "ReduvoSessionInstallIDKey"));
    EXPECT_TRUE(w.setString("INSTALL-2", "ReduvoSessionInstallIDKey"));
    EXPECT_EQ(w.stringForKey("ReduvoSessionInstallIDKey"), "INSTALL-2");
    EXPECT_EQ(w.accessibilityForKey("ReduvoSessionInstallIDKey"), Accessibility::AlwaysThisDeviceOnly);

    // The reverse order keeps WhenUnlocked, so the first write decides, not the stricter of the
    // two classes.
    EXPECT_TRUE(w.setString("x", "k"));
    EXPECT_TRUE(w.setThisDeviceString("y", "k"));
    EXPECT_EQ(w.accessibilityForKey("k"), Accessibility::WhenUnlocked);
}

TEST_F(ReduvoKeychainWrapperTest, ObjectsAreKeptAsKeyedArchives) {
    auto w = wrapper();
    const plat::Value date = plat::makeDate(1700000000.5);
    EXPECT_TRUE(w.setObject(date, "object"));
    EXPECT_EQ(w.objectForKey("object"), date);
    // Unarchiving the raw bytes by hand shows that the stored form is a plain keyed archive.
    EXPECT_TRUE(plat::KeyedUnarchiver::unarchiveObjectWithData(*w.dataForKey("object")).has_value());
    EXPECT_FALSE(w.setObject(plat::Value(), "object"));
    EXPECT_EQ(w.objectForKey("object"), date); // a null object changes nothing
    // Bytes that are no archive give no object.
    EXPECT_TRUE(w.setData("garbage", "object"));
    EXPECT_FALSE(w.objectForKey("object").has_value());
}

TEST_F(ReduvoKeychainWrapperTest, EmptyKeysAndMissingItemsAreRefused) {
    auto w = wrapper();
    EXPECT_FALSE(w.setData("v", ""));
    EXPECT_FALSE(w.setObject(true, ""));
    EXPECT_FALSE(w.dataForKey("").has_value());
    // An update works only on an existing item, and the read after it shows that the refused
    // update created none.
    EXPECT_FALSE(w.updateValueData("v", "k")); // nothing to update
    EXPECT_FALSE(w.dataForKey("k").has_value());
    EXPECT_TRUE(w.setData("v", "k"));
    EXPECT_TRUE(w.updateValueData("w", "k"));
    EXPECT_EQ(w.dataForKey("k"), "w");
}

TEST_F(ReduvoKeychainWrapperTest, ItemsLiveInAPrivateFileOutsideTheGamesFolders) {
    ASSERT_TRUE(wrapper().setData("secret", "k"));
    const std::string store = plat::Keychain::storePath();
    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    for (const std::string& folder : {plat::Paths::documents(), plat::Paths::applicationSupport(),
                                      plat::Paths::caches(), ReduvoUtil::filePathDirectory()}) {
        SCOPED_TRACE(folder);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the added slash keeps a sibling such as /a/docs2 from counting as inside /a/docs.
        EXPECT_NE(store.rfind(folder + "/", 0), 0u);
    }
}

} // namespace
} // namespace analytics
