#pragma once
// One logged event of a session: its name, when it started and (timed events) ended, its
// parameters and, for a purchase, the transaction. The session keeps it in its event log,
// archives it with the session and writes it into the report relative to the session's start.
// The session works on its events on the session queue; updateParameters() and parameters()
// take the event's lock, the other accessors are plain.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ValueFwd.h"

namespace plat {
struct Error;
}

namespace analytics {

class ReduvoTransaction;

class ReduvoEvent {
public:
    static constexpr const char* kClassName = "ReduvoEvent";
    static constexpr size_t kMaxParameters = 10; // for events that are no purchase

    // Takes the next event number and the current wall time. Parameters that are neither
    // strings nor numbers are dropped; more than kMaxParameters are refused whole unless the
    // event carries a transaction.
    explicit ReduvoEvent(std::string name, bool timed = false, const plat::Value* parameters = nullptr,
                         std::shared_ptr<ReduvoTransaction> transaction = nullptr);
    ~ReduvoEvent();

    void updateID();
    void updateParameters(const plat::Value& parameters);
    bool isUnterminated() const; // timed and not ended
    bool isRevenue() const;      // carries a transaction
    int64_t startOffsetFromSessionStart(std::optional<double> sessionStart) const;
    int64_t duration() const; // milliseconds; 0 unless timed and ended
    // The report form: number, name, parameter count, keys and values, start offset, duration.
    std::string dataRelativeToSessionStart(std::optional<double> sessionStart) const;
    void appendRelativeToSessionStart(std::optional<double> sessionStart, std::string& data) const;

    plat::Value encodeWithCoder() const;
    // nullptr and *error for a damaged archive: never a half-filled record.
    static std::shared_ptr<ReduvoEvent> initWithCoder(const plat::Value& archive,
                                                      plat::Error* error = nullptr);

    const std::string& name() const { return name_; }
    void setName(std::string v) { name_ = std::move(v); }
    std::optional<double> started() const { return started_; } // seconds since 1970
    void setStarted(std::optional<double> v) { started_ = v; }
    std::optional<double> ended() const { return ended_; }
    void setEnded(std::optional<double> v) { ended_ = v; }
    bool timed() const { return timed_; }
    void setTimed(bool v) { timed_ = v; }
    bool automaticallyEnded() const { return automaticallyEnded_; }
    void setAutomaticallyEnded(bool v) { automaticallyEnded_ = v; }
    // A dictionary that never changes once handed out; nullptr when there are none.
    std::shared_ptr<const plat::Value> parameters() const;
    void setParameters(std::shared_ptr<const plat::Value> v);
    int32_t eventLogId() const { return eventLogId_; }
    void setEventLogId(int32_t v) { eventLogId_ = v; }
    const std::shared_ptr<ReduvoTransaction>& transaction() const { return transaction_; }
    void setTransaction(std::shared_ptr<ReduvoTransaction> v) { transaction_ = std::move(v); }

private:
    struct Decoding {};
    explicit ReduvoEvent(Decoding);

    mutable std::mutex mutex_;
    std::string name_;
    std::optional<double> started_;
    std::optional<double> ended_;
    bool timed_ = false;
    bool automaticallyEnded_ = false;
    std::shared_ptr<const plat::Value> parameters_;
    int32_t eventLogId_ = 0;
    std::shared_ptr<ReduvoTransaction> transaction_;
};

} // namespace analytics
