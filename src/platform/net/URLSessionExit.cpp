// The process's exit and the transport: once exit has begun, delegate calls not yet started are
// dropped and the transport thread parks, so that nothing runs against what the exit destroys.
#include "platform/net/detail/URLSessionInternal.h"

#include <unistd.h>

#include <cstdlib>

namespace plat::net::detail {

DelegateCalls& DelegateCalls::instance() {
    static DelegateCalls* calls = new DelegateCalls(); // outlives every exit handler
    return *calls;
}

void DelegateCalls::run(const std::function<void()>& call) {
    running_.fetch_add(1);
    if (exiting_.load()) {
        leave();
        return;
    }
    struct Leave {
        DelegateCalls& calls;
        ~Leave() {
            --tlsDepth;
            calls.leave();
        }
    } leaving{*this};
    ++tlsDepth;
    call();
}

void DelegateCalls::exiting() {
    exiting_.store(true);
    // A call that exits from inside a delegate call waits for the others only.
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait_for(lock, std::chrono::seconds(1), [&] { return running_.load() <= tlsDepth; });
}

void DelegateCalls::leave() {
    if (running_.fetch_sub(1) == 1 && exiting_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.notify_all();
    }
}

void Transport::park() {
    parking_.store(true);
    wake();
    std::unique_lock<std::mutex> lock(mutex_);
    parkedCv_.wait_for(lock, std::chrono::seconds(1), [&] { return parked_; });
}

// Registered when the first session is made, after curl (and so OpenSSL) set up their own exit
// handlers and after the globals made before main: it runs before all of them.
void watchExit() {
    static const pid_t owner = ::getpid();
    static const bool once = [] {
        return std::atexit([] {
                   // A forked child inherits the handler but neither the transport thread nor
                   // the delegate calls: there is nothing to wait for.
                   if (::getpid() != owner)
                       return;
                   DelegateCalls::instance().exiting();
                   Transport::instance().park();
                   removeOwnPartialDownloads();
               }) == 0;
    }();
    (void)once;
}

} // namespace plat::net::detail
