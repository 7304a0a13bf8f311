#pragma once
// The session controller: owns the one serial session queue and the current session, and runs
// every session operation on that queue. Commands are queued; queries, ending and event
// recording wait for the queue. An event call waits until the session has journalled the event,
// so that a process killed right after the call returns still has it on disk.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ValueFwd.h"

namespace plat {
class DispatchQueue;
}

namespace analytics {

class ReduvoSession;

class ReduvoImpl {
public:
    static std::shared_ptr<ReduvoImpl> instance();
    // Waits for the work queued so far, then drops the singleton.
    static void cleanup();

    ReduvoImpl();
    ~ReduvoImpl();

    void setupForApiKey(const std::optional<std::string>& apiKey);
    // The status forecast, then the recording on the session queue.
    int32_t recordEvent(const std::string& name, const plat::Value* parameters, bool timed);
    void endTimedEvent(const std::string& name, const plat::Value* parameters);
    void recordError(const std::string& errorId, const std::string& message, const std::string& exceptionString,
                     int32_t errorType, const std::optional<std::string>& liveReport);
    void pauseSession();
    void markSessionAsResuming();
    void resumeSession();
    void endSession();      // waits
    void endSessionAsync();
    void sendSessionsToServerForCreateSession();
    void setLatitude(double latitude, double longitude, float horizontal, float vertical);
    void setEventLoggingEnabled(bool v);
    void setSessionReportsOnCloseEnabled(bool v);
    void setSessionReportsOnPauseEnabled(bool v);
    void setCrashReportingEnabled(bool v);
    void setUserID(const std::optional<std::string>& userID);
    void setGenderAsString(const std::optional<std::string>& gender);
    void setAgeInYears(int32_t years);
    void maybeIncrementPageView();
    void removeInstallationIDFromKeychain();

    std::optional<double> startTime();        // waits
    std::optional<double> initialTimestamp(); // waits
    bool hasSession() const;
    // Runs `work` on the session queue with the current session (null before the first) and waits.
    void withSession(const std::function<void(ReduvoSession*)>& work);

    plat::DispatchQueue& queue() { return *queue_; }

private:
    void async(std::function<void(ReduvoSession&)> work);
    std::shared_ptr<ReduvoSession> current() const;
    void setCurrent(std::shared_ptr<ReduvoSession> session);

    std::shared_ptr<plat::DispatchQueue> queue_; // shared with the report uploader
    mutable std::mutex sessionMutex_; // the pointer only; the session itself lives on the queue
    std::shared_ptr<ReduvoSession> session_;
};

} // namespace analytics
