/*
 * Builds error records, writes them in the binary report form, describes them as text and converts
 * them to and from a keyed archive. A new record draws its number from the shared error counter
 * and its time from the wall clock; a decoded one takes both from the archive and leaves the
 * counter alone. The report form flattens absent texts to empty ones, whereas the archive leaves
 * absent fields out and so keeps the difference.
 */
#include "analytics/ReduvoError.h"

#include <cmath>
#include <cstdarg>
#include <ctime>
#include <limits>

#include "analytics/RecordCoding.h"
#include "analytics/ReduvoAutoIncrement.h"
#include "analytics/ReduvoProtocolData.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "platform/KeyedArchiver.h"
#include "platform/Log.h"
#include "platform/Value.h"

namespace analytics {
namespace {

// The placeholders must match the arguments in description() in order and type, since they are
// passed as plain C values.
constexpr const char* kDescriptionFormat =
    "errorLogId[%d] errorTime[%s] errorId[%s] errorMessage[%s] exception[%s] type[%d]";

// The pointer refers into the optional's own string, so it is good only while that string lives
// unchanged.
const char* orNull(const std::optional<std::string>& text) {
    return text ? text->c_str() : "(null)";
}

// A date as the platform describes one: "2026-12-13 00:15:42 +0000".
std::string dateText(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds))
        return "(null)";
    // Rounds down rather than toward zero, so times before 1970 land in the right second: -0.5
    // becomes -1, shown as 23:59:59 on 1969-12-31.
    const std::time_t t = static_cast<std::time_t>(std::floor(*seconds));
    std::tm utc{};
    if (!gmtime_r(&t, &utc))
        return "(null)";
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return buffer;
}

void encodeText(plat::Value& archive, const char* key, const std::optional<std::string>& text) {
    if (text)
        archive[key] = *text;
}

} // namespace

ReduvoError::ReduvoError()
    : errorID_(ReduvoAutoIncrement::instance().nextCountFor(ReduvoAutoIncrement::kErrorCounter)),
      date_(plat::Clock::wallTime()) {}

std::shared_ptr<ReduvoError> ReduvoError::errorWithString(std::optional<std::string> errorString,
                                                          std::optional<std::string> message,
                                                          std::optional<std::string> exceptionString,
                                                          int32_t errorType,
                                                          std::optional<std::string> reportData) {
    // The default constructor has already taken the number and time here, so each call uses up one
    // error number.
    auto error = std::make_shared<ReduvoError>();
    error->errorString_ = std::move(errorString);
    error->errorMessage_ = std::move(message);
    error->exceptionString_ = std::move(exceptionString);
    error->errorType_ = errorType;
    error->reportData_ = std::move(reportData);
    return error;
}

void ReduvoError::appendToData(std::string& data) const {
    using PD = ReduvoProtocolData;
    // Only the low 16 bits of the number go into the report: 65537 is written as 1. The archive
    // keeps all 32.
    PD::appendUshort(static_cast<uint16_t>(errorID_), data);
    PD::appendTimestamp(date_, data);
    PD::appendString(errorString_.value_or(""), data);
    PD::appendString(errorMessage_.value_or(""), data);
    PD::appendString(exceptionString_.value_or(""), data);
    PD::appendByte(static_cast<int8_t>(errorType_ & 0xFF), data);
    // An empty report counts as none: the flag is 0 and no data follows it, so a reader must test
    // the flag before expecting a report.
    const bool hasReport = reportData_ && !reportData_->empty();
    PD::appendByte(hasReport ? 1 : 0, data);
    if (hasReport)
        PD::appendLargeData(*reportData_, data);
}

std::string ReduvoError::description() const {
    return plat::format(kDescriptionFormat, errorID_, dateText(date_).c_str(), orNull(errorString_),
                        orNull(errorMessage_), orNull(exceptionString_), errorType_);
}

plat::Value ReduvoError::encodeWithCoder() const {
    plat::Value archive{{plat::kClassTag, kClassName}, {"errorID", errorID_}};
    if (date_)
        archive["date"] = plat::makeDate(*date_);
    encodeText(archive, "errorString", errorString_);
    encodeText(archive, "errorMessage", errorMessage_);
    encodeText(archive, "exceptionString", exceptionString_);
    archive["errorType"] = errorType_;
    if (reportData_)
        archive["reportData"] = plat::makeData(reportData_->data(), reportData_->size());
    return archive;
}

std::shared_ptr<ReduvoError> ReduvoError::initWithCoder(const plat::Value& archive, plat::Error* error) {
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    coding::Reader in(archive, kClassName, error);
    // Uses the private constructor, which make_shared cannot reach; the public one would consume
    // an error number for a record that already has its own.
    std::shared_ptr<ReduvoError> record(new ReduvoError(Decoding{}));
    // The zero fallback merely lets reading continue; the ok() test at the end decides whether the
    // record is handed out at all.
    record->errorID_ = static_cast<int32_t>(in.integer("errorID", true, kMin, kMax).value_or(0));
    record->date_ = in.date("date", true);
    record->errorString_ = in.string("errorString", false);
    record->errorMessage_ = in.string("errorMessage", false);
    record->exceptionString_ = in.string("exceptionString", false);
    record->errorType_ = static_cast<int32_t>(in.integer("errorType", true, kMin, kMax).value_or(0));
    record->reportData_ = in.data("reportData", false);
    return in.ok() ? record : nullptr;
}

} // namespace analytics
