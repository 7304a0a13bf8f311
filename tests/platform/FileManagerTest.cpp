/*
 * Exercises file operations, digests, a persistent keychain store and device queries against the
 * real file system and host. The file tests build their own paths under the caches folder and read
 * results back through the same calls, or through stat where the wrapper doesn't show enough.
 * Failures are checked in two parts, a false or empty result and then the code left in the error
 * object. The keychain tests share a fixture that wipes the store folder first, since they damage
 * the store on purpose and then look for what was kept.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "platform/Device.h"
#include "platform/Digest.h"
#include "platform/FileManager.h"
#include "platform/Keychain.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/Value.h"

using plat::FileManager;

namespace {
// Only joins the path; nothing is created on disk, so a name with subfolders needs createDirectory
// before a write.
std::string dir(const std::string& name) {
    return plat::Paths::caches() + "/" + name;
}
} // namespace

TEST(FileManagerTest, MovesNeverReplaceAndMissingSourcesAreReported) {
    const std::string a = dir("a.txt"), b = dir("b.txt");
    ASSERT_TRUE(FileManager::writeAtomically(a, "A"));
    ASSERT_TRUE(FileManager::writeAtomically(b, "B"));
    plat::Error error;
    // The refused move must leave both files untouched, hence the check of each one's contents
    // below.
    EXPECT_FALSE(FileManager::moveItem(a, b, &error));
    EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
    EXPECT_EQ(error.code, FileManager::WriteFileExists);
    EXPECT_EQ(FileManager::contentsAtPath(b), "B");
    EXPECT_EQ(FileManager::contentsAtPath(a), "A");

    ASSERT_TRUE(FileManager::removeItem(b));
    EXPECT_TRUE(FileManager::moveItem(a, b));
    EXPECT_FALSE(FileManager::fileExists(a));
    EXPECT_EQ(FileManager::contentsAtPath(b), "A");
    // The successful move took a away, so this fails on the source although the destination is
    // free.
    EXPECT_FALSE(FileManager::moveItem(a, dir("c.txt"), &error));
    EXPECT_EQ(error.code, FileManager::NoSuchFile);
    EXPECT_FALSE(FileManager::removeItem(a, &error));
    EXPECT_EQ(error.code, FileManager::NoSuchFile);
}

TEST(FileManagerTest, FoldersLinksAndListingsCarrySizesAndDates) {
    const std::string root = dir("tree/x/y");
    plat::Error error;
    // Without intermediate folders this must fail, because tree/x doesn't exist yet.
    EXPECT_FALSE(FileManager::createDirectory(root, false, &error));
    ASSERT_TRUE(FileManager::createDirectory(root, true));
    ASSERT_TRUE(FileManager::createDirectory(root, true)); // already there
    ASSERT_TRUE(FileManager::writeAtomically(root + "/file", std::string(1001, 'x')));
    ASSERT_TRUE(FileManager::writeAtomically(root + "/.hidden", "h"));
    ASSERT_TRUE(FileManager::linkItem(root + "/file", root + "/link"));
    EXPECT_FALSE(FileManager::linkItem(root + "/file", root + "/link", &error));
    EXPECT_EQ(error.code, FileManager::WriteFileExists);
    struct stat st {};
    ASSERT_EQ(::stat((root + "/link").c_str(), &st), 0);
    // Two names for one inode: linkItem makes a hard link, not a copy (count 1) or a symbolic
    // link, which stat would follow to a count of 1.
    EXPECT_EQ(st.st_nlink, 2u);

    auto names = FileManager::contentsOfDirectory(root);
    ASSERT_TRUE(names);
    EXPECT_EQ(std::set<std::string>(names->begin(), names->end()),
              (std::set<std::string>{"file", ".hidden", "link"}));
    // Passing true leaves out .hidden, so the three names above become two entries, both showing
    // the 1001 bytes they share.
    auto entries = FileManager::entriesOfDirectory(root, true);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    for (const auto& e : *entries) {
        EXPECT_EQ(e.size, 1001);
        // 1e9 seconds after the Unix epoch falls in September 2001, so a zero or unset date fails
        // here.
        EXPECT_GT(e.modificationDate, 1e9);
        EXPECT_FALSE(e.isDirectory);
    }
    EXPECT_FALSE(FileManager::contentsOfDirectory(dir("nope"), &error));
    EXPECT_EQ(error.code, FileManager::ReadNoSuchFile);
    EXPECT_TRUE(FileManager::removeItem(dir("tree")));
    EXPECT_FALSE(FileManager::fileExists(dir("tree")));
}

TEST(DigestTest, KnownVectors) {
    EXPECT_EQ(plat::Digest::hex(plat::Digest::sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(plat::Digest::hex(plat::Digest::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(plat::Digest::hex(plat::Digest::md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(plat::Digest::crc32("123456789"), 0xCBF43926u);
    // Passing the CRC of the first part as the second argument continues it, so data split in two
    // gives the same result as the whole.
    EXPECT_EQ(plat::Digest::crc32("6789", plat::Digest::crc32("12345")), 0xCBF43926u);
    // The explicit length is needed: built from the bare literal, the string would end at its
    // leading zero byte and be empty.
    EXPECT_EQ(plat::Digest::hex(std::string("\x00\xff", 2)), "00ff");
}

// Each test starts with no store: the process's home keeps it from test to test.
class KeychainTest : public testing::Test {
protected:
    // The result is ignored because removing a missing folder reports failure. Taking the whole
    // folder also clears copies set aside earlier.
    void SetUp() override { FileManager::removeItem(plat::Paths::keychain()); }
};

TEST_F(KeychainTest, ItemsPersistPrivatelyAndAnUnreadableStoreIsKeptAside) {
    plat::Error error;
    EXPECT_FALSE(plat::Keychain::get("svc", "acct", &error));
    EXPECT_EQ(error.code, plat::Keychain::ItemNotFound);
    // Six bytes with a zero in the middle: a store that treated secrets as C strings would return
    // just "s".
    ASSERT_TRUE(plat::Keychain::set("svc", "acct", std::string("s\0cret", 6)));
    EXPECT_EQ(plat::Keychain::get("svc", "acct"), std::string("s\0cret", 6));
    struct stat st {};
    ASSERT_EQ(::stat(plat::Keychain::storePath().c_str(), &st), 0);
    // The mask drops the file type bits, leaving owner read and write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(plat::Keychain::remove("svc", "acct"));
    EXPECT_FALSE(plat::Keychain::remove("svc", "acct", &error));

    ASSERT_TRUE(plat::Paths::writeFileAtomically(plat::Keychain::storePath(), "garbage"));
    // Damage must be reported as IO, not as ItemNotFound, so a caller can tell a lost store from
    // an absent item.
    EXPECT_FALSE(plat::Keychain::get("svc", "acct", &error));
    EXPECT_EQ(error.code, plat::Keychain::IO);
    bool kept = false;
    const auto names = FileManager::contentsOfDirectory(plat::Paths::keychain());
    ASSERT_TRUE(names);
    for (const auto& name : *names)
        if (name.find(".corrupt-") != std::string::npos)
            kept = FileManager::contentsAtPath(plat::Paths::keychain() + "/" + name) == "garbage";
    EXPECT_TRUE(kept);
    EXPECT_TRUE(plat::Keychain::set("svc", "acct", "again"));
    EXPECT_EQ(plat::Keychain::get("svc", "acct"), "again");
}

// A store grown past any plausible size is damage: moved aside unread, even when it would parse.
TEST_F(KeychainTest, AnOversizedStoreIsKeptAsideUnread) {
    // The value alone fills the limit, so the plist structure around it pushes the file over.
    const std::string big(plat::Keychain::kMaxStoreBytes, 'x');
    plat::Value items{{"svc", {{"acct", plat::makeData(big.data(), big.size())}}}};
    // Written as a well-formed plist so that its size is the only reason to reject it.
    ASSERT_TRUE(plat::Plist::writeFile(plat::Keychain::storePath(), items, plat::Plist::Format::Binary));
    plat::LogCapture log;
    plat::Error error;
    EXPECT_FALSE(plat::Keychain::get("svc", "acct", &error));
    EXPECT_EQ(error.code, plat::Keychain::IO);
    EXPECT_TRUE(log.contains("a store holds")) << log.text();
    EXPECT_FALSE(FileManager::fileExists(plat::Keychain::storePath()));
    EXPECT_TRUE(plat::Keychain::set("svc", "acct", "again"));
    EXPECT_EQ(plat::Keychain::get("svc", "acct"), "again");
}

TEST(DeviceTest, ATabletWithAStableVendorIdentifierAndNoAdvertisingOne) {
    EXPECT_EQ(plat::Device::userInterfaceIdiom(), plat::Device::UserInterfaceIdiom::Pad);
    EXPECT_EQ(plat::Device::screenSize().width, 1024);
    EXPECT_EQ(plat::Device::screenSize().height, 768);
    EXPECT_EQ(plat::Device::screenScale(), 1.0);
    EXPECT_EQ(plat::Device::systemVersion(), plat::Device::kDefaultSystemVersion);
    auto id = plat::Device::identifierForVendor();
    ASSERT_TRUE(id);
    // 32 hex digits and 4 hyphens, the usual UUID text form.
    EXPECT_EQ(id->size(), 36u);
    // c_str() ends at the first zero byte, so an embedded one would make the right side shorter
    // and the comparison fail.
    EXPECT_EQ(*id, std::string(*id).c_str()); // no hidden bytes
    EXPECT_TRUE(std::none_of(id->begin(), id->end(), ::islower));
    EXPECT_EQ(plat::Device::identifierForVendor(), id);
    EXPECT_FALSE(plat::Device::advertisingIdentifier());
    EXPECT_FALSE(plat::Device::isAdvertisingTrackingEnabled());
    EXPECT_FALSE(plat::Device::carrierName());
    EXPECT_GT(plat::Device::physicalMemory(), 1u << 20);
    EXPECT_GE(plat::Device::processorCount(), 1);
    // Holds for a wall-clock time since the epoch; an uptime would need over 31 years to get this
    // high.
    EXPECT_GT(plat::Device::bootTime(), 1e9);
    // Components compare as numbers: 6 is below 10, though as text "6.0" sorts after "10.1".
    EXPECT_LT(plat::Device::compareVersions("6.0", "10.1"), 0);
    // Missing components count as zero, so "6" equals "6.0.0", and below "9.3" loses to "9.3.5" on
    // the third component, 0 against 5.
    EXPECT_EQ(plat::Device::compareVersions("6", "6.0.0"), 0);
    EXPECT_GT(plat::Device::compareVersions("9.3.5", "9.3"), 0);
}
