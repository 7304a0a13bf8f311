/*
 * Holds one callback attempt as it is copied, archived, restored and written out as a binary
 * record. Copies are deep, so a copy can be changed or archived apart from its original. The
 * archive carries the attempt's state except whether it is being fired, and decoding fills gaps in
 * older records before the reader's state decides whether the object is returned. Writing the
 * binary record is also a state change: the attempt is marked as written, and an archive made
 * afterwards says so.
 */
#include "analytics/ReduvoPulseCallbackAttemptInfo.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analytics/RecordCoding.h"
#include "analytics/ReduvoProtocolData.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace analytics {

namespace {
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min(), kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min(),
                  kInt32Max = std::numeric_limits<int32_t>::max();

std::unique_ptr<plat::Value> clone(const std::unique_ptr<plat::Value>& v) {
    return v ? std::make_unique<plat::Value>(*v) : nullptr;
}

// A missing or null key counts as 0, and anything but a number fails the reader. It looks at the
// archive directly, so callers test in.ok() first and no second failure is reported over an
// earlier one.
double numberOr(const plat::Value& archive, const char* key, coding::Reader& in) {
    const auto it = archive.find(key);
    if (it == archive.end() || it->is_null())
        return 0;
    if (!it->is_number()) {
        in.fail(std::string("key '") + key + "' does not hold a number");
        return 0;
    }
    return it->get<double>();
}
} // namespace

ReduvoPulseCallbackAttemptInfo::ReduvoPulseCallbackAttemptInfo() = default;
ReduvoPulseCallbackAttemptInfo::~ReduvoPulseCallbackAttemptInfo() = default;

ReduvoPulseCallbackAttemptInfo::ReduvoPulseCallbackAttemptInfo(const ReduvoPulseCallbackAttemptInfo& o) {
    *this = o;
}

// Each field is copied by hand because headers and params sit behind unique_ptr and need cloning.
// A field added to the class has to be added here too, or copy() and the copy constructor leave it
// at its default.
ReduvoPulseCallbackAttemptInfo&
ReduvoPulseCallbackAttemptInfo::operator=(const ReduvoPulseCallbackAttemptInfo& o) {
    if (this == &o)
        return *this;
    invokeId = o.invokeId;
    callbackId = o.callbackId;
    attemptNumber = o.attemptNumber;
    rzSessionId = o.rzSessionId;
    rzSessionOffset = o.rzSessionOffset;
    finalAttempt = o.finalAttempt;
    httpStatus = o.httpStatus;
    requestState = o.requestState;
    responseBody = o.responseBody;
    redirectsCount = o.redirectsCount;
    duration = o.duration;
    logSendState = o.logSendState;
    substitutedUrl = o.substitutedUrl;
    body = o.body;
    headers = clone(o.headers);
    eventOccuranceId = o.eventOccuranceId;
    params = clone(o.params);
    creationTime = o.creationTime;
    beingFired = o.beingFired;
    repeatDuration = o.repeatDuration;
    method = o.method;
    expiration = o.expiration;
    step = o.step;
    return *this;
}

std::shared_ptr<ReduvoPulseCallbackAttemptInfo> ReduvoPulseCallbackAttemptInfo::copy() const {
    return std::make_shared<ReduvoPulseCallbackAttemptInfo>(*this);
}

int64_t ReduvoPulseCallbackAttemptInfo::wholeNumber(double value) {
    if (std::isnan(value))
        return 0;
    // The bound is 2^63, which a double holds exactly; kMax64 is one less and would round up to it
    // as a double. Casting 2^63 or more to int64_t is undefined, hence the >= and the clamp.
    // Within range the cast drops the fraction: 2.9 gives 2, -2.9 gives -2.
    if (value >= 9223372036854775808.0)
        return kMax64;
    if (value <= -9223372036854775808.0)
        return kMin64;
    return static_cast<int64_t>(value);
}

// An invokeId of "ab", callback 7 and attempt 2 give "ab|7|2". The two numbers come last and hold
// no bar, so different triples give different keys even if invokeId contains one.
std::string ReduvoPulseCallbackAttemptInfo::key() const {
    return invokeId + "|" + std::to_string(callbackId) + "|" + std::to_string(attemptNumber);
}

std::string ReduvoPulseCallbackAttemptInfo::data() {
    std::string out;
    ReduvoProtocolData::appendUshort(static_cast<uint16_t>(attemptNumber), out);
    ReduvoProtocolData::appendLong(wholeNumber(rzSessionId), out);
    ReduvoProtocolData::appendLong(rzSessionOffset, out);
    ReduvoProtocolData::appendBoolean(finalAttempt, out);
    ReduvoProtocolData::appendUshort(static_cast<uint16_t>(httpStatus), out);
    ReduvoProtocolData::appendUshort(static_cast<uint16_t>(requestState), out);
    // The layout depends on the status written just before: 200 to 399 leaves the body out, while
    // anything else, 0 included, has the field. A 404 without a body still gets it, as empty text.
    if (httpStatus < 200 || httpStatus >= 400)
        ReduvoProtocolData::appendShortData(responseBody.value_or(""), out);
    ReduvoProtocolData::appendUshort(static_cast<uint16_t>(redirectsCount), out);
    // wholeNumber runs first, so NaN becomes 0 and infinities stay defined; the clamp then makes a
    // duration of 3,000,000,000 into 2,147,483,647 instead of letting it wrap.
    ReduvoProtocolData::appendInt(
        static_cast<int32_t>(std::clamp<int64_t>(wholeNumber(duration), kInt32Min, kInt32Max)), out);
    logSendState = kWritten;
    return out;
}

plat::Value ReduvoPulseCallbackAttemptInfo::encodeWithCoder() const {
    plat::Value a{{plat::kClassTag, kClassName}};
    a["invokeId"] = invokeId;
    a["callbackId"] = callbackId;
    a["attemptNumber"] = attemptNumber;
    a["rzSessionId"] = rzSessionId;
    a["rzSessionOffset"] = rzSessionOffset;
    a["finalAttempt"] = finalAttempt;
    a["httpStatus"] = httpStatus;
    a["requestState"] = requestState;
    if (responseBody)
        a["responseBody"] = plat::makeData(responseBody->data(), responseBody->size());
    a["redirectsCount"] = redirectsCount;
    a["duration"] = duration;
    a["logSendState"] = logSendState;
    a["eventOccuranceId"] = eventOccuranceId;
    a["substitutedUrl"] = substitutedUrl;
    if (body)
        a["body"] = *body;
    if (headers)
        a["headers"] = *headers;
    if (params)
        a["params"] = *params;
    a["creationTime"] = plat::makeDate(creationTime);
    a["repeatDuration"] = repeatDuration;
    a["method"] = method;
    if (expiration)
        a["expiration"] = plat::makeDate(*expiration);
    a["step"] = step;
    return a;
}

std::shared_ptr<ReduvoPulseCallbackAttemptInfo>
ReduvoPulseCallbackAttemptInfo::initWithCoder(const plat::Value& archive, plat::Error* error) {
    coding::Reader in(archive, kClassName, error);
    auto a = std::make_shared<ReduvoPulseCallbackAttemptInfo>();
    a->invokeId = in.string("invokeId", true).value_or("");
    a->callbackId = in.integer("callbackId", true, kMin64, kMax64).value_or(0);
    a->attemptNumber = in.integer("attemptNumber", false, kMin64, kMax64).value_or(0);
    if (in.ok())
        a->rzSessionId = numberOr(archive, "rzSessionId", in);
    a->rzSessionOffset = in.integer("rzSessionOffset", false, kMin64, kMax64).value_or(0);
    a->finalAttempt = in.boolean("finalAttempt", false).value_or(false);
    a->httpStatus = static_cast<int32_t>(in.integer("httpStatus", false, kInt32Min, kInt32Max).value_or(0));
    a->requestState =
        static_cast<int32_t>(in.integer("requestState", false, kInt32Min, kInt32Max).value_or(0));
    a->responseBody = in.data("responseBody", false);
    a->redirectsCount = in.integer("redirectsCount", false, kMin64, kMax64).value_or(0);
    if (in.ok())
        a->duration = numberOr(archive, "duration", in);
    a->logSendState =
        static_cast<int32_t>(in.integer("logSendState", false, kInt32Min, kInt32Max).value_or(0));
    a->eventOccuranceId = in.integer("eventOccuranceId", false, kMin64, kMax64).value_or(1);
    a->substitutedUrl = in.string("substitutedUrl", true).value_or("");
    a->body = in.string("body", false);
    if (const plat::Value* h = in.dictionary("headers", false)) {
        for (const auto& [key, value] : h->items())
            if (!value.is_string())
                in.fail("header '" + key + "' is not a string");
        a->headers = std::make_unique<plat::Value>(*h);
    }
    if (const plat::Value* p = in.dictionary("params", false))
        a->params = std::make_unique<plat::Value>(*p);
    a->creationTime = in.date("creationTime", true).value_or(0);
    a->repeatDuration =
        static_cast<int32_t>(in.integer("repeatDuration", false, kInt32Min, kInt32Max).value_or(30));
    a->method = static_cast<int32_t>(in.integer("method", false, 0, 2).value_or(0));
    a->expiration = in.date("expiration", false);
    // Archives written before attempts had steps: an outcome means ended; the stand-in staged
    // before a first firing has number 0.
    const int32_t before = a->requestState != kNotEnded || a->attemptNumber != 0 ? kEnded : kStaged;
    // A stored step wins over the derived one. Without it, attempt 2 counts as kEnded whatever its
    // requestState, and attempt 0 counts as kStaged only while requestState is kNotEnded.
    a->step = static_cast<int32_t>(in.integer("step", false, kStaged, kEnded).value_or(before));
    // encodeWithCoder does not write this flag, so a restored attempt starts out as not being
    // fired, even if it was archived in the middle of a firing.
    a->beingFired = false;
    return in.ok() ? a : nullptr;
}

} // namespace analytics
