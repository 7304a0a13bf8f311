#include "ads/view/RZByteBudgetRoom.h"

#include <utility>

#include "ads/net/RZWebImageCache.h"

namespace ads {

RZByteBudgetRoom::RZByteBudgetRoom(Budget budget, RZByteBudget::Standing standing)
    : budget_(std::move(budget)), standing_(standing) {}

uint64_t RZByteBudgetRoom::room() const {
    return budget_().room(standing_);
}

std::shared_ptr<void> RZByteBudgetRoom::reserve(uint64_t bytes) {
    return budget_().reserve(bytes, standing_);
}

std::shared_ptr<RZByteBudgetRoom> RZByteBudgetRoom::imageFolder() {
    // One for the process: a page's fetch waits for room only that its own room's fetches hold.
    static const auto& room = *new std::shared_ptr<RZByteBudgetRoom>(std::make_shared<RZByteBudgetRoom>(
        []() -> RZByteBudget& { return RZWebImageCache::sharedCache().byteBudget(); },
        RZByteBudget::Standing::Needed));
    return room;
}

} // namespace ads
