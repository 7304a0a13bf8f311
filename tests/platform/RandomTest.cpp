/*
 * Holds the generator to the C library's random(): seeded alike, both must give the same draws,
 * and unit values must stay in [0, 1).
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/Random.h"

namespace {

TEST(RandomTest, ReproducesTheClassicRandomSequence) {
    for (unsigned seed : {1u, 42u, 123456789u, 0u}) {
        SCOPED_TRACE(seed);
        srandom(seed);
        plat::Random::seed(seed);
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(plat::Random::next(), random()) << "at draw " << i;
    }
}

TEST(RandomTest, UnitValuesLieInTheHalfOpenInterval) {
    plat::Random::seed(7);
    double lo = 1, hi = 0;
    for (int i = 0; i < 10000; ++i) {
        const double u = plat::Random::unit();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        lo = std::min(lo, u);
        hi = std::max(hi, u);
    }
    // Over 10000 draws, evenly spread values come this near to both ends.
    EXPECT_LT(lo, 0.01);
    EXPECT_GT(hi, 0.99);
}

} // namespace
