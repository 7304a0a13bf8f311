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

// What the client's session answers about user-info dictionaries.
class ReduvoWatchConnectivityDelegate {
public:
    virtual ~ReduvoWatchConnectivityDelegate() = default;
    // True: the dictionary was the client's and has been consumed.
    virtual bool didReceiveUserInfo(const plat::Value&) { return false; }
    // True: the dictionary is the client's.
    virtual bool isReduvoUserInfo(const plat::Value&) { return false; }
};

class ReduvoWatchConnectivity {
public:
    // The process's bridge. With no platform session it does nothing at all.
    static ReduvoWatchConnectivity& defaultConnectivity();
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
