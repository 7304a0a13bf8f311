#pragma once
// The agent's pulse: while the agent runs it posts "ReduvoHeartBeatNotification" (no sender) on
// the default notification centre every interval, from a repeating timer on the run loop of the
// thread that started it (the main loop: the facade starts it there). Late ticks fire once, with
// no catch-up burst. Create, start and purge on that thread.
#include <memory>

namespace plat {
class Timer;
}

namespace analytics {

class ReduvoHeartBeater {
public:
    static constexpr const char* kHeartBeatNotification = "ReduvoHeartBeatNotification";

    // The first call creates and starts the shared heartbeat; later calls return it as it is.
    static std::shared_ptr<ReduvoHeartBeater> createAndStartInstance(double interval);
    static std::shared_ptr<ReduvoHeartBeater> instance(); // null before creation
    // Stops and drops the shared heartbeat (tests, and a process that shuts the agent down).
    static void purgeSharedInstance();

    ReduvoHeartBeater() = default;
    ~ReduvoHeartBeater(); // stops the timer
    ReduvoHeartBeater(const ReduvoHeartBeater&) = delete;
    ReduvoHeartBeater& operator=(const ReduvoHeartBeater&) = delete;

    void start(double interval); // a second start replaces the first timer
    void heartBeat();

private:
    std::shared_ptr<plat::Timer> timer_;
};

} // namespace analytics
