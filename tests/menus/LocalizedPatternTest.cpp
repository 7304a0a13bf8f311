/*
 * Checks that fillPattern puts its values into the %@ places from left to right, ignores surplus
 * values, leaves unfilled places standing and keeps other percent signs as text.
 */
#include "menus/LocalizedPattern.h"

#include <gtest/gtest.h>

using menus::fillPattern;

TEST(LocalizedPatternTest, PlacesAreFilledInOrderAndNeverAsFormats) {
    EXPECT_EQ(fillPattern("Buy %@ for %@?", {"Bag", "$1.00"}), "Buy Bag for $1.00?");
    EXPECT_EQ(fillPattern("Enjoying %@?", {"Ping Pong", "extra"}), "Enjoying Ping Pong?");
    EXPECT_EQ(fillPattern("%@ and %@", {"one"}), "one and %@");
    EXPECT_EQ(fillPattern("%s %n %@", {"%@%@"}), "%s %n %@%@"); // a value is not filled again
    EXPECT_EQ(fillPattern("no places", {"x"}), "no places");
}
