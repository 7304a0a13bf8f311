// The report uploader against the loopback analytics service: reports acknowledged once, the
// window of 9 uploads, batches under the byte cap, the service's faults leaving reports stored
// until it recovers, the cookies it sets coming back, and the reply parser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "AgentStateFixture.h"
#include "SessionReportDecoder.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoiOSUtil.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "analytics/upload/ReduvoDataSenderIndex.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"
#include "support/AnalyticsService.h"
#include "support/VirtualTime.h"

namespace analytics {
namespace {

using testsupport::AnalyticsService;
// The store, the report sessions and the envelope session share this one key, so an upload's
// envelope is expected to carry it back.
constexpr const char* kUploadKey = "UPLOADKEY";

// Runs the sender against a service object the fixture owns. A test hands payloads to
// sendSessionsData, waits on a condition, then compares two views: what the service recorded and
// what storedReports() still holds. Uploads finish independently of the test's own thread, so a
// check made without a wait before it could read a state that is still changing.
class DataSenderTest : public AgentStateFixture {
protected:
    // The base set-up runs first because the API key goes into the store it provides. The server
    // URL is in place before the sender exists, and setupInstanceWithQueue has to come before
    // instance() is asked for.
    void SetUp() override {
        AgentStateFixture::SetUp();
        store()->setApiKey(kUploadKey);
        ReduvoNetworkUtil::setServerURL(service.reportURL());
        // The test keeps its own handle on the queue so that it can block it or drain it, as two
        // of the tests below do.
        queue = std::make_shared<plat::DispatchQueue>("uploader test");
        ReduvoDataSender::setupInstanceWithQueue(queue, nullptr);
        sender = ReduvoDataSender::instance();
        // This session is the sender's delegate, and the locale test also calls data() on it
        // directly to see what the next envelope would say.
        envelopes = std::make_shared<ReduvoSession>(kUploadKey, std::string("1.0"), 1.7e9);
        sender->setDataSenderDelegate(envelopes);
    }
    void TearDown() override {
        sender.reset();
        envelopes.reset();
        // A test that stops at a failed ASSERT while it pretends to be in the background would
        // otherwise pass that state on to the next test.
        ReduvoiOSUtil::setTraitsForTesting(std::nullopt);
        AgentStateFixture::TearDown();
    }
    // A session report of about `bytes` bytes whose content names it.
    std::string report(int n, size_t bytes = 600) {
        // The start time moves with n, as does the "n" parameter, so two reports with different
        // numbers have different payloads and therefore different identifiers.
        ReduvoSession s(kUploadKey, std::string("1.0"), 1.7e9 + n);
        plat::Value p = plat::Value::object();
        p["n"] = std::to_string(n);
        // Adds one 240-character parameter per 250 bytes asked for, nine at the most: 600 bytes
        // gives three (made = 0, 250, 500), while 10000 stops at nine.
        for (size_t made = 0, i = 0; made < bytes && i < 9; made += 250, ++i)
            p["pad" + std::to_string(i)] = std::string(240, char('a' + i));
        // Beyond the nine parameters, size comes from repeating the event: 600 bytes records one,
        // 10000 records four and 330000 records 132. The result is only roughly the size asked
        // for, so tests that depend on sizes assert them first.
        for (size_t made = 0; made < bytes; made += 2500)
            s.recordEvent("event", &p, false);
        return *s.data();
    }
    // Only a bound for a hung test, well past what a loaded machine takes.
    static constexpr double kLongWait = 240;
    // Gives false if the wait runs out, so callers wrap it in ASSERT_TRUE. It looks only at
    // running uploads; reports may still be stored when it returns true.
    bool idle() {
        return service.waitUntil([&] { return sender->runningTaskCount() == 0; });
    }
    // Posts the notification that makes the sender try its stored reports again. No network state
    // changes here, so a test first restores the server URL, or relies on a scripted fault having
    // been used up.
    static void networkReturns() {
        plat::NotificationCenter::defaultCenter().post(ReduvoNetworkUtil::kNetworkStatusChangedNotification);
    }
    // Members are destroyed in reverse order, so the service outlives the fixture's handles on the
    // queue, the sender and the envelope session.
    AnalyticsService service;
    std::shared_ptr<plat::DispatchQueue> queue;
    std::shared_ptr<ReduvoDataSender> sender;
    std::shared_ptr<ReduvoSession> envelopes;
};

TEST_F(DataSenderTest, AReportIsPostedAtOnceAcknowledgedOnceAndItsCookiesComeBack) {
    const std::string first = report(1);
    EXPECT_FALSE(sender->everSentReportSuccessfully());
    sender->sendSessionsData(first);
    ASSERT_TRUE(service.waitUntil([&] { return service.acknowledgedReportCount() == 1; }));
    // The service counts the report before the client has necessarily dealt with the reply, so the
    // stored reports are looked at only once no upload is running.
    ASSERT_TRUE(idle());
    EXPECT_TRUE(ReduvoDataSender::storedReports().empty());
    EXPECT_TRUE(sender->everSentReportSuccessfully());
    auto uploads = service.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_TRUE(uploads[0].envelope) << uploads[0].problem;
    EXPECT_EQ(uploads[0].request.header("content-type"), "application/octet-stream");
    // Cookies travel inside the envelope and not as an HTTP header; on this first upload there are
    // none in either place.
    EXPECT_FALSE(uploads[0].request.header("cookie"));
    EXPECT_EQ(uploads[0].envelope->reports, std::vector<std::string>{first});
    EXPECT_EQ(uploads[0].envelope->apiKey, kUploadKey);
    EXPECT_TRUE(uploads[0].envelope->cookies.empty());

    sender->sendSessionsData(report(2));
    ASSERT_TRUE(service.waitUntil([&] { return service.acknowledgedReportCount() == 2; }));
    uploads = service.uploads();
    ASSERT_TRUE(uploads[1].envelope);
    // The reply to the first upload set this cookie, and the second envelope brings it back.
    EXPECT_EQ(uploads[1].envelope->cookies,
              (std::vector<std::pair<std::string, std::string>>{{"visits", "1"}}));
    EXPECT_TRUE(uploads[1].envelope->reportedBefore);
    // Handed over again (a repeat after a kill): acknowledged before, so not sent again.
    sender->sendSessionsData(first);
    ASSERT_TRUE(idle());
    EXPECT_EQ(service.uploadCount(), 2u);
    EXPECT_EQ(service.duplicateCount(), 0u);
}

// What a process killed right after hearing a success leaves on disk: the acknowledgement is
// kept as it is heard, not once the uploader's queue gets to it.
TEST_F(DataSenderTest, ASuccessIsOnDiskAsSoonAsItIsHeard) {
    const std::string r = report(1);
    // The identifier is worked out from the payload and the index file name, so the test can ask
    // about the report without going through the sender.
    const std::string id = ReduvoDataSenderBlockInfo::identifierForData(r, ReduvoDataSender::kIndexFileName);
    std::promise<void> release;
    // A shared future can be copied into the queued block, which then keeps the shared state alive
    // by itself.
    std::shared_future<void> released = release.get_future().share();
    sender->sendSessionsData(r);
    queue->async([released] { released.wait(); }); // the queue is busy when the 200 arrives
    // The outcome is stored rather than asserted here, so the queue is released below whether or
    // not the acknowledgement was found.
    const bool kept = service.waitUntil([&] {
        return ReduvoDataSenderIndex::instantiatedIndexWithIndexFile(ReduvoDataSender::kIndexFileName)
            ->wasAcknowledged(id);
    });
    release.set_value();
    EXPECT_TRUE(kept);
    ASSERT_TRUE(idle());
    EXPECT_EQ(service.uploadCount(), 1u);
    EXPECT_TRUE(ReduvoDataSender::storedReports().empty());
}

TEST_F(DataSenderTest, EachFaultLeavesTheReportStoredUntilTheServiceRecoversThenItGoesOnce) {
    testsupport::VirtualTime time;
    using F = AnalyticsService::Fault;
    const std::vector<std::pair<F, const char*>> faults = {{F::ConnectionRefused, "refused"},
                                                           {F::ResetMidBody, "reset"},
                                                           {F::Status500, "500"},
                                                           {F::Status404, "404"},
                                                           {F::Stall, "stall"},
                                                           {F::UntrustedTLS, "tls"}};
    int n = 0;
    for (const auto& [fault, name] : faults) {
        SCOPED_TRACE(name);
        // A new number per fault gives a new payload, so the acknowledgement looked up below can
        // only belong to this round.
        const std::string r = report(++n);
        // Nothing in the loop clears the fault: it hits the first attempt, and the retry after
        // networkReturns() is expected to succeed.
        service.scriptFault(AnalyticsService::kReportPath, fault);
        const size_t before = service.uploadCount();
        sender->sendSessionsData(r);
        // A stall is the one fault here that ends by time-out, so the clock has to be moved by
        // hand, and only after the request has reached the service.
        if (fault == F::Stall) {
            ASSERT_TRUE(service.waitUntil(
                [&] { return service.requests(AnalyticsService::kReportPath).size() > before; }));
            // The request's time-out, 20 s after its last activity. The client may note the end of
            // its upload after the service already has the body, restarting that clock on a
            // loaded machine, so time moves until the time-out has fired.
            ASSERT_TRUE(service.waitUntil([&] {
                time.runFor(21);
                return sender->runningTaskCount() == 0;
            }));
        }
        ASSERT_TRUE(service.waitUntil([&] { return sender->runningTaskCount() == 0; }));
        // Comparing the whole list also shows that reports from earlier rounds were removed once
        // they were acknowledged.
        EXPECT_EQ(ReduvoDataSender::storedReports(), std::vector<std::string>{r});
        EXPECT_EQ(service.acknowledged().count(r), 0u);
        networkReturns();
        ASSERT_TRUE(service.waitUntil([&] { return service.acknowledged().count(r) == 1; }));
        ASSERT_TRUE(idle());
        EXPECT_TRUE(ReduvoDataSender::storedReports().empty());
    }
    EXPECT_EQ(service.duplicateCount(), 0u);
}

TEST_F(DataSenderTest, ADeviceFactIsReportedAsUnchangedOnlyAfterAReportSayingItChangedWasAccepted) {
    // Builds and decodes a new envelope per call, so it shows what would be sent now. The second
    // part of the fact is its flag: 1 for changed, 2 for unchanged.
    auto localeFlag = [&] { return test::decodeBody(*envelopes->data()).facts.at("device.locale").second; };
    EXPECT_EQ(localeFlag(), 1); // a new install: changed
    const std::string r = report(1);
    service.scriptFault(AnalyticsService::kReportPath, AnalyticsService::Fault::Status500);
    sender->sendSessionsData(r);
    ASSERT_TRUE(idle());
    EXPECT_EQ(localeFlag(), 1); // the report was lost: the next still says changed
    networkReturns();
    ASSERT_TRUE(service.waitUntil([&] { return service.acknowledged().count(r) == 1; }));
    ASSERT_TRUE(idle());
    EXPECT_EQ(localeFlag(), 2);
}

TEST_F(DataSenderTest, AMalformedCookieChunkStillAcknowledgesAndKeepsTheCookiesReadBeforeTheFault) {
    service.scriptFault(AnalyticsService::kReportPath, AnalyticsService::Fault::MalformedCookieChunk);
    const std::string r = report(7);
    sender->sendSessionsData(r);
    ASSERT_TRUE(service.waitUntil([&] { return service.acknowledged().count(r) == 1; }));
    ASSERT_TRUE(idle());
    EXPECT_TRUE(ReduvoDataSender::storedReports().empty());
    // This report serves only to carry the cookies back, since the test reads them from the
    // envelope of the last upload.
    sender->sendSessionsData(report(8));
    ASSERT_TRUE(service.waitUntil([&] { return service.acknowledgedReportCount() == 2; }));
    auto uploads = service.uploads();
    ASSERT_TRUE(uploads.back().envelope);
    EXPECT_EQ(uploads.back().envelope->cookies,
              (std::vector<std::pair<std::string, std::string>>{{"partial", "1"}}));
}

TEST_F(DataSenderTest, ReportsOverTheBatchCapGoInBatchesUnderItWithAtMostNineInFlight) {
    // The uploads are held while the rest are stored, which takes a loaded machine longer than a
    // request's time-out: on the virtual clock, held uploads never time out behind the test's back.
    testsupport::VirtualTime time;
    service.holdUploads(true);
    std::vector<std::string> reports;
    size_t total = 0;
    for (int i = 0; i < 120; ++i) {
        reports.push_back(report(100 + i, 10000));
        total += reports.back().size();
        sender->sendSessionsData(reports.back());
    }
    // Makes sure the input is large enough: with more than twice the cap stored, no single batch
    // could take it all.
    ASSERT_GT(total, 2 * ReduvoDataSender::kMaxBatchBytes);
    // Nine went at once, the rest wait stored.
    ASSERT_TRUE(service.waitUntil([&] { return service.runningUploads() == 9; }, kLongWait));
    EXPECT_EQ(sender->runningTaskCount(), 9u);
    // A report in flight still counts as stored until it is acknowledged, so the nine being
    // uploaded are among the 120.
    EXPECT_EQ(ReduvoDataSender::storedReports().size(), 120u);
    service.holdUploads(false);
    ASSERT_TRUE(service.waitUntil([&] { return service.acknowledgedReportCount() == 120; }, kLongWait));
    ASSERT_TRUE(idle());
    EXPECT_LE(service.maxConcurrentUploads(), 9);
    EXPECT_EQ(service.duplicateCount(), 0u);
    bool batched = false;
    for (const auto& u : service.uploads()) {
        ASSERT_TRUE(u.envelope) << u.problem;
        size_t bytes = 0;
        for (const auto& r : u.envelope->reports)
            bytes += r.size();
        // The cap limits joining, not a single payload: a report sent alone may be of any size,
        // but two or more together must fit.
        EXPECT_TRUE(u.envelope->reports.size() == 1 || bytes <= ReduvoDataSender::kMaxBatchBytes) << bytes;
        batched = batched || u.envelope->reports.size() > 1;
    }
    // Without this, a sender that posted every report alone would pass the size check above.
    EXPECT_TRUE(batched);
    EXPECT_TRUE(ReduvoDataSender::storedReports().empty());
}

TEST_F(DataSenderTest, ABatchEndsWhereTheNextPayloadWouldPassTheCap) {
    ReduvoNetworkUtil::setServerURL(kRefusedServerURL); // stored, not acknowledged
    // The sizes force one split: about 330000 + 250000 passes the cap, so the first goes alone,
    // while 250000 + 10000 fits and goes together.
    const std::vector<std::string> r = {report(1, 330000), report(2, 250000), report(3, 10000)};
    ASSERT_GT(r[0].size() + r[1].size(), ReduvoDataSender::kMaxBatchBytes);
    ASSERT_LE(r[1].size() + r[2].size(), ReduvoDataSender::kMaxBatchBytes);
    for (const auto& x : r)
        sender->sendSessionsData(x);
    ASSERT_TRUE(idle());
    ReduvoNetworkUtil::setServerURL(service.reportURL());
    networkReturns();
    ASSERT_TRUE(service.waitUntil([&] { return service.acknowledgedReportCount() == 3; }));
    ASSERT_TRUE(idle());
    auto uploads = service.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    // The two uploads may reach the service in either order, so the batches are compared without
    // regard to order.
    std::multiset<std::vector<std::string>> batches;
    for (const auto& u : uploads)
        batches.insert(u.envelope->reports);
    EXPECT_EQ(batches, (std::multiset<std::vector<std::string>>{{r[0]}, {r[1], r[2]}}));
}

// A following block is tested for its size before anything else: a block carried by a running
// upload that would pass the cap ends the batch there, and the blocks after it start the next.
TEST_F(DataSenderTest, AFollowingBlockIsTestedForItsSizeBeforeItsUpload) {
    testsupport::VirtualTime time; // the held upload never times out behind the test's back
    // The first and third would fit together (about 340000 bytes), so a sender that skipped the
    // running second block before testing its size would join them. Expecting three single uploads
    // rules that out.
    const std::vector<std::string> r = {report(1, 330000), report(2, 250000), report(3, 10000)};
    ASSERT_GT(r[0].size() + r[1].size(), ReduvoDataSender::kMaxBatchBytes);
    ASSERT_LE(r[0].size() + r[2].size(), ReduvoDataSender::kMaxBatchBytes);
    ReduvoNetworkUtil::setServerURL(kRefusedServerURL);
    sender->sendSessionsData(r[0]); // stored, its upload refused
    ASSERT_TRUE(idle());
    ReduvoNetworkUtil::setServerURL(service.reportURL());
    service.holdUploads(true);
    sender->sendSessionsData(r[1]); // on its way, held by the service
    ASSERT_TRUE(service.waitUntil([&] { return service.runningUploads() == 1; }));
    ReduvoNetworkUtil::setServerURL(kRefusedServerURL);
    sender->sendSessionsData(r[2]);
    // The refused upload of r[2] ends and leaves it stored, so the one task still counted is the
    // held upload of r[1].
    ASSERT_TRUE(service.waitUntil([&] { return sender->runningTaskCount() == 1; }));
    ReduvoNetworkUtil::setServerURL(service.reportURL());
    networkReturns();
    // Three at once means the held r[1] plus r[0] and r[2], each in an upload of its own.
    ASSERT_TRUE(service.waitUntil([&] { return service.runningUploads() == 3; }));
    service.holdUploads(false);
    ASSERT_TRUE(service.waitUntil([&] { return service.acknowledgedReportCount() == 3; }));
    ASSERT_TRUE(idle());
    std::multiset<std::vector<std::string>> batches;
    for (const auto& u : service.uploads())
        batches.insert(u.envelope->reports);
    EXPECT_EQ(batches, (std::multiset<std::vector<std::string>>{{r[0]}, {r[1]}, {r[2]}}));
}

// A stored block is checked before it goes: one cut short, emptied or overwritten is set aside
// with one line and never posted; the intact ones around it go in one batch.
TEST_F(DataSenderTest, ADamagedBlockIsSetAsideNotSent) {
    ReduvoNetworkUtil::setServerURL(kRefusedServerURL);
    const std::vector<std::string> r = {report(1), report(2), report(3), report(4), report(5)};
    for (const auto& x : r)
        sender->sendSessionsData(x);
    ASSERT_TRUE(idle());
    // A stored block is a file named by its identifier, which lets the test reach the file of a
    // given payload and change it.
    const auto fileOf = [](const std::string& payload) {
        return ReduvoUtil::filePathDirectory() + "/" +
               ReduvoDataSenderBlockInfo::identifierForData(payload, ReduvoDataSender::kIndexFileName);
    };
    // The noise is as long as the block it replaces, so a check of the length alone would not
    // notice it. The bytes follow a fixed formula (13, then 252) and are the same on each run.
    std::string noise(r[2].size(), '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 7919 + 13) & 0xFF);
    // Blocks 0, 2 and 3 are cut in half, overwritten and emptied; 1 and 4 stay intact, with damage
    // before and between them.
    const std::vector<std::pair<size_t, std::string>> damage = {
        {0, r[0].substr(0, r[0].size() / 2)}, {2, noise}, {3, ""}};
    for (const auto& [which, bytes] : damage)
        std::ofstream(fileOf(r[which]), std::ios::binary | std::ios::trunc) << bytes;
    // Capture starts after the refused uploads and before the retry, so the lines counted below
    // come from the retry.
    plat::LogCapture log;
    ReduvoNetworkUtil::setServerURL(service.reportURL());
    networkReturns();
    ASSERT_TRUE(service.waitUntil([&] { return service.acknowledgedReportCount() == 2; }));
    ASSERT_TRUE(idle());
    ASSERT_EQ(service.uploads().size(), 1u);
    ASSERT_TRUE(service.uploads()[0].envelope) << service.uploads()[0].problem;
    EXPECT_EQ(service.uploads()[0].envelope->reports, (std::vector<std::string>{r[1], r[4]}));
    EXPECT_TRUE(ReduvoDataSender::storedReports().empty());
    for (const auto& [which, bytes] : damage) {
        const std::string id =
            ReduvoDataSenderBlockInfo::identifierForData(r[which], ReduvoDataSender::kIndexFileName);
        SCOPED_TRACE(id);
        EXPECT_FALSE(std::filesystem::exists(fileOf(r[which])));
        EXPECT_TRUE(std::filesystem::exists(fileOf(r[which]) + ReduvoDataSenderBlockInfo::kSetAsideSuffix));
        size_t lines = 0;
        // Adds 1 for a line that holds both the identifier and "set aside"; the total must be
        // exactly one per damaged block.
        for (const auto& [level, line] : log.lines())
            lines += line.find(id) != std::string::npos && line.find("set aside") != std::string::npos;
        EXPECT_EQ(lines, 1u);
    }
}

TEST_F(DataSenderTest, NothingIsRetransmittedInTheBackgroundAndAMissingBlockIsDroppedNotSent) {
    ReduvoNetworkUtil::setServerURL(kRefusedServerURL);
    const std::string kept = report(1), lost = report(2);
    sender->sendSessionsData(kept);
    sender->sendSessionsData(lost);
    ASSERT_TRUE(idle());
    // Only the block's file goes; the sender is not told. The assert also proves that the path was
    // right, as remove returns false when there was no such file.
    ASSERT_TRUE(std::filesystem::remove(
        ReduvoUtil::filePathDirectory() + "/" +
        ReduvoDataSenderBlockInfo::identifierForData(lost, ReduvoDataSender::kIndexFileName)));
    ReduvoNetworkUtil::setServerURL(service.reportURL());
    ReduvoiOSUtil::Traits background;
    background.applicationState = ReduvoiOSUtil::StateBackground;
    ReduvoiOSUtil::setTraitsForTesting(background);
    networkReturns();
    // Waits for work the notification put on the queue; without it the count of zero could be read
    // before the sender had reacted.
    queue->sync([] {});
    EXPECT_EQ(service.uploadCount(), 0u);
    ReduvoiOSUtil::setTraitsForTesting(std::nullopt);
    networkReturns();
    ASSERT_TRUE(service.waitUntil([&] { return service.acknowledgedReportCount() == 1; }));
    ASSERT_TRUE(idle());
    EXPECT_EQ(service.acknowledged().count(kept), 1u);
    EXPECT_TRUE(ReduvoDataSender::storedReports().empty());
}

TEST_F(DataSenderTest, ReplyBodiesSetClearOrPartlySetTheCookies) {
    // Cookie values may be held as binary or as strings, and both are read as text. A value of
    // another type becomes "?", which would fail the comparison.
    auto cookies = [] {
        std::map<std::string, std::string> out;
        maps()->readSync(ReduvoGlobalPersistentManager::Map::Cookies, [&](plat::Value& m) {
            for (const auto& [k, v] : m.items())
                out[k] = v.is_binary()   ? std::string(v.get_binary().begin(), v.get_binary().end())
                         : v.is_string() ? v.get<std::string>()
                                         : "?";
        });
        return out;
    };
    const std::string two = testsupport::analyticsCookieChunk({{"a", "1"}, {"b", "22"}});
    EXPECT_TRUE(ReduvoDataSender::parseResponse(two));
    EXPECT_EQ(cookies(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "22"}}));
    EXPECT_TRUE(ReduvoDataSender::parseResponse(""));
    EXPECT_TRUE(cookies().empty()) << "an empty reply clears the cookies";
    // A count of 3 with room for two: both kept, the parse reports the fault.
    std::string three = two;
    // Byte 9 holds the cookie count, 2 in this chunk; raising it to 3 promises an entry that is
    // not there.
    three[9] = 3;
    EXPECT_FALSE(ReduvoDataSender::parseResponse(three));
    EXPECT_EQ(cookies().size(), 2u);
    // Clears the two cookies kept by the previous case, so that the empty map below proves the
    // next reply added none.
    ReduvoDataSender::parseResponse("");
    std::string otherType = two;
    otherType[1] = 0x1f;
    EXPECT_FALSE(ReduvoDataSender::parseResponse(otherType));
    EXPECT_TRUE(cookies().empty());
    // A key running past the end changes nothing after it.
    EXPECT_FALSE(ReduvoDataSender::parseResponse(two.substr(0, 12)));
    EXPECT_TRUE(cookies().empty());
}

TEST_F(DataSenderTest, ACookieNameThatIsNotTextEndsTheReplyKeepingTheCookiesBeforeIt) {
    // The first name ends in a UTF-8 lead byte with nothing after it, the second contains a NUL.
    // The explicit lengths matter: without one, the second would end at "b".
    for (const std::string& bad : {std::string("b\xe4", 2), std::string("b\0c", 3)}) {
        ReduvoDataSender::parseResponse("");
        // The bad name sits between two good ones, so the test shows both that "a" is kept and
        // that "c" is not read.
        const std::string reply = testsupport::analyticsCookieChunk({{"a", "1"}, {bad, "2"}, {"c", "3"}});
        EXPECT_FALSE(ReduvoDataSender::parseResponse(reply));
        std::vector<std::string> names;
        maps()->readSync(ReduvoGlobalPersistentManager::Map::Cookies, [&](plat::Value& m) {
            for (const auto& [k, v] : m.items())
                names.push_back(k);
        });
        EXPECT_EQ(names, std::vector<std::string>{"a"});
    }
}

} // namespace
} // namespace analytics
