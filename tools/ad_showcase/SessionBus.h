#pragma once
// A session bus of the run's own, for the web engine, when the desktop gives none (xvfb-run on a
// server): WebKit's web process offers a playing video's controls on the session bus (MPRIS),
// and with no bus to be found it says so on standard error once per video page. A private
// dbus-daemon answers instead: its configuration starts no service and listens in the run's
// home only; it ends with the run (and with the process, however that ends). Main thread.
#include <string>

#include <sys/types.h>

namespace showcase {

class SessionBus {
public:
    SessionBus() = default;
    ~SessionBus() { stop(); }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Whether a session bus can be found already (its address given, or the session's socket).
    static bool reachable();
    // Unless one is reachable, starts one listening in `folder` and names it to this process and
    // its children (DBUS_SESSION_BUS_ADDRESS); the accessibility bridge, which would ask that bus
    // for an accessibility bus it does not have, is left out (NO_AT_BRIDGE). False with the
    // reason when one was needed and could not be started: the run goes on without it.
    bool startIfNone(const std::string& folder, std::string& why);
    bool started() const { return pid_ > 0; }
    // Ends the daemon and waits for it.
    void stop();

    // How long the daemon may take to say its address (real seconds).
    static constexpr int kStartMilliseconds = 10000;

private:
    pid_t pid_ = -1;
};

} // namespace showcase
