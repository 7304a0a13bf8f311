/*
 * Builds small resource folders on disk and checks how plat::Bundle finds files in them, reads
 * property lists and looks up localised strings. Each fixture test fills its own folder through
 * put() before it constructs a Bundle on it, then compares the returned paths, values and texts
 * with what it wrote. Reports of bad or missing files are observed through plat::LogCapture, which
 * has to exist before the call that logs. One test stands apart: it reads the built assets named
 * by PINGPONG_BUNDLE and is skipped when that variable is not set.
 */
#include "platform/Bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/Value.h"

namespace {

namespace fs = std::filesystem;
using plat::Bundle;
using plat::Value;

// A bundle folder of the test's own making.
class BundleTest : public testing::Test {
protected:
    // The test's name keeps its folder apart from those of the other tests, and removing the
    // folder first drops whatever an earlier run left in it. PINGPONG_HOME must be set, because a
    // std::string cannot be built from the null that getenv() gives otherwise.
    void SetUp() override {
        root_ = std::string(std::getenv("PINGPONG_HOME")) + "/bundle-" +
                testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root_);
        fs::create_directories(root_);
    }

    // Parent folders are created on the way, so a name such as art/deep/net.png needs no
    // preparation. ASSERT_TRUE returns from put() only: after a failed write the test is marked as
    // failed but still goes on.
    void put(const std::string& relative, const std::string& bytes) {
        const fs::path path = fs::path(root_) / relative;
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(plat::Paths::writeFileAtomically(path.string(), bytes));
    }

    // Has no trailing slash; expected paths are made by appending "/..." to it.
    std::string root_;
};

TEST(MainBundleTest, IsTheBuiltAssetsFolderWithItsInfoAndStrings) {
    const char* configured = std::getenv("PINGPONG_BUNDLE");
    if (!configured)
        GTEST_SKIP() << "PINGPONG_BUNDLE is set by ctest to the built assets";
    Bundle& main = Bundle::mainBundle();
    EXPECT_EQ(main.resourcePath(), configured);
    EXPECT_EQ(main.bundleIdentifier(), "com.pingpong.tablet");
    EXPECT_EQ(main.version(), "1.0");
    EXPECT_EQ(main.objectForInfoDictionaryKey("CFBundleVersion"), "1");
    // A key without a text also comes back as itself, so this line would pass without a strings
    // table. Player1Key, whose text differs from the key, proves that one was read.
    EXPECT_EQ(main.localizedString("Cancel"), "Cancel");
    EXPECT_EQ(main.localizedString("Player1Key"), "Player 1");
}

TEST_F(BundleTest, PathForResourceLooksInTheRootThenTheShallowestSubfolder) {
    put("ball.png", "root");
    // Two files called net.png: the one nearer the root has to win, although the deeper one is
    // written first.
    put("art/deep/net.png", "deep");
    put("art/net.png", "shallow");
    put("sounds/hit.caf", "x");
    put("README", "x");
    // Lands beside root_, so the file really exists when the lookup below refuses it. SetUp() does
    // not remove it, as it lies outside the test's folder.
    put("../outside.txt", "x");
    // The slash at the end has to be dropped, or it would be doubled in the paths compared below.
    Bundle b(root_ + "/");
    EXPECT_EQ(b.resourcePath(), root_);
    EXPECT_EQ(b.pathForResource("ball", "png"), root_ + "/ball.png");
    // An extension that the name already carries is not added again, so this is not ball.png.png.
    EXPECT_EQ(b.pathForResource("ball.png", "png"), root_ + "/ball.png");
    EXPECT_EQ(b.pathForResource("ball.png", ""), root_ + "/ball.png");
    EXPECT_EQ(b.pathForResource("net", "png"), root_ + "/art/net.png");
    // The extension may come with its dot and still gives hit.caf, not hit..caf.
    EXPECT_EQ(b.pathForResource("hit", ".caf"), root_ + "/sounds/hit.caf");
    // There is no deep folder directly in the root: a name with a folder in it is matched below
    // the subfolders as well, here under art.
    EXPECT_EQ(b.pathForResource("deep/net", "png"), root_ + "/art/deep/net.png");
    EXPECT_EQ(b.pathForResource("README", ""), root_ + "/README");
    EXPECT_EQ(b.pathForResource("missing", "png"), "");
    // The extension has to match too: ball exists only as a png, and an empty path is the answer
    // for whatever is not found.
    EXPECT_EQ(b.pathForResource("ball", "jpg"), "");
    EXPECT_EQ(b.pathForResource("", ""), "");
    EXPECT_EQ(b.pathForResource("art", ""), "") << "folders are not resources";
    EXPECT_EQ(b.pathForResource("../outside", "txt"), "") << "names may not leave the bundle";
    EXPECT_EQ(b.pathForResource(root_ + "/ball", "png"), "") << "nor be absolute";
}

// A folder such as /tmp can hold another build's assets somewhere below it: they belong to that
// bundle, and the folder itself stays without resources, so a start from it is refused.
TEST_F(BundleTest, ASubfolderThatIsABundleOfItsOwnLendsNothing) {
    const std::string info =
        plat::Plist::serialize(Value{{"CFBundleIdentifier", "com.other"}}, plat::Plist::Format::Xml).value();
    // The Info.plist makes assets a bundle of its own; shots below has none and stays part of the
    // outer folder.
    put("other/build/assets/Info.plist", info);
    put("other/build/assets/ball.png", "theirs");
    put("other/build/assets/Localizable.strings", "\"OK\" = \"Theirs\";\n");
    put("shots/net.png", "ours");
    Bundle folder(root_);
    // All three names exist further down, so an empty answer means that the search stopped at the
    // inner bundle, not that the files are missing.
    for (const char* name : {"Info.plist", "ball.png", "Localizable.strings"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(folder.pathForResource(name, ""), "");
    }
    EXPECT_EQ(folder.pathForResource("net", "png"), root_ + "/shots/net.png")
        << "plain subfolders are searched";
    // The inner table would have given "Theirs"; getting the key back shows that it was not used.
    EXPECT_EQ(folder.localizedString("OK"), "OK");
    {
        // Asking for an identifier without an Info.plist logs a message; the capture takes it up
        // for this block, and nothing is asserted about it.
        plat::LogCapture log;
        EXPECT_EQ(folder.bundleIdentifier(), "");
    }
    EXPECT_EQ(folder.pathForResource("other/build/assets/ball", "png"),
              root_ + "/other/build/assets/ball.png")
        << "a path named from the folder is taken as named";

    // Opened directly, the same folder does give its resources: they are hidden only from a search
    // that starts further up.
    Bundle other(root_ + "/other/build/assets");
    EXPECT_EQ(other.bundleIdentifier(), "com.other");
    EXPECT_EQ(other.pathForResource("ball", "png"), root_ + "/other/build/assets/ball.png");
}

TEST_F(BundleTest, ClassicStringsFileWithCommentsEscapesAndUnquotedTokens) {
    // The block comment holds quotes, an equals sign and a semicolon, so a reader that looked for
    // pairs before removing comments would trip over it.
    put("Localizable.strings", "/* A block comment\n   over two lines with \"quotes\" = \"and\"; */\n"
                               "\"OK\" = \"OK\";\n"
                               "// a line comment \"Ignored\" = \"x\";\n"
                               "\"Quote\" = \"She said \\\"hi\\\"\";  /* trailing */\n"
                               "\"Lines\"=\"one\\ntwo\\tthree \\\\ end\";\n"
                               "\"Unicode\" = \"caf\\U00e9 \\U263A\";\n"
                               "\"Literal\" = \"caf\xC3\xA9 // not a comment /* nor this */\";\n"
                               "Bare_key.1 = bare-value;\n"
                               "\"Alone\";\n");
    Bundle b(root_);
    struct Case {
        const char* key;
        const char* value;
    };
    // \U takes four hex digits and yields UTF-8: 00e9 becomes C3 A9 and 263A becomes E2 98 BA.
    // Comment marks inside quotes stay text, as Literal shows. Ignored comes back as its key,
    // because its pair stands in a line comment and was never an entry.
    for (const Case& c :
         {Case{"OK", "OK"}, Case{"Quote", "She said \"hi\""}, Case{"Lines", "one\ntwo\tthree \\ end"},
          Case{"Unicode", "caf\xC3\xA9 \xE2\x98\xBA"},
          Case{"Literal", "caf\xC3\xA9 // not a comment /* nor this */"}, Case{"Bare_key.1", "bare-value"},
          Case{"Alone", "Alone"}, Case{"Ignored", "Ignored"}, Case{"MissingKey", "MissingKey"}}) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(b.localizedString(c.key), c.value);
    }
}

TEST_F(BundleTest, StringsFilesInUtf16AndAsPropertyListsAreRead) {
    // UTF-16 little-endian with its byte-order mark, in a localisation subfolder.
    std::string utf16 = "\xFF\xFE";
    // An ASCII character in UTF-16 little-endian is its own byte followed by a zero byte.
    for (char c : std::string("\"Hello\" = \"Hall"))
        utf16 += std::string{c, '\0'};
    // U+00F6 in the same byte order, expected back as the UTF-8 bytes C3 B6. The length has to be
    // given, since the zero byte would otherwise end the string after F6.
    utf16 += std::string("\xF6\x00", 2);
    for (char c : std::string("\";\n"))
        utf16 += std::string{c, '\0'};
    put("de.lproj/Greetings.strings", utf16);
    put("Menu.strings",
        plat::Plist::serialize(Value{{"Play", "Play now"}, {"Count", 3}}, plat::Plist::Format::Xml).value());
    put("Binary.strings", plat::Plist::serialize(Value{{"Quit", "Quit game"}}).value());
    Bundle b(root_);
    EXPECT_EQ(b.localizedString("Hello", "Greetings"), "Hall\xC3\xB6");
    // Starts before Menu is first read, so the message about its number is caught whether loading
    // or the lookup writes it.
    plat::LogCapture log;
    EXPECT_EQ(b.localizedString("Play", "Menu"), "Play now");
    EXPECT_EQ(b.localizedString("Count", "Menu"), "Count") << "only strings are localised texts";
    EXPECT_TRUE(log.contains("not strings"));
    EXPECT_EQ(b.localizedString("Quit", "Binary"), "Quit game");
    EXPECT_EQ(b.localizedString("Hello", "NoSuchTable"), "Hello");
    EXPECT_EQ(b.localizedString("Hello"), "Hello") << "no Localizable table in this bundle";
}

// Each case breaks a table in a different way. An error in the middle of the text leaves the
// entries before it usable, so First still gives "1"; if the bytes cannot be decoded or the
// property list cannot be parsed, nothing is kept and First comes back as its key.
TEST_F(BundleTest, MalformedStringsFilesAreReportedOnceAndKeepWhatWasRead) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;
        bool firstKept;
    };
    const Case cases[] = {
        {"unterminated string", "\"First\" = \"1\";\n\"Second\" = \"2;\n", "unterminated", true},
        {"missing semicolon", "\"First\" = \"1\";\n\"Second\" = \"2\"\n\"Third\" = \"3\";\n", "expected ';'",
         true},
        {"missing value", "\"First\" = \"1\";\n\"Second\" = ;\n", "value", true},
        {"unterminated comment", "\"First\" = \"1\";\n/* never closed\n", "comment", true},
        {"bad escape", "\"First\" = \"1\";\n\"Second\" = \"\\Uzzzz\";\n", "escape", true},
        {"invalid UTF-8", "\"First\" = \"\xFF\";\n", "neither UTF-8 nor UTF-16", false},
        {"odd UTF-16", "\xFF\xFE\x22", "odd number", false},
        {"corrupt property list", "<plist><dict><key>First</key></dict></plist>", "malformed", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new name for each case, because the files gather in one folder and the logged message
        // must name the right one.
        const std::string table = "Table" + std::to_string(n++);
        put(table + ".strings", c.text);
        Bundle b(root_);
        // Created after the Bundle and before the first lookup: the error has to be reported by
        // the lookup, not by the constructor.
        plat::LogCapture log;
        EXPECT_EQ(b.localizedString("First", table), c.firstKept ? "1" : "First");
        // Only the missing semicolon case contains Third, as a well-formed entry after the error.
        // Its key coming back shows that reading stops at the error and does not resume with the
        // next entry.
        EXPECT_EQ(b.localizedString("Third", table), "Third");
        EXPECT_TRUE(log.contains(c.error)) << log.text();
        EXPECT_TRUE(log.contains(table));
        // Emptied so that any text found afterwards can only come from the next lookup.
        log.clear();
        b.localizedString("Second", table);
        EXPECT_EQ(log.text(), "") << "a bad table is reported once";
    }
}

TEST_F(BundleTest, PropertyListsLoadAndBadOnesGiveNullWithALogLine) {
    put("localMoreGames.plist",
        plat::Plist::serialize(Value::array({Value{{"name", "Tennis"}, {"url", "http://example.com"}}}),
                               plat::Plist::Format::Xml)
            .value());
    put("broken.plist", "<plist><array><string>x</string>");
    Bundle b(root_);
    EXPECT_EQ(b.propertyList("localMoreGames"),
              Value::array({Value{{"name", "Tennis"}, {"url", "http://example.com"}}}));
    plat::LogCapture log;
    // Null is the result both for a file that cannot be parsed and for one that does not exist;
    // the log line names the file in question.
    EXPECT_TRUE(b.propertyList("broken").is_null());
    EXPECT_TRUE(log.contains("broken"));
    log.clear();
    EXPECT_TRUE(b.propertyList("absent").is_null());
    EXPECT_TRUE(log.contains("absent"));
}

TEST_F(BundleTest, InfoDictionaryGivesIdentifierAndVersionsOrEmptyWhenMissing) {
    put("Info.plist", plat::Plist::serialize(Value{{"CFBundleIdentifier", "com.example.game"},
                                                   {"CFBundleShortVersionString", "2.1"},
                                                   {"CFBundleVersion", "210"}},
                                             plat::Plist::Format::Xml)
                          .value());
    Bundle b(root_);
    EXPECT_EQ(b.bundleIdentifier(), "com.example.game");
    EXPECT_EQ(b.version(), "2.1");
    EXPECT_EQ(b.objectForInfoDictionaryKey("CFBundleVersion"), "210");
    // An absent key gives null, whereas the identifier and version of a bundle without an
    // Info.plist are empty strings.
    EXPECT_TRUE(b.objectForInfoDictionaryKey("UISupportedInterfaceOrientations").is_null());

    plat::LogCapture log;
    // Opening a folder that does not exist is no error in itself; the missing Info.plist is
    // logged, and the getters answer with empty values.
    Bundle empty(root_ + "/nowhere");
    EXPECT_EQ(empty.bundleIdentifier(), "");
    EXPECT_EQ(empty.version(), "");
    EXPECT_TRUE(log.contains("Info.plist"));
    log.clear();
    EXPECT_TRUE(empty.objectForInfoDictionaryKey("CFBundleVersion").is_null());
    EXPECT_EQ(log.text(), "") << "reported once";
}

} // namespace
