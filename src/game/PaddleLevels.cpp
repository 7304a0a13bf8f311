/*
 * Reads an upgrade level from the preferences and turns whatever is stored there into a usable
 * whole number from 0 to 10. Both public functions go through readLevel and differ in the key
 * format and the table of base attributes.
 */
#include "game/PaddleLevels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "game/OpponentRoster.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"

namespace game {

namespace {
constexpr int kMaxLevel = 10;
constexpr const char* kBadLevel = "Paddle: preference %s holds %s, using level %d";

int readLevel(const char* format, int paddleIndex, const std::array<float, PaddleDesignCount>& base) {
    const int design = isPaddleDesign(paddleIndex) ? paddleIndex : 0;
    // The float division can land just beside a whole number, so it is rounded rather than cut
    // off: 1.4 / 0.2 gives 7. An index that is no design borrows design 0's attribute, but the key
    // keeps the index as given.
    const int fallback = static_cast<int>(std::lround(base[static_cast<size_t>(design)] / 0.2f));
    char key[32];
    std::snprintf(key, sizeof key, format, paddleIndex);
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    const plat::Value value = defaults.objectForKey(key);
    if (value.is_null())
        return fallback;
    if (!value.is_number() && !value.is_string() && !value.is_boolean()) {
        plat::logf(kBadLevel, key, "no number", fallback);
        return fallback;
    }
    // Stored as unsigned 32-bit and read back as signed.
    const int level = static_cast<int32_t>(static_cast<uint32_t>(defaults.integerForKey(key)));
    // A stored 4294967295 arrives here as -1 and becomes 0, and 12 becomes 10. The preference
    // itself is not rewritten.
    if (level < 0 || level > kMaxLevel) {
        const int clamped = std::clamp(level, 0, kMaxLevel);
        char shown[24];
        std::snprintf(shown, sizeof shown, "%d", level);
        plat::logf(kBadLevel, key, shown, clamped);
        return clamped;
    }
    return level;
}
} // namespace

int paddlePowerLevel(int paddleIndex) {
    return readLevel("PaddlePower_%d", paddleIndex, PaddleBasePower);
}

int paddleSpinLevel(int paddleIndex) {
    return readLevel("PaddleSpin_%d", paddleIndex, PaddleBaseSpin);
}

} // namespace game
