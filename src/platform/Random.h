#pragma once
// The game's one random source: the classic random() additive generator, scaled by 2^-31 so
// values are uniform in [0, 1). Seedable so a match can be replayed exactly.
#include <cstdint>

namespace plat {

class Random {
public:
    static void seed(uint32_t seed); // same sequence as srandom(seed)/random()
    static long next();              // 0 .. 2^31 - 1, as random()
    static double unit();            // next() * 2^-31
};

} // namespace plat
