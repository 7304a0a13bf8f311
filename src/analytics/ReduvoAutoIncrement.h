#pragma once
// Small per-kind counters that number the records of a session: kind 1 its errors, kind 2 its
// events. A new session resets them, so numbers start at 1 in every session. nextCountFor and
// resetAll may be called from any thread; instance() and setWatchInstance() from the session
// queue.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/ValueFwd.h"

namespace plat {
struct Error;
}

namespace analytics {

class ReduvoAutoIncrement {
public:
    static constexpr int32_t kErrorCounter = 1;
    static constexpr int32_t kEventCounter = 2;
    static constexpr const char* kClassName = "ReduvoAutoIncrement";
    static constexpr const char* kCountersKey = "autoIncrementCounters";

    static ReduvoAutoIncrement& instance();
    // Installs counters a watch session read back from its own file.
    static void setWatchInstance(std::shared_ptr<ReduvoAutoIncrement> counters);

    ReduvoAutoIncrement() = default;

    int32_t nextCountFor(int32_t kind); // 1 for a kind never counted
    void resetAll();

    // The keyed-archive form, and back: nullptr and *error for a damaged archive.
    plat::Value encodeWithCoder() const;
    static std::shared_ptr<ReduvoAutoIncrement> initWithCoder(const plat::Value& archive,
                                                              plat::Error* error = nullptr);

private:
    mutable std::mutex mutex_;
    std::map<int32_t, int32_t> counters;
};

} // namespace analytics
