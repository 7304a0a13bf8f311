/*
 * Keeps the callback records of one fired event, writes them as a binary report block, and
 * archives them. After data has produced the block, setCBAttemptsSent marks the attempts and
 * removeSentCBAttempts drops the marked ones, so an attempt recorded between the first two calls
 * would be marked without being in the block. The mutex guards the record list; the public fields
 * are written directly and are not protected by it. The dictionary form goes through the same
 * coder as the archive.
 */
#include "analytics/ReduvoPulseTriggerInvokeInfo.h"

#include <limits>

#include "analytics/RecordCoding.h"
#include "analytics/ReduvoProtocolData.h"
#include "platform/Error.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace analytics {

std::vector<ReduvoPulseTriggerInvokeInfo::Report> ReduvoPulseTriggerInvokeInfo::callbacks() const {
    // The list is copied but the records are shared: adding to the copy leaves the invocation
    // unchanged, while changing a record in it does not.
    std::lock_guard lock(mutex_);
    return callbacks_;
}

void ReduvoPulseTriggerInvokeInfo::setCallbacks(std::vector<Report> callbacks) {
    std::lock_guard lock(mutex_);
    callbacks_ = std::move(callbacks);
}

void ReduvoPulseTriggerInvokeInfo::addCallback(Report report) {
    std::lock_guard lock(mutex_);
    callbacks_.push_back(std::move(report));
}

ReduvoPulseTriggerInvokeInfo::Report ReduvoPulseTriggerInvokeInfo::callbackWithId(int64_t callbackId) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : callbacks_)
        if (r && r->callbackId() == callbackId)
            return r;
    return nullptr;
}

// The record blocks are gathered first because their count stands before them in the output. With
// three records of which one has nothing to report, the count is 2 and two blocks follow.
std::optional<std::string> ReduvoPulseTriggerInvokeInfo::data() {
    std::lock_guard lock(mutex_);
    std::string blocks;
    uint16_t count = 0;
    for (const auto& r : callbacks_) {
        // A null record gives up the whole block, unlike the other methods, which pass over it.
        if (!r)
            return std::nullopt;
        // The count is written as 16 bits; one more increment after 65535 would wrap it to 0.
        if (count == std::numeric_limits<uint16_t>::max())
            break;
        if (auto block = r->data()) {
            blocks += *block;
            ++count;
        }
    }
    if (count == 0)
        return std::nullopt;
    std::string out;
    ReduvoProtocolData::appendUshort(static_cast<uint16_t>(triggerType), out);
    ReduvoProtocolData::appendLong(ReduvoPulseCallbackAttemptInfo::wholeNumber(sessionId), out);
    ReduvoProtocolData::appendLong(sessionOffset, out);
    ReduvoProtocolData::appendBoolean(true, out);
    ReduvoProtocolData::appendUshort(static_cast<uint16_t>(eventOccuranceId), out);
    ReduvoProtocolData::appendString(eventName, out);
    ReduvoProtocolData::appendUshort(count, out);
    return out + blocks;
}

void ReduvoPulseTriggerInvokeInfo::setCBAttemptsSent() {
    std::lock_guard lock(mutex_);
    for (const auto& r : callbacks_)
        if (r)
            r->setAttemptsSent();
}

size_t ReduvoPulseTriggerInvokeInfo::removeSentCBAttempts() {
    std::lock_guard lock(mutex_);
    size_t remaining = 0;
    // The predicate also does the pruning and the sum, which works because std::erase_if calls it
    // exactly once for each record. Records left with 2, 0 and 1 attempts give 3, and the middle
    // one is erased.
    std::erase_if(callbacks_, [&](const Report& r) {
        const size_t left = r ? r->removeSentAttempts() : 0;
        remaining += left;
        return left == 0;
    });
    return remaining;
}

// Unlike removeSentCBAttempts, this leaves the attempts alone and drops only records that already
// have none.
void ReduvoPulseTriggerInvokeInfo::removeCompletedCallbacks() {
    std::lock_guard lock(mutex_);
    std::erase_if(callbacks_, [](const Report& r) { return !r || r->attemptCount() == 0; });
}

size_t ReduvoPulseTriggerInvokeInfo::attemptCount() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& r : callbacks_)
        if (r)
            n += r->attemptCount();
    return n;
}

plat::Value ReduvoPulseTriggerInvokeInfo::encodeWithCoder() const {
    std::lock_guard lock(mutex_);
    plat::Value list = plat::Value::array();
    for (const auto& r : callbacks_)
        if (r)
            list.push_back(r->encodeWithCoder());
    return plat::Value{{plat::kClassTag, kClassName},          {"invokeId", invokeId},
                       {"triggerType", triggerType},           {"sessionId", sessionId},
                       {"sessionOffset", sessionOffset},       {"includesEventTrigger", includesEventTrigger},
                       {"eventOccuranceId", eventOccuranceId}, {"eventName", eventName},
                       {"callbacks", std::move(list)}};
}

std::shared_ptr<ReduvoPulseTriggerInvokeInfo>
ReduvoPulseTriggerInvokeInfo::initWithCoder(const plat::Value& archive, plat::Error* error) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    coding::Reader in(archive, kClassName, error);
    auto t = std::make_shared<ReduvoPulseTriggerInvokeInfo>();
    t->invokeId = in.string("invokeId", true).value_or("");
    // The limits are the first and last TriggerType values, so a new type needs the upper one
    // raised.
    t->triggerType = static_cast<int32_t>(in.integer("triggerType", true, 0, 4).value_or(0));
    // sessionId is a double, so it is taken from the archive directly and may be stored as a whole
    // number or a fraction.
    if (in.ok()) {
        const auto it = archive.find("sessionId");
        if (it != archive.end() && it->is_number())
            t->sessionId = it->get<double>();
        else
            in.fail("key 'sessionId' does not hold a number");
    }
    t->sessionOffset = in.integer("sessionOffset", false, kMin, kMax).value_or(0);
    // The fallbacks here and for eventOccuranceId repeat the member defaults in the class and
    // should change with them.
    t->includesEventTrigger = in.boolean("includesEventTrigger", false).value_or(true);
    t->eventOccuranceId = in.integer("eventOccuranceId", false, kMin, kMax).value_or(1);
    t->eventName = in.string("eventName", true).value_or("");
    if (in.ok()) {
        // A missing or null list gives an invocation without records; any other type that is not a
        // list is an error.
        const auto it = archive.find("callbacks");
        if (it != archive.end() && it->is_array())
            for (const auto& item : *it) {
                plat::Error inner;
                auto r = ReduvoPulseCallbackReportInfo::initWithCoder(item, &inner);
                if (!r) {
                    in.fail("callback: " + inner.localizedDescription());
                    break;
                }
                // No lock is needed, as no other thread can know this object before it is
                // returned.
                t->callbacks_.push_back(std::move(r));
            }
        else if (it != archive.end() && !it->is_null())
            in.fail("key 'callbacks' does not hold a list");
    }
    return in.ok() ? t : nullptr;
}

plat::Value ReduvoPulseTriggerInvokeInfo::dataDictionary() const {
    return coding::dictionaryForm(encodeWithCoder());
}

std::shared_ptr<ReduvoPulseTriggerInvokeInfo>
ReduvoPulseTriggerInvokeInfo::initWithDictionary(const plat::Value& dictionary, plat::Error* error) {
    // The class name is passed along because the dictionary does not carry it and initWithCoder
    // reads an archive of that class.
    return initWithCoder(coding::archiveForm(dictionary, kClassName), error);
}

} // namespace analytics
