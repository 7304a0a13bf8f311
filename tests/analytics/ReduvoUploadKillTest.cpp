// The uploader killed with SIGKILL at random points of its upload passes, again and again (how
// often: support/KillRounds.h), against the loopback service, then left to finish: every report
// reaches the service, and none is sent again once the uploader has heard of its success. (A
// report whose 200 the service sent but the killed uploader never read goes again: nobody can
// know it arrived.) Enough kills must fall after a success was heard for the check to mean
// something: half the kills aim past the moment passes hear their first success, and a run
// still short of them kills on, up to twice the rounds asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "AgentStateFixture.h"
#include "ChildProcess.h"
#include "UploadChildShared.h"
#include "analytics/ReduvoSession.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "analytics/upload/ReduvoDataSenderIndex.h"
#include "platform/Paths.h"
#include "platform/Value.h"
#include "support/AnalyticsService.h"
#include "support/KillRounds.h"

namespace analytics {
namespace {

// The next kill window, from how the last round went: a child that finished its pass shows how
// long one takes; a kill that always comes first means passes take longer on this machine (a slow
// or busy one), and the window grows until the kills fall through whole passes again.
std::chrono::milliseconds nextPassWindow(std::chrono::milliseconds window, bool passEnded,
                                         std::chrono::steady_clock::duration took) {
    using std::chrono::milliseconds;
    if (passEnded)
        return std::max(milliseconds(100), std::chrono::duration_cast<milliseconds>(took) * 5 / 4);
    if (took >= window)
        return std::min(milliseconds(60000), window * 3 / 2);
    return window;
}

// The block a child's log line says the service acknowledged, or "" for any other line (the
// index names blocks it discards over the limit the same way: only a success counts).
std::string acknowledgedBlock(const std::string& line) {
    const auto at = line.find(uploadchild::kAcknowledgedLine);
    if (at == std::string::npos)
        return {};
    const size_t idAt = at + std::strlen(uploadchild::kAcknowledgedLine);
    if (line.size() < idAt + 36 ||
        line.compare(idAt + 36, std::string::npos, uploadchild::kAcknowledgedSuffix) != 0)
        return {};
    return line.substr(idAt, 36);
}

bool heardASuccess(const std::string& received) {
    for (size_t start = 0, nl; (nl = received.find('\n', start)) != std::string::npos; start = nl + 1)
        if (!acknowledgedBlock(received.substr(start, nl - start)).empty())
            return true;
    return false;
}

class UploadKillTest : public AgentStateFixture {
protected:
    void TearDown() override {
        restart(uploadchild::kApiKey);
        AgentStateFixture::TearDown();
    }
};

TEST_F(UploadKillTest, EveryReportArrivesAndNoneGoesAgainAfterItsSuccessWasHeard) {
    // Each killed start hands over the next two reports and four it handed over before (stored
    // or acknowledged already), as a session whose hand-over was cut short does again.
    // A start of the uploader's program and a pass of uploads per kill: twelve fit a slow
    // two-core machine under the sanitizers well inside ctest's limit.
    const int kKills = testsupport::killRounds(12);
    // More than a quarter of the kills must come after their child heard a success; short of
    // that, the run kills on, up to twice the kills asked for and twice the time they took.
    const size_t kStrongEnough = size_t(kKills / 4) + 1;
    const int kMostKills = kKills * 2;
    constexpr int kNewPerRound = 2, kWindow = 6;
    const int kReports = (kMostKills + 1) * kNewPerRound;
    store()->setApiKey(uploadchild::kApiKey);
    testsupport::AnalyticsService service;
    // The reports, made once, so that a report handed over again has the same bytes.
    std::map<std::string, std::string> idOf; // report bytes -> block identifier
    std::vector<std::string> inOrder;
    std::string file;
    for (int i = 0; i < kReports; ++i) {
        ReduvoSession s(uploadchild::kApiKey, std::string("1.0"), 1.7e9 + i);
        plat::Value p = plat::Value::object();
        p["i"] = std::to_string(i);
        p["pad"] = std::string(200, 'p');
        for (int e = 0; e < 8; ++e)
            s.recordEvent("upload", &p, false);
        const std::string r = *s.data();
        idOf[r] = ReduvoDataSenderBlockInfo::identifierForData(r, ReduvoDataSender::kIndexFileName);
        inOrder.push_back(r);
        for (int shift = 24; shift >= 0; shift -= 8)
            file.push_back(char((r.size() >> shift) & 0xFF));
        file += r;
    }
    const std::string reportsFile = plat::Paths::tmp() + "/upload-kill-reports";
    ASSERT_TRUE(plat::Paths::writeFileAtomically(reportsFile, file));

    std::mt19937 random(38);
    // The span in which the kills fall: a pass's length as measured here, learnt as the rounds go.
    std::chrono::milliseconds passWindow{500};
    std::map<std::string, int> heardInRound; // block identifier -> the round the child heard its 200
    std::set<size_t> handedOver;             // reports whose hand-over returned in some child
    std::vector<size_t> uploadsBefore;       // the service's upload count as each round began
    auto runChild = [&](int round, bool kill) {
        const int first = std::max(0, round * kNewPerRound + kNewPerRound - kWindow);
        test::ChildProcess child(ANALYTICS_UPLOAD_CHILD, {service.reportURL(), reportsFile,
                                                          std::to_string(first), std::to_string(kWindow)});
        uploadsBefore.push_back(service.uploadCount());
        EXPECT_TRUE(child.waitForLines(1));
        if (kill) {
            // Every other round the kill waits for the child to hear its first success and then
            // falls at a random point of what may be left of its pass: a kill after a success is
            // the case that matters, and waiting for that success (rather than guessing when it
            // comes) makes it happen however slow the machine. The other rounds' kills fall
            // anywhere in a pass, however long a pass takes on this machine. The child's lines are
            // read meanwhile, so it never blocks on a full pipe.
            using std::chrono::milliseconds;
            using Clock = std::chrono::steady_clock;
            const bool afterASuccess = round % 2 == 1;
            const auto randomPart = [&](milliseconds span) {
                return milliseconds(int(random() % uint32_t(std::max<int64_t>(1, span.count()))));
            };
            const auto started = Clock::now();
            auto deadline = started + randomPart(passWindow); // the kill, unless a success is awaited
            bool idle = false, heard = false;
            for (auto now = started; !idle; now = Clock::now()) {
                const bool awaiting = afterASuccess && !heard;
                if (!awaiting && now >= deadline)
                    break;
                // A child that goes silent for a minute while its success is awaited is killed as it is.
                const auto wait =
                    awaiting ? milliseconds(60000)
                             : std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
                pollfd p{child.out, POLLIN, 0};
                const int ready = ::poll(&p, 1, int(wait.count()));
                if ((ready == 0 && awaiting) || (ready == 1 && !child.readSome()))
                    break;
                idle = child.received.find("\nidle\n") != std::string::npos;
                if (!heard && heardASuccess(child.received)) {
                    heard = true;
                    if (afterASuccess)
                        deadline = Clock::now() + randomPart(passWindow / 2);
                }
            }
            child.killAndWait(); // or it had ended already
            passWindow = nextPassWindow(passWindow, idle, std::chrono::steady_clock::now() - started);
        } else {
            EXPECT_EQ(child.wait(), 0);
        }
        for (const auto& line : child.wholeLines()) {
            if (line.rfind("handed over ", 0) == 0)
                handedOver.insert(size_t(std::atol(line.c_str() + 12)));
            const std::string id = acknowledgedBlock(line);
            if (id.empty())
                continue;
            EXPECT_EQ(heardInRound.count(id), 0u) << id << " acknowledged twice by the client";
            heardInRound[id] = round;
        }
        // What the killed child left half-sent ends before the next one starts.
        EXPECT_TRUE(service.waitUntil([&] { return service.runningUploads() == 0; }));
        return child.received;
    };
    // The killed starts that heard a success before their kill.
    auto killsAfterASuccess = [&](int kills) {
        std::set<int> hearing;
        for (const auto& [id, round] : heardInRound)
            if (round < kills)
                hearing.insert(round);
        return hearing.size();
    };
    const auto began = std::chrono::steady_clock::now();
    int kills = 0;
    for (; kills < kKills; ++kills) {
        SCOPED_TRACE("kill " + std::to_string(kills));
        runChild(kills, true);
    }
    const auto extraTimeEnds = std::chrono::steady_clock::now() + (std::chrono::steady_clock::now() - began);
    for (; kills < kMostKills && killsAfterASuccess(kills) < kStrongEnough &&
           std::chrono::steady_clock::now() < extraTimeEnds;
         ++kills) {
        SCOPED_TRACE("kill " + std::to_string(kills));
        runChild(kills, true);
    }
    const std::string last = runChild(kills, false);
    EXPECT_NE(last.find("idle"), std::string::npos) << last;

    {
        auto acknowledged = service.acknowledged();
        std::string missing;
        for (size_t i : handedOver)
            if (!acknowledged.count(inOrder[i]))
                missing += " " + std::to_string(i);
        EXPECT_TRUE(missing.empty()) << "reports handed over and lost:" << missing;
        // Reports whose every hand-over a kill cut short may or may not have gone; none twice.
    }
    // No acknowledgement of a report after the round in which the client heard its success.
    auto uploads = service.uploads();
    uploadsBefore.push_back(uploads.size());
    size_t resentUnheard = 0;
    for (int round = 0; round <= kills; ++round)
        for (size_t u = uploadsBefore[size_t(round)];
             u < uploadsBefore[size_t(round) + 1] && u < uploads.size(); ++u) {
            if (uploads[u].status != 200 || !uploads[u].envelope)
                continue;
            for (const auto& r : uploads[u].envelope->reports) {
                ASSERT_TRUE(idOf.count(r)) << "a report nobody handed over";
                auto heard = heardInRound.find(idOf[r]);
                EXPECT_FALSE(heard != heardInRound.end() && heard->second < round)
                    << "report " << idOf[r] << " sent in round " << round << " after its success in round "
                    << heard->second;
            }
        }
    for (const auto& [report, times] : service.acknowledged())
        resentUnheard += size_t(times - 1);
    const size_t strong = killsAfterASuccess(kills);
    std::printf("upload kill test: %zu of %d reports handed over; %zu uploads; %zu of %d killed starts heard "
                "a success; %zu reports sent again "
                "after a success the killed uploader never heard\n",
                handedOver.size(), (kills + 1) * kNewPerRound, uploads.size(), strong, kills, resentUnheard);
    EXPECT_GE(strong, kStrongEnough) << "the kills came too early to cut through upload passes";
    EXPECT_TRUE(ReduvoDataSender::storedReports().empty());
}

} // namespace
} // namespace analytics
