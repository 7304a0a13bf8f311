/*
 * Keeps the byte accounts that decide whether a transfer may start or grow. The keeper reports the
 * limit and the bytes kept; reserve checks the room and returns a handle, which can be resized and
 * gives its bytes back when destroyed. Budget and handles share one State, so a handle stays valid
 * after its budget is gone. Each check and the change that depends on it happen under one lock, so
 * two transfers cannot claim the same room.
 */
#include "ads/net/RZByteBudget.h"

#include <algorithm>
#include <mutex>
#include <set>

namespace ads {

namespace {

// The largest value stands for no bound, so the room arithmetic needs no special case.
uint64_t boundOf(int64_t bound) {
    return bound < 0 ? UINT64_MAX : static_cast<uint64_t>(bound);
}

} // namespace

struct RZByteBudget::State {
    // Under the lock.
    uint64_t roomLocked(Standing standing) const {
        // With limit 100, firm 60, needed 20, 10 reserved for listed and 5 for needed files, a
        // listed file has 100 - 75 = 25 left and a needed one 100 - 25 = 75.
        const uint64_t used =
            standing == Standing::Listed ? firm + reservedListed + reservedNeeded : needed + reservedNeeded;
        // Use can exceed the limit, for instance after the bound was lowered; the test gives 0
        // where the unsigned subtraction would wrap to a huge number.
        return limit > used ? limit - used : 0;
    }
    uint64_t& reservedOf(Standing standing) {
        return standing == Standing::Listed ? reservedListed : reservedNeeded;
    }

    mutable std::mutex mutex;
    uint64_t limit = UINT64_MAX;
    uint64_t firm = 0, needed = 0, reservedListed = 0, reservedNeeded = 0;
    int transfersListed = 0, transfersNeeded = 0;
    std::set<std::string> passed;
};

RZByteBudget::RZByteBudget(int64_t bound) : state_(std::make_shared<State>()) {
    state_->limit = boundOf(bound);
}

RZByteBudget::~RZByteBudget() = default;

uint64_t RZByteBudget::bound() const {
    std::lock_guard lock(state_->mutex);
    return state_->limit;
}

// Reservations already granted stay as they are; a lower bound only shrinks the room for new ones
// and for growth.
void RZByteBudget::setBound(int64_t bound) {
    std::lock_guard lock(state_->mutex);
    state_->limit = boundOf(bound);
}

void RZByteBudget::setKept(uint64_t firm, uint64_t needed) {
    std::lock_guard lock(state_->mutex);
    state_->firm = firm;
    // Keeps needed a part of firm, even if the caller's two figures disagree.
    state_->needed = std::min(needed, firm);
}

uint64_t RZByteBudget::room(Standing standing) const {
    std::lock_guard lock(state_->mutex);
    return state_->roomLocked(standing);
}

uint64_t RZByteBudget::reserved() const {
    std::lock_guard lock(state_->mutex);
    return state_->reservedListed + state_->reservedNeeded;
}

int RZByteBudget::transfers() const {
    std::lock_guard lock(state_->mutex);
    return state_->transfersListed + state_->transfersNeeded;
}

int RZByteBudget::transfers(Standing standing) const {
    std::lock_guard lock(state_->mutex);
    return standing == Standing::Listed ? state_->transfersListed + state_->transfersNeeded
                                        : state_->transfersNeeded;
}

std::shared_ptr<RZByteBudget::Reservation> RZByteBudget::reserve(uint64_t bytes, Standing standing) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->roomLocked(standing) < bytes)
            return nullptr;
        state_->reservedOf(standing) += bytes;
        ++(standing == Standing::Listed ? state_->transfersListed : state_->transfersNeeded);
    }
    // The constructor is private, which std::make_shared cannot reach, hence the plain new.
    return std::shared_ptr<Reservation>(new Reservation(state_, standing, bytes));
}

RZByteBudget::Reservation::Reservation(std::shared_ptr<State> state, Standing standing, uint64_t bytes)
    : state_(std::move(state)), standing_(standing), bytes_(bytes) {}

RZByteBudget::Reservation::~Reservation() {
    std::lock_guard lock(state_->mutex);
    auto& reserved = state_->reservedOf(standing_);
    reserved -= std::min(reserved, bytes_);
    --(standing_ == Standing::Listed ? state_->transfersListed : state_->transfersNeeded);
}

uint64_t RZByteBudget::Reservation::bytes() const {
    std::lock_guard lock(state_->mutex);
    return bytes_;
}

bool RZByteBudget::Reservation::resize(uint64_t bytes) {
    std::lock_guard lock(state_->mutex);
    // Only the growth has to fit: going from 10 to 25 needs 15 free. Shrinking succeeds even when
    // the cache is over its limit.
    if (bytes > bytes_ && state_->roomLocked(standing_) < bytes - bytes_)
        return false;
    auto& reserved = state_->reservedOf(standing_);
    reserved = reserved - bytes_ + bytes;
    bytes_ = bytes;
    return true;
}

// Takes what there is instead of failing: holding 10 and asking for 50 with 25 free ends at 35.
// The caller must compare the result with what it asked for.
uint64_t RZByteBudget::Reservation::growUpTo(uint64_t bytes) {
    std::lock_guard lock(state_->mutex);
    if (bytes <= bytes_)
        return bytes_;
    const uint64_t more = std::min(bytes - bytes_, state_->roomLocked(standing_));
    state_->reservedOf(standing_) += more;
    bytes_ += more;
    return bytes_;
}

void RZByteBudget::notePassed(const std::string& key) {
    // An empty key is not stored, so files without a path or address do not all count as passed
    // once one of them did.
    if (key.empty())
        return;
    std::lock_guard lock(state_->mutex);
    state_->passed.insert(key);
}

bool RZByteBudget::hasPassed(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    return state_->passed.count(key) > 0;
}

} // namespace ads
