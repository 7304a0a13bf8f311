#include "ads/net/RZHURLUtility.h"

#include <memory>

#include "platform/Application.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/net/URL.h"
#include "platform/ui/WebView.h"

namespace ads {

bool RZHURLUtility::openExternalUrlPath(const std::optional<std::string>& path) {
    if (!path)
        return false;
    // Text with spaces or other characters a URL may not hold makes no URL.
    if (path->find_first_of(" \t\r\n\"<>\\^`{|}") != std::string::npos)
        return false;
    auto url = plat::net::URL::parse(*path);
    if (!url)
        return false;
    return openExternalUrl(url->absoluteString());
}

bool RZHURLUtility::openExternalUrl(const std::optional<std::string>& url) {
    if (!url)
        return false;
    auto& app = plat::Application::sharedApplication();
    if (!app.canOpenURL(*url))
        return false;
    return app.openURL(*url);
}

std::optional<std::string> RZHURLUtility::userAgentFromWebView(plat::ui::WebView* view) {
    if (!view)
        return std::nullopt;
    std::string agent = view->stringByEvaluatingJavaScript("navigator.userAgent");
    if (agent.empty())
        return std::nullopt;
    return agent;
}

std::optional<std::string> RZHURLUtility::userAgent() {
    if (!plat::RunLoop::isMainThread()) {
        std::optional<std::string> agent;
        plat::DispatchQueue::main().sync([&agent] { agent = userAgent(); });
        return agent;
    }
    auto view = std::make_shared<plat::ui::WebView>(plat::Rect{});
    return userAgentFromWebView(view.get());
}

} // namespace ads
