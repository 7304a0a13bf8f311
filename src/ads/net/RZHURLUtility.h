#pragma once
// Opening an external URL with the system, and the user agent of the web views. Main thread.
#include <optional>
#include <string>

namespace plat::ui {
class WebView;
}

namespace ads {

class RZHURLUtility {
public:
    // NO for nil or text that makes no URL.
    static bool openExternalUrlPath(const std::optional<std::string>& path);
    // NO for nil or a URL the application cannot open; otherwise the system's answer.
    static bool openExternalUrl(const std::optional<std::string>& url);
    // The page's answer to "navigator.userAgent": nullopt for a null view, and for a view whose
    // page gives none (no web engine, say), so that no empty user agent is taken for one.
    static std::optional<std::string> userAgentFromWebView(plat::ui::WebView* view);
    // That of a newly made web view of zero size. Called off the main thread, it waits for the
    // main queue to make the view.
    static std::optional<std::string> userAgent();
};

} // namespace ads
