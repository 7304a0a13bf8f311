/*
 * Checks per-kind counters that hand out 1, 2, 3 and so on, through direct calls, four competing
 * threads, an archive round trip and the shared instance. Most tests build their own counters, so
 * their numbers don't depend on test order. The last one replaces the process-wide instance, which
 * outlives the test, and therefore has to leave a new one behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "analytics/ReduvoAutoIncrement.h"
#include "platform/Error.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace analytics {
namespace {

TEST(ReduvoAutoIncrementTest, KindsCountFromOneIndependentlyUntilReset) {
    ReduvoAutoIncrement counters;
    EXPECT_EQ(counters.nextCountFor(2), 1);
    EXPECT_EQ(counters.nextCountFor(2), 2);
    EXPECT_EQ(counters.nextCountFor(1), 1);
    EXPECT_EQ(counters.nextCountFor(2), 3);
    counters.resetAll();
    EXPECT_EQ(counters.nextCountFor(2), 1);
    EXPECT_EQ(counters.nextCountFor(1), 1);
}

TEST(ReduvoAutoIncrementTest, ConcurrentCallersNeverShareANumber) {
    ReduvoAutoIncrement counters;
    std::vector<std::thread> threads;
    std::vector<std::vector<int32_t>> seen(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread appends to its own inner vector, so the counters are the sole contended
            // object; checking waits until after the joins.
            for (int i = 0; i < 1000; ++i)
                seen[t].push_back(counters.nextCountFor(2));
        });
    for (auto& t : threads)
        t.join();
    // Four threads times 1000 calls give 4000 numbers. With slot 0 unused, being in range and
    // without repeats means that 1 to 4000 were each handed out once, leaving no gaps.
    std::vector<bool> taken(4001, false);
    for (const auto& list : seen)
        for (int32_t n : list) {
            // This must stop the test rather than just record a failure, because n indexes taken
            // next.
            ASSERT_TRUE(n >= 1 && n <= 4000);
            EXPECT_FALSE(taken[n]) << n;
            taken[n] = true;
        }
}

TEST(ReduvoAutoIncrementTest, ArchivedCountersContinueFromTheirValues) {
    ReduvoAutoIncrement counters;
    counters.nextCountFor(1);
    for (int i = 0; i < 5; ++i)
        counters.nextCountFor(2);
    const auto archive = plat::KeyedUnarchiver::unarchiveObjectWithData(
        *plat::KeyedArchiver::archivedData(counters.encodeWithCoder()));
    ASSERT_TRUE(archive);
    const auto back = ReduvoAutoIncrement::initWithCoder(*archive);
    ASSERT_TRUE(back);
    // Five calls were archived for kind 2, so the sixth number follows; kind 7 was absent from the
    // archive and starts at 1.
    EXPECT_EQ(back->nextCountFor(2), 6);
    EXPECT_EQ(back->nextCountFor(1), 2);
    EXPECT_EQ(back->nextCountFor(7), 1);
}

TEST(ReduvoAutoIncrementTest, ADamagedArchiveGivesAnError) {
    // In order: no counter table, an array instead of a keyed table, a non-numeric kind, a
    // non-numeric count, a count too large for int32_t (2^35), and another class's tag.
    for (const plat::Value& archive : {
             plat::Value{{plat::kClassTag, "ReduvoAutoIncrement"}},
             plat::Value{{plat::kClassTag, "ReduvoAutoIncrement"},
                         {"autoIncrementCounters", plat::Value::array()}},
             plat::Value{{plat::kClassTag, "ReduvoAutoIncrement"}, {"autoIncrementCounters", {{"two", 1}}}},
             plat::Value{{plat::kClassTag, "ReduvoAutoIncrement"}, {"autoIncrementCounters", {{"2", "x"}}}},
             plat::Value{{plat::kClassTag, "ReduvoAutoIncrement"},
                         {"autoIncrementCounters", {{"2", 1LL << 35}}}},
             plat::Value{{plat::kClassTag, "ReduvoEvent"}, {"autoIncrementCounters", plat::Value::object()}},
         }) {
        SCOPED_TRACE(archive.dump());
        // Declared inside the loop so that a code left by an earlier case can't satisfy this one.
        plat::Error error;
        EXPECT_FALSE(ReduvoAutoIncrement::initWithCoder(archive, &error));
        EXPECT_EQ(error.code, plat::kKeyedArchiveReadCorruptError);
    }
}

TEST(ReduvoAutoIncrementTest, AWatchSessionInstallsItsOwnCounters) {
    ReduvoAutoIncrement& before = ReduvoAutoIncrement::instance();
    auto own = std::make_shared<ReduvoAutoIncrement>();
    own->nextCountFor(2);
    ReduvoAutoIncrement::setWatchInstance(own);
    before.nextCountFor(2); // a caller still holding the replaced counters may use them
    EXPECT_EQ(&ReduvoAutoIncrement::instance(), own.get());
    // own had reached 1 before it was installed, so 2 shows that its count was kept and that the
    // call through before didn't advance it.
    EXPECT_EQ(ReduvoAutoIncrement::instance().nextCountFor(2), 2);
    ReduvoAutoIncrement::setWatchInstance(std::make_shared<ReduvoAutoIncrement>()); // fresh for the next test
}

} // namespace
} // namespace analytics
