/*
 * Provides the fallback host that ad views talk to, and the process-wide slot that `shared` and
 * `setShared` read and replace. `shared` fills an empty slot on first use, so views get a host
 * even when no client has installed one. Tracking events are only appended to `tracked`, tracking
 * URLs go out through the network manager, and questions about opening links go to the URL utility
 * and the application.
 */
#include "ads/view/RZPresentationHost.h"

#include "ads/net/RZHURLUtility.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZNetworkManager.h"
#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/Window.h"

namespace ads {
namespace {

std::shared_ptr<RZPresentationHost>& installed() {
    static std::shared_ptr<RZPresentationHost> host;
    return host;
}

} // namespace

// The reference is good only while the host stays installed: `setShared` drops the slot's
// ownership. After a null is installed, the next call here builds a new host with an empty
// `tracked` list and the visibility flag off.
RZPresentationHost& RZPresentationHost::shared() {
    auto& host = installed();
    if (!host)
        host = std::make_shared<RZPresentationHost>();
    return *host;
}

void RZPresentationHost::setShared(std::shared_ptr<RZPresentationHost> host) {
    installed() = std::move(host);
}

// Null when no window is key. Otherwise the result shares ownership, so the window lives at least
// as long as the caller holds it.
std::shared_ptr<plat::ui::View> RZPresentationHost::window() const {
    plat::ui::Window* w = plat::ui::Window::keyWindow();
    return w ? w->shared_from_this() : nullptr;
}

void RZPresentationHost::track(const std::string& kind, const plat::Value& fields) {
    tracked.emplace_back(kind, fields);
}

void RZPresentationHost::sendTrackingRequest(const std::string& url,
                                             std::function<void(bool, const std::string&)> done) {
    // A malformed URL never reaches the network manager. Its `done` runs before this function
    // returns, so callers must be ready for an immediate answer.
    if (!plat::net::URL::parse(url)) {
        if (done)
            done(false, "malformed URL");
        return;
    }
    plat::net::URLRequest request(url);
    request.cachePolicy = plat::net::URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
    // Both handlers keep their own copy of `done`, which may be empty. The success handler does
    // not look at the response.
    RZNetworkManager::shared().addURLRequest(
        request,
        [done](const RZNetworkManager::URLRequestPtr&, const RZNetworkManager::Response&, const std::any&) {
            if (done)
                done(true, "");
        },
        [done](const RZNetworkManager::URLRequestPtr&, const RZNetworkManager::Response&, const std::any&,
               const plat::Error& error) {
            if (done)
                done(false, error.localizedDescription());
        },
        true);
}

bool RZPresentationHost::openExternalUrlPath(const std::optional<std::string>& url) {
    return RZHURLUtility::openExternalUrlPath(url);
}

} // namespace ads

namespace ads {

int RZPresentationHost::userInterfaceIdiom() const {
    return static_cast<int>(plat::Device::userInterfaceIdiom());
}

bool RZPresentationHost::canOpenURL(const std::string& url) const {
    // The application is asked only about addresses that the click check has already accepted.
    return RZHURLUtility::isOpenableClickAddress(url) && plat::Application::sharedApplication().canOpenURL(url);
}

void RZPresentationHost::showMoreApps(plat::ui::ViewController*, const std::string& location) {
    // Without the ad client there is no more-apps unit to show.
    RZLogWarn("more apps asked for at location %s, but no ad client is running", location.c_str());
}

} // namespace ads
