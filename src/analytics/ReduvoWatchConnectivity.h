#pragma once
// The bridge to the platform's watch session (plat::WatchConnectivity::defaultSession(), looked
// up when the bridge is first asked for; Linux has none, so the bridge stays idle and says so
// once). Installed, it puts a proxy in front of the application's own watch delegate: the proxy
// hides the delivery reports of the identifiers this client sent and hands the client the
// dictionaries it wants, and passes everything else to the application's delegate unchanged.
// Every method queues its work on the bridge's serial queue, in submission order.
#include <memory>
#include <mutex>

#include "platform/ValueFwd.h"

namespace plat {
class WatchConnectivity;
class WatchConnectivityDelegate;
} // namespace plat

namespace analytics {

// What the client's session answers about user-info dictionaries. The client's own carry the
// phone's identifiers under one or both of two keys.
class ReduvoWatchConnectivityDelegate {
public:
    static constexpr const char* kUserInfoVendorIdKey = "reduvo://id1";  // the phone's vendor identifier
    static constexpr const char* kUserInfoInstallIdKey = "reduvo://id2"; // its install id, in hex
    static bool holdsReduvoIDs(const plat::Value& userInfo);

    virtual ~ReduvoWatchConnectivityDelegate() = default;
    // True: the dictionary was the client's and has been consumed.
    virtual bool didReceiveUserInfo(const plat::Value&) { return false; }
    // True: the dictionary is the client's.
    virtual bool isReduvoUserInfo(const plat::Value&) { return false; }
};

class ReduvoWatchConnectivity {
public:
    // The process's bridge, made once over the platform's session. With none it does nothing at
    // all and costs nothing; its making says so once in the log.
    static std::shared_ptr<ReduvoWatchConnectivity> defaultConnectivity();
    // Tests: the next defaultConnectivity() looks up the platform's session again.
    static void resetDefaultConnectivity();
    // Tests: a bridge over `session` (null: an idle one).
    explicit ReduvoWatchConnectivity(std::shared_ptr<plat::WatchConnectivity> session);
    ~ReduvoWatchConnectivity();

    bool isIdle() const; // no platform session
    void setup();
    void teardown();
    void transferUserInfo(const plat::Value& userInfo);
    void setDelegate(std::weak_ptr<ReduvoWatchConnectivityDelegate> delegate);
    void disableWatchConnectivity();
    void disableTransferReduvoInfo();
    // Waits for the work queued so far (tests, and callers that must see its effect).
    void flush();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace analytics
