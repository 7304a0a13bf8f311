/*
 * Runs the store and the file URL helpers against real files under the caches folder, then
 * compares what a call returns, what stays on disk and what was logged. Tests often go behind the
 * store through plat::FileManager to plant or inspect raw bytes, and load them through the store
 * again. Many share one folder, so files left by one test can be met by a later one. The store
 * also remembers a run of failed writes between calls, so its log depends on earlier writes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "AdsTestSupport.h"
#include "ads/net/RZFileUtility.h"
#include "ads/net/RZPersistenceStore.h"
#include "platform/FileManager.h"
#include "platform/KeyedArchiver.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/StoredFile.h"
#include "platform/Value.h"
#include "support/OddThings.h"

using ads::RZFileUtility;
using ads::RZLog;
using ads::RZPersistenceStore;
using adstest::StderrCapture;
using adstest::VerboseLog;
using plat::Value;

namespace {
// Log expectations below spell this folder name out as text, so a new name here has to be carried
// into those strings too.
const std::string kDir = "RZTestDirectory";

std::string pathOf(const std::string& name) {
    return RZPersistenceStore::cachePathInDirectory(kDir, name);
}
bool contains(const std::string& text, const std::string& fragment) {
    return text.find(fragment) != std::string::npos;
}
// An archive damaged in place: every "NSDictionary" in it renamed to a class of the same length.
std::string withMutatedClassName(std::string archive) {
    // The search resumes at the same offset and still moves on, because the match there is gone
    // once its N is overwritten. One byte replaces one byte, so offsets inside the archive stay
    // valid and just the class name is wrong.
    for (size_t at = 0; (at = archive.find("NSDictionary", at)) != std::string::npos;)
        archive[at] = '!';
    return archive;
}
} // namespace

TEST(RZPersistenceStoreTest, DictionariesRoundTripAsKeyedArchives) {
    const Value dict = Value::parse(R"({"events":[{"a":1,"b":"x"}],"n":null,"ok":true,"f":1.5})");
    RZPersistenceStore::persistDictionary(dict, kDir, "batch");
    EXPECT_EQ(RZPersistenceStore::loadObjectInDirectory(kDir, "batch"), dict);
    // The round trip alone would not prove the format, since loading also accepts plain JSON text.
    // The bytes are therefore read past the store and given to the unarchiver.
    auto bytes = plat::FileManager::contentsAtPath(pathOf("batch"));
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(plat::KeyedUnarchiver::unarchiveObjectWithData(*bytes)); // a real archive on disk
    // The exact set means the folder may hold nothing else the store would list: a leftover of
    // another test or a temporary file of the write would fail here.
    auto names = RZPersistenceStore::namesOfFilesInDirectory(kDir);
    ASSERT_TRUE(names);
    EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), std::set<std::string>{"batch"});
    EXPECT_EQ(&RZPersistenceStore::shared(), &RZPersistenceStore::shared());
}

TEST(RZPersistenceStoreTest, ADictionaryThatIsNotJSONIsRefusedAndTheOlderFileStays) {
    VerboseLog verbose;
    RZPersistenceStore::persistDictionary(Value::object({{"v", 1}}), kDir, "keep");
    // A date, raw bytes and NaN have no JSON form. The refusal has to come before the old file is
    // touched, so the value stored first is loaded back after each attempt.
    for (const Value& bad : {Value::object({{"when", plat::makeDate(5)}}),
                             Value::object({{"raw", plat::makeData(std::vector<uint8_t>{1})}}),
                             Value::object({{"nan", std::nan("")}})}) {
        StderrCapture capture;
        RZPersistenceStore::persistDictionary(bad, kDir, "keep");
        EXPECT_TRUE(contains(capture.text(),
                             "Roriziviva (E) | RZPersistenceStore Error: Dictionary is not a valid "
                             "JSON object. "));
        EXPECT_EQ(RZPersistenceStore::loadObjectInDirectory(kDir, "keep"), Value::object({{"v", 1}}));
    }
}

TEST(RZPersistenceStoreTest, AFailedWriteKeepsTheGoodFileItWasReplacing) {
    VerboseLog verbose;
    RZPersistenceStore::persistDictionary(Value::object({{"v", 1}}), kDir, "good");
    // A plain number under the archiver's class tag gives a dictionary that cannot be archived, so
    // this write fails because of its value and not because of the disk.
    const Value unarchivable = Value::object({{plat::kClassTag, 7}});
    StderrCapture capture;
    EXPECT_FALSE(RZPersistenceStore::writeObjectToFile(&unarchivable, kDir, "good"));
    EXPECT_TRUE(contains(capture.text(), "Could not write to file path. \n"));
    EXPECT_EQ(RZPersistenceStore::loadObjectInDirectory(kDir, "good"), Value::object({{"v", 1}}));
    EXPECT_FALSE(RZPersistenceStore::writeObjectToFile(nullptr, kDir, "good"));
    EXPECT_TRUE(contains(capture.text(), "RZPersistenceStore Error: Missing paramters for write operation."));
}

// A disk that fails every file the client writes (a full one) is said once for the run, not
// once per file: the run's later failures go at the verbose flag, and a write that holds ends it.
TEST(RZPersistenceStoreTest, ARunOfFailedWritesIsSaidOnceAtTheErrorFlag) {
    VerboseLog verbose;
    // A folder where each file goes fails the write's last step (its rename), as a full disk
    // fails an earlier one.
    for (const char* name : {"first", "second"})
        ASSERT_TRUE(plat::Paths::createDirectories(pathOf(name) + "/in"));
    const Value dict = Value::object({{"v", 1}});
    // Counts write failures logged under one flag. For E the head is "Roriziviva (E) | Error ",
    // and it counts when the failure text follows within 400 characters of its start, so details
    // between the two may vary. Stepping past the head keeps an entry from being counted twice.
    const auto said = [](const std::string& text, const char* flag) {
        size_t count = 0;
        const std::string head = std::string("Roriziviva (") + flag + ") | Error ";
        for (size_t at = 0; (at = text.find(head, at)) != std::string::npos; at += head.size())
            count += contains(text.substr(at, 400), "Could not write to file path.") ? 1 : 0;
        return count;
    };
    // Whatever an earlier test left: a write that holds.
    ASSERT_TRUE(RZPersistenceStore::writeObjectToFile(&dict, kDir, "third"));
    // The capture starts after the successful write and its text keeps growing, so the counts
    // below are running totals: E goes 1, 2, 4.
    StderrCapture capture;
    EXPECT_FALSE(RZPersistenceStore::writeObjectToFile(&dict, kDir, "first"));
    EXPECT_FALSE(RZPersistenceStore::writeObjectToFile(&dict, kDir, "second"));
    // A second failure of first shows that the run belongs to the store as a whole and not to a
    // file name: three failures give one E and two V.
    EXPECT_FALSE(RZPersistenceStore::writeObjectToFile(&dict, kDir, "first"));
    std::string text = capture.text();
    EXPECT_EQ(said(text, "E"), 1u) << text;
    EXPECT_EQ(said(text, "V"), 2u) << text;
    // A write that holds ends the run: the next failure is a new one.
    EXPECT_TRUE(RZPersistenceStore::writeObjectToFile(&dict, kDir, "third"));
    EXPECT_FALSE(RZPersistenceStore::writeObjectToFile(&dict, kDir, "second"));
    text = capture.text();
    EXPECT_EQ(said(text, "E"), 2u) << text;
    // A dictionary that cannot be archived is no failure of the disk: said each time.
    const Value unarchivable = Value::object({{plat::kClassTag, 7}});
    // The run opened by the last failure of second is still open here. Counted as part of it,
    // these two would be logged under V; both come out under E, taking the total from 2 to 4.
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(RZPersistenceStore::writeObjectToFile(&unarchivable, kDir, "third"));
    text = capture.text();
    EXPECT_EQ(said(text, "E"), 4u) << text;
    EXPECT_EQ(RZPersistenceStore::loadObjectInDirectory(kDir, "third"), dict);
}

TEST(RZPersistenceStoreTest, UnreadableFilesHealAndJSONTextIsAcceptedInPlaceOfAnArchive) {
    VerboseLog verbose;
    // One file content and its outcome: loaded is the value returned, kept tells whether the file
    // is still there afterwards, and log is a fragment to find in the output.
    struct Case {
        std::string bytes;
        std::optional<Value> loaded;
        bool kept;
        const char* log;
    };
    // An archive is tried first, so JSON text logs the unarchive failure even when it is then
    // accepted. An object or array is returned and its file stays. The text abc is no JSON, and 42
    // is JSON but no container; both give nothing and the file goes. The bytes ff fe cannot occur
    // in UTF-8 and get a different message. An archived null yields no object, so its file is
    // removed as well.
    const Case cases[] = {
        {R"({"a":1})", Value::object({{"a", 1}}), true, "Failed to unarchive file json in directory"},
        {"[1,2]", Value::array({1, 2}), true, "Failed to unarchive file json in directory"},
        {"abc", std::nullopt, false, "Failed to create JSON dictionary from file json in directory"},
        {"42", std::nullopt, false, "Failed to create JSON dictionary from file json in directory"},
        {std::string("\xff\xfe{}", 4), std::nullopt, false,
         "Failed to unserialize JSON file json in directory"},
        {*plat::KeyedArchiver::archivedData(Value()), std::nullopt, false, ""},
        // Not a record of a class "!SDictionary" with the archive's references as its fields.
        {withMutatedClassName(*plat::KeyedArchiver::archivedData(Value::parse(R"({"a":[1,2]})"))),
         std::nullopt, false, "Failed to unarchive file json in directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        ASSERT_TRUE(RZPersistenceStore::createFileInDirectory(kDir, "json"));
        ASSERT_TRUE(plat::FileManager::writeAtomically(pathOf("json"), c.bytes));
        StderrCapture capture;
        EXPECT_EQ(RZPersistenceStore::loadObjectInDirectory(kDir, "json"), c.loaded);
        EXPECT_EQ(plat::FileManager::fileExists(pathOf("json")), c.kept);
        EXPECT_TRUE(contains(capture.text(), c.log));
        RZPersistenceStore::loadObjectInDirectory(kDir, "json"); // a healed file is simply gone now
    }
}

TEST(RZPersistenceStoreTest, MissingFilesAndDeletesAreLoggedAtTheirLevels) {
    VerboseLog verbose;
    StderrCapture capture;
    EXPECT_FALSE(RZPersistenceStore::loadObjectInDirectory(kDir, "absent"));
    RZPersistenceStore::deleteFileInDirectory(kDir, std::string("absent"));
    const std::string text = capture.text();
    EXPECT_TRUE(contains(text,
                         "Roriziviva (I) | RZPersistenceStore Error: absent from directory RZTestDirectory "
                         "does not exist "));
    EXPECT_TRUE(contains(text, "Roriziviva (E) | RZPersistenceStore Error "));
    EXPECT_TRUE(contains(text, "Failed to delete file absent from directory RZTestDirectory "));
    EXPECT_FALSE(RZPersistenceStore::namesOfFilesInDirectory("NoSuchDirectory"));
    EXPECT_TRUE(contains(capture.text(), "Failed to get names from directory NoSuchDirectory "));
}

TEST(RZPersistenceStoreTest, NamesThatLeadOutOfTheirFolderAreRefused) {
    VerboseLog verbose;
    const Value v = Value::object({{"a", 1}});
    StderrCapture capture;
    // Each name is tried both as file and as folder, since either part could lead the joined path
    // out of its place.
    for (const char* name : {"../escape", "..", "a/b", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(RZPersistenceStore::writeObjectToFile(&v, kDir, name));
        EXPECT_FALSE(RZPersistenceStore::writeObjectToFile(&v, name, "file"));
        EXPECT_FALSE(RZPersistenceStore::loadObjectInDirectory(kDir, name));
    }
    // If the parts were simply joined, RZTestDirectory/../escape would land beside the folder, and
    // this is the path where it would show.
    EXPECT_FALSE(plat::FileManager::fileExists(plat::Paths::caches() + "/escape"));
    EXPECT_TRUE(contains(capture.text(), "'RZTestDirectory' / '../escape' is not a plain file name."));
}

TEST(RZPersistenceStoreTest, DeletingADirectoryTakesEverythingAndPurgeKeepsFilesAtTheLimit) {
    RZPersistenceStore::persistDictionary(Value::object({{"a", 1}}), "RZDoomed", "one");
    RZPersistenceStore::persistDictionary(Value::object({{"b", 2}}), "RZDoomed", "two");
    RZPersistenceStore::deleteDirectory("RZDoomed");
    // With no file name the store gives the path of the folder itself, so this checks that the
    // folder went along with its two files.
    EXPECT_FALSE(
        plat::FileManager::fileExists(RZPersistenceStore::cachePathInDirectory("RZDoomed", std::nullopt)));

    const std::string folder = plat::Paths::caches() + "/purge";
    ASSERT_TRUE(plat::FileManager::createDirectory(folder, true));
    // The sizes sit on both sides of the limit of 1000: 1001 bytes is over it and is deleted, 1000
    // is equal to it and stays.
    ASSERT_TRUE(plat::FileManager::writeAtomically(folder + "/big", std::string(1001, 'x')));
    ASSERT_TRUE(plat::FileManager::writeAtomically(folder + "/edge", std::string(1000, 'x')));
    RZPersistenceStore::deleteItemsInDirectory(folder, 1000);
    EXPECT_FALSE(plat::FileManager::fileExists(folder + "/big"));
    EXPECT_TRUE(plat::FileManager::fileExists(folder + "/edge"));
}

TEST(RZFileUtilityTest, MovesListingsAndSizesOverFileURLs) {
    VerboseLog verbose;
    const std::string from = plat::Paths::caches() + "/from", to = plat::Paths::caches() + "/to";
    ASSERT_TRUE(plat::FileManager::createDirectory(from, true));
    ASSERT_TRUE(plat::FileManager::createDirectory(to, true));
    ASSERT_TRUE(plat::FileManager::writeAtomically(from + "/a", "12345"));
    ASSERT_TRUE(plat::FileManager::writeAtomically(from + "/.hidden", "h"));
    ASSERT_TRUE(plat::FileManager::writeAtomically(to + "/b", "old"));
    ASSERT_TRUE(plat::FileManager::writeAtomically(from + "/b", "new"));
    const std::string fromURL = plat::Paths::fileURLForPath(from), toURL = plat::Paths::fileURLForPath(to);

    auto listing = RZFileUtility::getContentsOfFolderAtURL(fromURL);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->size(), 2u); // the hidden file is skipped
    {
        StderrCapture capture;
        EXPECT_FALSE(RZFileUtility::moveFileAtURL(fromURL + "/b", toURL + "/b")); // onto an existing file
        EXPECT_EQ(capture.text(), "");
    }
    // The clash over b does not stop the move: a arrives in the target, while b there keeps "old"
    // instead of being overwritten by "new".
    RZFileUtility::moveAllFilesFromPath(from, to);
    EXPECT_EQ(plat::FileManager::contentsAtPath(to + "/a"), "12345");
    EXPECT_EQ(plat::FileManager::contentsAtPath(to + "/b"), "old");
    EXPECT_EQ(RZFileUtility::sizeOfFileAtPath(to + "/a"), 5);
    EXPECT_EQ(RZFileUtility::sizeOfFileAtURL(toURL + "/missing"), 0);
    EXPECT_TRUE(RZFileUtility::folderExistsAtURL(toURL + "/a")); // a plain file counts
    EXPECT_FALSE(RZFileUtility::folderExistsAtURL(std::nullopt));
    EXPECT_FALSE(RZFileUtility::folderExistsAtURL("http://example.com/x"));
    EXPECT_FALSE(RZFileUtility::getContentsOfFolderAtPath(from + "/none"));
    EXPECT_TRUE(RZFileUtility::removeFileAtURL(toURL + "/a"));
    EXPECT_FALSE(RZFileUtility::removeFileAtURL(toURL + "/a"));
    EXPECT_TRUE(RZFileUtility::removeFolderAtPath(from));
    EXPECT_FALSE(RZFileUtility::folderExistsAtPath(from));
    EXPECT_EQ(RZFileUtility::urlForCachesDirectory(), plat::Paths::fileURLForPath(plat::Paths::caches()));
    EXPECT_EQ(RZFileUtility::urlForTempDirectory(), plat::Paths::fileURLForPath(plat::Paths::tmp()));
}

// A file far larger than anything the client stores (the session file, say) is not read into
// memory: it is set aside, hidden from the folder's readers, with one line.
TEST(RZPersistenceStoreTest, AFileOverTheCapIsSetAsideUnreadWithOneLogLine) {
    VerboseLog verbose;
    // truncate does not create a file, so one has to be stored before it can be stretched to four
    // times the cap.
    RZPersistenceStore::persistDictionary(Value::object({{"v", 1}}), kDir, "session");
    const std::string path = pathOf("session");
    ASSERT_EQ(::truncate(path.c_str(), RZPersistenceStore::kMaxFileBytes * 4), 0); // sparse: no real bytes
    StderrCapture capture;
    EXPECT_FALSE(RZPersistenceStore::loadObjectInDirectory(kDir, "session"));
    const std::string log = capture.text();
    EXPECT_TRUE(contains(log, "too large")) << log;
    size_t lines = 0;
    // Counts line prefixes rather than line breaks, so a message that spans several lines is still
    // one.
    for (size_t at = log.find(RZLog::kLineFormatPrefix); at != std::string::npos;
         at = log.find(RZLog::kLineFormatPrefix, at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_FALSE(plat::FileManager::fileExists(path));
    const std::string aside = pathOf(std::string(".session") + RZPersistenceStore::kAsideSuffix);
    // The full size under the aside name shows that the file was moved whole, not cut or replaced.
    EXPECT_EQ(plat::FileManager::attributesOfItem(aside)->size, RZPersistenceStore::kMaxFileBytes * 4);
    // The next one stored under the name is read as usual.
    RZPersistenceStore::persistDictionary(Value::object({{"v", 2}}), kDir, "session");
    EXPECT_EQ(RZPersistenceStore::loadObjectInDirectory(kDir, "session"), Value::object({{"v", 2}}));
    RZPersistenceStore::deleteDirectory(kDir);
}

// Whatever stands in place of a stored file (the session's, say) is never waited on: it is set
// aside, hidden, once and with one line, and the next file stored under the name reads as usual.
// A file whose read only fails is no damage: it stays.
TEST(RZPersistenceStoreTest, AnOddThingInPlaceOfAFileIsSetAsideOnceWithOneLine) {
    const std::string name = "rz_previous_session_info";
    const std::string path = pathOf(name);
    const std::string aside = pathOf("." + name + RZPersistenceStore::kAsideSuffix);
    for (const auto& thing : testsupport::oddThings()) {
        SCOPED_TRACE(thing.name);
        RZPersistenceStore::persistDictionary(Value::object({{"v", 1}}), kDir, name);
        thing.put(path);
        // Starts out holding a value on purpose: the check for no value further down can then pass
        // only if the load ran and returned nothing.
        std::optional<Value> loaded = Value();
        if (std::string(thing.name) == "a file no one may open") {
            // Its read only fails: the file may be whole, and stays for a later read.
            plat::LogCapture log;
            EXPECT_TRUE(testsupport::endsWithin(
                5, path, [&] { loaded = RZPersistenceStore::loadObjectInDirectory(kDir, name); }));
            EXPECT_FALSE(loaded);
            EXPECT_TRUE(plat::FileManager::fileExists(path));
            EXPECT_FALSE(contains(log.text(), "moved it")) << log.text();
            // The file stays at its path in this case, so the checks for a moved one do not apply.
            // The next round, if there is one, stores over it.
            continue;
        }
        {
            plat::LogCapture log;
            // The load runs under a limit, so a thing that would block its reader shows up as a
            // failed check.
            EXPECT_TRUE(testsupport::endsWithin(
                5, path, [&] { loaded = RZPersistenceStore::loadObjectInDirectory(kDir, name); }));
            EXPECT_FALSE(loaded);
            EXPECT_EQ(log.lines().size(), 1u) << log.text();
            EXPECT_TRUE(contains(log.text(), path)) << log.text();
        }
        EXPECT_FALSE(plat::FileManager::fileExists(path));
        EXPECT_TRUE(plat::StoredFile::standsThere(aside));
        // The second load finds the place empty. A new capture keeps the first load's line out of
        // the check that the path is not named again.
        plat::LogCapture next;
        EXPECT_TRUE(testsupport::endsWithin(
            5, path, [&] { loaded = RZPersistenceStore::loadObjectInDirectory(kDir, name); }));
        EXPECT_FALSE(loaded);
        EXPECT_FALSE(contains(next.text(), path)) << next.text();
        RZPersistenceStore::persistDictionary(Value::object({{"v", 2}}), kDir, name);
        EXPECT_EQ(RZPersistenceStore::loadObjectInDirectory(kDir, name), Value::object({{"v", 2}}));
    }
    RZPersistenceStore::deleteDirectory(kDir);
}
