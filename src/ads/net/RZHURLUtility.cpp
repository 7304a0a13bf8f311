#include "ads/net/RZHURLUtility.h"

#include "platform/Application.h"
#include "platform/net/URL.h"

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

} // namespace ads
