/*
 * Checks error records from creation to storage: how they are numbered and dated, their bytes in a
 * report, their description, and their archive form. The tests share a process-wide counter and a
 * wall clock set to 1.5 s, so the first record made after a reset has number 1 and the time 1500
 * ms, and expected values are written out on that basis. Making a record takes a number while
 * restoring one from an archive does not, so the order in which records are made matters in these
 * tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "analytics/AnalyticsTestSupport.h"
#include "analytics/ReduvoAutoIncrement.h"
#include "analytics/ReduvoError.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"
#include "support/VirtualTime.h"

namespace analytics {
namespace {

using test::hexBytes;
using test::hexText;

// The counters belong to a single shared instance, so they are reset on both sides of a test:
// before it for known numbers, after it so that later tests in the process start clean. The
// virtual clock is a member and is therefore in place before SetUp sets the time.
class ReduvoErrorTest : public testing::Test {
protected:
    void SetUp() override {
        ReduvoAutoIncrement::instance().resetAll();
        plat::Clock::setWallTime(1.5);
    }
    void TearDown() override { ReduvoAutoIncrement::instance().resetAll(); }

    testsupport::VirtualTime time_;
};

TEST_F(ReduvoErrorTest, NumbersStartAtOneAndCountApartFromEvents) {
    const auto first =
        ReduvoError::errorWithString("a", "m", "nil", ReduvoError::WithErrorObject, std::nullopt);
    // Takes an event number between the two errors. If the counters were shared, the second error
    // would be 3 and not 2.
    ReduvoAutoIncrement::instance().nextCountFor(ReduvoAutoIncrement::kEventCounter);
    const auto second =
        ReduvoError::errorWithString("b", "m", "nil", ReduvoError::WithException, std::nullopt);
    EXPECT_EQ(first->errorID(), 1);
    EXPECT_EQ(second->errorID(), 2);
    EXPECT_EQ(ReduvoError().errorID(), 3); // the crash record of the same report
    EXPECT_EQ(first->date(), 1.5);
}

TEST_F(ReduvoErrorTest, ReportForm) {
    // A missing text and an empty one look alike in the report, both as a zero length. A missing
    // report and an empty one also match, both as a single 00.
    struct Case {
        const char* name;
        std::optional<std::string> errorString, message, exception;
        int32_t type;
        std::optional<std::string> report;
        std::string expected;
    };
    // Two bytes of number, then eight of milliseconds, high byte first: 1.5 s is 1500, or 05 dc.
    const std::string head = hexBytes("00 01 00 00 00 00 00 00 05 dc"); // number 1, 1500 ms
    // After the head come three texts, each behind a two-byte length ("E1" is 00 02 45 31), then
    // one byte of type. The report is 00 when there is none, or 01, a four-byte length and the
    // bytes. Type 259 is 0x103, so only 03 is written.
    const Case cases[] = {
        {"no report", "E1", "bad", "nil", 2, std::nullopt,
         head + hexBytes("00 02 45 31  00 03 62 61 64  00 03 6e 69 6c  02  00")},
        {"empty report", "E1", "bad", "nil", 2, std::string(),
         head + hexBytes("00 02 45 31  00 03 62 61 64  00 03 6e 69 6c  02  00")},
        {"three report bytes", "", "", "", 3, std::string("\x01\x02\x03"),
         head + hexBytes("00 00  00 00  00 00  03  01  00 00 00 03  01 02 03")},
        {"missing texts", std::nullopt, std::nullopt, std::nullopt, 1, std::nullopt,
         head + hexBytes("00 00  00 00  00 00  01  00")},
        {"type 259", "x", "y", "z", 259, std::nullopt,
         head + hexBytes("00 01 78  00 01 79  00 01 7a  03  00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The shared head expects number 1, so the counter has to start again for each case.
        ReduvoAutoIncrement::instance().resetAll();
        const auto error =
            ReduvoError::errorWithString(c.errorString, c.message, c.exception, c.type, c.report);
        // The byte already in the buffer shows that appendToData adds to what is there and does
        // not replace it.
        std::string data = "\x42";
        error->appendToData(data);
        EXPECT_EQ(hexText(data), hexText("\x42" + c.expected));
    }
}

TEST_F(ReduvoErrorTest, NumberIsWrittenInSixteenBits) {
    ReduvoError error;
    // 65538 is 0x10002; the low sixteen bits are 00 02.
    error.setErrorID(65538);
    std::string data;
    error.appendToData(data);
    EXPECT_EQ(hexText(data.substr(0, 2)), "00 02");
}

TEST_F(ReduvoErrorTest, Description) {
    const auto error = ReduvoError::errorWithString("E1", "went wrong", std::nullopt, 1, std::nullopt);
    // A missing text prints as (null), and the time drops its fraction: 1.5 s shows as second 01.
    EXPECT_EQ(error->description(), "errorLogId[1] errorTime[1970-01-01 00:00:01 +0000] errorId[E1] "
                                    "errorMessage[went wrong] exception[(null)] type[1]");
}

TEST_F(ReduvoErrorTest, RoundTripsThroughTheKeyedArchive) {
    // The explicit length keeps the report's leading NUL, so the round trip covers binary data and
    // not just text.
    const auto error = ReduvoError::errorWithString("E", "M", "X", 3, std::string("\x00\xff\x10", 3));
    const auto archive = plat::KeyedUnarchiver::unarchiveObjectWithData(
        *plat::KeyedArchiver::archivedData(error->encodeWithCoder()));
    ASSERT_TRUE(archive);
    plat::Error why;
    const auto back = ReduvoError::initWithCoder(*archive, &why);
    ASSERT_TRUE(back) << why.localizedDescription();
    EXPECT_EQ(back->errorID(), 1);
    EXPECT_EQ(back->date(), 1.5);
    EXPECT_EQ(back->errorString(), "E");
    EXPECT_EQ(back->errorMessage(), "M");
    EXPECT_EQ(back->exceptionString(), "X");
    EXPECT_EQ(back->errorType(), 3);
    EXPECT_EQ(back->reportData(), std::string("\x00\xff\x10", 3));
    std::string a, b;
    error->appendToData(a);
    back->appendToData(b);
    EXPECT_EQ(a, b);
    // The original took number 1; had decoding taken one as well, this record would be 3.
    EXPECT_EQ(ReduvoError().errorID(), 2); // decoding took no number

    // Missing values must come back missing and not as empty strings, a difference the report form
    // cannot show.
    const auto sparse =
        ReduvoError::errorWithString(std::nullopt, std::nullopt, std::nullopt, 1, std::nullopt);
    const auto sparseBack = ReduvoError::initWithCoder(*plat::KeyedUnarchiver::unarchiveObjectWithData(
        *plat::KeyedArchiver::archivedData(sparse->encodeWithCoder())));
    ASSERT_TRUE(sparseBack);
    EXPECT_FALSE(sparseBack->errorString());
    EXPECT_FALSE(sparseBack->reportData());
}

TEST_F(ReduvoErrorTest, ADamagedArchiveGivesAnErrorNeverAHalfRecord) {
    // One valid archive serves as the base, and each case changes a single entry in a copy, so the
    // failure can only come from that change.
    const plat::Value good =
        ReduvoError::errorWithString("E", "M", "X", 2, std::string("r"))->encodeWithCoder();
    struct Case {
        const char* name;
        std::function<void(plat::Value&)> damage;
        const char* why;
    };
    // Wrong types are refused rather than converted: the string "1" is not taken as a number, nor
    // is 2.5 cut to 2.
    const Case cases[] = {
        {"no number", [](plat::Value& a) { a.erase("errorID"); }, "key 'errorID' is missing"},
        {"number a string", [](plat::Value& a) { a["errorID"] = "1"; },
         "key 'errorID' does not hold an integer"},
        {"no date", [](plat::Value& a) { a.erase("date"); }, "key 'date' is missing"},
        {"message data", [](plat::Value& a) { a["errorMessage"] = plat::makeData("x", 1); },
         "key 'errorMessage' does not hold a string"},
        {"type a fraction", [](plat::Value& a) { a["errorType"] = 2.5; },
         "key 'errorType' does not hold an integer"},
        {"report a string", [](plat::Value& a) { a["reportData"] = "r"; },
         "key 'reportData' does not hold data"},
        {"event archive", [](plat::Value& a) { a[plat::kClassTag] = "ReduvoEvent"; },
         "no record of this class"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::Value archive = good;
        c.damage(archive);
        plat::Error error;
        EXPECT_FALSE(ReduvoError::initWithCoder(archive, &error));
        EXPECT_EQ(error.code, plat::kKeyedArchiveReadCorruptError);
        // The error code is the same for these cases, so the text is what shows that the intended
        // check failed.
        EXPECT_NE(error.localizedDescription().find(c.why), std::string::npos)
            << error.localizedDescription();
    }
}

} // namespace
} // namespace analytics
