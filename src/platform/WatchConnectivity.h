#pragma once
// A session with a paired watch: activation, pairing facts, sending user-info dictionaries and
// a delegate that hears what arrives and what has been delivered. The platform may have none
// (Linux has no paired watches): defaultSession() is then null and callers go without. Tests
// install one side of a loopback pair as the process's session.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ValueFwd.h"

namespace plat {

class WatchConnectivity;

class WatchConnectivityDelegate {
public:
    virtual ~WatchConnectivityDelegate() = default;
    // Which callbacks this delegate handles; a session calls only those.
    virtual bool handlesReceivedUserInfo() const { return false; }
    virtual bool handlesFinishedUserInfoTransfer() const { return false; }
    virtual bool handlesActivation() const { return false; }
    virtual void didReceiveUserInfo(WatchConnectivity&, const Value&) {}
    // `error` is empty when the dictionary was delivered.
    virtual void didFinishUserInfoTransfer(WatchConnectivity&, const Value&, const std::string& /*error*/) {}
    virtual void activationDidComplete(WatchConnectivity&) {}
};

class WatchConnectivity {
public:
    virtual ~WatchConnectivity() = default;
    virtual bool isPaired() const = 0;
    virtual bool isWatchAppInstalled() const = 0;
    virtual void activate() = 0;
    virtual void transferUserInfo(const Value& userInfo) = 0;
    // The delegate is not owned; a change of it is announced to the delegate observer.
    virtual WatchConnectivityDelegate* delegate() const = 0;
    virtual void setDelegate(WatchConnectivityDelegate* delegate) = 0;
    // Called with the new delegate after every setDelegate (null: none observes).
    virtual void setDelegateObserver(std::function<void(WatchConnectivityDelegate*)> observer) = 0;

    // The process's session, or null when the platform has none.
    static std::shared_ptr<WatchConnectivity> defaultSession();
    static void setDefaultSession(std::shared_ptr<WatchConnectivity> session); // tests
};

} // namespace plat
