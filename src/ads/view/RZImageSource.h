#pragma once
// Where the native ad views (the interstitial, the more-apps page) get their images and the
// native video its file: the ad client's image cache (downloaded once, kept on disk by checksum)
// and the prefetch cache. Tests and tools install their own. A load hands the image, or a null
// image when it could not be had, to its callback on the main thread; a group given to a load
// stays entered until that callback has run. Main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gfx/Image.h"

namespace plat {
class DispatchGroup;
}

namespace ads {

class RZImageSource {
public:
    using Callback = std::function<void(const plat::Image& image)>; // null image: none
    // Asked, from any thread, before a load fetches anything: once it answers false (the view
    // that asked has gone, or no longer waits), the load hands over no image without a request.
    using Wanted = std::function<bool()>;

    virtual ~RZImageSource() = default;
    static RZImageSource& shared();
    static void setShared(std::shared_ptr<RZImageSource> source); // null: the image cache

    // `shownSide`: the longest side, in pixels, at which the view shows the image (0: as it comes);
    // the cache keeps it, and hands it over, no larger.
    virtual void loadImageWithURL(const std::string& url, const std::string& checksum, Callback callback,
                                  plat::DispatchGroup* group, int shownSide = 0, Wanted wanted = nullptr);
    // How long one load may take, and so how long the views wait for a set of loads before they
    // give up on them (the more-apps list, whose many loads take turns, from the last arrival).
    virtual double timeLimit() const;
    // The cached video file's path for an id and local file name; nullopt when it is not cached.
    virtual std::optional<std::string> videoURLWithID(const std::string& videoId,
                                                      const std::optional<std::string>& localFile);
    // Whether that video is on its way into the cache: an ad may come before its video. The
    // prefetch cache says when a download ends (RZDownloadCompleteNotification, main thread).
    virtual bool videoIsDownloading(const std::string& videoId, const std::optional<std::string>& localFile);
};

} // namespace ads
