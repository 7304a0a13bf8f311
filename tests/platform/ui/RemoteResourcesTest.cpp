// What held web pages take from servers, fetched by the program: each resource within its
// bound (an announced length above it refused, a body that swells past it stopped), a page's
// load within its bytes and requests, a bounded number of fetches at once, each within its room
// in the page keeper's budget and its deadline, and a closed load's fetches answered with
// nothing. Against loopback servers, on the virtual clock.
#include "platform/ui/detail/RemoteResources.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/detail/PictureSize.h"
#include "support/LoopbackServer.h"
#include "support/PictureHeaders.h"
#include "support/RunMainUntil.h"
#include "support/VirtualTime.h"

namespace {

using plat::ui::detail::RemoteBody;
using plat::ui::detail::RemoteResources;

// A keeper's budget of `bound` bytes, as the ad client's counts its transfers' room.
class CountedRoom final : public plat::ui::ResourceRoom {
public:
    explicit CountedRoom(uint64_t bound) : bound_(bound) {}
    uint64_t room() const override { return bound_ - held; }
    std::shared_ptr<void> reserve(uint64_t bytes) override {
        if (bytes > room())
            return nullptr;
        held += bytes;
        ++reservations;
        return std::shared_ptr<void>(static_cast<void*>(this), [this, bytes](void*) { held -= bytes; });
    }
    uint64_t held = 0;
    int reservations = 0;

private:
    uint64_t bound_;
};

class RemoteResourcesTest : public testing::Test {
protected:
    struct Answer {
        bool given = false;
        std::optional<RemoteBody> body;
    };

    ~RemoteResourcesTest() override {
        for (const auto& account : accounts_)
            resources().close(account);
        testsupport::runMainUntil([] { return resources().running() == 0; }, 60);
        resources().setBounds(RemoteResources::Bounds());
    }

    static RemoteResources& resources() { return RemoteResources::shared(); }

    std::shared_ptr<RemoteResources::Account> open(const RemoteResources::Bounds& bounds,
                                                   std::shared_ptr<plat::ui::ResourceRoom> room = nullptr) {
        resources().setBounds(bounds);
        accounts_.push_back(resources().open(std::move(room)));
        return accounts_.back();
    }

    std::shared_ptr<Answer> fetch(const std::shared_ptr<RemoteResources::Account>& account,
                                  const std::string& url) {
        auto answer = std::make_shared<Answer>();
        resources().fetch(account, url, [answer](std::optional<RemoteBody> body) {
            EXPECT_FALSE(answer->given) << "answered twice";
            answer->given = true;
            answer->body = std::move(body);
        });
        return answer;
    }

    static bool allGiven(const std::vector<std::shared_ptr<Answer>>& answers) {
        for (const auto& a : answers)
            if (!a->given)
                return false;
        return true;
    }

    testsupport::VirtualTime time;
    testsupport::LoopbackServer server;

private:
    std::vector<std::shared_ptr<RemoteResources::Account>> accounts_;
};

TEST_F(RemoteResourcesTest, EachResourceComesWhole2xxAndWithinItsBoundOrNotAtAll) {
    RemoteResources::Bounds bounds;
    bounds.resourceBytes = 64 * 1024;
    server.on("GET", "/picture", [](const testsupport::HttpRequest&) {
        testsupport::HttpReply reply;
        reply.contentType = "image/png; charset=binary";
        reply.body = std::string(1000, 'p');
        return reply;
    });
    struct Case {
        std::string path;
        std::optional<size_t> bytes; // nullopt: no resource
    };
    const Case cases[] = {
        {"/picture", 1000},
        {"/bytes/65536", 65536},             // exactly the bound
        {"/fault/oversize?bytes=65537", {}}, // announced above it: refused at the headers
        {"/fault/chunked?bytes=65537", {}},  // no length announced, one byte too many
        {"/fault/bomb?mebibytes=1024", {}},  // a gzip body that swells to a gibibyte
        {"/fault/bomb?mebibytes=64&encoding=deflate", {}},
        {"/status/404", {}},                   // an error page is no resource
        {"/redirect/302/1?to=/picture", 1000}, // followed by the program, never by the page
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto account = open(bounds);
        const size_t before = server.requestCount();
        auto answer = fetch(account, server.url(c.path));
        ASSERT_TRUE(testsupport::runMainUntil([&] { return answer->given; }, 60));
        ASSERT_EQ(answer->body.has_value(), c.bytes.has_value());
        if (c.bytes) {
            EXPECT_EQ(answer->body->bytes.size(), *c.bytes);
        }
        EXPECT_GT(server.requestCount(), before);
        // What it took stays spent for the page, what it did not take of its share goes back.
        if (c.bytes) {
            EXPECT_EQ(account->bytesLeft(), bounds.pageBytes - int64_t(*c.bytes));
        } else {
            EXPECT_GE(account->bytesLeft(), bounds.pageBytes - bounds.resourceBytes);
        }
    }
    auto account = open(bounds);
    auto picture = fetch(account, server.url("/picture"));
    ASSERT_TRUE(testsupport::runMainUntil([&] { return picture->given; }, 60));
    ASSERT_TRUE(picture->body);
    EXPECT_EQ(picture->body->type, "image/png");
}

TEST_F(RemoteResourcesTest, OnlyServersResourcesAreFetched) {
    auto account = open(RemoteResources::Bounds());
    std::vector<std::shared_ptr<Answer>> answers;
    for (const std::string url :
         {"file:///etc/passwd", "ftp://127.0.0.1/x", "data:text/plain,x", "https://", "not a url", ""})
        answers.push_back(fetch(account, url));
    EXPECT_FALSE(allGiven(answers)) << "never from within the call";
    ASSERT_TRUE(testsupport::runMainUntil([&] { return allGiven(answers); }, 60));
    for (const auto& a : answers)
        EXPECT_FALSE(a->body);
    EXPECT_EQ(account->requests(), 0);
}

// A picture is weighed by the size its header claims before the page gets a byte of it: a few
// bytes may claim gigabytes once decoded. One too large for a picture, whose size cannot be read,
// or past what the load's pictures may take altogether, is refused; anything else comes as sent.
TEST_F(RemoteResourcesTest, APictureComesOnlyWhenItsClaimedSizeFitsThePage) {
    namespace pic = testsupport::pictures;
    std::map<std::string, std::string> served = {
        {"/small.png", pic::png(64, 48)},
        {"/bomb.png", pic::png(20000, 20000)},
        {"/bomb.webp", pic::webpLossless(16384, 16384)},
        {"/bomb.jpg", pic::jpeg(30000, 30000)},
        {"/bomb.gif", pic::gifFrame(16, 20000, 20000)},
        {"/bomb.ico", pic::ico(20000, 20000)},
        {"/bomb.avif", pic::avif(20000, 20000)},
        {"/cut.png", pic::pngHeader(64, 48).substr(0, 20)},
        {"/share.png", pic::pngHeader(4096, 2560)}, // exactly a picture's share
        {"/style.css", "body{margin:0}"},
    };
    for (const auto& [path, bytes] : served)
        server.on("GET", path, [bytes = bytes](const testsupport::HttpRequest&) {
            testsupport::HttpReply reply;
            reply.contentType = "image/png"; // what the server says counts for nothing
            reply.body = bytes;
            return reply;
        });
    const std::pair<std::string, bool> cases[] = {
        {"/small.png", true}, {"/bomb.png", false}, {"/bomb.webp", false}, {"/bomb.jpg", false},
        {"/bomb.gif", false}, {"/bomb.ico", false}, {"/bomb.avif", false}, {"/cut.png", false},
        {"/style.css", true}, {"/share.png", true},
    };
    RemoteResources::Bounds bounds;
    for (const auto& [path, comes] : cases) {
        SCOPED_TRACE(path);
        auto account = open(bounds);
        auto answer = fetch(account, server.url(path));
        ASSERT_TRUE(testsupport::runMainUntil([&] { return answer->given; }, 60));
        EXPECT_EQ(answer->body.has_value(), comes);
        if (comes) {
            EXPECT_EQ(answer->body->bytes, served[path]);
        }
    }

    // A page's pictures together: four full shares fit its own, a fifth does not, while what
    // is no picture still comes.
    auto account = open(bounds);
    std::vector<std::shared_ptr<Answer>> answers;
    for (int i = 0; i < 5; ++i) {
        answers.push_back(fetch(account, server.url("/share.png?n=" + std::to_string(i))));
        ASSERT_TRUE(testsupport::runMainUntil([&] { return answers.back()->given; }, 60));
        EXPECT_EQ(answers.back()->body.has_value(), i < 4) << i;
    }
    EXPECT_EQ(account->pictureBytes(), plat::ui::detail::kPageDecodedBytes);
    auto style = fetch(account, server.url("/style.css"));
    ASSERT_TRUE(testsupport::runMainUntil([&] { return style->given; }, 60));
    EXPECT_TRUE(style->body);
}

// Each fetch sets its share aside before it starts, so a page's resources never take more
// than its bytes however many run at once; one that finds the rest set aside by the page's
// running fetches waits for what they leave; past its requests, nothing more is asked.
TEST_F(RemoteResourcesTest, APagesLoadTakesNoMoreThanItsBytesAndItsRequests) {
    RemoteResources::Bounds bounds;
    bounds.resourceBytes = 1000;
    bounds.pageBytes = 2500;
    bounds.atOnce = 8;
    auto account = open(bounds);
    std::vector<std::shared_ptr<Answer>> answers;
    for (int i = 0; i < 4; ++i)
        answers.push_back(fetch(account, server.url("/bytes/1000?n=" + std::to_string(i))));
    ASSERT_TRUE(testsupport::runMainUntil([&] { return allGiven(answers); }, 60));
    EXPECT_TRUE(answers[0]->body && answers[1]->body);
    EXPECT_FALSE(answers[2]->body) << "its share, 500 bytes, is less than it announced";
    EXPECT_FALSE(answers[3]->body) << "the 500 bytes the third left are less than it announced";
    EXPECT_EQ(account->bytesLeft(), 500);

    // Many small resources, more at once than the page's bytes hold full shares for: each waits
    // for the share the running ones leave, and all come.
    bounds.pageBytes = 2000;
    auto small = open(bounds);
    answers.clear();
    for (int i = 0; i < 6; ++i)
        answers.push_back(fetch(small, server.url("/bytes/100?n=" + std::to_string(i))));
    ASSERT_TRUE(testsupport::runMainUntil([&] { return allGiven(answers); }, 60));
    for (const auto& a : answers)
        EXPECT_TRUE(a->body && a->body->bytes.size() == 100);
    EXPECT_EQ(small->bytesLeft(), 2000 - 600);
    const size_t asked = server.requestCount();

    bounds.pageRequests = 2;
    auto counted = open(bounds);
    answers = {fetch(counted, server.url("/ok")), fetch(counted, server.url("/ok")),
               fetch(counted, server.url("/ok"))};
    ASSERT_TRUE(testsupport::runMainUntil([&] { return allGiven(answers); }, 60));
    EXPECT_TRUE(answers[0]->body && answers[1]->body);
    EXPECT_FALSE(answers[2]->body);
    EXPECT_EQ(server.requestCount(), asked + 2);
}

// A few fetches run at once in the whole process, the rest wait in order; a load that ends
// answers its own at once with nothing, waiting or running, and frees their turns.
TEST_F(RemoteResourcesTest, AFewRunAtOnceAndAClosedLoadsFetchesEndWithNothing) {
    RemoteResources::Bounds bounds;
    bounds.atOnce = 2;
    auto stalled = open(bounds);
    auto other = resources().open();
    std::vector<std::shared_ptr<Answer>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(fetch(stalled, server.url("/fault/stall?n=" + std::to_string(i))));
    auto next = fetch(other, server.url("/ok"));
    ASSERT_TRUE(testsupport::runMainUntil([&] { return server.requestCount() == 2; }, 60));
    EXPECT_EQ(resources().running(), 2);
    EXPECT_EQ(resources().waiting(), 2u);
    EXPECT_FALSE(next->given);
    resources().close(stalled);
    ASSERT_TRUE(testsupport::runMainUntil([&] { return allGiven(held) && next->given; }, 60));
    for (const auto& a : held)
        EXPECT_FALSE(a->body);
    EXPECT_TRUE(next->body) << "the other page's fetch got its turn";
    EXPECT_EQ(server.requestCount(), 3u) << "the closed load's waiting fetch was never asked for";
    auto late = fetch(stalled, server.url("/ok"));
    ASSERT_TRUE(testsupport::runMainUntil([&] { return late->given; }, 60));
    EXPECT_FALSE(late->body) << "a closed load fetches nothing";
    resources().close(other);
}

// A fetch waits for its turn no longer than it may run: behind a page whose host stalls, another
// page's fetch ends with nothing at its own deadline, never asked for.
TEST_F(RemoteResourcesTest, AFetchWaitsForItsTurnNoLongerThanItMayRun) {
    RemoteResources::Bounds bounds;
    bounds.atOnce = 1;
    bounds.seconds = 60;
    auto stalling = open(bounds);
    auto stalled = fetch(stalling, server.url("/fault/stall"));
    ASSERT_TRUE(testsupport::runMainUntil([&] { return server.requestCount() == 1; }, 60));
    bounds.seconds = 2; // the later fetch's deadline comes long before the stalled one's
    auto other = open(bounds);
    auto waiting = fetch(other, server.url("/ok"));
    time.runFor(3);
    ASSERT_TRUE(testsupport::runMainUntil([&] { return waiting->given; }, 60));
    EXPECT_FALSE(waiting->body) << "no turn within its deadline";
    EXPECT_EQ(server.requestCount(), 1u) << "never asked for";
}

// Each fetch holds its room in the keeper's budget from before it starts until its answer was
// given: never more than the room left (a body past it is stopped), one that finds none waits for
// a fetch of the budget's to give some back, and is refused when none holds any. A stalled host
// holds its room only until the fetch's deadline.
TEST_F(RemoteResourcesTest, EachFetchHoldsItsRoomInTheKeepersBudgetWhileItComes) {
    RemoteResources::Bounds bounds;
    bounds.resourceBytes = 64 * 1024;
    bounds.seconds = 5;
    auto room = std::make_shared<CountedRoom>(100 * 1024);
    auto account = open(bounds, room);
    auto stalled = fetch(account, server.url("/fault/stall"));
    auto past = fetch(account, server.url("/bytes/40000"));  // its share is the 36 KiB left
    auto later = fetch(account, server.url("/bytes/30000")); // waits for room
    EXPECT_EQ(room->held, 100u * 1024) << "reserved before a byte moves";
    EXPECT_EQ(server.requestCount(), 0u);
    ASSERT_TRUE(testsupport::runMainUntil([&] { return past->given && later->given; }, 60));
    EXPECT_FALSE(past->body) << "more than its room";
    ASSERT_TRUE(later->body) << "its turn came with the room given back";
    EXPECT_EQ(later->body->bytes.size(), 30000u);
    EXPECT_EQ(room->reservations, 3);
    ASSERT_TRUE(testsupport::runMainUntil([&] { return room->held == 64u * 1024; }, 60));
    EXPECT_FALSE(stalled->given);
    time.runFor(bounds.seconds + 1);
    ASSERT_TRUE(testsupport::runMainUntil([&] { return stalled->given && room->held == 0; }, 60));
    EXPECT_FALSE(stalled->body) << "the stalled host's fetch ended at its deadline";

    // No room, and no fetch of the budget's to give any back: refused, never asked for.
    auto full = std::make_shared<CountedRoom>(0);
    auto none = open(bounds, full);
    const size_t before = server.requestCount();
    auto refused = fetch(none, server.url("/bytes/10"));
    ASSERT_TRUE(testsupport::runMainUntil([&] { return refused->given; }, 60));
    EXPECT_FALSE(refused->body);
    EXPECT_EQ(server.requestCount(), before);
}

} // namespace
