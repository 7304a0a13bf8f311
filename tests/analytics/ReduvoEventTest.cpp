/*
 * Checks one analytics event from creation to storage: which parameters it takes, how its duration
 * and number come about, the bytes it reports and the archive it is restored from. An event reads
 * the wall clock and takes a number from a shared counter when it is created, so the fixture fixes
 * the clock and resets the counter before each test. The report form is compared byte by byte with
 * offsets counted from a session start. The archive tests encode an event, decode it and compare
 * the two, then damage a good archive in one place at a time and expect an error that names the
 * fault.
 */
#include <gtest/gtest.h>

#include <string>

#include "analytics/AnalyticsTestSupport.h"
#include "analytics/ReduvoAutoIncrement.h"
#include "analytics/ReduvoEvent.h"
#include "analytics/ReduvoTransaction.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"
#include "support/VirtualTime.h"

namespace analytics {
namespace {

using test::hexBytes;
using test::hexText;

class ReduvoEventTest : public testing::Test {
protected:
    void SetUp() override {
        // The counter is a singleton that outlives the test. It is reset here so that numbers
        // start at 1, and again in TearDown so that later tests do not go on from this one's.
        ReduvoAutoIncrement::instance().resetAll();
        plat::Clock::setWallTime(kSessionStart);
    }
    void TearDown() override { ReduvoAutoIncrement::instance().resetAll(); }

    // Builds count entries whose keys carry their own number, so two ranges that do not overlap
    // merge without a shared key. For example, numbered(6, 5) gives k6 to k10, none of which is in
    // numbered(0, 6).
    static plat::Value numbered(int from, int count) {
        plat::Value p = plat::Value::object();
        for (int i = from; i < from + count; ++i)
            p["k" + std::to_string(i)] = i;
        return p;
    }
    static std::shared_ptr<ReduvoTransaction> purchase() {
        auto t = std::make_shared<ReduvoTransaction>();
        t->setTransactionId("T-1");
        t->setProductId("coins.100");
        t->setQuanity(2);
        t->setPrice("0,99 €");
        t->setCurrency("EUR");
        t->setProductName("100 coins");
        // The length is passed because the data starts with a zero byte, at which a plain C string
        // would end. It is 10: two bytes, the seven letters of "receipt" and one more byte.
        t->setReceiptData(std::string("\x00\x01receipt\xff", 10));
        t->setTransactionState(1);
        return t;
    }

    static constexpr double kSessionStart = 1781000000.0;
    testsupport::VirtualTime time_;
};

TEST_F(ReduvoEventTest, KeepsOnlyStringAndNumberParameters) {
    const plat::Value params{
        {"a", "text"}, {"b", 7}, {"c", plat::makeDate(5)}, {"d", plat::Value::array({1})}};
    ReduvoEvent event("e", false, &params);
    ASSERT_TRUE(event.parameters());
    // The date and the array are dropped one by one. They do not cost the event its other
    // parameters.
    EXPECT_EQ(*event.parameters(), (plat::Value{{"a", "text"}, {"b", 7}}));
}

TEST_F(ReduvoEventTest, ParameterUpdatesMergeWithinTheLimit) {
    struct Case {
        const char* name;
        int before, added;
        bool revenue;
        size_t expected;
    };
    // The limit of ten applies to the merged total: 6 + 5 would be 11, so none of the five is
    // taken, while 6 + 4 just fits. An event created with a transaction is exempt and ends with
    // 36.
    for (const Case& c :
         {Case{"6 + 5 refused whole", 6, 5, false, 6}, Case{"6 + 4 reach 10", 6, 4, false, 10},
          Case{"revenue takes any number", 6, 30, true, 36}}) {
        SCOPED_TRACE(c.name);
        const plat::Value first = numbered(0, c.before);
        ReduvoEvent event("e", true, &first, c.revenue ? purchase() : nullptr);
        event.updateParameters(numbered(c.before, c.added));
        ASSERT_TRUE(event.parameters());
        EXPECT_EQ(event.parameters()->size(), c.expected);
    }
    // More than ten at creation: none at all.
    const plat::Value eleven = numbered(0, 11);
    EXPECT_FALSE(ReduvoEvent("e", false, &eleven).parameters());
}

TEST_F(ReduvoEventTest, EndingWithParametersKeepsOldOnesAndTakesNewValues) {
    const plat::Value first{{"level", 1}, {"mode", "easy"}};
    ReduvoEvent event("match", true, &first);
    // Holds the same shared value the event has now. The check on it below requires an update to
    // put a new value in place rather than change this one.
    const std::shared_ptr<const plat::Value> before = event.parameters();
    event.updateParameters(plat::Value{{"level", 3}, {"won", true}});
    // Shows the three outcomes of a merge: "level" takes the new value, "mode" stays because the
    // update does not name it, and "won" is added.
    EXPECT_EQ(*event.parameters(), (plat::Value{{"level", 3}, {"mode", "easy"}, {"won", true}}));
    // What was handed out earlier never changes under its holder.
    EXPECT_EQ(*before, first);
    // An empty update means nothing to add, not a request to clear.
    event.updateParameters(plat::Value::object());
    EXPECT_EQ(event.parameters()->size(), 3u);
}

TEST_F(ReduvoEventTest, DurationOnlyForTimedEventsThatEnded) {
    ReduvoEvent untimed("u");
    // An end time alone gives no duration. The event must also have been created as timed, or it
    // stays at 0.
    untimed.setEnded(kSessionStart + 4);
    EXPECT_EQ(untimed.duration(), 0);
    ReduvoEvent open("t", true);
    EXPECT_TRUE(open.isUnterminated());
    EXPECT_EQ(open.duration(), 0);
    open.setEnded(kSessionStart + 0.25);
    EXPECT_FALSE(open.isUnterminated());
    // Times are in seconds and durations in milliseconds, so 0.25 becomes 250. A quarter is exact
    // in binary, so no rounding is involved.
    EXPECT_EQ(open.duration(), 250);
}

TEST_F(ReduvoEventTest, NumbersStartAtOneAfterAResetAndAreWrittenInSixteenBits) {
    // Creating an event takes a number, even for a temporary that is gone at the end of the line,
    // so the next one gets 2.
    EXPECT_EQ(ReduvoEvent("a").eventLogId(), 1);
    EXPECT_EQ(ReduvoEvent("b").eventLogId(), 2);
    ReduvoEvent big("c");
    // 65537 is 0x10001. The report keeps the low sixteen bits, which are 00 01, so large numbers
    // wrap in the report while the event can hold them whole.
    big.setEventLogId(65537);
    EXPECT_EQ(hexText(big.dataRelativeToSessionStart(kSessionStart).substr(0, 2)), "00 01");
}

TEST_F(ReduvoEventTest, ReportFormRelativeToTheSessionStart) {
    // The clock moves before the event is created because that is when its start is read. The
    // start is thus 1.5 s into the session, and the end at 3.5 s makes it last 2 s.
    plat::Clock::setWallTime(kSessionStart + 1.5);
    const plat::Value params{{"k", "v"}, {"n", 42}, {"x", 1.5}};
    ReduvoEvent event("go", true, &params);
    event.setEventLogId(3);
    event.setEnded(kSessionStart + 3.5);
    EXPECT_EQ(event.startOffsetFromSessionStart(kSessionStart), 1500);
    EXPECT_EQ(event.duration(), 2000);
    // Integers are written with the high byte first. Each string follows its length in two bytes,
    // and number parameters go as text, so 42 is the two characters 34 32. Offset and duration
    // take eight bytes each: 1500 is 05 dc and 2000 is 07 d0.
    const std::string expected = hexBytes("00 03"                     // number
                                          "00 02 67 6f"               // "go"
                                          "00 03"                     // three parameters
                                          "00 01 6b 00 01 76"         // k = v
                                          "00 01 6e 00 02 34 32"      // n = 42
                                          "00 01 78 00 03 31 2e 35"   // x = 1.5
                                          "00 00 00 00 00 00 05 dc"   // starts 1500 ms in
                                          "00 00 00 00 00 00 07 d0"); // lasts 2000 ms
    // Both sides are turned into hex text so that a failure prints something readable.
    EXPECT_EQ(hexText(event.dataRelativeToSessionStart(kSessionStart)), hexText(expected));
    // Without parameters the count is 0 and no pairs follow; long names are cut at 255 units; an
    // event that started before the given session start has a negative offset.
    ReduvoEvent bare(std::string(300, 'n'));
    // The clock still stands at 1.5 s, so against a session start of 2.5 s the offset is -1000 ms,
    // written in two's complement as ff ff ff ff ff ff fc 18. The name's 255 units give the length
    // 00 ff, and the last eight zero bytes are the duration of an untimed event.
    bare.setEventLogId(1);
    EXPECT_EQ(hexText(bare.dataRelativeToSessionStart(kSessionStart + 2.5)),
              hexText(hexBytes("00 01 00 ff") + std::string(255, 'n') +
                      hexBytes("00 00 ff ff ff ff ff ff fc 18 00 00 00 00 00 00 00 00")));
}

TEST_F(ReduvoEventTest, RoundTripsThroughTheKeyedArchive) {
    const plat::Value params{{"a", "x"}, {"b", 2}};
    ReduvoEvent event("buy", true, &params, purchase());
    event.setEnded(kSessionStart + 9);
    event.setAutomaticallyEnded(true);
    const auto bytes = plat::KeyedArchiver::archivedData(event.encodeWithCoder());
    ASSERT_TRUE(bytes);
    const auto archive = plat::KeyedUnarchiver::unarchiveObjectWithData(*bytes);
    ASSERT_TRUE(archive);
    plat::Error error;
    const auto back = ReduvoEvent::initWithCoder(*archive, &error);
    ASSERT_TRUE(back) << error.localizedDescription();
    EXPECT_EQ(back->name(), "buy");
    EXPECT_EQ(back->started(), event.started());
    EXPECT_EQ(back->ended(), event.ended());
    EXPECT_TRUE(back->timed());
    EXPECT_TRUE(back->automaticallyEnded());
    EXPECT_EQ(*back->parameters(), params);
    EXPECT_EQ(back->eventLogId(), event.eventLogId());
    // ASSERT on the pointer first, as the next line follows it. The transactions are compared by
    // value.
    ASSERT_TRUE(back->transaction());
    EXPECT_EQ(*back->transaction(), *event.transaction());
    // Comparing the report bytes covers in one step whatever goes into the report.
    EXPECT_EQ(back->dataRelativeToSessionStart(kSessionStart),
              event.dataRelativeToSessionStart(kSessionStart));
    // Decoding takes no new number.
    EXPECT_EQ(ReduvoEvent("next").eventLogId(), 2);

    // An untimed event without parameters or transaction keeps them absent.
    ReduvoEvent plain("plain");
    // Absent values must come back as absent, not as an empty dictionary or a zero date, because
    // callers tell them apart by testing the pointer or optional.
    const auto plainBack = ReduvoEvent::initWithCoder(*plat::KeyedUnarchiver::unarchiveObjectWithData(
        *plat::KeyedArchiver::archivedData(plain.encodeWithCoder())));
    ASSERT_TRUE(plainBack);
    EXPECT_FALSE(plainBack->parameters());
    EXPECT_FALSE(plainBack->ended());
    EXPECT_FALSE(plainBack->transaction());
}

TEST_F(ReduvoEventTest, ADamagedArchiveGivesAnErrorNeverAHalfRecord) {
    const plat::Value params{{"a", "x"}};
    ReduvoEvent event("e", true, &params, purchase());
    const plat::Value good = event.encodeWithCoder();
    struct Case {
        const char* name;
        std::function<void(plat::Value&)> damage;
        const char* why;
    };
    // Each entry breaks one thing in an otherwise good archive and gives the part of the message
    // that must name it. Missing keys, wrong types and values out of range are told apart: 1LL <<
    // 40, for instance, is an integer but too large. Damage inside the transaction has to fail the
    // whole event.
    const Case cases[] = {
        {"no name", [](plat::Value& a) { a.erase("name"); }, "key 'name' is missing"},
        {"name a number", [](plat::Value& a) { a["name"] = 5; }, "key 'name' does not hold a string"},
        {"no start", [](plat::Value& a) { a.erase("started"); }, "key 'started' is missing"},
        {"start a number", [](plat::Value& a) { a["started"] = 1.5; }, "key 'started' does not hold a date"},
        {"timed a string", [](plat::Value& a) { a["timed"] = "yes"; }, "key 'timed' does not hold a boolean"},
        {"no automatic end", [](plat::Value& a) { a.erase("automaticallyEnded"); },
         "key 'automaticallyEnded' is missing"},
        {"number out of range", [](plat::Value& a) { a["eventLogId"] = 1LL << 40; },
         "key 'eventLogId' does not hold an integer in range"},
        {"parameters an array", [](plat::Value& a) { a["parameters"] = plat::Value::array(); },
         "key 'parameters' does not hold a dictionary"},
        {"parameter a dictionary", [](plat::Value& a) { a["parameters"]["z"] = plat::Value::object(); },
         "parameter 'z' is neither"},
        {"transaction of another class", [](plat::Value& a) { a["transaction"][plat::kClassTag] = "Other"; },
         "key 'transaction' does not hold ReduvoTransaction"},
        {"transaction without state", [](plat::Value& a) { a["transaction"].erase("transactionState"); },
         "key 'transactionState' is missing"},
        {"another class", [](plat::Value& a) { a[plat::kClassTag] = "ReduvoError"; },
         "no record of this class"},
        {"no record", [](plat::Value& a) { a = plat::Value::array({1}); }, "holds no object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case, so that the damage does not add up and hide which fault was
        // reported.
        plat::Value archive = good;
        c.damage(archive);
        plat::Error error;
        EXPECT_FALSE(ReduvoEvent::initWithCoder(archive, &error));
        EXPECT_EQ(error.domain, plat::kKeyedArchiveErrorDomain);
        EXPECT_EQ(error.code, plat::kKeyedArchiveReadCorruptError);
        EXPECT_NE(error.localizedDescription().find(c.why), std::string::npos)
            << error.localizedDescription();
    }
    // Cut bytes never reach the record: the archive itself is refused.
    const std::string bytes = *plat::KeyedArchiver::archivedData(good);
    // Covers no bytes at all, a short start, half the archive and all but the last byte. The last
    // is the hardest to notice, as almost everything is there.
    for (size_t keep : {size_t{0}, size_t{8}, bytes.size() / 2, bytes.size() - 1}) {
        SCOPED_TRACE(keep);
        plat::Error error;
        EXPECT_FALSE(plat::KeyedUnarchiver::unarchiveObjectWithData(bytes.substr(0, keep), &error));
        EXPECT_EQ(error.code, plat::kKeyedArchiveReadCorruptError);
    }
}

} // namespace
} // namespace analytics
