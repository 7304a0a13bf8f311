#pragma once
// The showcase's built-in ad server on loopback: it answers the ad client as an ad network
// would, with every answer in its endpoint's format. The configuration turns the web template
// ads on or off; with them on, the prefetch listing names two templates (a card and a video
// page, with their files), and the interstitial and rewarded gets answer web template ads;
// with them off, native image and video ads. More apps is the native list either way. It also
// serves the pictures, the video, each ad's link (a redirect to a store page) and each web ad's
// click tracker ("/track/click/<ad id>"). Requests
// whose signature does not match the application signature are refused with 403.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace showcase {

// The locations the showcase uses; the server tells the kinds apart by them.
inline constexpr const char* kVideoLocation = "Video Break";

class ShowcaseServer {
public:
    struct Video {
        std::string bytes, contentType;
        // Sent gzip-compressed ("Content-Encoding: gzip"): its length is not the clip's.
        bool gzip = false;
    };
    // No video: the video ads are answered without one and fail in the client, as they would.
    ShowcaseServer(std::string appSignature, bool webview, std::optional<Video> video);
    ~ShowcaseServer();
    ShowcaseServer(const ShowcaseServer&) = delete;
    ShowcaseServer& operator=(const ShowcaseServer&) = delete;

    std::string baseURL() const;
    // The cache budget its configuration gives the client (cacheMaxBytes); the client's own
    // default when not set.
    void setCacheBytes(int64_t bytes);
    // Every request so far: {"method", "path", "signature_valid", "body"} (body null unless JSON).
    plat::Value received() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace showcase
