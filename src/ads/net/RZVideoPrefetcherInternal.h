#pragma once
// What the parts of RZVideoPrefetcher share (RZVideoPrefetcher*.cpp), and nothing outside them:
// the reading of listing entries, the notifications, the check every server-named file passes
// before the cache writes it, and what the transfers under way count against (their request's
// allowance, the slots).
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "ads/net/RZVideoPrefetcher.h"
#include "platform/ValueFwd.h"

namespace ads::prefetch {

// A string member of a listing entry; "" when it is missing or not a string.
std::string stringOf(const plat::Value& dict, const char* key);
void post(const char* name);
// Whether a server-named file may be written: its category and name stay inside the cache.
// Refusals are logged.
bool safeLocation(const std::string& category, const std::string& name);
// The same check, silent: for names read back from the records or the disk.
bool isSafeFile(const std::string& category, const std::string& name);

} // namespace ads::prefetch

namespace ads {

// What the transfers of one start may write and not keep: the bytes they threw away (a file past
// its room, one that failed or was not kept) and the room those under way hold, which they may
// still throw away.
struct RZVideoPrefetcher::Allowance {
    explicit Allowance(uint64_t bound) : bound_(bound) {}

    // Its keeper follows the budget, which a server's configuration may change.
    void setBound(uint64_t bound) {
        std::lock_guard lock(mutex);
        bound_ = bound;
    }
    uint64_t bound() {
        std::lock_guard lock(mutex);
        return bound_;
    }
    // A reservation for a new transfer, when the allowance and the budget's room both have
    // `bytes` for it; null otherwise (`spent` says whether the allowance was short).
    std::shared_ptr<RZByteBudget::Reservation> reserve(RZByteBudget& budget, uint64_t bytes,
                                                       RZByteBudget::Standing standing, bool& spent) {
        std::lock_guard lock(mutex);
        spent = committedLocked(nullptr) + bytes > bound_;
        if (spent)
            return nullptr;
        auto reservation = budget.reserve(bytes, standing);
        if (reservation)
            live.push_back(reservation);
        return reservation;
    }
    // Grows a transfer's room towards `bytes` as far as the budget's room and the allowance go;
    // its size after.
    uint64_t growUpTo(RZByteBudget::Reservation& reservation, uint64_t bytes) {
        std::lock_guard lock(mutex);
        const uint64_t others = committedLocked(&reservation);
        return reservation.growUpTo(std::min(bytes, bound_ > others ? bound_ - others : 0));
    }
    // Whether `bytes` could ever be had, once every other transfer under way has ended.
    bool couldHave(uint64_t bytes) {
        std::lock_guard lock(mutex);
        return thrownAway + bytes <= bound_;
    }
    // A transfer ended having written `bytes`, kept or not; its reservation goes with it.
    void settle(const std::shared_ptr<RZByteBudget::Reservation>& reservation, uint64_t bytes, bool kept) {
        std::lock_guard lock(mutex);
        if (!kept)
            thrownAway += bytes;
        live.erase(std::remove_if(live.begin(), live.end(),
                                  [&](const auto& w) { return w.expired() || w.lock() == reservation; }),
                   live.end());
    }
    int inFlight() {
        std::lock_guard lock(mutex);
        return static_cast<int>(
            std::count_if(live.begin(), live.end(), [](const auto& w) { return !w.expired(); }));
    }

private:
    uint64_t committedLocked(const RZByteBudget::Reservation* except) const {
        uint64_t committed = thrownAway;
        for (const auto& w : live)
            if (auto r = w.lock(); r && r.get() != except)
                committed += r->bytes();
        return committed;
    }
    std::mutex mutex;
    uint64_t bound_;
    uint64_t thrownAway = 0;
    std::vector<std::weak_ptr<RZByteBudget::Reservation>> live;
};

struct RZVideoPrefetcher::Slots {
    // Holding a slot, those of them an ad needs, and those that gave theirs up.
    int moving = 0, movingNeeded = 0, slow = 0;
    std::mutex mutex;

    std::pair<int, int> counts() {
        std::lock_guard lock(mutex);
        return {moving, slow};
    }
    void take(bool needed) {
        std::lock_guard lock(mutex);
        ++moving;
        movingNeeded += needed;
    }
    // A transfer gives its slot up, as long as kSlowTransfers have not.
    bool giveUp(bool needed) {
        std::lock_guard lock(mutex);
        if (slow >= kSlowTransfers)
            return false;
        --moving;
        movingNeeded -= needed;
        ++slow;
        return true;
    }
    void leave(bool needed, bool gaveUp) {
        std::lock_guard lock(mutex);
        if (gaveUp) {
            --slow;
        } else {
            --moving;
            movingNeeded -= needed;
        }
    }
};

} // namespace ads
