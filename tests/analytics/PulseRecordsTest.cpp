// The partner-callback records: the binary forms the callback report is made of, what an archive
// gives back, and which events a trigger fires on.
#include <gtest/gtest.h>

#include "AnalyticsTestSupport.h"
#include "analytics/ReduvoPulseCallback.h"
#include "analytics/ReduvoPulseCallbackAttemptInfo.h"
#include "analytics/ReduvoPulseCallbackReportInfo.h"
#include "analytics/ReduvoPulseTriggerInvokeInfo.h"
#include "platform/Error.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace analytics {
namespace {

using test::hexBytes;
using test::hexText;

// Makes an ended, failed, final attempt, numbered 2, that the tests then bend to their needs.
// Ended matters: a report leaves out attempts at other steps. The session id and offset are chosen
// to be easy to find in the hex, and the default duration of 2.9 has a fraction so that its loss
// in the binary form shows. The records nest, with attempts inside a callback's report record and
// those records inside an invocation, and the tests follow that order from the inside out.
std::shared_ptr<ReduvoPulseCallbackAttemptInfo> attempt(int32_t status, std::optional<std::string> body,
                                                        double duration = 2.9) {
    auto a = std::make_shared<ReduvoPulseCallbackAttemptInfo>();
    a->invokeId = "1700000000.500000";
    a->callbackId = 77;
    a->attemptNumber = 2;
    a->rzSessionId = 1700000000000.0;
    a->rzSessionOffset = 1500;
    a->finalAttempt = true;
    a->httpStatus = status;
    a->requestState = ReduvoPulseCallbackAttemptInfo::kFailed;
    a->responseBody = std::move(body);
    a->redirectsCount = 1;
    a->duration = duration;
    a->substitutedUrl = "https://partner.example/cb?e=SMU_PAD";
    a->creationTime = 1700000000.25;
    a->step = ReduvoPulseCallbackAttemptInfo::kEnded;
    return a;
}

// Fixes the attempt's byte layout. The response body is written for statuses below 200 and from
// 400 up, and left out entirely from 200 to 399, so a reader has to look at the status to know
// whether a body length follows.
TEST(PulseRecordsTest, AttemptBinaryFormCarriesTheBodyOnlyForFailedStatuses) {
    struct Case {
        int32_t status;
        std::optional<std::string> body;
        std::string expected;
    };
    // The big-endian start shared by all the cases: attempt number 2, session id 1700000000000,
    // offset 1500 and the final flag, 2 + 8 + 8 + 1 = 19 bytes.
    const std::string head = "0002 0000018bcfe56800 00000000000005dc 01";
    // After the head come status, request state, the body with its two-byte length where it
    // applies, redirects and the duration cut to 2. The statuses 199, 200, 399 and 404 lie around
    // the limits. A missing body and an empty one both give length 0, while the bodies passed with
    // 200 and 399 are dropped.
    const std::vector<Case> cases = {
        {404, "abc", head + "0194 0004 0003 616263 0001 00000002"},
        {200, "abc", head + "00c8 0004 0001 00000002"},
        {0, std::nullopt, head + "0000 0004 0000 0001 00000002"},
        {399, "x", head + "018f 0004 0001 00000002"},
        {199, "", head + "00c7 0004 0000 0001 00000002"},
    };
    for (const auto& c : cases) {
        auto a = attempt(c.status, c.body);
        // Both sides go through hexText, so the spacing used in the table doesn't matter and a
        // mismatch prints as readable hex.
        EXPECT_EQ(hexText(a->data()), hexText(hexBytes(c.expected))) << "status " << c.status;
        // data() also changes the attempt, marking it as written; the hand-over to a report relies
        // on that mark.
        EXPECT_EQ(a->logSendState, ReduvoPulseCallbackAttemptInfo::kWritten);
    }
    // 19 for the head, 4 for status and state, 2 + 3 for the body, 2 for redirects and 4 for
    // duration make 34. With status 200 the five body bytes go, leaving 29.
    EXPECT_EQ(attempt(404, "abc")->data().size(), 34u);
    EXPECT_EQ(attempt(200, "abc")->data().size(), 29u);
}

TEST(PulseRecordsTest, AttemptArchiveGivesBackEverythingButTheInFlightMark) {
    // The body has a zero byte in the middle, so the length is given; without it the string would
    // end at "oops", and the test would miss a store that cuts text at a zero.
    auto a = attempt(500, std::string("oops\0x", 6));
    // Set before archiving so that the check for false below means something: the mark is the one
    // value here that must not come back.
    a->beingFired = true;
    a->body = "payload";
    a->headers = std::make_unique<plat::Value>(plat::Value{{"X-Key", "v"}});
    a->params = std::make_unique<plat::Value>(plat::Value{{"level", 3}});
    a->expiration = 1700259200.0;
    a->method = 2;
    a->repeatDuration = 90;
    // Through the real archive bytes, as the pending map writes them.
    const auto bytes = plat::KeyedArchiver::archivedData(a->encodeWithCoder());
    ASSERT_TRUE(bytes);
    const auto back = plat::KeyedUnarchiver::unarchiveObjectWithData(*bytes);
    ASSERT_TRUE(back);
    plat::Error error;
    auto b = ReduvoPulseCallbackAttemptInfo::initWithCoder(*back, &error);
    ASSERT_TRUE(b) << error.localizedDescription();
    EXPECT_FALSE(b->beingFired);
    EXPECT_EQ(b->creationTime, a->creationTime);
    EXPECT_EQ(b->responseBody, a->responseBody);
    EXPECT_EQ(b->body, a->body);
    // Headers and params are held by pointer, so the pointed-to values are compared; the pointers
    // themselves differ between the two objects.
    EXPECT_EQ(*b->headers, *a->headers);
    EXPECT_EQ(*b->params, *a->params);
    EXPECT_EQ(b->expiration, a->expiration);
    EXPECT_EQ(b->method, 2);
    EXPECT_EQ(b->repeatDuration, 90);
    // Once the mark is cleared on the original too, both attempts must give the same binary
    // record, which also covers fields not compared one by one above.
    a->beingFired = false;
    EXPECT_EQ(b->data(), a->data());

    // A damaged archive gives nothing, never a half-filled attempt.
    plat::Value damaged = a->encodeWithCoder();
    damaged["creationTime"] = "yesterday";
    EXPECT_FALSE(ReduvoPulseCallbackAttemptInfo::initWithCoder(damaged, &error));
    // Starts again from an undamaged archive, so the next refusal is due to the headers and not to
    // the creation time.
    damaged = a->encodeWithCoder();
    // A header value has to be text; the number 1 makes the whole attempt unreadable.
    damaged["headers"] = plat::Value{{"X", 1}};
    EXPECT_FALSE(ReduvoPulseCallbackAttemptInfo::initWithCoder(damaged, &error));
}

// Walks a report record through two rounds of data(), setAttemptsSent() and removeSentAttempts().
// The order matters: data() marks what it writes, setAttemptsSent() turns that into handed over,
// and the removal then drops those and returns how many are left.
TEST(PulseRecordsTest, ReportRecordLeavesAttemptsInFlightForALaterReport) {
    ReduvoPulseCallbackReportInfo report("1700000000.500000", 77);
    report.setSubstitutedUrl("https://p.example/x");
    auto flying = attempt(0, std::nullopt);
    flying->beingFired = true;
    flying->step = ReduvoPulseCallbackAttemptInfo::kFired;
    flying->finalAttempt = false;
    report.addAttempt(flying);
    // With nothing ended to write, the record gives no data at all instead of a header with a
    // count of zero, and leaves the attempt's send state as it was.
    EXPECT_FALSE(report.data());
    EXPECT_EQ(flying->logSendState, ReduvoPulseCallbackAttemptInfo::kNotReported);
    EXPECT_FALSE(report.finalAttemptMade());

    // This attempt has the same number as the one in flight. addAttempt keeps both, where
    // fileAttempt would replace the first.
    auto done = attempt(200, std::nullopt);
    report.addAttempt(done);
    const auto data = report.data();
    ASSERT_TRUE(data);
    // Callback id 77 in 8 bytes, the URL's length 19 in 2, the 19 URL bytes and the attempt count
    // in 2, together 31. The count is 1 because it covers the attempts written, not the two held.
    EXPECT_EQ(hexText(data->substr(0, 8 + 2 + 19 + 2)),
              hexText(hexBytes("000000000000004d 0013") + "https://p.example/x" + hexBytes("0001")));
    // From offset 31 on there is nothing but the ended attempt's own binary form.
    EXPECT_EQ(data->substr(31), attempt(200, std::nullopt)->data());
    EXPECT_TRUE(report.finalAttemptMade());

    report.setAttemptsSent();
    EXPECT_EQ(report.removeSentAttempts(), 1u); // the one in flight stays
    EXPECT_EQ(report.attempts().front(), flying);
    // The attempt in flight now ends: the mark and the step change together, and the next report
    // picks it up.
    flying->beingFired = false;
    flying->step = ReduvoPulseCallbackAttemptInfo::kEnded;
    ASSERT_TRUE(report.data());
    report.setAttemptsSent();
    EXPECT_EQ(report.removeSentAttempts(), 0u);
    // The answer comes from the attempts still held. The final one left with the first round and
    // the other was never final, so it is false again.
    EXPECT_FALSE(report.finalAttemptMade());
}

TEST(PulseRecordsTest, FilingAnAttemptReplacesTheOneWithItsNumber) {
    ReduvoPulseCallbackReportInfo report("i", 1);
    auto first = attempt(500, std::nullopt);
    first->attemptNumber = 1;
    // Attempts are shared by pointer, so a real copy is needed; otherwise setting the number on
    // one would change both.
    auto second = first->copy();
    second->attemptNumber = 2;
    report.fileAttempt(first);
    report.fileAttempt(second);
    // Still carries number 1, so filing it takes the first attempt's place in the list instead of
    // adding a third entry.
    auto again = first->copy();
    again->httpStatus = 200;
    report.fileAttempt(again);
    ASSERT_EQ(report.attemptCount(), 2u);
    EXPECT_EQ(report.attempts()[0]->httpStatus, 200);
}

// An invocation's block is given out when at least one of its callback records has something to
// write, and its record count leaves the others out.
TEST(PulseRecordsTest, InvocationBlockCountsOnlyRecordsWithSomethingToReport) {
    ReduvoPulseTriggerInvokeInfo invoke;
    invoke.invokeId = "1700000000.500000";
    invoke.triggerType = ReduvoPulseTriggerInvokeInfo::kCustomEventWithLogId;
    // The fraction is dropped on writing: the bytes below are those of 1700000000000.
    invoke.sessionId = 1700000000000.7;
    invoke.sessionOffset = 1500;
    // The field is two bytes wide, so 0x10005 is written as 0005.
    invoke.eventOccuranceId = 0x10005; // low 16 bits
    invoke.eventName = "SMU_PAD";
    EXPECT_FALSE(invoke.data());

    auto empty = std::make_shared<ReduvoPulseCallbackReportInfo>("i", 1);
    auto full = std::make_shared<ReduvoPulseCallbackReportInfo>("i", 2);
    full->addAttempt(attempt(200, std::nullopt));
    // A record without attempts is accepted but doesn't make the invocation reportable.
    invoke.addCallback(empty);
    EXPECT_FALSE(invoke.data());
    invoke.addCallback(full);
    const auto data = invoke.data();
    ASSERT_TRUE(data);
    // Trigger type 4, session id, offset, a flag byte of 1, occurrence 5, the name with its length
    // of 7, then the record count. The count is 1 although two records were added.
    const std::string head =
        hexBytes("0004 0000018bcfe56800 00000000000005dc 01 0005 0007") + "SMU_PAD" + hexBytes("0001");
    EXPECT_EQ(hexText(data->substr(0, head.size())), hexText(head));

    // Passes the hand-over on to the records. The removal then also drops records left without
    // attempts, including the one that never had any, so the list ends up empty.
    invoke.setCBAttemptsSent();
    EXPECT_EQ(invoke.removeSentCBAttempts(), 0u);
    EXPECT_TRUE(invoke.callbacks().empty());
}

// A record carries every attempt of its callback from staging to acknowledgement; a report writes
// only those ended and not yet handed over, and the numbers go on from the highest ever given,
// through the removal of the attempts before.
TEST(PulseRecordsTest, OnlyEndedAttemptsNotYetHandedOverAreReported) {
    using A = ReduvoPulseCallbackAttemptInfo;
    struct Case {
        const char* what;
        int32_t step;
        int32_t logSendState;
        bool written;
    };
    // Two conditions decide: the step must be ended and the state must not be handed over. An
    // attempt that was written but never confirmed as handed over is therefore written again, so a
    // hand-over cut short doesn't lose it.
    for (const Case& c :
         {Case{"staged", A::kStaged, A::kNotReported, false},
          Case{"waiting", A::kWaiting, A::kNotReported, false},
          Case{"fired", A::kFired, A::kNotReported, false}, Case{"ended", A::kEnded, A::kNotReported, true},
          Case{"written before, its hand-over cut short", A::kEnded, A::kWritten, true},
          Case{"handed over", A::kEnded, A::kHandedOver, false}}) {
        SCOPED_TRACE(c.what);
        ReduvoPulseCallbackReportInfo report("1700000000.500000", 77);
        auto a = attempt(500, "busy");
        a->step = c.step;
        a->logSendState = c.logSendState;
        report.addAttempt(a);
        EXPECT_EQ(report.data().has_value(), c.written);
        // An attempt that is passed over keeps its state; one that is written ends up as written,
        // whichever of the two states it had before.
        EXPECT_EQ(a->logSendState, c.written ? A::kWritten : c.logSendState);
    }
    ReduvoPulseCallbackReportInfo report("i", 1);
    for (int n : {1, 2, 3}) {
        auto a = attempt(500, std::nullopt);
        a->attemptNumber = n;
        report.addAttempt(a);
    }
    // Takes away all three attempts. The highest number is kept by the record itself, so it stays
    // 3 where a look at the empty list would find nothing.
    report.setAttempts({});
    EXPECT_EQ(report.lastAttemptNumber(), 3);
    plat::Error error;
    // The number must be in the archive as well, or a record read back would start numbering again
    // from the beginning.
    const auto back = ReduvoPulseCallbackReportInfo::initWithCoder(report.encodeWithCoder(), &error);
    ASSERT_TRUE(back) << error.localizedDescription();
    EXPECT_EQ(back->lastAttemptNumber(), 3);
}

// Archives of attempts written before they had steps read as what they were: an outcome or a
// number means ended, the stand-in of a staged attempt (number 0) staged.
TEST(PulseRecordsTest, AttemptsArchivedWithoutAStepReadAsWhatTheyWere) {
    using A = ReduvoPulseCallbackAttemptInfo;
    struct Case {
        int64_t number;
        int32_t requestState;
        int32_t step;
    };
    // The last case has no outcome, but its number 1 is enough to make it ended. Number 0 with no
    // outcome is what reads as staged.
    for (const Case& c : {Case{0, A::kNotEnded, A::kStaged}, Case{1, A::kFailed, A::kEnded},
                          Case{2, A::kSucceeded, A::kEnded}, Case{1, A::kNotEnded, A::kEnded}}) {
        SCOPED_TRACE(c.number);
        auto a = attempt(500, std::nullopt);
        a->attemptNumber = c.number;
        a->requestState = c.requestState;
        plat::Value archived = a->encodeWithCoder();
        // Removing the key gives the older archive form, in which the reader has to work out the
        // step from the number and the request state.
        archived.erase("step");
        const auto back = A::initWithCoder(archived);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->step, c.step);
        // When the step is present it wins: each of these attempts would be read as staged or
        // ended by the rule above, yet comes back as waiting.
        a->step = A::kWaiting;
        EXPECT_EQ(A::initWithCoder(a->encodeWithCoder())->step, A::kWaiting);
    }
}

TEST(PulseRecordsTest, InvocationArchiveRoundTrips) {
    auto invoke = std::make_shared<ReduvoPulseTriggerInvokeInfo>();
    invoke->invokeId = "1.5";
    invoke->triggerType = ReduvoPulseTriggerInvokeInfo::kSessionEnd;
    invoke->sessionId = 12345;
    invoke->eventName = "reduvo.session_end";
    auto report = std::make_shared<ReduvoPulseCallbackReportInfo>("1.5", 9);
    // An ended attempt with status 503 has its response body in the binary form, so the comparison
    // of data() at the end covers real content and not two missing results.
    report->addAttempt(attempt(503, "busy"));
    invoke->addCallback(report);
    plat::Error error;
    auto back = ReduvoPulseTriggerInvokeInfo::initWithCoder(invoke->encodeWithCoder(), &error);
    ASSERT_TRUE(back) << error.localizedDescription();
    EXPECT_EQ(back->triggerType, ReduvoPulseTriggerInvokeInfo::kSessionEnd);
    ASSERT_EQ(back->callbacks().size(), 1u);
    // The nested records are rebuilt with the invocation, callback ids included.
    EXPECT_EQ(back->callbacks()[0]->callbackId(), 9);
    EXPECT_EQ(back->data(), invoke->data());
}

// A trigger needs the event name to be equal and, when it names a parameter, that parameter's
// value as text to be in its list.
TEST(PulseRecordsTest, TriggersMatchOnNameAndParameterValue) {
    const auto trigger = [](std::optional<std::string> param,
                            std::optional<std::vector<std::string>> values) {
        return ReduvoPulseEventTrigger{"SMU_PAD", std::move(param), std::move(values)};
    };
    struct Case {
        ReduvoPulseEventTrigger trigger;
        std::string event;
        plat::Value params;
        bool expected;
    };
    // The text "7" and the numbers 7 and 7.0 all match the value "7", but a date of 7 doesn't, nor
    // does an event without the parameter. With neither parameter nor values the name decides
    // alone. An empty list of values is different from no list: it matches nothing, even without a
    // parameter name.
    const std::vector<Case> cases = {
        {trigger("level", std::vector<std::string>{"7", "8"}), "SMU_PAD", {{"level", "7"}}, true},
        {trigger("level", std::vector<std::string>{"7"}), "SMU_PAD", {{"level", 7}}, true},
        {trigger("level", std::vector<std::string>{"7"}), "SMU_PAD", {{"level", 7.0}}, true},
        {trigger("level", std::vector<std::string>{"7"}), "SMU_PAD", {{"level", 9}}, false},
        {trigger("level", std::vector<std::string>{"7"}), "SMU_PAD", {{"level", plat::makeDate(7)}}, false},
        {trigger("level", std::vector<std::string>{"7"}), "SMU_PAD", plat::Value::object(), false},
        {trigger("level", std::vector<std::string>{"7"}), "OTHER", {{"level", "7"}}, false},
        {trigger(std::nullopt, std::nullopt), "SMU_PAD", plat::Value::object(), true},
        {trigger(std::nullopt, std::nullopt), "SMU_PADS", plat::Value::object(), false},
        {trigger(std::nullopt, std::vector<std::string>{}), "SMU_PAD", plat::Value::object(), false},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].trigger.matches(cases[i].event, &cases[i].params), cases[i].expected)
            << "case " << i;
}

TEST(PulseRecordsTest, MethodNamesAndCallbackArchive) {
    EXPECT_EQ(ReduvoPulseCallback::pulseMethodStringToEnum("POST"), 2);
    // A name that isn't known and a missing name both give 0 rather than an error.
    EXPECT_EQ(ReduvoPulseCallback::pulseMethodStringToEnum("DELETE"), 0);
    EXPECT_EQ(ReduvoPulseCallback::pulseMethodStringToEnum(std::nullopt), 0);
    EXPECT_EQ(ReduvoPulseCallback::pulseMethodEnumToString(1), "PUT");

    ReduvoPulseCallback c;
    c.partner = "p";
    c.method = 2;
    c.uriTemplate = "https://p.example/%{event_name}";
    c.bodyTemplate = "{\"t\":%{event_time_millis}}";
    // Zero is a valid setting, checked again after the round trip so that it isn't mistaken for a
    // value left out.
    c.maxRedirects = 0;
    // 2^40 doesn't fit in 32 bits, so an id narrowed anywhere on the way through the archive would
    // show.
    c.callbackId = int64_t(1) << 40;
    c.headers = {{"X-A", "1"}, {"X-B", "2"}};
    plat::Error error;
    auto back = ReduvoPulseCallback::initWithCoder(c.encodeWithCoder(), &error);
    ASSERT_TRUE(back) << error.localizedDescription();
    EXPECT_EQ(back->encodeWithCoder(), c.encodeWithCoder());
    EXPECT_EQ(back->maxRedirects, 0);
}

// The dictionary forms: the archive's keys and values without the record's class, read back to
// the same record; an archive reader refuses them, and a damaged one is refused with its reason.
TEST(PulseRecordsTest, DictionaryFormsKeepTheArchiveKeysWithoutTheClass) {
    // Takes its argument by value and removes the class tag from that copy, giving the dictionary
    // form expected from an archive.
    const auto withoutClass = [](plat::Value archive) {
        archive.erase(plat::kClassTag);
        return archive;
    };
    ReduvoPulseCallback c;
    c.partner = "p";
    c.method = ReduvoPulseCallback::kPut;
    c.uriTemplate = "https://p.example/%{event_name}";
    c.callbackId = 7;
    c.headers = {{"X-A", "1"}};
    EXPECT_EQ(c.dataDictionary(), withoutClass(c.encodeWithCoder()));
    auto callback = ReduvoPulseCallback::initWithDictionary(c.dataDictionary());
    ASSERT_TRUE(callback);
    EXPECT_EQ(callback->encodeWithCoder(), c.encodeWithCoder());
    // The archive reader insists on the class tag, so the two forms can't be swapped: dictionaries
    // have to go through initWithDictionary.
    EXPECT_FALSE(ReduvoPulseCallback::initWithCoder(c.dataDictionary()));

    const ReduvoPulseEventTrigger trigger{"SMU_PAD", std::string("level"), std::vector<std::string>{"7"}};
    // The keys are spelled out here instead of being taken from the archive, so renaming one in
    // both forms at once still fails.
    EXPECT_EQ(trigger.dataDictionary(), (plat::Value{{"eventName", "SMU_PAD"},
                                                     {"eventParamName", "level"},
                                                     {"eventParamValues", plat::Value::array({"7"})}}));
    EXPECT_EQ(ReduvoPulseEventTrigger::initWithDictionary(trigger.dataDictionary()), trigger);

    ReduvoPulseAppTemplate t;
    t.partner = "p";
    // The list mixes a plain event name with a full trigger; in the dictionary the first stays a
    // string and the second becomes a nested dictionary.
    t.events = {std::string("SMU_FLG"), trigger};
    t.method = ReduvoPulseAppTemplate::pulseMethodStringToEnum("POST");
    t.uriTemplate = "https://p.example/cb";
    t.bodyTemplate = "{}";
    t.maxRedirects = 2;
    const plat::Value dictionary = t.dataDictionary();
    EXPECT_FALSE(dictionary.contains(plat::kClassTag));
    EXPECT_EQ(dictionary["events"], plat::Value::array({"SMU_FLG", trigger.dataDictionary()}));
    EXPECT_EQ(dictionary["method"], 2);
    // Reads the same template back from its dictionary and from its archive, and both must encode
    // to the same archive again.
    for (const auto& back : {ReduvoPulseAppTemplate::initWithDictionary(dictionary),
                             ReduvoPulseAppTemplate::initWithCoder(t.encodeWithCoder())}) {
        ASSERT_TRUE(back);
        EXPECT_EQ(back->encodeWithCoder(), t.encodeWithCoder());
        EXPECT_EQ(ReduvoPulseAppTemplate::pulseMethodEnumToString(back->method), "POST");
    }
    plat::Value damaged = dictionary;
    // An event must be a name or a trigger dictionary. A number among good entries makes the whole
    // template refused, and the reason has to mention the event.
    damaged["events"].push_back(3);
    plat::Error error;
    EXPECT_FALSE(ReduvoPulseAppTemplate::initWithDictionary(damaged, &error));
    EXPECT_NE(error.localizedDescription().find("event"), std::string::npos) << error.localizedDescription();

    ReduvoPulseTriggerInvokeInfo invoke;
    invoke.invokeId = "1.5";
    invoke.eventName = "SMU_PAD";
    // This record has no attempts and would be left out of the binary form, but the dictionary and
    // the archive both keep it.
    invoke.addCallback(std::make_shared<ReduvoPulseCallbackReportInfo>("1.5", 9));
    EXPECT_EQ(invoke.dataDictionary(), withoutClass(invoke.encodeWithCoder()));
    auto back = ReduvoPulseTriggerInvokeInfo::initWithDictionary(invoke.dataDictionary());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->encodeWithCoder(), invoke.encodeWithCoder());
}

} // namespace
} // namespace analytics
