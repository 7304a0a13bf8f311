// The changed-pixel region: clipping, merging, and when it gives up and becomes everything.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/gfx/Damage.h"

using plat::Damage;
using plat::PixelRect;

namespace {

// Overlaps are counted twice, so the sum is exact only for separate rectangles and otherwise an
// upper bound.
long coveredArea(const Damage& d) {
    long area = 0;
    for (const PixelRect& r : d.rects())
        area += r.area();
    return area;
}

// One rectangle has to hold all of want; an area covered only by several together does not count.
bool covers(const Damage& d, const PixelRect& want) {
    for (const PixelRect& r : d.rects())
        if (r.intersection(want) == want)
            return true;
    return false;
}

TEST(DamageTest, RectanglesAreClippedMergedAndNeverLost) {
    struct Case {
        const char* name;
        std::vector<PixelRect> added;
        // The most rectangles that may remain; 0 also demands that the region be empty.
        size_t rects;
    };
    // In "touching" the first ends at x = 10, where the second begins, and that is enough to
    // merge. In "chain" the third spans x = 5 to 105 and reaches both earlier ones, so all three
    // have to become one.
    const Case cases[] = {
        {"none", {}, 0},
        {"outside", {{-50, -50, 20, 20}, {2000, 10, 5, 5}}, 0},
        {"apart", {{0, 0, 10, 10}, {500, 500, 10, 10}}, 2},
        {"overlapping", {{0, 0, 10, 10}, {5, 5, 10, 10}}, 1},
        {"touching", {{0, 0, 10, 10}, {10, 0, 10, 10}}, 1},
        {"chain", {{0, 0, 10, 10}, {100, 0, 10, 10}, {5, 0, 100, 5}}, 1},
        {"many", {{0, 0, 4, 4},     {50, 0, 4, 4},   {100, 0, 4, 4}, {150, 0, 4, 4}, {200, 0, 4, 4},
                  {250, 0, 4, 4},   {300, 0, 4, 4},  {350, 0, 4, 4}, {400, 0, 4, 4}, {450, 0, 4, 4},
                  {500, 300, 4, 4}, {900, 700, 4, 4}},
         Damage::kMaxRects},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Damage d(1024, 768);
        for (const PixelRect& r : c.added)
            d.add(r);
        EXPECT_FALSE(d.isFull());
        EXPECT_LE(d.rects().size(), c.rects);
        EXPECT_EQ(d.isEmpty(), c.rects == 0);
        // Merging may widen the region but not lose a pixel: whatever part of an added rectangle
        // lies on the target must still be covered.
        for (const PixelRect& r : c.added) {
            const PixelRect inside = r.intersection(d.bounds());
            if (!inside.isEmpty()) {
                EXPECT_TRUE(covers(d, inside)) << r.x << "," << r.y;
            }
        }
        for (const PixelRect& r : d.rects())
            EXPECT_EQ(r.intersection(d.bounds()), r);
    }
}

TEST(DamageTest, MostOfTheTargetBecomesAllOfIt) {
    Damage d(100, 100);
    // 6000 of 10000 pixels are not yet enough. The next strip brings the marked pixels to 7500,
    // and the whole target is taken, including rows that were never added.
    d.add({0, 0, 100, 60});
    EXPECT_FALSE(d.isFull());
    d.add({0, 70, 100, 15});
    EXPECT_TRUE(d.isFull());
    EXPECT_EQ(d.rects(), (std::vector<PixelRect>{{0, 0, 100, 100}}));
    // A full region stays one rectangle; another one beside it would raise the sum above 10000.
    d.add({1, 1, 1, 1});
    EXPECT_EQ(coveredArea(d), 100 * 100);
    d.clear();
    EXPECT_TRUE(d.isEmpty());
}

TEST(DamageTest, ChangesBetweenTwoFramesMarkOldAndNewPlaces) {
    struct Item {
        int id;
        PixelRect at;
        bool operator==(const Item&) const = default;
    };
    const std::vector<Item> before = {{1, {0, 0, 10, 10}}, {2, {100, 100, 10, 10}}, {3, {300, 0, 10, 10}}};
    const std::vector<Item> now = {{1, {0, 0, 10, 10}}, {2, {120, 100, 10, 10}}};
    Damage d(1024, 768);
    d.addChanges(before, now, [](const Item& i) { return i.at; });
    EXPECT_FALSE(covers(d, {0, 0, 10, 10}));  // the same in both
    EXPECT_TRUE(covers(d, {100, 100, 10, 10})); // moved from
    EXPECT_TRUE(covers(d, {120, 100, 10, 10})); // moved to
    EXPECT_TRUE(covers(d, {300, 0, 10, 10}));   // gone
    // Three places of 100 pixels each: the limit leaves room for merging neighbours, but not for
    // marking the whole frame.
    EXPECT_LT(coveredArea(d), 1000);
}

TEST(DamageTest, CoveringTakesEveryTouchedPixelAndSurvivesNonsense) {
    // The arguments are two corners, not a corner and a size. Columns 1 to 3 are touched by 1.5 to
    // 3.5, giving a width of 3; 2.25 to 4 touches rows 2 and 3 only, as 4 is merely their edge.
    EXPECT_EQ(PixelRect::covering(1.5, 2.25, 3.5, 4), (PixelRect{1, 2, 3, 2}));
    EXPECT_EQ(PixelRect::covering(2, 2, 4, 4), (PixelRect{2, 2, 2, 2}));
    Damage d(64, 64);
    // No integer type holds these corners, so they must be limited before they are converted.
    d.add(PixelRect::covering(-1e300, -1e300, 1e300, 1e300));
    EXPECT_TRUE(d.isFull());
    Damage n(64, 64);
    // No particular rectangle is demanded for a NaN corner, only that the area stay within the
    // target's.
    n.add(PixelRect::covering(std::nan(""), 1, 2, 3));
    EXPECT_LE(coveredArea(n), 64 * 64);
}

} // namespace
