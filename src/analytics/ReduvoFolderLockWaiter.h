#pragma once
// The agent's start beside another process that holds its folder: the host's thread never waits
// for that process. The start tries the lock; while another process holds it, or descriptors are
// short for the moment, a background thread tries again (a few times a second, never spinning),
// and the start itself with every call the host makes after it waits here in memory, in order.
// Once the lock is this process's, they run on the main run loop as they came, before any call
// made later: nothing is lost or reordered, and nothing of the folder is read or written before.
// A call that waited runs when the session starts, so it takes that moment as its time, as an
// event logged before the session does. The waiting calls are bounded (kMaxHeld events and as
// many other calls); what the process ends with, still waiting, is said lost in one line. Any
// thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace analytics {

class ReduvoFolderLock;

class ReduvoFolderLockWaiter {
public:
    static constexpr size_t kMaxHeld = 1000; // events; as many other calls
    enum class Kind { Event, Other };
    enum class Hold {
        NotWaiting, // no start waits: the caller goes on now
        Held,       // kept, to run once the lock is had
        Refused,    // too many calls wait already: this one is dropped (said once)
    };
    // Told the lock (null when the folder cannot be used at all: the agent runs without it,
    // keeping nothing) before anything that waited runs.
    using Taken = std::function<void(std::shared_ptr<ReduvoFolderLock>)>;

    // Tries the lock once. When it is had (or cannot be had at all), `taken` runs now and the
    // answer is true. Otherwise waiting starts, with one line saying why, and false: the start
    // goes on with hold().
    static bool begin(Taken taken);
    // While a start waits: keeps `call` and answers Held (or Refused). Calls made from a call
    // that runs after the wait (the start's own calls of the facade) run at once.
    static Hold hold(Kind kind, std::function<void()> call);
    static bool waiting();
    // An event call's answer to its caller once hold() kept or refused it (the session's status
    // for an event logged before the session is, or not recorded); none when it did not wait.
    static std::optional<int32_t> eventStatus(Hold hold);
    // The host's exit: waits at most `seconds` (the exit's own time) for the lock, then runs what
    // waited on this thread. False, and what waited is dropped and said, when it was not had.
    static bool settle(double seconds);
    // The shutdown: stops waiting; what waited is dropped and said.
    static void cancel();
};

} // namespace analytics
