#include "ads/net/RZHURLUtility.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "ads/net/RZLog.h"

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

bool RZHURLUtility::isOpenableClickAddress(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const char* const allowed[] = {"http", "https", "itms", "itmss", "itms-apps", "itms-appss", "market",
                                          kApplicationScheme};
    return std::any_of(std::begin(allowed), std::end(allowed), [&](const char* s) { return scheme == s; });
}

bool RZHURLUtility::checkClickAddress(const std::string& url) {
    if (isOpenableClickAddress(url))
        return true;
    RZLogError("Refusing to open '%s': not a web, store or application address",
               RZLog::escapedExcerpt(url).c_str());
    return false;
}

bool RZHURLUtility::openExternalUrl(const std::optional<std::string>& url) {
    if (!url)
        return false;
    auto& app = plat::Application::sharedApplication();
    if (!checkClickAddress(*url) || !app.canOpenURL(*url))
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
