#include "ads/net/RZClientContext.h"

#include <mutex>

#include "platform/Value.h"

namespace ads {

namespace {
std::mutex contextMutex;
// Never destroyed: worker threads of the ad client may still ask for it while the process exits.
std::shared_ptr<RZClientContext>& current() {
    static auto* const context = new std::shared_ptr<RZClientContext>(std::make_shared<RZClientContext>());
    return *context;
}
} // namespace

void RZClientContext::trackRequestEvent(const std::string&, const std::string&, const std::string&,
                                        const plat::Value&) {}
void RZClientContext::trackException(const std::string&, const std::string&, const std::string&) {}

plat::Value RZClientContext::trackingLevels() const {
    return nullptr;
}

std::shared_ptr<RZClientContext> RZClientContext::shared() {
    std::lock_guard lock(contextMutex);
    return current();
}

void RZClientContext::setShared(std::shared_ptr<RZClientContext> context) {
    std::lock_guard lock(contextMutex);
    current() = context ? std::move(context) : std::make_shared<RZClientContext>();
}

} // namespace ads
