// The watch extension's session, its report and the bridge to a paired watch.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "AgentStateFixture.h"
#include "AnalyticsTestSupport.h"
#include "ChildProcess.h"
#include "FacadeFixture.h"
#include "SessionReportDecoder.h"
#include "analytics/ReduvoAutoIncrement.h"
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoReportSender.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoWatchConnectivity.h"
#include "analytics/ReduvoWatchSession.h"
#include "analytics/ReduvoiOSUtil.h"
#include "analytics/ReportBlocks.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/Value.h"
#include "support/AnalyticsService.h"
#include "support/LoopbackWatchConnectivity.h"
#include "support/VirtualTime.h"

namespace analytics {
namespace {

namespace fs = std::filesystem;
using test::decodeWatchBody;
using test::FieldReader;
using test::WatchBody;

// What the tests look at in an uploaded envelope. decodeEnvelope reads the remaining fields as
// well, but drops them or compares them with a constant.
struct Envelope {
    std::string apiKey, appVersion, bundleId;
    uint16_t platform = 0, agent = 0;
    std::vector<std::pair<uint16_t, std::string>> ids;
    // In milliseconds, like WatchBody::start, with which it is compared.
    int64_t sessionStart = 0;
    std::map<std::string, std::string> device;
    std::vector<WatchBody> bodies;
};

// Fields carry no names in the bytes, so each one has to be read in its place and with its width,
// even when the value is not wanted; one read left out would shift all that follows. Any departure
// from the layout throws, which fails the calling test with the text as its reason.
Envelope decodeEnvelope(const std::string& bytes) {
    // Must come first: with fewer than four bytes the subtraction below would wrap around to a
    // huge size.
    if (bytes.size() < 4)
        throw std::runtime_error("short envelope");
    FieldReader tail(std::string_view(bytes).substr(bytes.size() - 4));
    // The last four bytes are the checksum of all those before them. They are read as a signed
    // number because dataChecksum returns one.
    if (tail.int32() != ReduvoUtil::dataChecksum(bytes.substr(0, bytes.size() - 4)))
        throw std::runtime_error("checksum");
    // This reader ends before the checksum, so atEnd() at the bottom means that the content was
    // used up exactly.
    FieldReader r(std::string_view(bytes).substr(0, bytes.size() - 4));
    Envelope e;
    // The reads run from left to right and stop at the first mismatch, so the order of these
    // conditions is the order of the fields.
    if (r.ushort() != 31 || r.ushort() != 4 || r.ushort() != 1 || r.int64() != 0 || r.ushort() != 0)
        throw std::runtime_error("fixed head");
    e.platform = r.ushort();
    e.agent = r.ushort();
    // Read for its width only; the value is not checked.
    r.int64();
    e.apiKey = r.string();
    e.appVersion = r.string();
    if (r.byte() != 2)
        throw std::runtime_error("fixed 2");
    for (int n = r.ushort(); n > 0; --n) {
        uint16_t type = r.ushort();
        // Type 15 holds raw bytes behind a two-byte length, and its bytes need not be text; the
        // other types are read as strings.
        e.ids.emplace_back(type, type == 15 ? r.bytes(r.ushort()) : r.string());
    }
    // A zero byte closes the list of identifiers, as the identifiers-block test below also spells
    // out.
    if (r.byte() != 0)
        throw std::runtime_error("ids end");
    r.boolean();
    r.boolean();
    r.int64();
    e.sessionStart = r.int64();
    for (int n = r.ushort(); n > 0; --n) {
        // The key needs a statement of its own: in an assignment the right side is evaluated
        // first, so reading both in one line would take the value for the key.
        auto k = r.string();
        e.device[k] = r.string();
        r.byte();
    }
    if (r.ushort() != 0 || r.boolean() || r.ushort() != 0 || r.ushort() != 0)
        throw std::runtime_error("fixed middle");
    e.bundleId = r.string();
    // The bodies stand back to back with no length in front, so decodeWatchBody must leave the
    // reader exactly behind the body it read.
    for (int n = r.ushort(); n > 0; --n)
        e.bodies.push_back(decodeWatchBody(r));
    // Pairs of byte strings, each behind its own length; they are stepped over so that the end can
    // be checked.
    for (int n = r.ushort(); n > 0; --n) {
        r.bytes(r.ushort());
        r.bytes(r.ushort());
    }
    if (!r.atEnd())
        throw std::runtime_error("bytes after the cookies");
    return e;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty text, which
// decodeEnvelope then rejects as a short envelope.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A watch extension laid out in a temporary folder: the child program under
// Game.app/PlugIns/Watch.appex/ and its own bundle with the given Info.plist entries.
class WatchExtension {
public:
    // The entries' values are pieces of plist XML such as "<integer>5</integer>" and go in
    // unescaped, so a test can also choose the type of a setting.
    explicit WatchExtension(const std::map<std::string, std::string>& entries, bool symlinked = false) {
        // Placed beside the agent's folder, not in it, so the extension's files do not mix with
        // the agent's. A leftover from an interrupted run is removed first, since copy_file
        // refuses an existing target.
        root_ = fs::path(ReduvoUtil::filePathDirectory()).parent_path() / "watch-ext";
        fs::remove_all(root_);
        fs::create_directories(root_ / "Game.app/PlugIns/Watch.appex");
        fs::create_directories(root_ / "bundle");
        exe_ = root_ / "Game.app/PlugIns/Watch.appex/Watch";
        // A copy really lies under the ".appex/" path, while a link leaves the process's
        // executable where the link points. That difference alone decides whether the child counts
        // as an extension.
        if (symlinked)
            fs::create_symlink(ANALYTICS_WATCH_CHILD, exe_);
        else
            fs::copy_file(ANALYTICS_WATCH_CHILD, exe_);
        // The stream is closed when the constructor ends, so the property list is complete before
        // run() can start the child.
        std::ofstream plist(root_ / "bundle/Info.plist");
        plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                 "<key>CFBundleIdentifier</key><string>net.example.game.watch</string>\n"
                 "<key>CFBundleVersion</key><string>3.0</string>\n";
        for (const auto& [k, v] : entries)
            plist << "<key>" << k << "</key>" << v << "\n";
        plist << "</dict></plist>\n";
    }
    ~WatchExtension() {
        // The variant with an error code does not throw; an exception leaving a destructor would
        // end the whole test program.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Runs the extension; its standard output, or nullopt when it failed. Its reports go to
    // `serverURL` (by default a port that refuses them); `settle` waits for its uploads.
    std::optional<std::string> run(const std::vector<std::string>& args,
                                   const std::string& serverURL = "http://127.0.0.1:1/aas.do",
                                   bool settle = false) {
        testsupport::ChildEnvironment env;
        env.set("PINGPONG_BUNDLE", (root_ / "bundle").string()).set("WATCH_CHILD_SERVER_URL", serverURL);
        if (settle)
            env.set("WATCH_CHILD_SETTLE", "1");
        test::ChildProcess child(exe_.c_str(), args, std::move(env));
        // The extension settles within 20 s; one still running long after that hangs.
        if (!child.readToEnd(90)) {
            // A hang is recorded as a failure here, whereas a child that ends badly only yields
            // nullopt, because one test expects exactly that.
            ADD_FAILURE() << "the extension did not end: " << child.received;
            return std::nullopt;
        }
        const int status = child.wait();
        // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first. Death
        // by a signal and a non-zero status are both treated as failure.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return std::nullopt;
        return child.received;
    }
    // For files the child is to write; they vanish together with the folder when this object goes.
    fs::path path(const char* name) const { return root_ / name; }

private:
    fs::path root_, exe_;
};

using WatchRunTest = AgentStateFixture;

TEST_F(WatchRunTest, ExtensionRecordsEndsAtTheThresholdAndItsEnvelopeDecodesToWhatItLogged) {
    // The version 3.1 given here differs from the bundle's own CFBundleVersion of 3.0, so finding
    // 3.1 in the envelope and in the body shows which of the two entries wins.
    WatchExtension ext({{"Reduvo Watch API Key", "<string>WATCHKEY</string>"},
                        {"Reduvo Watch Event Threshold", "<integer>5</integer>"},
                        {"Reduvo Watch App Version", "<string>3.1</string>"},
                        {"Reduvo Watch User ID", "<string>u-7</string>"}});
    auto out = ext.run({"record", ext.path("envelope").string()});
    ASSERT_TRUE(out);
    // serve, rally, eleven parameters (3), empty name (0), serve, point.
    EXPECT_EQ(*out, "1\n1\n3\n0\n1\n1\n");
    Envelope e = decodeEnvelope(readFile(ext.path("envelope")));
    EXPECT_EQ(e.platform, 2);
    EXPECT_EQ(e.agent, 194);
    EXPECT_EQ(e.apiKey, "WATCHKEY");
    EXPECT_EQ(e.appVersion, "3.1");
    EXPECT_EQ(e.bundleId, "net.example.game.watch");
    EXPECT_EQ(e.device.size(), 5u);
    EXPECT_TRUE(e.device.count("scr.width") && e.device.count("device.arch"));
    ASSERT_FALSE(e.ids.empty()); // the machine's vendor identifier
    // Type 6 is the vendor identifier. No advertising identifier, type 7, stands before it, so it
    // comes first.
    EXPECT_EQ(e.ids.front().first, 6);
    ASSERT_EQ(e.bodies.size(), 1u);
    const WatchBody& b = e.bodies[0];
    EXPECT_EQ(b.version, 7);
    EXPECT_EQ(b.appVersion, "3.1");
    EXPECT_EQ(b.userID, "u-7");
    EXPECT_GE(b.length, 0);
    EXPECT_EQ(b.gender, 0xFF);
    EXPECT_TRUE(b.complete);
    // "serve" was recorded twice and the others once, which adds up to the four events in the log.
    // The two refused calls appear in neither.
    EXPECT_EQ(b.counts, (std::map<std::string, int32_t>{{"serve", 2}, {"rally", 1}, {"point", 1}}));
    // An assertion, because the checks below index up to 3.
    ASSERT_EQ(b.events.size(), 4u);
    EXPECT_EQ(b.events[0].first, "serve");
    // Parameter values arrive as text, so the speed is "12" whatever type it had when recorded.
    EXPECT_EQ(b.events[0].second, (std::map<std::string, std::string>{{"side", "left"}, {"speed", "12"}}));
    EXPECT_EQ(b.events[1].first, "rally");
    EXPECT_EQ(b.events[3].first, "point");
    // These are compared by name only, since their values depend on the machine that runs the
    // test.
    for (const char* key : {"memory.total", "cpu.load.start", "cpu.load.end", "battery.charging.start",
                            "battery.charging.end", "device.locale", "default.timezone", "disk.size.used"})
        EXPECT_TRUE(b.params.count(key)) << key;
    // The session that followed is the one the envelope was built on.
    EXPECT_GE(e.sessionStart, b.start);
}

// Each run is a process of its own, so a count that goes 1, 2, 3 can only come from the session
// read back from its file. Three items stay below the threshold of 5, so the session is never
// ended in between.
TEST_F(WatchRunTest, TheSessionOutlivesTheExtensionInItsFile) {
    WatchExtension ext({{"Reduvo Watch API Key", "<string>WATCHKEY</string>"},
                        {"Reduvo Watch Event Threshold", "<integer>5</integer>"}});
    EXPECT_EQ(ext.run({"one", "a"}), "1\n");
    EXPECT_EQ(ext.run({"one", "b"}), "2\n");
    EXPECT_EQ(ext.run({"one", "c"}), "3\n");
}

TEST_F(WatchRunTest, ALinkUnderAnExtensionPathIsNoExtension) {
    // The process's executable is the link's target, which lies outside any ".appex/".
    WatchExtension ext({{"Reduvo Watch API Key", "<string>WATCHKEY</string>"}}, true);
    auto out = ext.run({"record", ext.path("envelope").string()});
    ASSERT_TRUE(out);
    // The first status is compared on its own: a copied extension prints 1 for the same call, and
    // this one 0. The program still ends normally, which the assertion above needs.
    EXPECT_EQ(out->substr(0, 2), "0\n");
}

TEST_F(WatchRunTest, TheEndedSessionIsPostedAndWhatCouldNotGoLeavesWithTheNextSession) {
    WatchExtension ext({{"Reduvo Watch API Key", "<string>WATCHKEY</string>"},
                        {"Reduvo Watch Event Threshold", "<integer>5</integer>"}});
    // The fifth item ends the session; its report is posted at once, to a port that refuses it.
    EXPECT_EQ(ext.run({"log", "serve", "5"}, "http://127.0.0.1:1/aas.do", true), "stored 1\n");
    // The next run's new session sends what was left, to a service that takes it.
    testsupport::AnalyticsService service;
    // "1" is the count in the new session, and "stored 0" says that the report left over from the
    // first run is gone after its upload.
    EXPECT_EQ(ext.run({"one", "rally"}, service.reportURL(), true), "1\nstored 0\n");
    auto uploads = service.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const auto& u = uploads[0];
    ASSERT_TRUE(u.envelope) << u.problem;
    EXPECT_EQ(u.status, 200);
    EXPECT_EQ(u.request.method, "POST");
    EXPECT_EQ(u.request.path, testsupport::AnalyticsService::kReportPath);
    EXPECT_EQ(u.request.header("content-type"), "application/octet-stream");
    EXPECT_TRUE(u.envelope->fromWatch);
    // The first attempt never reached a service, so it must not mark the report as one already
    // delivered.
    EXPECT_FALSE(u.envelope->reportedBefore);
    EXPECT_EQ(u.envelope->apiKey, "WATCHKEY");
    EXPECT_EQ(u.envelope->bundleIdentifier, "net.example.game.watch");
    ASSERT_EQ(u.envelope->reports.size(), 1u);
    WatchBody b = decodeWatchBody(u.envelope->reports[0]);
    // The body holds the five events of the first run alone; "rally" belongs to the session that
    // is still open.
    EXPECT_EQ(b.counts, (std::map<std::string, int32_t>{{"serve", 5}}));
    EXPECT_EQ(b.events.size(), 5u);
    // Acknowledged once: a third run has nothing to send.
    EXPECT_EQ(ext.run({"one", "point"}, service.reportURL(), true), "2\nstored 0\n");
    // The third run goes on with the open session, whose count is now 2, below the threshold.
    // Nothing has ended, so no second upload may appear.
    EXPECT_EQ(service.uploads().size(), 1u);
    EXPECT_EQ(service.duplicateCount(), 0u);
}

// The key, the property list and the arguments are the same in both runs and only the place of the
// executable differs, so the refusal must come from that place.
TEST_F(WatchRunTest, ThePhonesRecordingCallsRefuseToRunInsideAnExtension) {
    const std::map<std::string, std::string> entries{{"Reduvo Watch API Key", "<string>WATCHKEY</string>"}};
    WatchExtension ext(entries);
    EXPECT_EQ(ext.run({"phone"}), "0 0\n");
    // The same program elsewhere is an ordinary application: the event waits for the session.
    WatchExtension linked(entries, true);
    EXPECT_EQ(linked.run({"phone"}), "5 0\n");
}

TEST_F(WatchRunTest, ThresholdsAreClampedFromTheInfoPlist) {
    struct Case {
        std::map<std::string, std::string> entries;
        std::string expected;
    };
    // Without entries both thresholds are 10. Events are held between 5 and 50, so 3 becomes 5 and
    // 80 becomes 50; the duration is held between 5 and 60, so 100 becomes 60 and 1 becomes 5. A
    // number given as a string, "12", is read as a number.
    const std::vector<Case> cases = {
        {{}, "10 10\n"},
        {{{"Reduvo Watch Event Threshold", "<integer>3</integer>"}}, "5 10\n"},
        {{{"Reduvo Watch Event Threshold", "<integer>80</integer>"}}, "50 10\n"},
        {{{"Reduvo Watch Event Threshold", "<string>12</string>"}}, "12 10\n"},
        {{{"Reduvo Watch Duration Threshold", "<integer>100</integer>"}}, "10 60\n"},
        {{{"Reduvo Watch Duration Threshold", "<integer>1</integer>"}}, "10 5\n"},
    };
    for (const auto& c : cases) {
        // Clears the agent's state, so that nothing an earlier extension saved can answer for the
        // settings of this one.
        reset();
        // The table is const and the key has to be added to each row, hence the copy.
        auto entries = c.entries;
        entries["Reduvo Watch API Key"] = "<string>WATCHKEY</string>";
        WatchExtension ext(entries);
        EXPECT_EQ(ext.run({"settings"}), c.expected) << c.expected;
    }
    reset();
    WatchExtension none({});
    // The child ends with a failure status here, which run() turns into nullopt without recording
    // a test failure.
    EXPECT_EQ(none.run({"settings"}), std::nullopt); // no key, no session
}

// ---- In process: the session itself ----

class WatchSessionTest : public AgentStateFixture {
protected:
    // The base class prepares the agent's state first, and the key is stored into that; the other
    // way round the preparation could wipe it.
    void SetUp() override {
        AgentStateFixture::SetUp();
        store()->setApiKey("WATCHKEY");
    }
    // Time moves when a test calls runFor, so minutes pass without waiting. As a member it is in
    // place before SetUp runs.
    testsupport::VirtualTime time_;
};

TEST_F(WatchSessionTest, BodyOfAnEmptySessionCarriesItsLengthAndEmptyBlocks) {
    // Whole seconds here become the body's start in milliseconds: 1'700'000'000 gives
    // 1'700'000'000'000.
    plat::Clock::setWallTime(1'700'000'000);
    ReduvoWatchSession s("WATCHKEY", "2.0", plat::Clock::wallTime());
    // The archive itself is not used; the call stands here so that archiving a running session is
    // shown not to disturb its body.
    s.encodeWithCoder();
    // One and a half seconds between creation and finish give the length of 1500 milliseconds
    // checked below.
    time_.runFor(1.5);
    s.finishSession();
    auto body = s.data();
    ASSERT_TRUE(body);
    FieldReader r(*body);
    WatchBody b = decodeWatchBody(r);
    // Makes sure that the body has nothing behind its last field, on which reading several bodies
    // in a row depends.
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(b.version, 7);
    EXPECT_EQ(b.start, 1'700'000'000'000);
    EXPECT_EQ(b.length, 1500);
    EXPECT_TRUE(b.counts.empty());
    EXPECT_TRUE(b.events.empty());
    EXPECT_EQ(b.userID, "");
    // The last bytes: counts 00 00, log 00 00, complete, then the fixed tail.
    EXPECT_EQ(body->substr(body->size() - 21),
              test::hexBytes("00 00 00 00 01 00000000 0000 00000000 0000 0000 0000"));
}

// The block is a two-byte count, then for each identifier a type, a length and the bytes, then a
// closing zero. Advertising (7) comes before vendor (6) and install (15), whatever the numbers
// suggest. In the first row 0002 is the count and 0007 0001 41 is the advertising identifier "A".
TEST_F(WatchSessionTest, TheIdentifiersBlockListsWhatIsPresentInItsOrder) {
    struct Case {
        std::optional<std::string> advertising, vendor, install;
        const char* bytes;
    };
    const Case cases[] = {
        {"A", "B", std::nullopt, "00 02 0007 0001 41 0006 0001 42 00"},
        {std::nullopt, "PHONE", std::string("\x0a\x0b", 2), "00 02 0006 0005 50484F4E45 000F 0002 0A0B 00"},
        {"A", std::nullopt, std::nullopt, "00 01 0007 0001 41 00"},
    };
    for (const auto& c : cases) {
        // The function appends to what it is given, so each row needs an empty string.
        std::string out;
        report::appendIdentifiers(c.advertising, c.vendor, c.install, out);
        EXPECT_EQ(out, test::hexBytes(c.bytes)) << c.bytes;
    }
}

TEST_F(WatchSessionTest, RecordingStatusesAndLimits) {
    ReduvoWatchSession s("WATCHKEY", "2.0", plat::Clock::wallTime());
    // Ten parameters are the most an event may have; `eleven` is the same dictionary with one
    // more, so the limit is tried from both sides.
    plat::Value ten = plat::Value::object(), eleven;
    for (int i = 0; i < 10; ++i)
        ten["k" + std::to_string(i)] = i;
    eleven = ten;
    eleven["k10"] = 10;
    plat::Value notADictionary = plat::Value::array();
    EXPECT_EQ(s.recordWatchEvent("a", &eleven), ReduvoWatchSession::TooManyParameters);
    // Refusing an event for its parameters also marks the log as incomplete, since something the
    // application reported is now absent from it.
    EXPECT_FALSE(s.eventLogComplete());
    EXPECT_EQ(s.recordWatchEvent("a", &notADictionary), ReduvoWatchSession::NotRecorded);
    // The null pointer means "no parameters" and is accepted elsewhere in these tests; it is the
    // empty name that is refused.
    EXPECT_EQ(s.recordWatchEvent("", nullptr), ReduvoWatchSession::NotRecorded);
    EXPECT_EQ(s.totalEventCount(), 0); // refused events are no items
    EXPECT_EQ(s.recordWatchEvent("a", &ten), ReduvoWatchSession::Recorded);
    EXPECT_EQ(s.recordWatchError("e", "m", "nil", 2), ReduvoWatchSession::Recorded);
    // The accepted event and the kept error count as one item each.
    EXPECT_EQ(s.totalEventCount(), 2);
    EXPECT_EQ(s.errors().size(), 1u);
}

TEST_F(WatchSessionTest, TheItemThresholdEndsTheSessionAndEmptiesItsFiles) {
    ReduvoWatchSession s("WATCHKEY", "2.0", plat::Clock::wallTime());
    // The later arithmetic rests on this default of 10, so it is asserted before anything is
    // recorded.
    ASSERT_EQ(s.watchEventThreshold(), 10);
    const fs::path file = ReduvoWatchSession::currentWatchSessionFilePath();
    s.recordWatchError("e", "m", "nil", 1); // kept errors are items too
    // One error and eight events make nine items, one short of the threshold, so the session must
    // still be open afterwards.
    for (int i = 0; i < 8; ++i)
        s.recordWatchEvent("rally", nullptr);
    EXPECT_FALSE(s.endTime());
    EXPECT_GT(fs::file_size(file), 0u); // archived after every item
    EXPECT_TRUE(ReduvoDataSender::storedReports().empty());
    // The tenth item. It ends the session, turns it into a stored report and empties the session's
    // file, all within this call.
    s.recordWatchEvent("point", nullptr);
    ASSERT_TRUE(s.endTime());
    // The file is emptied and not removed: file_size throws for a file that is not there.
    EXPECT_EQ(fs::file_size(file), 0u);
    auto reports = ReduvoDataSender::storedReports();
    ASSERT_EQ(reports.size(), 1u);
    FieldReader r(reports[0]);
    WatchBody b = decodeWatchBody(r);
    EXPECT_TRUE(r.atEnd());
    // The error helped to reach the threshold but is no event, so the counts add up to nine and
    // not ten.
    EXPECT_EQ(b.counts, (std::map<std::string, int32_t>{{"rally", 8}, {"point", 1}}));
}

TEST_F(WatchSessionTest, ASessionExpiresOnlyAfterItsDurationThreshold) {
    ReduvoWatchSession s("WATCHKEY", "2.0", plat::Clock::wallTime());
    // Exactly ten minutes, the default threshold, is not yet too long; the comparison is strict,
    // and one more second tips it.
    time_.runFor(10 * 60);
    EXPECT_FALSE(s.hasWatchSessionExpired());
    time_.runFor(1);
    EXPECT_TRUE(s.hasWatchSessionExpired());
}

TEST_F(WatchSessionTest, ArchiveKeepsEveryFieldAndAnotherVersionIsRefused) {
    // The quarter second can be held exactly in a double, so a start rounded to whole seconds on
    // its way through the archive would be noticed.
    ReduvoWatchSession s("WATCHKEY", "2.0", 1'700'000'000.25);
    s.setUserID("u-1");
    s.recordWatchEvent("serve", nullptr);
    s.recordWatchError("e", "m", "nil", 1);
    plat::Value archive = s.encodeWithCoder();
    auto back = ReduvoWatchSession::initWithCoder(archive);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->apiKey(), "WATCHKEY");
    EXPECT_EQ(back->appVersion(), "2.0");
    EXPECT_EQ(back->userID(), "u-1");
    EXPECT_DOUBLE_EQ(back->startTime(), 1'700'000'000.25);
    EXPECT_EQ(back->eventCounts(), s.eventCounts());
    EXPECT_EQ(back->eventLog().size(), 1u);
    EXPECT_EQ(back->errors().size(), 1u);
    EXPECT_EQ(back->totalErrorCount(), 1);
    // Equal bodies also cover fields that have no accessor checked above.
    EXPECT_EQ(back->data(), s.data());
    // Everything else in the archive is what was accepted a moment ago, so the refusal can only be
    // due to the version number.
    archive["serializationVersion"] = 6;
    EXPECT_FALSE(ReduvoWatchSession::initWithCoder(archive));
}

TEST_F(WatchSessionTest, PhoneIdentifiersAreTakenWholeAndTravelInTheEnvelope) {
    ReduvoWatchSession s("WATCHKEY", "2.0", plat::Clock::wallTime());
    // A dictionary without any identifier belongs to the application: it is declined, and the
    // session's identifiers stay unset.
    EXPECT_FALSE(s.didReceiveUserInfo(plat::Value{{"game", "x"}}));
    EXPECT_FALSE(s.watchIdGUID());
    // A further key does not matter; one identifier is enough for the session to claim the
    // dictionary.
    EXPECT_TRUE(s.didReceiveUserInfo(plat::Value{{"reduvo://id2", "0A0B0C"}, {"extra", "kept"}}));
    EXPECT_EQ(s.watchIdGUID(), "0A0B0C");
    ReduvoWatchSession::queue().sync([] {}); // the identifiers file is written there
    auto body = s.data();
    ASSERT_TRUE(body);
    // The same body is passed twice, which is enough to show that an envelope carries as many
    // bodies as it is given.
    auto envelope = s.dataForSessions({*body, *body});
    ASSERT_TRUE(envelope);
    Envelope e = decodeEnvelope(*envelope);
    ASSERT_EQ(e.ids.size(), 2u);
    EXPECT_EQ(e.ids[0].first, 6);
    // The phone sent the identifier as hex text; in the envelope "0A0B0C" has become three raw
    // bytes. It follows the watch's own vendor identifier, which was present without any message
    // from the phone.
    EXPECT_EQ(e.ids[1], (std::pair<uint16_t, std::string>(15, test::hexBytes("0a 0b 0c"))));
    EXPECT_EQ(e.bodies.size(), 2u);
    // A new session of the same install reads them back from their file.
    ReduvoWatchSession later("WATCHKEY", "2.0", plat::Clock::wallTime());
    EXPECT_EQ(later.watchIdGUID(), "0A0B0C");
}

// ---- The bridge ----

class AppDelegate : public plat::WatchConnectivityDelegate {
public:
    bool handlesReceivedUserInfo() const override { return true; }
    bool handlesFinishedUserInfoTransfer() const override { return true; }
    void didReceiveUserInfo(plat::WatchConnectivity&, const plat::Value& info) override {
        // Callbacks may run on another thread than the test. The tests read the lists without the
        // lock, so they have to flush the bridge first.
        std::lock_guard lock(mutex);
        received.push_back(info);
        if (session)
            taken = session->didReceiveUserInfo(info);
    }
    void didFinishUserInfoTransfer(plat::WatchConnectivity&, const plat::Value& info,
                                   const std::string&) override {
        std::lock_guard lock(mutex);
        finished.push_back(info);
    }
    std::mutex mutex;
    std::vector<plat::Value> received, finished;
    ReduvoWatchSession* session = nullptr;
    bool taken = false;
};

// Lets the bridge tell the agent's own transfers from the application's. One of the two identifier
// keys is enough, since either may be absent from a transfer.
struct PhoneSession : ReduvoWatchConnectivityDelegate {
    bool isReduvoUserInfo(const plat::Value& info) override {
        return info.contains(ReduvoWatchSession::kPhoneVendorIdKey) ||
               info.contains(ReduvoWatchSession::kPhoneInstallIdKey);
    }
};

class WatchBridgeTest : public WatchSessionTest {
protected:
    // The first end is the phone and the second the watch; the tests rely on this order when they
    // unpack the pair.
    std::pair<std::shared_ptr<testsupport::LoopbackWatchConnectivity>,
              std::shared_ptr<testsupport::LoopbackWatchConnectivity>>
        pair_ = testsupport::LoopbackWatchConnectivity::makePair();
    AppDelegate phoneApp_, watchApp_;
    std::shared_ptr<PhoneSession> phoneSession_ = std::make_shared<PhoneSession>();
};

TEST_F(WatchBridgeTest, WithoutAPlatformSessionTheBridgeIsIdle) {
    // With no platform session there is nothing to wrap or to send through, yet each call must
    // still return normally, because callers do not ask first.
    ReduvoWatchConnectivity bridge(nullptr);
    EXPECT_TRUE(bridge.isIdle());
    bridge.setup();
    bridge.transferUserInfo(plat::Value{{"reduvo://id1", "V"}});
    bridge.flush();
    EXPECT_TRUE(ReduvoWatchConnectivity::defaultConnectivity()->isIdle()); // Linux has no watch
}

TEST_F(WatchBridgeTest, IdentifiersReachTheWatchAndTheirDeliveryIsHiddenFromThePhoneApp) {
    auto [phone, watch] = pair_;
    // The application's delegate has to be in place before setup(), which puts the bridge's proxy
    // in front of whatever it finds there.
    phone->setDelegate(&phoneApp_);
    watch->setDelegate(&watchApp_);
    ReduvoWatchSession watchSession("WATCHKEY", "2.0", plat::Clock::wallTime());
    watchApp_.session = &watchSession;
    ReduvoWatchConnectivity bridge(phone);
    bridge.setDelegate(phoneSession_);
    bridge.setup();
    bridge.transferUserInfo(plat::Value{{"reduvo://id1", "PHONE-V"}, {"reduvo://id2", "0A0B"}});
    bridge.flush();
    bridge.flush(); // the proxy's callbacks were queued behind the transfer
    EXPECT_EQ(phone->activations, 1);
    // Any other delegate than the application's means that the proxy has been installed.
    EXPECT_NE(phone->delegate(), &phoneApp_);
    EXPECT_TRUE(watchApp_.taken);
    EXPECT_EQ(watchSession.watchIdIDFV(), "PHONE-V");
    // The delivery report went to the proxy, which recognised the dictionary through phoneSession_
    // and kept it from the application.
    EXPECT_TRUE(phoneApp_.finished.empty());
    // The application's own transfer is reported to it as before.
    phone->transferUserInfo(plat::Value{{"score", 11}});
    bridge.flush();
    ASSERT_EQ(phoneApp_.finished.size(), 1u);
    EXPECT_EQ(phoneApp_.finished[0], (plat::Value{{"score", 11}}));
    // And what the watch sends to the phone reaches the phone's application.
    watch->transferUserInfo(plat::Value{{"hello", "phone"}});
    bridge.flush();
    ASSERT_EQ(phoneApp_.received.size(), 1u);
    // The session writes the received identifiers to their file on this queue; waiting keeps that
    // write within the test and the life of the session.
    ReduvoWatchSession::queue().sync([] {});
}

TEST_F(WatchBridgeTest, TheProxyStaysInFrontOfANewOrRestoredDelegate) {
    auto phone = pair_.first;
    phone->setDelegate(&phoneApp_);
    ReduvoWatchConnectivity bridge(phone);
    bridge.setDelegate(phoneSession_);
    bridge.setup();
    bridge.flush();
    // Remembered so that the later checks can ask for the very same proxy object, not merely for
    // some proxy.
    auto* proxy = phone->delegate();
    AppDelegate replacement;
    // An application may set a new delegate at any time, which pushes the proxy out. The bridge
    // notices, makes the newcomer the one it forwards to and puts the proxy back; this happens on
    // its queue, hence the flush.
    phone->setDelegate(&replacement);
    bridge.flush();
    EXPECT_EQ(phone->delegate(), proxy);
    phone->transferUserInfo(plat::Value{{"mine", 1}});
    bridge.flush();
    EXPECT_EQ(replacement.finished.size(), 1u);
    // The earlier delegate must hear nothing more once it has been replaced.
    EXPECT_TRUE(phoneApp_.finished.empty());
    phone->setDelegate(&replacement); // the one already wrapped
    bridge.flush();
    EXPECT_EQ(phone->delegate(), proxy);
    bridge.teardown();
    bridge.flush();
    // Teardown gives back the delegate the application set last, not the one found at setup, and
    // stops watching for changes.
    EXPECT_EQ(phone->delegate(), &replacement);
    EXPECT_FALSE(phone->observed());
}

TEST_F(WatchBridgeTest, NothingIsInstalledOrSentWhenDisabledOrUnpaired) {
    // `installed` says whether the watch has the application, while `expectInstalled` says whether
    // the bridge's proxy should be in place. The two switches are independent: without the proxy
    // transfers still go out, and with transfers off the proxy still stands in front.
    struct Case {
        const char* name;
        bool disable, disableTransfer, paired, installed;
        bool expectInstalled, expectSent;
    };
    const Case cases[] = {
        {"disabled before setup", true, false, true, true, false, true},
        {"transfer disabled", false, true, true, true, true, false},
        {"no watch paired", false, false, false, true, true, false},
        {"no watch application", false, false, true, false, true, false},
        {"all well", false, false, true, true, true, true},
    };
    for (const auto& c : cases) {
        auto [phone, watch] = testsupport::LoopbackWatchConnectivity::makePair();
        phone->paired = c.paired;
        phone->appInstalled = c.installed;
        phone->setDelegate(&phoneApp_);
        {
            ReduvoWatchConnectivity bridge(phone);
            // The switches are thrown before setup(), since that is the call that would install
            // the proxy.
            if (c.disable)
                bridge.disableWatchConnectivity();
            if (c.disableTransfer)
                bridge.disableTransferReduvoInfo();
            bridge.setup();
            bridge.transferUserInfo(plat::Value{{"reduvo://id1", "V"}});
            bridge.flush();
            // The delegate is compared inside the block, because the end of the block destroys the
            // bridge and with it the proxy; no teardown() is called here.
            EXPECT_EQ(phone->delegate() != &phoneApp_, c.expectInstalled) << c.name;
            EXPECT_EQ(phone->sent().size(), c.expectSent ? 1u : 0u) << c.name;
        }
        EXPECT_EQ(phone->delegate(), &phoneApp_) << c.name; // a bridge that goes leaves nothing behind
    }
}

// ---- The phone's session and facade over the bridge ----

// The phone's side of a loopback pair is the process's watch session; the facade's bridge is
// made afresh over it for every test.
class PhoneToWatchTest : public FacadeFixture {
protected:
    // The base class prepares the facade first; only then is the pair made and set as the default
    // session for the bridge to find.
    void SetUp() override {
        FacadeFixture::SetUp();
        fresh();
    }
    // The facade stops before the bridge and the platform session are taken away, so that nothing
    // still running reaches for them. Both are process-wide and would otherwise be found by later
    // tests.
    void TearDown() override {
        FacadeFixture::TearDown();
        ReduvoWatchConnectivity::resetDefaultConnectivity();
        plat::WatchConnectivity::setDefaultSession(nullptr);
    }
    // Ends the running session, drops the bridge over the old pair and sets a new pair as the
    // default. The order matters: the next bridge is built over whatever default session it finds,
    // so the pair must be complete, with pairing and delegates set, before anything starts.
    void fresh(bool paired = true) {
        Reduvo::shutdown();
        ReduvoWatchConnectivity::resetDefaultConnectivity();
        std::tie(phone_, watch_) = testsupport::LoopbackWatchConnectivity::makePair();
        phone_->paired = paired;
        phone_->setDelegate(&phoneApp_);
        watch_->setDelegate(&watchApp_);
        // The watch's session is not renewed here, so identifiers taken earlier in the same test
        // remain in it.
        watchApp_.session = &watchSession_;
        plat::WatchConnectivity::setDefaultSession(phone_);
    }
    // The session's sends have run, and so has what the bridge queued for them.
    void settle() {
        // The session's sends must run first, because they are what puts work on the bridge's
        // queue; a flush before them would find it empty.
        drain();
        auto bridge = ReduvoWatchConnectivity::defaultConnectivity();
        bridge->flush();
        bridge->flush(); // the proxy's callbacks queued behind the transfer
    }
    std::shared_ptr<testsupport::LoopbackWatchConnectivity> phone_, watch_;
    AppDelegate phoneApp_, watchApp_;
    ReduvoWatchSession watchSession_{"WATCHKEY", "2.0", plat::Clock::wallTime()};
};

TEST_F(PhoneToWatchTest, TheSessionsIdentifiersReachTheWatchAndItsEnvelopeCarriesThem) {
    Reduvo::startSession("PHONEKEY");
    settle(); // the first send, right after the session's creation
    ASSERT_EQ(phone_->sent().size(), 1u);
    std::string install;
    // The identifier is asked for within the session and copied out, so that it can be compared
    // after the call.
    ReduvoImpl::instance()->withSession(
        [&](ReduvoSession* s) { install = s->installationIDForSessionReport(); });
    const plat::Value sent = phone_->sent()[0];
    // Both identifiers are expected and nothing else: a further key would make the dictionaries
    // differ.
    EXPECT_EQ(sent, (plat::Value{{"reduvo://id1", *ReduvoiOSUtil::getIdentifierForVendor()},
                                 {"reduvo://id2", install}}));
    EXPECT_EQ(phone_->activations, 1);
    EXPECT_TRUE(watchApp_.taken);
    EXPECT_EQ(watchSession_.watchIdGUID(), install);
    EXPECT_TRUE(phoneApp_.finished.empty()); // the client's own delivery report is hidden
    EXPECT_TRUE(Reduvo::isReduvoUserInfo(sent));
    EXPECT_TRUE(Reduvo::reduvoUserInfo(sent));
    // The application's dictionaries must not be claimed, or their delivery reports would be
    // hidden from it.
    EXPECT_FALSE(Reduvo::isReduvoUserInfo(plat::Value{{"score", 11}}));
    // The watch's report names the phone's install by its 16 bytes.
    ReduvoWatchSession::queue().sync([] {});
    auto envelope = watchSession_.dataForSessions({*watchSession_.data()});
    ASSERT_TRUE(envelope);
    Envelope e = decodeEnvelope(*envelope);
    // Guards the calls of back() that follow, which need at least one identifier.
    ASSERT_FALSE(e.ids.empty());
    EXPECT_EQ(e.ids.back().first, 15);
    // The install identifier travels to the watch as hex text; in the envelope it is the bytes
    // which that text stands for, 32 digits giving 16.
    EXPECT_EQ(e.ids.back().second, ReduvoUtil::dataFromHexString(install));
    EXPECT_EQ(e.ids.back().second.size(), 16u);
    // Every send offers them again; the application's own transfers are reported to it.
    Reduvo::endSession();
    settle();
    // One transfer from the start and one from the end of the session.
    EXPECT_EQ(phone_->sent().size(), 2u);
    phone_->transferUserInfo(plat::Value{{"score", 11}});
    settle();
    // Of the three transfers only the application's score counts here; the agent's second one
    // stayed hidden like its first.
    EXPECT_EQ(phoneApp_.finished.size(), 1u);
}

TEST_F(PhoneToWatchTest, TheFacadesSwitchesKeepTheBridgeOutOrTheIdentifiersHome) {
    // `before` is a plain function pointer, so the lambdas in the table must not capture anything.
    struct Case {
        const char* name;
        void (*before)();
        bool paired, expectInstalled, expectSent;
    };
    const Case cases[] = {
        {"nothing switched", [] {}, true, true, true},
        {"transfer switched off", [] { Reduvo::disableTransferOfReduvoInfo(); }, true, true, false},
        {"connectivity switched off", [] { Reduvo::disableWatchConnectivity(); }, true, false, true},
        {"no watch paired", [] {}, false, true, false},
    };
    for (const auto& c : cases) {
        // The facade's switches would carry over into the next row, so the agent is reset before
        // the new pair is made.
        FacadeFixture::resetAgent();
        fresh(c.paired);
        // Has to run before startSession, which sets the bridge up and makes the first send.
        c.before();
        Reduvo::startSession("PHONEKEY");
        settle();
        EXPECT_EQ(phone_->delegate() != &phoneApp_, c.expectInstalled) << c.name;
        // The platform session is activated together with the installation of the proxy, so a
        // bridge that stays out leaves activation to the application.
        EXPECT_EQ(phone_->activations, c.expectInstalled ? 1 : 0) << c.name;
        EXPECT_EQ(phone_->sent().size(), c.expectSent ? 1u : 0u) << c.name;
        EXPECT_EQ(watchApp_.received.size(), c.expectSent ? 1u : 0u) << c.name;
        // A bridge that stayed out lets the application hear its delivery reports, ours as well.
        EXPECT_EQ(phoneApp_.finished.size(), c.expectSent && !c.expectInstalled ? 1u : 0u) << c.name;
        Reduvo::shutdown();
        // The phone and watch objects are new for each row, but the two delegates are shared, so
        // their notes are cleared by hand.
        phoneApp_.finished.clear();
        watchApp_.received.clear();
    }
}

TEST_F(PhoneToWatchTest, WithoutAWatchOnThePlatformTheSessionSaysSoOnceAndSendsNothing) {
    // Undoes what SetUp arranged: with the bridge dropped and no default session, the platform
    // looks like one without a watch.
    Reduvo::shutdown();
    ReduvoWatchConnectivity::resetDefaultConnectivity();
    plat::WatchConnectivity::setDefaultSession(nullptr);
    plat::LogCapture log;
    // The key would match, but it is the session that decides, and none has been started.
    EXPECT_FALSE(Reduvo::isReduvoUserInfo(plat::Value{{"reduvo://id1", "V"}})); // no session yet
    Reduvo::startSession("PHONEKEY");
    drain();
    // Together with the switch below this gives the bridge further occasions to complain; the line
    // must still appear once in all.
    Reduvo::endSession(); // a second send
    Reduvo::disableTransferOfReduvoInfo();
    const std::string text = log.text();
    const std::string line =
        "WatchConnectivity isn't linked, Reduvo Analytics will be disabled for any paired watch";
    size_t count = 0;
    // Going on one character after each hit finds every occurrence, where a simple search would
    // only tell that there is at least one.
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << text;
    EXPECT_TRUE(ReduvoWatchConnectivity::defaultConnectivity()->isIdle());
    // The pair made in SetUp still exists but is no longer the default, so it shows that nothing
    // took the old way.
    EXPECT_TRUE(phone_->sent().empty());
}

} // namespace
} // namespace analytics
