/*
 * Keeps one event with its parameters, times and optional transaction, and writes it as report
 * bytes or as a keyed archive. Parameters live in an immutable object behind a shared pointer: an
 * update builds a merged copy and swaps it in under the mutex, so a reader holding the former
 * object sees no change. Start offset and duration are computed from the stored times when the
 * report is written. Decoding bypasses the public constructor, so it takes no new event number.
 */
#include "analytics/ReduvoEvent.h"

#include <limits>

#include "analytics/RecordCoding.h"
#include "analytics/ReduvoAutoIncrement.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoTransaction.h"
#include "analytics/ReduvoUtil.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace analytics {
namespace {

// Decides for both updates and decoding which values are allowed; null, arrays and nested objects
// are not.
bool isParameterValue(const plat::Value& v) {
    return v.is_string() || v.is_number() || v.is_boolean();
}

} // namespace

ReduvoEvent::ReduvoEvent(std::string name, bool timed, const plat::Value* parameters,
                         std::shared_ptr<ReduvoTransaction> transaction)
    : name_(std::move(name)), timed_(timed), transaction_(std::move(transaction)) {
    // The transaction is already set by the initializer list, as updateParameters needs it to
    // decide whether the parameter limit applies.
    if (parameters)
        updateParameters(*parameters);
    started_ = plat::Clock::wallTime();
    automaticallyEnded_ = false;
    updateID();
}

ReduvoEvent::ReduvoEvent(Decoding) {}

ReduvoEvent::~ReduvoEvent() = default;

// Each call consumes a number from the shared event counter, so calling it again renumbers the
// event.
void ReduvoEvent::updateID() {
    eventLogId_ = ReduvoAutoIncrement::instance().nextCountFor(ReduvoAutoIncrement::kEventCounter);
}

void ReduvoEvent::updateParameters(const plat::Value& update) {
    if (!update.is_object() || update.empty() || !ReduvoUtil::isDictionary(update))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Starts from the present parameters, so an update adds keys or overwrites equal ones and
    // leaves the rest. Values of other types are skipped one by one without rejecting the update.
    plat::Value merged = parameters_ ? *parameters_ : plat::Value::object();
    for (const auto& [key, value] : update.items())
        if (isParameterValue(value))
            merged[key] = value;
    // Over the limit the whole update is dropped, not just the surplus: with room for one more
    // key, an update bringing two new ones adds neither, and its changes to existing keys are lost
    // too. Events with a transaction have no limit.
    if (merged.size() > kMaxParameters && !transaction_)
        return;
    parameters_ = std::make_shared<const plat::Value>(std::move(merged));
}

std::shared_ptr<const plat::Value> ReduvoEvent::parameters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parameters_;
}

void ReduvoEvent::setParameters(std::shared_ptr<const plat::Value> v) {
    std::lock_guard<std::mutex> lock(mutex_);
    parameters_ = std::move(v);
}

// An event that is not timed never counts as unterminated, even without an end time.
bool ReduvoEvent::isUnterminated() const {
    return timed_ && !ended_;
}

bool ReduvoEvent::isRevenue() const {
    return transaction_ != nullptr;
}

int64_t ReduvoEvent::startOffsetFromSessionStart(std::optional<double> sessionStart) const {
    return ReduvoProtocolData::timeIntervalFrom(sessionStart, started_);
}

// Zero stands both for an event that is not timed and for a timed one still running.
int64_t ReduvoEvent::duration() const {
    return timed_ && ended_ ? ReduvoProtocolData::timeIntervalFrom(started_, ended_) : 0;
}

std::string ReduvoEvent::dataRelativeToSessionStart(std::optional<double> sessionStart) const {
    std::string data;
    appendRelativeToSessionStart(sessionStart, data);
    return data;
}

void ReduvoEvent::appendRelativeToSessionStart(std::optional<double> sessionStart, std::string& data) const {
    using PD = ReduvoProtocolData;
    // One snapshot serves both the count and the pairs below; fetching the parameters twice could
    // let an update in between make them disagree.
    const std::shared_ptr<const plat::Value> params = parameters();
    // Keeps the low 16 bits of the number, so 65537 is written as 1; the archive holds the full
    // value.
    PD::appendUshort(static_cast<uint16_t>(eventLogId_), data);
    PD::appendString(name_, data);
    PD::appendUshort(static_cast<uint16_t>(params ? params->size() : 0), data);
    if (params) {
        for (const auto& [key, value] : params->items()) {
            PD::appendString(key, data);
            if (value.is_string())
                PD::appendString(value.get_ref<const std::string&>(), data);
            else
                PD::appendString(ReduvoUtil::stringValue(value), data);
        }
    }
    PD::appendLong(startOffsetFromSessionStart(sessionStart), data);
    PD::appendLong(duration(), data);
}

plat::Value ReduvoEvent::encodeWithCoder() const {
    plat::Value archive{{plat::kClassTag, kClassName}, {"name", name_}};
    if (started_)
        archive["started"] = plat::makeDate(*started_);
    if (ended_)
        archive["ended"] = plat::makeDate(*ended_);
    archive["timed"] = timed_;
    if (const auto params = parameters())
        archive["parameters"] = *params;
    archive["automaticallyEnded"] = automaticallyEnded_;
    archive["eventLogId"] = eventLogId_;
    if (transaction_)
        archive["transaction"] = transaction_->encodeWithCoder();
    return archive;
}

std::shared_ptr<ReduvoEvent> ReduvoEvent::initWithCoder(const plat::Value& archive, plat::Error* error) {
    coding::Reader in(archive, kClassName, error);
    std::shared_ptr<ReduvoEvent> event(new ReduvoEvent(Decoding{}));
    event->name_ = in.string("name", true).value_or("");
    event->started_ = in.date("started", true);
    event->ended_ = in.date("ended", false);
    event->timed_ = in.boolean("timed", true).value_or(false);
    if (const plat::Value* params = in.dictionary("parameters", false)) {
        // Stricter than updateParameters: a single value of another type fails the archive instead
        // of being skipped.
        for (const auto& [key, value] : params->items())
            if (!isParameterValue(value))
                in.fail("parameter '" + key + "' is neither a string nor a number");
        // No lock is needed, because no other thread can know this event before it is returned.
        event->parameters_ = std::make_shared<const plat::Value>(*params);
    }
    event->automaticallyEnded_ = in.boolean("automaticallyEnded", true).value_or(false);
    event->eventLogId_ =
        static_cast<int32_t>(in.integer("eventLogId", true, std::numeric_limits<int32_t>::min(),
                                        std::numeric_limits<int32_t>::max())
                                 .value_or(0));
    // A transaction is optional, but one that is present and cannot be decoded fails the whole
    // event, with its own message passed on behind a prefix.
    if (const plat::Value* transaction = in.record("transaction", ReduvoTransaction::kClassName, false)) {
        plat::Error inner;
        event->transaction_ = ReduvoTransaction::initWithCoder(*transaction, &inner);
        if (!event->transaction_)
            in.fail("transaction: " + inner.localizedDescription());
    }
    return in.ok() ? event : nullptr;
}

} // namespace analytics
