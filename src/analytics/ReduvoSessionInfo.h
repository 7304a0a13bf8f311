#pragma once
// The limits of one session and of the saved reports.
#include <atomic>
#include <cstdint>

namespace analytics {

class ReduvoSessionInfo {
public:
    static constexpr int32_t kMaxEventCounts = 100;    // distinct event names per session
    static constexpr int32_t kMaxEventLogCount = 1000; // events kept per session
    static constexpr int32_t kMaxErrors = 10;
    static constexpr int32_t kMaxParameters = 10;
    static constexpr int32_t kDefaultMaxSessions = 50;
    static constexpr const char* kAgentVersion = "194";

    static int32_t maxSessions() { return maxSessions_.load(); }
    // A bound of 0 or less would drop every saved report at the next save: it keeps the default.
    static void setMaxSessions(int32_t value) { maxSessions_ = value > 0 ? value : kDefaultMaxSessions; }

private:
    static inline std::atomic<int32_t> maxSessions_{kDefaultMaxSessions};
};

} // namespace analytics
