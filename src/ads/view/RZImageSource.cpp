#include "ads/view/RZImageSource.h"

#include "ads/net/RZAdUnitFileData.h"
#include "ads/net/RZVideoPrefetcher.h"
#include "ads/net/RZWebImageCache.h"

namespace ads {
namespace {

std::shared_ptr<RZImageSource>& installed() {
    static std::shared_ptr<RZImageSource> source;
    return source;
}

} // namespace

RZImageSource& RZImageSource::shared() {
    auto& source = installed();
    if (!source)
        source = std::make_shared<RZImageSource>();
    return *source;
}

void RZImageSource::setShared(std::shared_ptr<RZImageSource> source) {
    installed() = std::move(source);
}

void RZImageSource::loadImageWithURL(const std::string& url, const std::string& checksum, Callback callback,
                                     plat::DispatchGroup* group, int shownSide, Wanted wanted) {
    RZWebImageCache::sharedCache().loadImageWithURL(
        url, checksum,
        [callback = std::move(callback)](RZWebImageCache::ImagePtr image) {
            if (callback)
                callback(image ? *image : plat::Image());
        },
        group, shownSide, std::move(wanted));
}

double RZImageSource::timeLimit() const {
    // What one load may take: the cache tries each download twice, each within its own time
    // limit. Loads take their turn a few at a time, so a wait for many counts from the last arrival.
    return 2 * RZWebImageCache::kDownloadTimeout + 5;
}

std::optional<std::string> RZImageSource::videoURLWithID(const std::string& videoId,
                                                         const std::optional<std::string>& localFile) {
    return RZVideoPrefetcher::shared().videoURLWithID(videoId, localFile);
}

bool RZImageSource::videoIsDownloading(const std::string&, const std::optional<std::string>& localFile) {
    return localFile && RZIsSafeCacheName(*localFile) &&
           RZVideoPrefetcher::shared().isDownloading("videos", *localFile);
}

} // namespace ads
