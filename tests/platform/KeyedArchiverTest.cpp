/*
 * Round-trips values through KeyedArchiver and KeyedUnarchiver, in memory and through files, and
 * checks that both refuse what could not survive the trip. Good archives come from the archiver
 * itself; damaged ones are written by hand as JSON for the "$objects" list and serialized with
 * Plist, so a single reference or class name can be wrong while the rest stays well formed.
 * Refusals are checked by an empty result and, in most tests, by what the Error holds. The file
 * tests write first and then read the same path back, so what counts is what is left on disk.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/FileManager.h"
#include "platform/KeyedArchiver.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/Value.h"

using plat::KeyedArchiver;
using plat::KeyedUnarchiver;
using plat::Value;

TEST(KeyedArchiverTest, EveryKindOfValueRoundTrips) {
    // The class tag is what makes this object a record rather than a dictionary. It is tried alone
    // and again nested in a dictionary, since the tag has to survive at both depths.
    Value record = Value::object();
    record[plat::kClassTag] = "RZAdUnitData";
    record["templateId"] = "t1";
    record["files"] = Value::array({1, 2});
    const Value cases[] = {
        Value("text"),
        Value(""),
        Value(42),
        Value(-7),
        Value(3.25),
        Value(true),
        Value(false),
        Value(nullptr),
        plat::makeData(std::vector<uint8_t>{0, 1, 255}),
        plat::makeDate(1700000000.5),
        Value::array(),
        Value::object(),
        Value::parse(R"({"a":1,"b":[true,null,"x",{"c":2.5}],"d":{}})"),
        record,
        Value::object({{"nested", record}, {"when", plat::makeDate(0)}}),
    };
    for (const Value& v : cases) {
        SCOPED_TRACE(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        auto bytes = KeyedArchiver::archivedData(v);
        ASSERT_TRUE(bytes);
        auto back = KeyedUnarchiver::unarchiveObjectWithData(*bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, v);
    }
}

TEST(KeyedArchiverTest, ArchivesHaveThePlatformLayoutAndTellRecordsFromDictionaries) {
    Value record = Value::object({{plat::kClassTag, "RZTrackSession"}, {"id", "s"}});
    // Both elements hold id "s" and differ only in the class tag, so nothing but the archived
    // class name can tell them apart when they are read back.
    auto bytes = KeyedArchiver::archivedData(Value::array({record, Value::object({{"id", "s"}})}));
    ASSERT_TRUE(bytes);
    auto plist = plat::Plist::parse(*bytes);
    ASSERT_TRUE(plist);
    EXPECT_EQ((*plist)["$archiver"], "NSKeyedArchiver");
    EXPECT_EQ((*plist)["$version"], 100000);
    // Index 0 is taken by "$null", which is why the hand-written archives in the tests below put
    // their root object at index 1.
    EXPECT_EQ((*plist)["$objects"][0], "$null");
    EXPECT_TRUE((*plist)["$top"]["root"].contains("CF$UID"));
    // The searches below rely on dump() without arguments writing no space after a colon.
    // Searching the text also avoids fixing at which index the class entries stand.
    const std::string text = plist->dump();
    EXPECT_NE(text.find("\"$classname\":\"RZTrackSession\""), std::string::npos);
    EXPECT_NE(text.find("\"$classname\":\"NSDictionary\""), std::string::npos);
    auto back = KeyedUnarchiver::unarchiveObjectWithData(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[0][plat::kClassTag], "RZTrackSession");
    // The name NSDictionary is in the archive but must not come back as a tag, or a plain
    // dictionary would turn into a record.
    EXPECT_FALSE((*back)[1].contains(plat::kClassTag));
}

TEST(KeyedArchiverTest, AnythingThatIsNotAnArchiveIsRefusedWithAnError) {
    auto good = *KeyedArchiver::archivedData(Value::object({{"a", 1}}));
    // Each {"CF$UID": n} is an index into the objects list. The root can be replaced so that the
    // last case can pass a string where a reference belongs.
    auto archiveOf = [](const std::string& objectsJson, const std::string& root = R"({"CF$UID":1})") {
        Value a = Value::object();
        a["$archiver"] = "NSKeyedArchiver";
        a["$version"] = 100000;
        a["$top"] = Value::object({{"root", Value::parse(root)}});
        a["$objects"] = Value::parse(objectsJson);
        return plat::Plist::serialize(a).value();
    };
    // The first five fail before any object is looked up: no bytes, plain JSON, a header with
    // nothing usable after it, half an archive, and a valid property list without the archive
    // keys. The others have the outer layout right and break one thing inside it. In the
    // self-containing array, object 1 lists reference 1 as its element, so following references
    // without keeping track would never end.
    const std::string cases[] = {
        "",
        "{\"a\":1}",
        "bplist00garbage",
        good.substr(0, good.size() / 2),
        plat::Plist::serialize(Value::object({{"a", 1}})).value(),
        archiveOf(R"(["$null"])"),                            // root past the end
        archiveOf(R"(["$null", {"$class": {"CF$UID": 9}}])"), // class past the end
        archiveOf(R"(["$null", {"NS.objects": [], "$class": {"CF$UID": 2}}, {"$classname": 5}])"),
        archiveOf(R"(["$null", {"NS.objects": [{"CF$UID": 1}], "$class": {"CF$UID": 2}},
                       {"$classname": "NSArray"}])"),           // contains itself
        archiveOf(R"(["$null", {"NS.keys": [{"CF$UID": 3}], "NS.objects": [], "$class": {"CF$UID": 2}},
                       {"$classname": "NSDictionary"}, "k"])"), // keys without values
        archiveOf(R"(["$null", {"$class": {"CF$UID": 2}}, {"$classname": "NSDate"}])"),
        archiveOf(R"(["$null", "x"])", R"("not a uid")"),
    };
    for (const std::string& bytes : cases) {
        // Gives the index of the case. This works only because the loop variable is a reference
        // into the array; a copy would have an unrelated address.
        SCOPED_TRACE(&bytes - cases);
        plat::Error error;
        EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectWithData(bytes, &error));
        EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
        EXPECT_EQ(error.code, plat::kKeyedArchiveReadCorruptError);
    }
    plat::Error error;
    // A class tag has to be a string, so the number 3 is refused when writing.
    EXPECT_FALSE(KeyedArchiver::archivedData(Value::object({{plat::kClassTag, 3}}), &error));
    EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectWithFile(plat::Paths::caches() + "/missing", &error));
    EXPECT_EQ(error.code, 260);
}

namespace {

// A keyed archive with the given $objects, its root the object at index 1.
std::string archiveOf(const std::string& objectsJson) {
    Value a = Value::object();
    a["$archiver"] = "NSKeyedArchiver";
    a["$version"] = 100000;
    a["$top"] = Value::object({{"root", Value::parse(R"({"CF$UID":1})")}});
    // Callers pass the whole list with "$null" included, so reference 2 in their JSON is the third
    // entry.
    a["$objects"] = Value::parse(objectsJson);
    return plat::Plist::serialize(a).value();
}

} // namespace

// What decodes archives again and decodes to the same value: a store that reads an archive never
// turns a damaged file into a different valid one.
TEST(KeyedArchiverTest, ArchivesThatCouldNotReadBackTheSameAreRefused) {
    struct Case {
        const char* what;
        std::string objects;
    };
    // In the third case key 3 is "$class" and value 4 is "NSArray", so the decoded dictionary
    // would look just like a record tagged NSArray, which the archiver refuses to write. In the
    // first, one changed letter makes the array's class an unknown name, so its reference list
    // would be taken for a record's field.
    const std::vector<Case> cases = {
        {"a record of a mutated class name with its references inline",
         R"(["$null", {"NS.objects": [{"CF$UID": 3}], "$class": {"CF$UID": 2}}, {"$classname": "!SArray"}, "x"])"},
        {"a record with a dictionary inline",
         R"(["$null", {"f": {"$class": "NSArray"}, "$class": {"CF$UID": 2}}, {"$classname": "Foo"}])"},
        {"a dictionary with the key $class",
         R"(["$null", {"NS.keys": [{"CF$UID": 3}], "NS.objects": [{"CF$UID": 4}], "$class": {"CF$UID": 2}},
             {"$classname": "NSDictionary"}, "$class", "NSArray"])"},
        {"a dictionary that reads as a date",
         R"(["$null", {"NS.keys": [{"CF$UID": 3}], "NS.objects": [{"CF$UID": 4}], "$class": {"CF$UID": 2}},
             {"$classname": "NSDictionary"}, "$date", 0.1])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plat::Error error;
        EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectWithData(archiveOf(c.objects), &error));
        EXPECT_EQ(error.code, plat::kKeyedArchiveReadCorruptError);
    }

    // Scalars stored inline in a record are its fields, and archive back the same.
    auto record = KeyedUnarchiver::unarchiveObjectWithData(
        archiveOf(R"(["$null", {"n": 3, "s": "x", "$class": {"CF$UID": 2}}, {"$classname": "Foo"}])"));
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, Value::parse(R"({"$class": "Foo", "n": 3, "s": "x"})"));
    EXPECT_EQ(KeyedUnarchiver::unarchiveObjectWithData(*KeyedArchiver::archivedData(*record)), *record);
}

// A record tagged with one of these names would be stored under the same class name as a real
// value of that class, and a reader could not tell them apart. The error has to name the class
// refused.
TEST(KeyedArchiverTest, RecordsClaimingAValueClassAreNotArchived) {
    for (const char* name : {"NSArray", "NSDictionary", "NSDate", "NSString", "NSData", "NSNull"}) {
        SCOPED_TRACE(name);
        plat::Error error;
        EXPECT_FALSE(
            KeyedArchiver::archivedData(Value::object({{plat::kClassTag, name}, {"NS.objects", 1}}), &error));
        EXPECT_NE(error.localizedDescription().find(name), std::string::npos);
    }
}

TEST(KeyedArchiverTest, ArchivingToAFileIsAtomicAndReadsBack) {
    const std::string folder = plat::Paths::caches() + "/archives";
    ASSERT_TRUE(plat::FileManager::createDirectory(folder, true));
    const std::string path = folder + "/archive.bin";
    ASSERT_TRUE(KeyedArchiver::archiveRootObject(Value::object({{"v", 1}}), path));
    // The second write goes over an existing file, so reading 2 below shows that it was replaced.
    // The folder must hold nothing else, as the count of names would include it.
    ASSERT_TRUE(KeyedArchiver::archiveRootObject(Value::object({{"v", 2}}), path));
    auto back = KeyedUnarchiver::unarchiveObjectWithFile(path);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["v"], 2);
    auto names = plat::FileManager::contentsOfDirectory(folder);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 1u); // no temporary left behind
}

TEST(KeyedArchiverTest, AValueThatCannotBeWrittenFailsAndLeavesTheGoodFile) {
    const std::string folder = plat::Paths::caches() + "/archives-refused";
    ASSERT_TRUE(plat::FileManager::createDirectory(folder, true));
    const std::string path = folder + "/archive.bin";
    // A good file has to be there first, so that each refused write has something it could damage.
    ASSERT_TRUE(KeyedArchiver::archiveRootObject(Value::object({{"v", 1}}), path));
    // The bad bytes stand in a bare string, at the end of a dictionary's value ("\xC3" opens a
    // two-byte UTF-8 sequence that never finishes) and in a key nested inside an array after a
    // valid element. A check of top-level strings or of values alone would miss some of them.
    for (const Value& bad : {Value("\xFF\xFE"), Value::object({{"name", "caf\xC3"}}),
                             Value::array({"ok", Value::object({{"\xC3", 1}})})}) {
        // With the default error handler dump() throws on invalid UTF-8, which would end the test
        // before the archiver is tried.
        SCOPED_TRACE(bad.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        plat::Error error;
        EXPECT_FALSE(KeyedArchiver::archivedData(bad, &error));
        EXPECT_FALSE(error.domain.empty());
        EXPECT_FALSE(KeyedArchiver::archiveRootObject(bad, path));
        auto back = KeyedUnarchiver::unarchiveObjectWithFile(path);
        ASSERT_TRUE(back);
        EXPECT_EQ((*back)["v"], 1);
    }
}
