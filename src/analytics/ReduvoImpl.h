#pragma once
// The session controller: owns the one serial session queue and the current session, and runs
// every session operation on that queue. Commands are queued; queries and ending wait for the
// queue. An event call writes the event to the journal on the caller's thread (a copy into a
// mapped file, kept through a kill once the call returns) and leaves the recording to the queue,
// in the order of the calls and the commands around them. While a start waits for another
// process to let the agent folder go (ReduvoFolderLockWaiter), every command and event, from the
// facade or from a road of the agent's own, waits with it in order, and runs once it is had.
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/ReduvoEventJournal.h"
#include "platform/ValueFwd.h"

namespace plat {
class DispatchQueue;
struct Error;
struct PaymentTransaction;
} // namespace plat

namespace analytics {

class ReduvoSession;
class ReduvoTransaction;

class ReduvoImpl {
public:
    static std::shared_ptr<ReduvoImpl> instance();
    // Waits for the work queued so far, then drops the singleton and the uploaders: their running
    // uploads are cancelled, or with `cancelUploads` false left to finish while the process lives.
    static void cleanup(bool cancelUploads = true);

    ReduvoImpl();
    ~ReduvoImpl();

    void setupForApiKey(const std::optional<std::string>& apiKey);
    // The status forecast, then the recording on the session queue.
    int32_t recordEvent(const std::string& name, const plat::Value* parameters, bool timed,
                        std::shared_ptr<ReduvoTransaction> transaction = nullptr);
    void endTimedEvent(const std::string& name, const plat::Value* parameters);
    void recordError(const std::string& errorId, const std::string& message,
                     const std::string& exceptionString, int32_t errorType,
                     const std::optional<std::string>& liveReport);
    // An exception: its name and reason ("nil" without one), type 2.
    void recordError(const std::string& errorId, const std::string& message, const std::exception* exception);
    // An error object: its description and failure reason, type 1.
    void recordError(const std::string& errorId, const std::string& message, const plat::Error& error);
    // Purchases, handed to the purchase recorder from the session queue.
    void recordTransaction(std::shared_ptr<plat::PaymentTransaction> transaction,
                           std::function<void(int32_t status)> statusCallback);
    void setIAPReportingEnabled(bool enabled);
    void pauseSession();
    void markSessionAsResuming();
    void resumeSession();
    void endSession(); // waits
    void endSessionAsync();
    void sendSessionsToServerForCreateSession();
    void setLatitude(double latitude, double longitude, float horizontal, float vertical);
    void setEventLoggingEnabled(bool v);
    void setSessionReportsOnCloseEnabled(bool v);
    void setSessionReportsOnPauseEnabled(bool v);
    void setCrashReportingEnabled(bool v);
    void setUserID(const std::optional<std::string>& userID);
    // The session takes the settings store's properties and saves itself with them.
    void sessionPropertiesChanged();
    void setGenderAsString(const std::optional<std::string>& gender);
    void setAgeInYears(int32_t years);
    void maybeIncrementPageView();               // shown now
    void maybeIncrementPageView(double shownAt); // at that wall time
    void removeInstallationIDFromKeychain();

    std::optional<double> startTime();        // waits
    std::optional<double> initialTimestamp(); // waits
    bool hasSession() const;
    // Runs `work` on the session queue with the current session (null before the first) and waits.
    void withSession(const std::function<void(ReduvoSession*)>& work);

    plat::DispatchQueue& queue() { return *queue_; }

private:
    void async(std::function<void(ReduvoSession&)> work);
    // `kind` ("exception" or "error") and its description name what is recorded in the log lines.
    void recordDescribedError(const std::string& errorId, const std::string& message, const char* kind,
                              const std::string& description, int32_t errorType);
    void enqueue(std::function<void()> work);
    void drain(const std::shared_ptr<std::vector<ReduvoEventJournal::Entry>>& batch);
    bool analyticsSwitchedOffCached();
    // Whether the session's names, with those of journalled events on their way, reach the limit.
    bool namesExhausted(const ReduvoSession& session) const; // batchMutex_
    std::shared_ptr<ReduvoSession> current() const;
    void setCurrent(std::shared_ptr<ReduvoSession> session);

    std::shared_ptr<plat::DispatchQueue> queue_; // shared with the report uploader
    mutable std::mutex sessionMutex_;            // the pointer only; the session itself lives on the queue
    std::shared_ptr<ReduvoSession> session_;
    std::mutex batchMutex_; // events journalled and not yet handed to the queue
    std::shared_ptr<std::vector<ReduvoEventJournal::Entry>> openBatch_;
    int32_t inflightKept_ = 0; // journalled events answered 1 and not yet recorded (batchMutex_)
    // Their names the session did not know when they were answered, with how many (batchMutex_).
    std::map<std::string, int32_t> inflightNewNames_;
    std::atomic<uint64_t> switchedOff_{0};
};

} // namespace analytics
