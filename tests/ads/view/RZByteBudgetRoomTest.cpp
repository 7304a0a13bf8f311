// The image folder's room as web rows' pictures take it: rows of one list, or of two lists at
// once, share the one folder's budget, so a picture that finds the room held by another row's
// waits for it as it would for its own row's. Against a loopback server, on the virtual clock.
#include "ads/view/RZByteBudgetRoom.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "ads/net/RZWebImageCache.h"
#include "platform/ui/detail/RemoteResources.h"
#include "support/LoopbackServer.h"
#include "support/RunMainUntil.h"
#include "support/VirtualTime.h"

namespace {

using plat::ui::detail::RemoteBody;
using plat::ui::detail::RemoteResources;

class RZByteBudgetRoomTest : public testing::Test {
protected:
    struct Answer {
        bool given = false;
        std::optional<RemoteBody> body;
    };

    ~RZByteBudgetRoomTest() override {
        for (const auto& account : accounts_)
            resources().close(account);
        testsupport::runMainUntil([] { return resources().running() == 0; }, 60);
        resources().setBounds(RemoteResources::Bounds());
        budget().setBound(ads::RZWebImageCache::kFolderByteBudget);
    }

    static RemoteResources& resources() { return RemoteResources::shared(); }
    static ads::RZByteBudget& budget() { return ads::RZWebImageCache::sharedCache().byteBudget(); }

    std::shared_ptr<RemoteResources::Account> open() {
        accounts_.push_back(resources().open(ads::RZByteBudgetRoom::imageFolder()));
        return accounts_.back();
    }

    std::shared_ptr<Answer> fetch(const std::shared_ptr<RemoteResources::Account>& account,
                                  const std::string& url) {
        auto answer = std::make_shared<Answer>();
        resources().fetch(account, url, [answer](std::optional<RemoteBody> body) {
            answer->given = true;
            answer->body = std::move(body);
        });
        return answer;
    }

    testsupport::VirtualTime time;
    testsupport::LoopbackServer server;

private:
    std::vector<std::shared_ptr<RemoteResources::Account>> accounts_;
};

TEST_F(RZByteBudgetRoomTest, TwoRowsPicturesWaitForEachOthersRoomInTheImageFolder) {
    RemoteResources::Bounds bounds;
    bounds.resourceBytes = 64 * 1024;
    bounds.seconds = 5;
    resources().setBounds(bounds);
    // Room for one picture beside what the folder keeps.
    budget().setBound(ads::RZWebImageCache::kFolderByteBudget);
    const uint64_t kept = budget().bound() - budget().room(ads::RZByteBudget::Standing::Needed);
    budget().setBound(static_cast<int64_t>(kept) + bounds.resourceBytes);

    auto first = open();
    auto second = open();
    auto stalled = fetch(first, server.url("/fault/stall"));
    bounds.seconds = 60; // the picture waits for its turn well past the stalled fetch's deadline
    resources().setBounds(bounds);
    auto picture = fetch(second, server.url("/bytes/1000"));
    EXPECT_EQ(budget().reserved(), uint64_t(bounds.resourceBytes)) << "the first row holds the room";
    ASSERT_TRUE(testsupport::runMainUntil([&] { return server.requestCount() == 1; }, 60));
    EXPECT_FALSE(picture->given) << "the second row's picture waits for the room, as its own row's would";
    time.runFor(6);
    ASSERT_TRUE(testsupport::runMainUntil([&] { return stalled->given && picture->given; }, 60));
    EXPECT_FALSE(stalled->body);
    ASSERT_TRUE(picture->body) << "its turn came with the room given back";
    EXPECT_EQ(picture->body->bytes.size(), 1000u);
    EXPECT_TRUE(testsupport::runMainUntil([] { return budget().reserved() == 0; }, 60));
}

} // namespace
