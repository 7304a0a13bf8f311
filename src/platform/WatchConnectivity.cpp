#include "platform/WatchConnectivity.h"

#include <mutex>

namespace plat {

namespace {
std::mutex gMutex;
std::shared_ptr<WatchConnectivity> gSession; // Linux has no paired watch: none unless installed
} // namespace

std::shared_ptr<WatchConnectivity> WatchConnectivity::defaultSession() {
    std::lock_guard lock(gMutex);
    return gSession;
}

void WatchConnectivity::setDefaultSession(std::shared_ptr<WatchConnectivity> session) {
    std::lock_guard lock(gMutex);
    gSession = std::move(session);
}

} // namespace plat
