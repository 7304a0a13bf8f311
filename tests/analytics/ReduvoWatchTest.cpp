// The watch extension's session, its report and the bridge to a paired watch.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "AgentStateFixture.h"
#include "AnalyticsTestSupport.h"
#include "SessionReportDecoder.h"
#include "analytics/ReduvoAutoIncrement.h"
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoReportSender.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoWatchConnectivity.h"
#include "analytics/ReduvoWatchSession.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Value.h"
#include "support/LoopbackWatchConnectivity.h"
#include "support/VirtualTime.h"

namespace analytics {
namespace {

namespace fs = std::filesystem;
using test::FieldReader;

struct WatchBody {
    uint16_t version = 0;
    std::string appVersion, locale, timeZone, userID;
    int64_t start = 0, length = 0;
    std::map<std::string, std::string> params;
    uint8_t gender = 0;
    std::map<std::string, int32_t> counts;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> events;
    bool complete = false;
};

// Reads a watch session body; throws on any field that is not what the watch writes.
WatchBody decodeWatchBody(FieldReader& r) {
    auto expect = [](bool ok, const char* what) {
        if (!ok)
            throw std::runtime_error(what);
    };
    WatchBody b;
    b.version = r.ushort();
    b.appVersion = r.string();
    b.start = r.int64();
    b.length = r.int64();
    expect(r.int64() == 0, "pause total");
    expect(r.byte() == 0 && r.byte() == 0 && r.byte() == 0 && r.byte() == 0, "background, state, origin, link");
    expect(r.ushort() == 0, "session properties");
    for (int n = r.ushort(); n > 0; --n) {
        auto k = r.string();
        b.params[k] = r.string();
        expect(r.byte() <= 2, "changed flag");
    }
    b.locale = r.string();
    b.timeZone = r.string();
    expect(r.byte() == 0, "network status");
    expect(r.byte() == 1, "fixed byte");
    b.userID = r.string();
    expect(r.boolean(), "location present");
    expect(r.float64() == 0 && r.float64() == 0 && r.float32() == 0, "location");
    expect(r.int32() == 0, "fixed int");
    b.gender = r.byte();
    expect(!r.boolean(), "age present");
    for (int n = r.ushort(); n > 0; --n) {
        auto k = r.string();
        b.counts[k] = r.int32();
    }
    for (int n = r.ushort(); n > 0; --n) {
        r.ushort();
        auto name = r.string();
        std::map<std::string, std::string> p;
        for (int m = r.ushort(); m > 0; --m) {
            auto k = r.string();
            p[k] = r.string();
        }
        r.int64();
        r.int64();
        b.events.emplace_back(name, p);
    }
    b.complete = r.boolean();
    expect(r.int32() == 0 && r.ushort() == 0 && r.int32() == 0 && r.ushort() == 0 && r.ushort() == 0 &&
               r.ushort() == 0,
           "fixed tail");
    return b;
}

struct Envelope {
    std::string apiKey, appVersion, bundleId;
    uint16_t platform = 0, agent = 0;
    std::vector<std::pair<uint16_t, std::string>> ids;
    int64_t sessionStart = 0;
    std::map<std::string, std::string> device;
    std::vector<WatchBody> bodies;
};

Envelope decodeEnvelope(const std::string& bytes) {
    if (bytes.size() < 4)
        throw std::runtime_error("short envelope");
    FieldReader tail(std::string_view(bytes).substr(bytes.size() - 4));
    if (tail.int32() != ReduvoUtil::dataChecksum(bytes.substr(0, bytes.size() - 4)))
        throw std::runtime_error("checksum");
    FieldReader r(std::string_view(bytes).substr(0, bytes.size() - 4));
    Envelope e;
    if (r.ushort() != 31 || r.ushort() != 4 || r.ushort() != 1 || r.int64() != 0 || r.ushort() != 0)
        throw std::runtime_error("fixed head");
    e.platform = r.ushort();
    e.agent = r.ushort();
    r.int64();
    e.apiKey = r.string();
    e.appVersion = r.string();
    if (r.byte() != 2)
        throw std::runtime_error("fixed 2");
    for (int n = r.ushort(); n > 0; --n) {
        uint16_t type = r.ushort();
        e.ids.emplace_back(type, type == 15 ? r.bytes(r.ushort()) : r.string());
    }
    if (r.byte() != 0)
        throw std::runtime_error("ids end");
    r.boolean();
    r.boolean();
    r.int64();
    e.sessionStart = r.int64();
    for (int n = r.ushort(); n > 0; --n) {
        auto k = r.string();
        e.device[k] = r.string();
        r.byte();
    }
    if (r.ushort() != 0 || r.boolean() || r.ushort() != 0 || r.ushort() != 0)
        throw std::runtime_error("fixed middle");
    e.bundleId = r.string();
    for (int n = r.ushort(); n > 0; --n)
        e.bodies.push_back(decodeWatchBody(r));
    for (int n = r.ushort(); n > 0; --n) {
        r.bytes(r.ushort());
        r.bytes(r.ushort());
    }
    if (!r.atEnd())
        throw std::runtime_error("bytes after the cookies");
    return e;
}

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
    explicit WatchExtension(const std::map<std::string, std::string>& entries, bool symlinked = false) {
        root_ = fs::path(ReduvoUtil::filePathDirectory()).parent_path() / "watch-ext";
        fs::remove_all(root_);
        fs::create_directories(root_ / "Game.app/PlugIns/Watch.appex");
        fs::create_directories(root_ / "bundle");
        exe_ = root_ / "Game.app/PlugIns/Watch.appex/Watch";
        if (symlinked)
            fs::create_symlink(ANALYTICS_WATCH_CHILD, exe_);
        else
            fs::copy_file(ANALYTICS_WATCH_CHILD, exe_);
        std::ofstream plist(root_ / "bundle/Info.plist");
        plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                 "<key>CFBundleIdentifier</key><string>net.example.game.watch</string>\n"
                 "<key>CFBundleVersion</key><string>3.0</string>\n";
        for (const auto& [k, v] : entries)
            plist << "<key>" << k << "</key>" << v << "\n";
        plist << "</dict></plist>\n";
    }
    ~WatchExtension() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Runs the extension; its standard output, or nullopt when it failed.
    std::optional<std::string> run(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe(fds) != 0)
            return std::nullopt;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::setenv("PINGPONG_BUNDLE", (root_ / "bundle").c_str(), 1);
            std::vector<std::string> all{exe_.string()};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(exe_.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string out;
        char buffer[256];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            out.append(buffer, size_t(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return std::nullopt;
        return out;
    }
    fs::path path(const char* name) const { return root_ / name; }

private:
    fs::path root_, exe_;
};

using WatchRunTest = AgentStateFixture;

TEST_F(WatchRunTest, ExtensionRecordsEndsAtTheThresholdAndItsEnvelopeDecodesToWhatItLogged) {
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
    EXPECT_EQ(e.ids.front().first, 6);
    ASSERT_EQ(e.bodies.size(), 1u);
    const WatchBody& b = e.bodies[0];
    EXPECT_EQ(b.version, 7);
    EXPECT_EQ(b.appVersion, "3.1");
    EXPECT_EQ(b.userID, "u-7");
    EXPECT_GE(b.length, 0);
    EXPECT_EQ(b.gender, 0xFF);
    EXPECT_TRUE(b.complete);
    EXPECT_EQ(b.counts, (std::map<std::string, int32_t>{{"serve", 2}, {"rally", 1}, {"point", 1}}));
    ASSERT_EQ(b.events.size(), 4u);
    EXPECT_EQ(b.events[0].first, "serve");
    EXPECT_EQ(b.events[0].second, (std::map<std::string, std::string>{{"side", "left"}, {"speed", "12"}}));
    EXPECT_EQ(b.events[1].first, "rally");
    EXPECT_EQ(b.events[3].first, "point");
    for (const char* key : {"memory.total", "cpu.load.start", "cpu.load.end", "battery.charging.start",
                            "battery.charging.end", "device.locale", "default.timezone", "disk.size.used"})
        EXPECT_TRUE(b.params.count(key)) << key;
    // The session that followed is the one the envelope was built on.
    EXPECT_GE(e.sessionStart, b.start);
}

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
    EXPECT_EQ(out->substr(0, 2), "0\n");
}

TEST_F(WatchRunTest, ThresholdsAreClampedFromTheInfoPlist) {
    struct Case {
        std::map<std::string, std::string> entries;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "10 10\n"},
        {{{"Reduvo Watch Event Threshold", "<integer>3</integer>"}}, "5 10\n"},
        {{{"Reduvo Watch Event Threshold", "<integer>80</integer>"}}, "50 10\n"},
        {{{"Reduvo Watch Event Threshold", "<string>12</string>"}}, "12 10\n"},
        {{{"Reduvo Watch Duration Threshold", "<integer>100</integer>"}}, "10 60\n"},
        {{{"Reduvo Watch Duration Threshold", "<integer>1</integer>"}}, "10 5\n"},
    };
    for (const auto& c : cases) {
        reset();
        auto entries = c.entries;
        entries["Reduvo Watch API Key"] = "<string>WATCHKEY</string>";
        WatchExtension ext(entries);
        EXPECT_EQ(ext.run({"settings"}), c.expected) << c.expected;
    }
    reset();
    WatchExtension none({});
    EXPECT_EQ(none.run({"settings"}), std::nullopt); // no key, no session
}

// ---- In process: the session itself ----

class WatchSessionTest : public AgentStateFixture {
protected:
    void SetUp() override {
        AgentStateFixture::SetUp();
        store()->setApiKey("WATCHKEY");
    }
    testsupport::VirtualTime time_;
};

TEST_F(WatchSessionTest, BodyOfAnEmptySessionCarriesItsLengthAndEmptyBlocks) {
    plat::Clock::setWallTime(1'700'000'000);
    ReduvoWatchSession s("WATCHKEY", "2.0", plat::Clock::wallTime());
    s.encodeWithCoder();
    time_.runFor(1.5);
    s.finishSession();
    auto body = s.data();
    ASSERT_TRUE(body);
    FieldReader r(*body);
    WatchBody b = decodeWatchBody(r);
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

TEST_F(WatchSessionTest, RecordingStatusesAndLimits) {
    ReduvoWatchSession s("WATCHKEY", "2.0", plat::Clock::wallTime());
    plat::Value ten = plat::Value::object(), eleven;
    for (int i = 0; i < 10; ++i)
        ten["k" + std::to_string(i)] = i;
    eleven = ten;
    eleven["k10"] = 10;
    plat::Value notADictionary = plat::Value::array();
    EXPECT_EQ(s.recordWatchEvent("a", &eleven), ReduvoWatchSession::TooManyParameters);
    EXPECT_FALSE(s.eventLogComplete());
    EXPECT_EQ(s.recordWatchEvent("a", &notADictionary), ReduvoWatchSession::NotRecorded);
    EXPECT_EQ(s.recordWatchEvent("", nullptr), ReduvoWatchSession::NotRecorded);
    EXPECT_EQ(s.totalEventCount(), 0); // refused events are no items
    EXPECT_EQ(s.recordWatchEvent("a", &ten), ReduvoWatchSession::Recorded);
    EXPECT_EQ(s.recordWatchError("e", "m", "nil", 2), ReduvoWatchSession::Recorded);
    EXPECT_EQ(s.totalEventCount(), 2);
    EXPECT_EQ(s.errors().size(), 1u);
}

TEST_F(WatchSessionTest, TheItemThresholdEndsTheSessionAndEmptiesItsFiles) {
    ReduvoWatchSession s("WATCHKEY", "2.0", plat::Clock::wallTime());
    ASSERT_EQ(s.watchEventThreshold(), 10);
    const fs::path file = ReduvoWatchSession::currentWatchSessionFilePath();
    s.recordWatchError("e", "m", "nil", 1); // kept errors are items too
    for (int i = 0; i < 8; ++i)
        s.recordWatchEvent("rally", nullptr);
    EXPECT_FALSE(s.endTime());
    EXPECT_GT(fs::file_size(file), 0u); // archived after every item
    EXPECT_TRUE(ReduvoDataSender::storedReports().empty());
    s.recordWatchEvent("point", nullptr);
    ASSERT_TRUE(s.endTime());
    EXPECT_EQ(fs::file_size(file), 0u);
    auto reports = ReduvoDataSender::storedReports();
    ASSERT_EQ(reports.size(), 1u);
    FieldReader r(reports[0]);
    WatchBody b = decodeWatchBody(r);
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(b.counts, (std::map<std::string, int32_t>{{"rally", 8}, {"point", 1}}));
}

TEST_F(WatchSessionTest, ASessionExpiresOnlyAfterItsDurationThreshold) {
    ReduvoWatchSession s("WATCHKEY", "2.0", plat::Clock::wallTime());
    time_.runFor(10 * 60);
    EXPECT_FALSE(s.hasWatchSessionExpired());
    time_.runFor(1);
    EXPECT_TRUE(s.hasWatchSessionExpired());
}

TEST_F(WatchSessionTest, ArchiveKeepsEveryFieldAndAnotherVersionIsRefused) {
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
    EXPECT_EQ(back->data(), s.data());
    archive["serializationVersion"] = 6;
    EXPECT_FALSE(ReduvoWatchSession::initWithCoder(archive));
}

TEST_F(WatchSessionTest, PhoneIdentifiersAreTakenWholeAndTravelInTheEnvelope) {
    ReduvoWatchSession s("WATCHKEY", "2.0", plat::Clock::wallTime());
    EXPECT_FALSE(s.didReceiveUserInfo(plat::Value{{"game", "x"}}));
    EXPECT_FALSE(s.watchIdGUID());
    EXPECT_TRUE(s.didReceiveUserInfo(plat::Value{{"reduvo://id2", "0A0B0C"}, {"extra", "kept"}}));
    EXPECT_EQ(s.watchIdGUID(), "0A0B0C");
    ReduvoWatchSession::queue().sync([] {}); // the identifiers file is written there
    auto body = s.data();
    ASSERT_TRUE(body);
    auto envelope = s.dataForSessions({*body, *body});
    ASSERT_TRUE(envelope);
    Envelope e = decodeEnvelope(*envelope);
    ASSERT_EQ(e.ids.size(), 2u);
    EXPECT_EQ(e.ids[0].first, 6);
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
        std::lock_guard lock(mutex);
        received.push_back(info);
        if (session)
            taken = session->didReceiveUserInfo(info);
    }
    void didFinishUserInfoTransfer(plat::WatchConnectivity&, const plat::Value& info, const std::string&) override {
        std::lock_guard lock(mutex);
        finished.push_back(info);
    }
    std::mutex mutex;
    std::vector<plat::Value> received, finished;
    ReduvoWatchSession* session = nullptr;
    bool taken = false;
};

struct PhoneSession : ReduvoWatchConnectivityDelegate {
    bool isReduvoUserInfo(const plat::Value& info) override {
        return info.contains(ReduvoWatchSession::kPhoneVendorIdKey) ||
               info.contains(ReduvoWatchSession::kPhoneInstallIdKey);
    }
};

class WatchBridgeTest : public WatchSessionTest {
protected:
    std::pair<std::shared_ptr<testsupport::LoopbackWatchConnectivity>,
              std::shared_ptr<testsupport::LoopbackWatchConnectivity>>
        pair_ = testsupport::LoopbackWatchConnectivity::makePair();
    AppDelegate phoneApp_, watchApp_;
    std::shared_ptr<PhoneSession> phoneSession_ = std::make_shared<PhoneSession>();
};

TEST_F(WatchBridgeTest, WithoutAPlatformSessionTheBridgeIsIdle) {
    ReduvoWatchConnectivity bridge(nullptr);
    EXPECT_TRUE(bridge.isIdle());
    bridge.setup();
    bridge.transferUserInfo(plat::Value{{"reduvo://id1", "V"}});
    bridge.flush();
    EXPECT_TRUE(ReduvoWatchConnectivity::defaultConnectivity().isIdle()); // Linux has no watch
}

TEST_F(WatchBridgeTest, IdentifiersReachTheWatchAndTheirDeliveryIsHiddenFromThePhoneApp) {
    auto [phone, watch] = pair_;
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
    EXPECT_NE(phone->delegate(), &phoneApp_);
    EXPECT_TRUE(watchApp_.taken);
    EXPECT_EQ(watchSession.watchIdIDFV(), "PHONE-V");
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
    ReduvoWatchSession::queue().sync([] {});
}

TEST_F(WatchBridgeTest, TheProxyStaysInFrontOfANewOrRestoredDelegate) {
    auto phone = pair_.first;
    phone->setDelegate(&phoneApp_);
    ReduvoWatchConnectivity bridge(phone);
    bridge.setDelegate(phoneSession_);
    bridge.setup();
    bridge.flush();
    auto* proxy = phone->delegate();
    AppDelegate replacement;
    phone->setDelegate(&replacement);
    bridge.flush();
    EXPECT_EQ(phone->delegate(), proxy);
    phone->transferUserInfo(plat::Value{{"mine", 1}});
    bridge.flush();
    EXPECT_EQ(replacement.finished.size(), 1u);
    EXPECT_TRUE(phoneApp_.finished.empty());
    phone->setDelegate(&replacement); // the one already wrapped
    bridge.flush();
    EXPECT_EQ(phone->delegate(), proxy);
    bridge.teardown();
    bridge.flush();
    EXPECT_EQ(phone->delegate(), &replacement);
    EXPECT_FALSE(phone->observed());
}

TEST_F(WatchBridgeTest, NothingIsInstalledOrSentWhenDisabledOrUnpaired) {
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
            if (c.disable)
                bridge.disableWatchConnectivity();
            if (c.disableTransfer)
                bridge.disableTransferReduvoInfo();
            bridge.setup();
            bridge.transferUserInfo(plat::Value{{"reduvo://id1", "V"}});
            bridge.flush();
            EXPECT_EQ(phone->delegate() != &phoneApp_, c.expectInstalled) << c.name;
            EXPECT_EQ(phone->sent().size(), c.expectSent ? 1u : 0u) << c.name;
        }
        EXPECT_EQ(phone->delegate(), &phoneApp_) << c.name; // a bridge that goes leaves nothing behind
    }
}

} // namespace
} // namespace analytics
