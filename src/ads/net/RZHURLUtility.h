#pragma once
// Opening an external URL with the system. Main thread.
#include <optional>
#include <string>

namespace ads {

class RZHURLUtility {
public:
    // NO for nil or text that makes no URL.
    static bool openExternalUrlPath(const std::optional<std::string>& path);
    // NO for nil or a URL the application cannot open; otherwise the system's answer.
    static bool openExternalUrl(const std::optional<std::string>& url);
};

} // namespace ads
