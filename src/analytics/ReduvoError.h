#pragma once
// One error of a session: logged by the application with an error object (type 1) or an
// exception (type 2), or the crash of the former session (type 3) with the crash report's bytes.
// Created and written on the session queue; no lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ValueFwd.h"

namespace plat {
struct Error;
}

namespace analytics {

class ReduvoError {
public:
    static constexpr const char* kClassName = "ReduvoError";
    enum Type : int32_t { WithErrorObject = 1, WithException = 2, FormerCrash = 3 };

    // Takes the next error number and the current wall time.
    ReduvoError();
    static std::shared_ptr<ReduvoError> errorWithString(std::optional<std::string> errorString,
                                                        std::optional<std::string> message,
                                                        std::optional<std::string> exceptionString,
                                                        int32_t errorType,
                                                        std::optional<std::string> reportData);

    // The report form: number, time, identifier, message, exception, type, report flag and report.
    void appendToData(std::string& data) const;
    std::string description() const;

    plat::Value encodeWithCoder() const;
    // nullptr and *error for a damaged archive: never a half-filled record.
    static std::shared_ptr<ReduvoError> initWithCoder(const plat::Value& archive,
                                                      plat::Error* error = nullptr);

    int32_t errorID() const { return errorID_; }
    void setErrorID(int32_t v) { errorID_ = v; }
    int32_t errorType() const { return errorType_; }
    void setErrorType(int32_t v) { errorType_ = v; }
    std::optional<double> date() const { return date_; } // seconds since 1970
    void setDate(std::optional<double> v) { date_ = v; }
    const std::optional<std::string>& errorString() const { return errorString_; }
    void setErrorString(std::optional<std::string> v) { errorString_ = std::move(v); }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    void setErrorMessage(std::optional<std::string> v) { errorMessage_ = std::move(v); }
    const std::optional<std::string>& exceptionString() const { return exceptionString_; }
    void setExceptionString(std::optional<std::string> v) { exceptionString_ = std::move(v); }
    const std::optional<std::string>& reportData() const { return reportData_; } // bytes
    void setReportData(std::optional<std::string> v) { reportData_ = std::move(v); }

private:
    struct Decoding {};
    explicit ReduvoError(Decoding) {}

    int32_t errorID_ = 0;
    int32_t errorType_ = 0;
    std::optional<double> date_;
    std::optional<std::string> errorString_;
    std::optional<std::string> errorMessage_;
    std::optional<std::string> exceptionString_;
    std::optional<std::string> reportData_;
};

} // namespace analytics
