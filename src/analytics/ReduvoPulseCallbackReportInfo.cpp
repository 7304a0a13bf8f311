/*
 * Holds a callback's attempts as shared pointers and turns them into report bytes and archive
 * values. Attempts come in through addAttempt, setAttempts or fileAttempt, each of which raises
 * the highest number seen. data() then writes the reportable ones, which marks them written,
 * setAttemptsSent moves the written ones to handed over, and removeSentAttempts drops those, so
 * these three work only in that order. The record's lock covers its own fields and list; the
 * attempts are shared with callers, who can change them without it.
 */
#include "analytics/ReduvoPulseCallbackReportInfo.h"

#include <algorithm>
#include <limits>

#include "analytics/RecordCoding.h"
#include "analytics/ReduvoProtocolData.h"
#include "platform/Error.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace analytics {

ReduvoPulseCallbackReportInfo::ReduvoPulseCallbackReportInfo(std::string invokeId, int64_t callbackId)
    : invokeId_(std::move(invokeId)), callbackId_(callbackId) {}

std::string ReduvoPulseCallbackReportInfo::invokeId() const {
    std::lock_guard lock(mutex_);
    return invokeId_;
}

int64_t ReduvoPulseCallbackReportInfo::callbackId() const {
    std::lock_guard lock(mutex_);
    return callbackId_;
}

std::string ReduvoPulseCallbackReportInfo::substitutedUrl() const {
    std::lock_guard lock(mutex_);
    return substitutedUrl_;
}

void ReduvoPulseCallbackReportInfo::setSubstitutedUrl(const std::string& url) {
    std::lock_guard lock(mutex_);
    substitutedUrl_ = url;
}

// Returns a snapshot of the list, so a caller can loop over it while adding to or replacing the
// record's own list. The attempts in it are the same objects, and a change to one shows here too.
std::vector<ReduvoPulseCallbackReportInfo::Attempt> ReduvoPulseCallbackReportInfo::attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

// Replaces the list but never lowers the highest number: after attempts 1 to 3 are replaced by an
// empty list it is still 3, and the next attempt becomes 4. Setting the same list again picks up a
// number changed in place.
void ReduvoPulseCallbackReportInfo::setAttempts(std::vector<Attempt> attempts) {
    std::lock_guard lock(mutex_);
    attempts_ = std::move(attempts);
    for (const auto& a : attempts_)
        if (a)
            lastAttemptNumber_ = std::max(lastAttemptNumber_, a->attemptNumber);
}

void ReduvoPulseCallbackReportInfo::addAttempt(Attempt attempt) {
    std::lock_guard lock(mutex_);
    if (attempt)
        lastAttemptNumber_ = std::max(lastAttemptNumber_, attempt->attemptNumber);
    attempts_.push_back(std::move(attempt));
}

// Needs a non-null attempt, unlike addAttempt, which accepts null.
void ReduvoPulseCallbackReportInfo::fileAttempt(const Attempt& attempt) {
    std::lock_guard lock(mutex_);
    lastAttemptNumber_ = std::max(lastAttemptNumber_, attempt->attemptNumber);
    for (auto& a : attempts_)
        if (a && a->attemptNumber == attempt->attemptNumber) {
            a = attempt;
            return;
        }
    attempts_.push_back(attempt);
}

ReduvoPulseCallbackReportInfo::Attempt ReduvoPulseCallbackReportInfo::attemptNumbered(int64_t number) const {
    std::lock_guard lock(mutex_);
    for (const auto& a : attempts_)
        if (a && a->attemptNumber == number)
            return a;
    return nullptr;
}

int64_t ReduvoPulseCallbackReportInfo::lastAttemptNumber() const {
    std::lock_guard lock(mutex_);
    return lastAttemptNumber_;
}

size_t ReduvoPulseCallbackReportInfo::attemptCount() const {
    std::lock_guard lock(mutex_);
    return attempts_.size();
}

std::optional<std::string> ReduvoPulseCallbackReportInfo::data() {
    std::lock_guard lock(mutex_);
    std::string written;
    uint16_t count = 0;
    for (const auto& a : attempts_) {
        // A null entry makes the whole record unwritable, while the other methods skip or drop it.
        if (!a)
            return std::nullopt;
        if (a->beingFired || !a->reportable())
            continue;
        // Checked before a->data(), which marks the attempt as written: with 65,535 already
        // counted, the next one is left unmarked by this call and stays reportable.
        if (count == std::numeric_limits<uint16_t>::max())
            break; // the rest wait for the next report rather than wrap the count
        written += a->data();
        ++count;
    }
    if (count == 0)
        return std::nullopt;
    // The count goes before the attempts but is known only after the loop, so their bytes are
    // gathered separately and joined on last.
    std::string out;
    ReduvoProtocolData::appendLong(callbackId_, out);
    ReduvoProtocolData::appendStringUnlimited(substitutedUrl_, out);
    ReduvoProtocolData::appendUshort(count, out);
    return out + written;
}

// Looks only at attempts still in the list, so the answer can turn false again once the final one
// is removed.
bool ReduvoPulseCallbackReportInfo::finalAttemptMade() const {
    std::lock_guard lock(mutex_);
    return std::any_of(attempts_.begin(), attempts_.end(),
                       [](const Attempt& a) { return a && a->finalAttempt; });
}

void ReduvoPulseCallbackReportInfo::setAttemptsSent() {
    std::lock_guard lock(mutex_);
    for (auto& a : attempts_)
        if (a && a->logSendState == ReduvoPulseCallbackAttemptInfo::kWritten)
            a->logSendState = ReduvoPulseCallbackAttemptInfo::kHandedOver;
}

size_t ReduvoPulseCallbackReportInfo::removeSentAttempts() {
    std::lock_guard lock(mutex_);
    // Null entries go too, and the highest number stays as it was.
    std::erase_if(attempts_, [](const Attempt& a) {
        return !a || a->logSendState == ReduvoPulseCallbackAttemptInfo::kHandedOver;
    });
    return attempts_.size();
}

plat::Value ReduvoPulseCallbackReportInfo::encodeWithCoder() const {
    std::lock_guard lock(mutex_);
    plat::Value list = plat::Value::array();
    // Null entries are left out, since reading back would reject an item that is not an attempt.
    for (const auto& a : attempts_)
        if (a)
            list.push_back(a->encodeWithCoder());
    return plat::Value{{plat::kClassTag, kClassName}, {"invokeId", invokeId_},
                       {"callbackId", callbackId_},   {"substitutedUrl", substitutedUrl_},
                       {"attempts", std::move(list)}, {"lastAttemptNumber", lastAttemptNumber_}};
}

// A missing or null attempt list gives a record without attempts, but one unreadable attempt fails
// the whole record.
std::shared_ptr<ReduvoPulseCallbackReportInfo>
ReduvoPulseCallbackReportInfo::initWithCoder(const plat::Value& archive, plat::Error* error) {
    coding::Reader in(archive, kClassName, error);
    auto r = std::make_shared<ReduvoPulseCallbackReportInfo>();
    r->invokeId_ = in.string("invokeId", true).value_or("");
    r->callbackId_ = in.integer("callbackId", true, std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<int64_t>::max())
                         .value_or(0);
    r->substitutedUrl_ = in.string("substitutedUrl", false).value_or("");
    if (in.ok()) {
        const auto it = archive.find("attempts");
        if (it != archive.end() && !it->is_null()) {
            if (!it->is_array())
                in.fail("key 'attempts' does not hold a list");
            else
                for (const auto& item : *it) {
                    plat::Error inner;
                    auto a = ReduvoPulseCallbackAttemptInfo::initWithCoder(item, &inner);
                    if (!a) {
                        in.fail("attempt: " + inner.localizedDescription());
                        break;
                    }
                    // Combined below with the stored number, and the larger wins: attempts 2 and 3
                    // with a stored 5 give 5, and with none stored 3.
                    r->lastAttemptNumber_ = std::max(r->lastAttemptNumber_, a->attemptNumber);
                    r->attempts_.push_back(std::move(a));
                }
        }
    }
    // Archives written before the record kept it hold only the attempts' own numbers.
    r->lastAttemptNumber_ =
        std::max(r->lastAttemptNumber_,
                 in.integer("lastAttemptNumber", false, 0, std::numeric_limits<int64_t>::max()).value_or(0));
    return in.ok() ? r : nullptr;
}

std::shared_ptr<ReduvoPulseCallbackReportInfo> ReduvoPulseCallbackReportInfo::copy() const {
    std::lock_guard lock(mutex_);
    auto r = std::make_shared<ReduvoPulseCallbackReportInfo>(invokeId_, callbackId_);
    r->substitutedUrl_ = substitutedUrl_;
    r->attempts_ = attempts_;
    r->lastAttemptNumber_ = lastAttemptNumber_;
    return r;
}

} // namespace analytics
