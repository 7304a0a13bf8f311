#include "game/OpponentRoster.h"

#include "platform/Log.h"

namespace game {

namespace {
constexpr const char* kBadRow = "%s: opponent row %d out of range 0..%d";

// Each bucket list of the computer's dice must close at 100, or a roll falls through.
constexpr bool hitDirectionsSumTo100() {
    for (int i = 1; i < OpponentRosterSize; ++i) {
        const auto& d = OpponentRoster[i].hitDirection;
        if (d[0] + d[1] + d[2] != 100)
            return false;
    }
    return true;
}
static_assert(hitDirectionsSumTo100());
} // namespace

const OpponentRow* opponentRow(int index, const char* what) {
    if (!isOpponentIndex(index)) {
        plat::logf(kBadRow, what, index, OpponentRosterSize - 1);
        return nullptr;
    }
    return &OpponentRoster[index];
}

} // namespace game
