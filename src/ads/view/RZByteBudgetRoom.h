#pragma once
// A web page's room for what it fetches from servers (plat::ui::ResourceRoom), taken from one of
// the ad client's byte budgets at one standing: those bytes count where the client's other
// transfers do, reserved before each fetch starts. The budget is found at the first use, so that
// a page that fetches nothing never opens it. Main thread.
#include <functional>
#include <memory>

#include "ads/net/RZByteBudget.h"
#include "platform/ui/ResourceRoom.h"

namespace ads {

class RZByteBudgetRoom final : public plat::ui::ResourceRoom {
public:
    using Budget = std::function<RZByteBudget&()>;
    RZByteBudgetRoom(Budget budget, RZByteBudget::Standing standing);

    uint64_t room() const override;
    std::shared_ptr<void> reserve(uint64_t bytes) override;

    // The image folder's budget (RZWebImageCache), as a row's pictures are needed now: one room
    // for every row of every list, so that each waits for the room the others hold.
    static std::shared_ptr<RZByteBudgetRoom> imageFolder();

private:
    Budget budget_;
    RZByteBudget::Standing standing_;
};

} // namespace ads
