#include "crash/AsyncList.h"

#include <gtest/gtest.h>

#include <vector>

namespace crash {
namespace {

using List = rvcrash_async_list<int>;

std::vector<int> values(List& list) {
    std::vector<int> out;
    List::Reading reading(list);
    for (List::node* entry = list.next(nullptr); entry != nullptr; entry = list.next(entry))
        out.push_back(entry->value);
    return out;
}

TEST(AsyncListTest, AppendPrependAndRemoveKeepTheOrder) {
    List list;
    List::node* two = list.append(2);
    list.append(3);
    list.prepend(1);
    List::node* four = list.append(4);
    EXPECT_EQ(values(list), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(list.remove(two));
    EXPECT_FALSE(list.remove(two));
    EXPECT_TRUE(list.remove(four));
    EXPECT_EQ(values(list), (std::vector<int>{1, 3}));
    list.append(5); // the tail moved back correctly
    EXPECT_EQ(values(list), (std::vector<int>{1, 3, 5}));
    list.removeAll();
    EXPECT_EQ(values(list), std::vector<int>{});
    list.prepend(6);
    EXPECT_EQ(values(list), std::vector<int>{6});
}

TEST(AsyncListTest, AReaderStandingOnARemovedEntryWalksOnAndTheEntryIsNotReusedUnderIt) {
    List list;
    list.append(1);
    List::node* two = list.append(2);
    list.append(3);

    list.setReading(true);
    List::node* standing = list.next(list.next(nullptr));
    ASSERT_EQ(standing, two);
    ASSERT_TRUE(list.remove(two));
    EXPECT_EQ(list.freeCount(), 1u);
    // A writer while the reader walks gets a fresh entry; the parked one keeps its value and link.
    List::node* fresh = list.append(4);
    EXPECT_NE(fresh, two);
    EXPECT_EQ(standing->value, 2);
    ASSERT_NE(list.next(standing), nullptr);
    EXPECT_EQ(list.next(standing)->value, 3);
    list.setReading(false);

    // With no reader the parked entry is reused instead of allocating.
    List::node* reused = list.append(5);
    EXPECT_EQ(reused, two);
    EXPECT_EQ(list.freeCount(), 0u);
    EXPECT_EQ(values(list), (std::vector<int>{1, 3, 4, 5}));
}

} // namespace
} // namespace crash
