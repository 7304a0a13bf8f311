#pragma once
// Deep links from the host into the ad client: a URL whose part after the scheme starts with
// "//roriziviva/ui/interstitial" shows the interstitial of its "location" query value
// ("Default" without one), and one starting with "//roriziviva/ui/moreapps" shows the more-apps
// page. The match ignores case. The units that show register their entry points here.
// Host's thread (the main thread).
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ads {

class RZAppCall {
public:
    using Query = std::map<std::string, std::string>;
    using Handler = void (*)(const std::vector<std::string>& captures, const Query& query);
    struct Pattern {
        std::string pattern;
        Handler handler;
    };
    static constexpr const char* kDefaultLocation = "Default";

    // True when the URL was a deep link of ours and was handled.
    static bool handleOpenURL(const std::string& url, const std::optional<std::string>& sourceApplication);
    static bool handleOpenURL(const std::string& url, const std::optional<std::string>& sourceApplication,
                              const std::optional<std::string>& annotation);
    static bool handleUrl(const std::string& url);

    static void handleShowInterstitialURL(const std::vector<std::string>& captures, const Query& query);
    static void handleShowMoreApplicationsURL(const std::vector<std::string>& captures, const Query& query);

    static std::vector<Pattern> deepLinkPatterns();
    // "a=1&b=x%20y" as a dictionary; a later key replaces an earlier one. Components without
    // "=", or whose escapes do not decode to UTF-8 text, are left out.
    static Query parseQueryString(const std::optional<std::string>& query);
    static std::vector<std::string> parsePath(const std::string& path);
    // The part after the scheme's colon; nullopt for text without a scheme.
    static std::optional<std::string> resourceSpecifier(const std::string& url);

    // Where the two links lead: the interstitial and more-apps units' show calls (location).
    static void setShowInterstitial(std::function<void(const std::string& location)> show);
    static void setShowMoreApps(std::function<void(const std::string& location)> show);
};

} // namespace ads
