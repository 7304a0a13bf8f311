/*
 * Checks ReduvoUtil's static helpers by what they return, print and leave behind: logging,
 * exception containment, archives on disk and in the preferences store, keychain items, digests,
 * escaping, substitution and counters. The helpers share process-wide state (log level, error
 * switch, counters, opt-out item), so the fixture puts it back before and after each test. Printed
 * text is read through a plat::LogCapture made inside the test, and tests that expect detailed
 * output first raise the log level to 2. Files go into the agent's own folder under a name chosen
 * by the test, and many cases are table rows run through one loop with a trace naming the row.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "analytics/Exception.h"
#include "analytics/ReduvoUtil.h"
#include "platform/Error.h"
#include "platform/FileManager.h"
#include "platform/Keychain.h"
#include "platform/KeyedArchiver.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "support/OddThings.h"

namespace analytics {
namespace {

// Every test starts from the agent's defaults.
class ReduvoUtilTest : public testing::Test {
protected:
    // Resetting on both sides keeps a test free of what ran before it and keeps its own log level
    // or opt-out from reaching whatever runs next in the process.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Files in the agent folder and entries in the preferences store are not touched here: a test
    // has to use file names of its own and remove the preference keys it writes.
    static void reset() {
        ReduvoUtil::setLogLevel(1);
        ReduvoUtil::setShowErrorInLogEnabled(false);
        ReduvoUtil::resetCounters();
        // Removing the item, rather than storing "no", gives the state of an agent that was never
        // asked, from which the opt-out test starts.
        plat::Keychain::remove(ReduvoUtil::keychainService(), ReduvoUtil::kOptOutKey);
    }
    static std::string pathInAgentFolder(const std::string& name) {
        return ReduvoUtil::filePathDirectory() + "/" + name;
    }
};

// A message is printed when its number is no greater than the set level. At level 1 a message of 2
// is dropped and one of 1 appears; at level 0 even 1 is dropped; at level 2 the message of 2 comes
// through.
TEST_F(ReduvoUtilTest, LogPrintsOnlyAtOrAboveItsLevel) {
    plat::LogCapture capture;
    ReduvoUtil::log(2, "verbose %d", 1);
    ReduvoUtil::log(1, "warning %d", 1);
    EXPECT_FALSE(capture.contains("verbose 1"));
    EXPECT_TRUE(capture.contains("warning 1"));
    // The capture still holds "warning 1" from above, so the later messages carry the number 2 to
    // be told apart from it.
    ReduvoUtil::setLogLevel(0);
    ReduvoUtil::log(1, "warning %d", 2);
    EXPECT_FALSE(capture.contains("warning 2"));
    ReduvoUtil::setLogLevel(2);
    ReduvoUtil::log(2, "verbose %d", 2);
    EXPECT_TRUE(capture.contains("verbose 2"));
}

// The error switch outranks the log level: with it off, even level 5 prints nothing for a standard
// exception, a platform error or plain text. Comparing the whole capture with the empty text also
// rules out a lone heading line.
TEST_F(ReduvoUtilTest, HandleExceptionPrintsNothingWhileErrorsAreHidden) {
    plat::LogCapture capture;
    for (int level : {0, 1, 2, 5}) {
        ReduvoUtil::setLogLevel(level);
        ReduvoUtil::handleException(std::runtime_error("boom"));
        ReduvoUtil::handleException(plat::Error("D", 3));
        ReduvoUtil::handleException("text");
    }
    EXPECT_EQ(capture.text(), "");
}

TEST_F(ReduvoUtilTest, HandleExceptionNamesExceptionsErrorsAndOtherThings) {
    // Both settings are needed before anything can be expected: the switch lets caught errors
    // through, and level 2 gives the full detail that is compared below.
    ReduvoUtil::setShowErrorInLogEnabled(true);
    ReduvoUtil::setLogLevel(2);
    plat::LogCapture capture;
    ReduvoUtil::handleException(Exception("Malformed data", "too short"));
    // The whole text is compared, so the order of the four lines and the absence of a fifth are
    // part of what is required.
    EXPECT_EQ(capture.text(), "Reduvo: Caught Exception in Reduvo Analytics Code\n"
                              "Reduvo: -----------------------------------------\n"
                              "Reduvo: Name:Malformed data Reason:too short\n"
                              "Reduvo: (null)\n");
    capture.clear();
    ReduvoUtil::handleException(plat::Error("SomeDomain", 42));
    EXPECT_TRUE(capture.contains("Reduvo: Caught Error in Reduvo Analytics Code"));
    EXPECT_TRUE(capture.contains("Reduvo: Code:42 Domain:SomeDomain"));
    capture.clear();
    // A standard exception has no name of its own, so its C++ type stands as the name and its
    // what() text as the reason.
    ReduvoUtil::handleException(std::out_of_range("index 7"));
    EXPECT_TRUE(capture.contains("Reduvo: Name:std::out_of_range Reason:index 7"));
    capture.clear();
    // Something that is neither an exception nor an error goes under the "Error" heading, followed
    // by its text, and gets no dashed line.
    ReduvoUtil::handleException("odd thing");
    EXPECT_EQ(capture.text(), "Reduvo: Caught Error in Reduvo Analytics Code\nReduvo: odd thing\n");
}

// guarded() runs the callable and hands back its result; if anything is thrown, it reports that
// through the log and returns the second argument instead.
TEST_F(ReduvoUtilTest, GuardedContainsEveryKindOfExceptionAndGivesTheFallback) {
    ReduvoUtil::setShowErrorInLogEnabled(true);
    ReduvoUtil::setLogLevel(2);
    plat::LogCapture capture;
    EXPECT_EQ(ReduvoUtil::guarded([]() -> int { throw std::logic_error("inside"); }, -1), -1);
    EXPECT_TRUE(capture.contains("Reason:inside"));
    EXPECT_EQ(ReduvoUtil::guarded([]() -> int { throw plat::Error("E", 9); }, 5), 5);
    EXPECT_TRUE(capture.contains("Reduvo: Code:9 Domain:E"));
    // An int is no std::exception, so it can be caught only without knowing its type. The callable
    // returns nothing here, hence no fallback is passed.
    EXPECT_NO_THROW(ReduvoUtil::guarded([] { throw 17; }));
    EXPECT_TRUE(capture.contains("Reduvo: an exception of an unknown type"));
    // Without an exception the callable's own 3 must come back, not the fallback 0.
    EXPECT_EQ(ReduvoUtil::guarded([] { return 3; }, 0), 3);
    // Outside a catch block it has nothing to report and must not terminate.
    ReduvoUtil::handleCurrentException();
}

TEST_F(ReduvoUtilTest, AssertNotNilReportsNullWithoutThrowing) {
    ReduvoUtil::setLogLevel(2);
    plat::LogCapture capture;
    // Any address that is not null will do; the value of x plays no part.
    int x = 0;
    EXPECT_TRUE(ReduvoUtil::assertNotNil(&x));
    EXPECT_FALSE(ReduvoUtil::assertNotNil(nullptr));
    // The line number 1725 belongs to the fixed message text and has nothing to do with a position
    // in this source, so it must stay as it is when code moves.
    EXPECT_TRUE(capture.contains("+[ReduvoUtil assertNotNil:]: [Line 1725], obj (null) is nil"));
}

// Asking for either path has to be enough to make its folder exist, since the test creates
// neither. The old folder must differ from the current one, or old and new files would mix.
TEST_F(ReduvoUtilTest, AgentFolderLiesInApplicationSupportAndExists) {
    const std::string folder = ReduvoUtil::filePathDirectory();
    EXPECT_EQ(folder, plat::Paths::applicationSupport() + "/ReduvoFiles");
    // Starts as false so that a true afterwards can only have been written by fileExists.
    bool isDirectory = false;
    EXPECT_TRUE(plat::FileManager::fileExists(folder, &isDirectory));
    EXPECT_TRUE(isDirectory);
    EXPECT_NE(ReduvoUtil::oldFilePathDirectoryUptilAgentVersion109(), folder);
    EXPECT_TRUE(plat::FileManager::fileExists(ReduvoUtil::oldFilePathDirectoryUptilAgentVersion109()));
}

TEST_F(ReduvoUtilTest, SkipBackupAttributeIsOneByteOne) {
    const std::string path = pathInAgentFolder("marked");
    // An extended attribute needs an existing file to hang on; the call for "missing" at the end
    // shows the refusal when there is none.
    ASSERT_TRUE(plat::FileManager::writeAtomically(path, "x"));
    // Whether user attributes can be stored depends on the file system under the test folder, so a
    // refusal here skips the test instead of failing it.
    if (!ReduvoUtil::addSkipBackupAttributeToItemAtURL(path))
        GTEST_SKIP() << "the file system of the test folder keeps no user attributes";
    // Four bytes leave room for a longer value, which would then show as a length other than 1.
    // With a buffer of one byte, getxattr would fail on it instead of telling its length.
    char value[4] = {};
    ASSERT_EQ(::getxattr(path.c_str(), ReduvoUtil::kSkipBackupAttribute, value, sizeof value), 1);
    // The byte is the number 1, not the character '1', which would be 49.
    EXPECT_EQ(value[0], 1);
    EXPECT_FALSE(ReduvoUtil::addSkipBackupAttributeToItemAtURL(pathInAgentFolder("missing")));
}

// Content that can never become an archive is removed on the first read, so the same failure does
// not return at each later start.
TEST_F(ReduvoUtilTest, SafeUnarchiveDeletesFilesThatAreNotArchives) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The truncated case takes the first 20 bytes of a real archive, so it begins correctly and
    // fails only further on, unlike the garbage, which is wrong from its first byte.
    for (const Case& c :
         {Case{"garbage", "not an archive at all"}, Case{"empty", ""},
          Case{"truncated", plat::KeyedArchiver::archivedData(plat::Value{{"k", 1}})->substr(0, 20)}}) {
        SCOPED_TRACE(c.name);
        const std::string path = pathInAgentFolder(c.name);
        ASSERT_TRUE(plat::FileManager::writeAtomically(path, c.bytes));
        EXPECT_FALSE(ReduvoUtil::safeUnarchiveObjectWithFile(path));
        EXPECT_FALSE(ReduvoUtil::dataExistsAtPath(path));
    }
    // A file that was never there and an empty path are ordinary answers of "nothing", not
    // exceptions.
    EXPECT_FALSE(ReduvoUtil::safeUnarchiveObjectWithFile(pathInAgentFolder("never-written")));
    EXPECT_FALSE(ReduvoUtil::safeUnarchiveObjectWithFile(""));
}

// A file the system cannot read just now, whatever the error (no descriptor, no permission), may
// be whole: it stays for the next attempt, said once however often it is tried. What can never be
// read as it stands (a folder in its place) is set aside, once, so that a new one takes its place.
// While one lives, no one may open the file at `path` on this thread (its mode changed, as a
// permission change leaves it).
struct Unpermitted {
    // Members are built before this body and destroyed after the destructor's body, so both mode
    // changes happen while `player` is in place. Mode 0 takes reading away from the owner too, and
    // 0600 gives it back for the reads that follow.
    explicit Unpermitted(std::string at) : path(std::move(at)) { ::chmod(path.c_str(), 0); }
    ~Unpermitted() { ::chmod(path.c_str(), 0600); }
    std::string path;
    testsupport::AsAPlayer player; // root opens any file whatever its mode
};

TEST_F(ReduvoUtilTest, SafeUnarchiveKeepsAGoodFileItCannotReadJustNowAndSetsAsideWhatIsNoFile) {
    const std::string path = pathInAgentFolder("kept");
    const plat::Value good{{"kept", true}};
    ASSERT_TRUE(ReduvoUtil::archiveObject(good, path));
    // begin() starts a failure and returns its owner; the failure lasts until that pointer is
    // released. A shared_ptr<void> can hold both kinds of owner because it remembers how to
    // destroy the real type.
    struct Moment {
        const char* name;
        std::function<std::shared_ptr<void>()> begin;
    };
    const Moment moments[] = {
        {"no descriptor left",
         [] {
             // Checked at once, because reads that fail while descriptors are still to be had
             // would prove something else.
             auto none = std::make_shared<testsupport::NoDescriptorsLeft>();
             EXPECT_TRUE(none->active());
             return std::shared_ptr<void>(none);
         }},
        {"no permission", [&] { return std::shared_ptr<void>(std::make_shared<Unpermitted>(path)); }},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.name);
        // A capture for each moment: the second one expects a line of its own for the same path,
        // although the first moment was already reported.
        plat::LogCapture log;
        bool unread[3] = {};
        std::optional<plat::Value> stored[3];
        {
            // The failure lives as long as this block. The reads only fill the arrays; the checks
            // come after it, when files can be opened again.
            const auto failing = m.begin();
            for (int i = 0; i < 3; ++i)
                stored[i] = ReduvoUtil::safeUnarchiveObjectWithFile(path, &unread[i]);
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(stored[i]);
            // `unread` is what tells the caller that a file is there but could not be read, while
            // the empty result alone would look the same as no file.
            EXPECT_TRUE(unread[i]);
        }
        EXPECT_TRUE(ReduvoUtil::dataExistsAtPath(path));
        EXPECT_EQ(log.lines().size(), 1u) << log.text();
        // The read that succeeds shows that the three failed attempts neither changed nor moved
        // the file.
        EXPECT_EQ(ReduvoUtil::safeUnarchiveObjectWithFile(path), good);
    }

    ASSERT_TRUE(std::filesystem::remove(path));
    // A folder with something in it now stands at the path, so neither reading it as a file nor
    // deleting it as an empty folder can work.
    std::filesystem::create_directories(path + "/inside");
    plat::LogCapture log;
    // Starts as true, so the false expected below proves that the function writes the flag itself.
    bool unread = true;
    EXPECT_FALSE(ReduvoUtil::safeUnarchiveObjectWithFile(path, &unread));
    EXPECT_FALSE(unread);
    EXPECT_FALSE(ReduvoUtil::dataExistsAtPath(path));
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
    // Only the start of the new name is compared; what follows ".corrupt-" is left open.
    EXPECT_TRUE(log.contains("moved it to '" + path + ".corrupt-")) << log.text();
    // With the folder moved away, the same path takes a new archive and reads back normally.
    ASSERT_TRUE(ReduvoUtil::archiveObject(good, path));
    EXPECT_EQ(ReduvoUtil::safeUnarchiveObjectWithFile(path), good);
}

TEST_F(ReduvoUtilTest, ArchiveObjectWritesAnythingAndArchiveDictionaryOnlyDictionaries) {
    const std::string arrayPath = pathInAgentFolder("array");
    const plat::Value array = plat::Value::array({1, "two"});
    EXPECT_TRUE(ReduvoUtil::archiveObject(array, arrayPath));
    EXPECT_EQ(ReduvoUtil::safeUnarchiveObjectWithFile(arrayPath), array);

    const std::string refusedPath = pathInAgentFolder("refused");
    // An array is refused, and so is a map with a class tag, which stands for a record and not for
    // a plain dictionary. A refusal must happen before anything is written, hence the check that
    // no file appeared.
    EXPECT_FALSE(ReduvoUtil::archiveDictionary(array, refusedPath));
    EXPECT_FALSE(ReduvoUtil::archiveDictionary(plat::Value{{plat::kClassTag, "Rec"}, {"a", 1}}, refusedPath));
    EXPECT_FALSE(ReduvoUtil::dataExistsAtPath(refusedPath));

    // The data begins with a zero byte, so its length is passed explicitly; a round trip that
    // treated it as C text would lose both bytes.
    const plat::Value map{{"a", 1}, {"b", plat::makeData("\x00\x01", 2)}};
    EXPECT_TRUE(ReduvoUtil::archiveDictionary(map, refusedPath));
    EXPECT_EQ(ReduvoUtil::safeUnarchiveObjectWithFile(refusedPath), map);
}

TEST_F(ReduvoUtilTest, AFailedArchiveLeavesTheOldFileAndSaysSo) {
    ReduvoUtil::setLogLevel(2);
    const std::string path = pathInAgentFolder("old");
    // This first archive is the one that has to survive the failed attempt below.
    ASSERT_TRUE(ReduvoUtil::archiveObject(plat::Value{{"v", 1}}, path));
    plat::LogCapture capture;
    // A record whose class tag is no string cannot be archived.
    EXPECT_FALSE(ReduvoUtil::archiveObject(plat::Value{{plat::kClassTag, 3}}, path));
    EXPECT_TRUE(capture.contains("+[ReduvoUtil _archiveObject:toPath:]: map not saved to disk at path[" +
                                 path + "]"));
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces, which the preprocessor does not treat as grouping.
    EXPECT_EQ(ReduvoUtil::safeUnarchiveObjectWithFile(path), (plat::Value{{"v", 1}}));
}

// The same archives, kept under a key of the preferences store instead of in a file; the key
// merely looks like a path.
TEST_F(ReduvoUtilTest, ArchivesInThePreferencesStoreRoundTrip) {
    const plat::Value value{{"a", plat::Value::array({1, 2})}};
    EXPECT_FALSE(ReduvoUtil::unarchiveFromNSUserDefaultsWithPath("/agent/key"));
    EXPECT_TRUE(ReduvoUtil::TVOS_archiveObject(value, "/agent/key"));
    EXPECT_EQ(ReduvoUtil::unarchiveFromNSUserDefaultsWithPath("/agent/key"), value);
    ReduvoUtil::setLogLevel(2);
    plat::LogCapture capture;
    // An empty class tag cannot be serialized. The call must fail before it touches the key, so
    // the value stored earlier is still read back below.
    EXPECT_FALSE(ReduvoUtil::TVOS_archiveObject(plat::Value{{plat::kClassTag, ""}}, "/agent/key"));
    EXPECT_TRUE(capture.contains("Unable to serialize object with error"));
    EXPECT_EQ(ReduvoUtil::unarchiveFromNSUserDefaultsWithPath("/agent/key"), value);
    // The fixture's reset does not clear preferences, so the key is removed here; otherwise the
    // first check would fail on a second run in the same store.
    plat::UserDefaults::standardUserDefaults().removeObjectForKey("/agent/key");
}

TEST_F(ReduvoUtilTest, IdentifiersHaveThePlatformsForm) {
    const std::string uuid = ReduvoUtil::generateCFUUID();
    // 32 digits in groups of 8, 4, 4, 4 and 12 with four hyphens make 36 characters, which puts
    // the hyphens at 8, 13, 18 and 23. Letters must be upper case.
    ASSERT_EQ(uuid.size(), 36u);
    for (size_t i = 0; i < uuid.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(uuid[i], '-');
        else
            EXPECT_TRUE(std::isdigit(uuid[i]) || (uuid[i] >= 'A' && uuid[i] <= 'F')) << uuid;
    }
    EXPECT_NE(ReduvoUtil::generateCFUUID(), uuid);
    const std::string uid = ReduvoUtil::generateCFUUIDBasedUID();
    EXPECT_EQ(uid.substr(0, 2), "ID");
    // "ID" followed by a 36-character identifier gives 38.
    EXPECT_EQ(uid.size(), 38u);
    EXPECT_FALSE(ReduvoUtil::getReduvoId());
    EXPECT_FALSE(ReduvoUtil::getFixedSalt().empty());
    // Two calls must agree, since anything hashed with the salt could not be compared later if it
    // changed.
    EXPECT_EQ(ReduvoUtil::getFixedSalt(), ReduvoUtil::getFixedSalt());
}

// The key is spelled out below rather than taken from kOptOutKey, so that renaming the constant,
// which would lose the choices already stored, fails here.
TEST_F(ReduvoUtilTest, OptOutIsNoUntilSetAndIsKeptInTheKeychain) {
    EXPECT_FALSE(ReduvoUtil::hasUserOptedOut());
    ReduvoUtil::setReduvoOptOut(true);
    EXPECT_TRUE(ReduvoUtil::hasUserOptedOut());
    // What a later process sees: the item itself, a keyed-archived number.
    const auto stored = plat::Keychain::get(ReduvoUtil::keychainService(), "ReduvoUserOptOut");
    ASSERT_TRUE(stored);
    const auto value = plat::KeyedUnarchiver::unarchiveObjectWithData(*stored);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, plat::Value(true));
    ReduvoUtil::setReduvoOptOut(false);
    EXPECT_FALSE(ReduvoUtil::hasUserOptedOut());
    // An item that is no archive reads as not opted out.
    plat::Keychain::set(ReduvoUtil::keychainService(), "ReduvoUserOptOut", "junk");
    EXPECT_FALSE(ReduvoUtil::hasUserOptedOut());
}

// Both items live under one keychain service, so the cleanup has to remove a single key; clearing
// the service would silently undo the user's opt-out.
TEST_F(ReduvoUtilTest, CleanupRemovesTheOldIdentifierOnly) {
    const std::string service = ReduvoUtil::keychainService();
    plat::Keychain::set(service, "ReduvoDataKey", "old");
    ReduvoUtil::setReduvoOptOut(true);
    ReduvoUtil::cleanupStoredIdentifierForVendor();
    EXPECT_FALSE(plat::Keychain::get(service, "ReduvoDataKey"));
    EXPECT_TRUE(ReduvoUtil::hasUserOptedOut());
}

TEST_F(ReduvoUtilTest, ChecksumIsTheStandardCrc32HandedOutSigned) {
    // 0xCBF43926 is 3421780262, too large for a signed 32-bit number; less 4294967296 it becomes
    // -873187034. The bits are the same, as the next check shows.
    EXPECT_EQ(ReduvoUtil::dataChecksum("123456789"), -873187034);
    EXPECT_EQ(static_cast<uint32_t>(ReduvoUtil::dataChecksum("123456789")), 0xCBF43926u);
    EXPECT_EQ(ReduvoUtil::dataChecksum(""), 0);
    EXPECT_EQ(ReduvoUtil::dataChecksum("a"), static_cast<int32_t>(0xE8B7BE43u));
}

TEST_F(ReduvoUtilTest, DigestsAndTheirHexForms) {
    // Each byte gives two lower-case digits, so 0x0a keeps its leading zero and two bytes always
    // make four characters.
    EXPECT_EQ(ReduvoUtil::hashDataToHexString(reinterpret_cast<const uint8_t*>("\x0a\xff"), 2), "0aff");
    const std::string sha = ReduvoUtil::hashData("abc");
    // hashData returns the 20 raw bytes of a SHA-1 digest, not text, and needs hashDataToHexString
    // to become readable. md5String below returns hex directly.
    ASSERT_EQ(sha.size(), 20u);
    EXPECT_EQ(ReduvoUtil::hashDataToHexString(reinterpret_cast<const uint8_t*>(sha.data()), sha.size()),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(ReduvoUtil::md5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(ReduvoUtil::md5String(""), "d41d8cd98f00b204e9800998ecf8427e");
    // Only the bytes before a zero count.
    EXPECT_EQ(ReduvoUtil::md5String(std::string("abc\0def", 7)), ReduvoUtil::md5String("abc"));
}

TEST_F(ReduvoUtilTest, DataFromHexString) {
    struct Case {
        const char* text;
        std::string bytes;
    };
    // Digits are taken in pairs. In "abc" the pair "ab" gives 0xAB and the "c" left without a
    // partner is dropped, as is a lone "a". The identifier's hyphens fall between pairs and are
    // skipped, so its 32 digits give 16 bytes.
    for (const Case& c : {
             Case{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                  std::string("\xe6\x21\xe1\xf8\xc3\x6c\x49\x5a\x93\xfc\x0c\x24\x7a\x3e\x6e\x5f", 16)},
             Case{"abc", "\xab"}, Case{"", ""}, Case{"a", ""},
             Case{"a-", "\x0a"},         // the pair stops at its first non-digit
             Case{"zz0102", "\x01\x02"}, // other characters are skipped one by one
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReduvoUtil::dataFromHexString(c.text), c.bytes);
    }
}

TEST_F(ReduvoUtilTest, PercentEscaping) {
    // `all` is the form in which everything but letters, digits and "-._~" is escaped;
    // `illegalOnly` leaves the characters that have a meaning in a URL, including "%", as they
    // are.
    struct Case {
        const char* text;
        const char* all;
        const char* illegalOnly;
    };
    // Characters outside ASCII are escaped byte by byte in UTF-8: the last row's two characters
    // take 2 and 4 bytes and so give six escapes.
    for (const Case& c : {
             Case{"abc-._~XYZ09", "abc-._~XYZ09", "abc-._~XYZ09"},
             Case{"a b", "a%20b", "a%20b"},
             Case{"x=1&y=/?#", "x%3D1%26y%3D%2F%3F%23", "x=1&y=/?#"},
             Case{"!*'();:@+$,%[]", "%21%2A%27%28%29%3B%3A%40%2B%24%2C%25%5B%5D", "!*'();:@+$,%[]"},
             Case{"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
             Case{"\xc3\xa9\xf0\x9f\x98\x80", "%C3%A9%F0%9F%98%80", "%C3%A9%F0%9F%98%80"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReduvoUtil::encodeToPercentEscapeString(c.text), c.all);
        EXPECT_EQ(ReduvoUtil::encodeIllegalCharsToPercentEscapeString(c.text), c.illegalOnly);
        // Decoding is tried on the full form alone. The other form leaves "%" unescaped, so its
        // text could not be turned back without doubt.
        EXPECT_EQ(ReduvoUtil::decodeFromPercentEscapeString(c.all), std::string(c.text));
    }
    // Lower-case hex digits are accepted when decoding, although encoding writes upper-case ones.
    EXPECT_EQ(ReduvoUtil::decodeFromPercentEscapeString("%e2%82%ac"), "\xe2\x82\xac");
    EXPECT_FALSE(ReduvoUtil::decodeFromPercentEscapeString("%FF")); // no UTF-8
    EXPECT_FALSE(ReduvoUtil::decodeFromPercentEscapeString("50%")); // no escape
    EXPECT_FALSE(ReduvoUtil::decodeFromPercentEscapeString("%4"));
}

TEST_F(ReduvoUtilTest, SubstitutionReplacesEveryPlaceholderAndRemovesUnknownOnes) {
    const std::string pattern = "%\\{[^}]*\\}";
    std::string text = "https://p.example/?a=%{id}&b=%{id}&c=%{none}&n=%{n}";
    // The keys are whole placeholders, exactly as the pattern finds them. "%{id}" is replaced in
    // both places, "%{none}" has no value and leaves nothing after "c=", and the number 42 goes in
    // as its text.
    EXPECT_TRUE(
        ReduvoUtil::substituteParamsInString(text, plat::Value{{"%{id}", "X1"}, {"%{n}", 42}}, pattern));
    EXPECT_EQ(text, "https://p.example/?a=X1&b=X1&c=&n=42");
}

TEST_F(ReduvoUtilTest, SubstitutionEndsWhenAValueHoldsItsOwnPlaceholder) {
    struct Case {
        std::string text;
        plat::Value values;
        std::string pattern;
        std::string expected;
    };
    // Inserted text is not searched again. In "%{x}%{y}" the first becomes "<%{y}>" and the second
    // "<%{x}>", and the placeholders they bring along stay. The pattern "x*" matches the empty
    // text before "a", before "b" and at the end, so "ab" becomes "-a-b-".
    for (const Case& c : {
             Case{"a=%{x}", plat::Value{{"%{x}", "%{x}"}}, "%\\{[^}]*\\}", "a=%{x}"},
             Case{"%{x}%{y}", plat::Value{{"%{x}", "<%{y}>"}, {"%{y}", "<%{x}>"}}, "%\\{[^}]*\\}",
                  "<%{y}><%{x}>"},
             // A pattern that matches the empty text.
             Case{"ab", plat::Value{{"", "-"}}, "x*", "-a-b-"},
         }) {
        SCOPED_TRACE(c.text);
        // Substitution works in place and the table row is const, so it gets a copy.
        std::string text = c.text;
        EXPECT_TRUE(ReduvoUtil::substituteParamsInString(text, c.values, c.pattern));
        EXPECT_EQ(text, c.expected);
    }
}

TEST_F(ReduvoUtilTest, SubstitutionWithABadPatternLeavesTheText) {
    std::string text = "keep %{me}";
    // The bracket in this pattern is never closed, so it cannot be compiled; false is returned and
    // the text stays as it was.
    EXPECT_FALSE(ReduvoUtil::substituteParamsInString(text, plat::Value{{"%{me}", "x"}}, "%\\{[^}"));
    EXPECT_EQ(text, "keep %{me}");
}

TEST_F(ReduvoUtilTest, ValuesAsTheirText) {
    struct Case {
        plat::Value value;
        const char* text;
    };
    // The largest unsigned value must keep all 20 digits, which a detour through double or a
    // signed number would lose. Fractions use the shortest text that reads back the same, a whole
    // 2.0 drops its point, booleans become 1 and 0, and null and arrays have no text.
    for (const Case& c :
         {Case{"abc", "abc"}, Case{42, "42"}, Case{-7, "-7"},
          Case{uint64_t{18446744073709551615u}, "18446744073709551615"}, Case{1.5, "1.5"}, Case{0.1, "0.1"},
          Case{1.0 / 3, "0.3333333333333333"}, Case{1e21, "1e+21"}, Case{2.0, "2"}, Case{true, "1"},
          Case{false, "0"}, Case{plat::Value(), ""}, Case{plat::Value::array({1}), ""}}) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(ReduvoUtil::stringValue(c.value), c.text);
    }
}

TEST_F(ReduvoUtilTest, ParamKeysFromUrlParams) {
    std::string header;
    std::string keyValues = "untouched";
    // Without a "?" there are no parameters: the whole text is the header, no dictionary comes
    // back and keyValues is left alone.
    EXPECT_FALSE(ReduvoUtil::createParamKeysDictFromUrlParams("/path/only", &header, &keyValues));
    EXPECT_EQ(header, "/path/only");
    EXPECT_EQ(keyValues, "untouched");

    const auto dict =
        ReduvoUtil::createParamKeysDictFromUrlParams("/p/q?a=1&b&c=2&a=3&d=4=5?e", &header, &keyValues);
    ASSERT_TRUE(dict);
    EXPECT_EQ(header, "/p/q");
    EXPECT_EQ(keyValues, "a=1&b&c=2&a=3&d=4=5?e");
    // The text is split at its first "?". "b" has no "=" and is left out, the later "a=3" replaces
    // "a=1", and "d=4=5?e" keeps just the "4" between its first two equals signs.
    EXPECT_EQ(*dict, (std::map<std::string, std::string>{{"a", "3"}, {"c", "2"}, {"d", "4"}}));
}

TEST_F(ReduvoUtilTest, RangeOfData) {
    using Range = ReduvoUtil::Range;
    // "cd" occurs at 2 and at 4; the first place counts. A range is a position and a length.
    EXPECT_EQ(ReduvoUtil::reduvoRangeOfData("cd", "abcdcd"), (Range{2, 2}));
    EXPECT_EQ(ReduvoUtil::reduvoRangeOfData(std::string("\0\1", 2), std::string("x\0\1", 3)), (Range{1, 2}));
    // A default Range means "not found", and it is also the answer for an empty needle and for one
    // longer than the data.
    EXPECT_EQ(ReduvoUtil::reduvoRangeOfData("zz", "abcd"), Range{});
    EXPECT_EQ(ReduvoUtil::reduvoRangeOfData("", "abcd"), Range{});
    EXPECT_EQ(ReduvoUtil::reduvoRangeOfData("abcde", "abcd"), Range{});
    EXPECT_EQ(ReduvoUtil::firstElementFromArray(plat::Value::array({"x", 2})), plat::Value("x"));
    EXPECT_FALSE(ReduvoUtil::firstElementFromArray(plat::Value::array()));
    EXPECT_FALSE(ReduvoUtil::firstElementFromArray(plat::Value()));
}

TEST_F(ReduvoUtilTest, ClampsAndLocationRounding) {
    EXPECT_EQ(ReduvoUtil::int32FromNSInteger(3000000000LL), 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int, so a plain -2147483648
    // would have a wider type.
    EXPECT_EQ(ReduvoUtil::int32FromNSInteger(-3000000000LL), -2147483647 - 1);
    EXPECT_EQ(ReduvoUtil::int32FromNSInteger(-5), -5);
    EXPECT_EQ(ReduvoUtil::uint32FromNSUInteger(5000000000ULL), 4294967295u);
    EXPECT_EQ(ReduvoUtil::uint32FromNSUInteger(7), 7u);
    // Extra digits are cut off toward zero, not rounded: 37.789 becomes 3778.9, then 3778, then
    // 37.78, and -122.419 becomes -122.41. A negative number of digits leaves the value alone, and
    // a scaled value beyond 32 bits stops at 2147483647 before the division.
    EXPECT_DOUBLE_EQ(ReduvoUtil::reduceLocationPrecision(37.789, 2), 37.78);
    EXPECT_DOUBLE_EQ(ReduvoUtil::reduceLocationPrecision(-122.419, 2), -122.41);
    EXPECT_DOUBLE_EQ(ReduvoUtil::reduceLocationPrecision(-122.419, -1), -122.419);
    EXPECT_DOUBLE_EQ(ReduvoUtil::reduceLocationPrecision(1e12, 2), 2147483647 / 100.0);
}

TEST_F(ReduvoUtilTest, CountersCountOnlyAboveLevelOne) {
    ReduvoUtil::incrementCounter("quiet");
    EXPECT_TRUE(ReduvoUtil::allCounters().empty());
    ReduvoUtil::setLogLevel(2);
    ReduvoUtil::incrementCounter("a");
    ReduvoUtil::incrementCounter("a");
    // A counter that does not exist yet counts from 0, so a first decrement gives -1.
    ReduvoUtil::decrementCounter("b");
    // A call with a location counts under a key of its own, "a_location_here"; the plain "a"
    // therefore stays at 2.
    ReduvoUtil::incrementCounter("a", "here");
    EXPECT_EQ(ReduvoUtil::allCounters(),
              (std::map<std::string, int64_t>{{"a", 2}, {"a_location_here", 1}, {"b", -1}}));
    plat::LogCapture capture;
    ReduvoUtil::printCounters();
    EXPECT_TRUE(capture.contains("=========== Printing All Counters [name, value] ==========="));
    // The name is padded to 100 columns, here 1 letter and 99 blanks, and the value is set to the
    // right in 6.
    EXPECT_TRUE(capture.contains("[a" + std::string(99, ' ') + "=>     2]"));
}

} // namespace
} // namespace analytics
