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
    // What an ad may have opened for it: web addresses, the stores' own schemes and this
    // application's deep links. Anything else (a local file, a script, another protocol) is
    // refused: the address comes from an ad server.
    static bool isOpenableClickAddress(const std::string& url);
    // The same, with the refusal logged once: "Refusing to open '<url>': not a web, store or
    // application address" (the address escaped).
    static bool checkClickAddress(const std::string& url);
    static constexpr const char* kApplicationScheme = "pingpong";

    // NO for nil or text that makes no URL.
    static bool openExternalUrlPath(const std::optional<std::string>& path);
    // NO for nil, a URL the application cannot open or one an ad may not open; otherwise the
    // system's answer.
    static bool openExternalUrl(const std::optional<std::string>& url);
    // The page's answer to "navigator.userAgent": nullopt for a null view, and for a view whose
    // page gives none (no web engine, say), so that no empty user agent is taken for one.
    static std::optional<std::string> userAgentFromWebView(plat::ui::WebView* view);
    // That of a newly made web view of zero size. Called off the main thread, it waits for the
    // main queue to make the view.
    static std::optional<std::string> userAgent();
};

} // namespace ads
