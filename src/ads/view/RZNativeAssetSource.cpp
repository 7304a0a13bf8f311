/*
 * Forwards image loads to the web image cache and video lookups to the prefetcher, behind one
 * replaceable shared instance.
 */
#include "ads/view/RZNativeAssetSource.h"

#include "ads/net/RZVideoPrefetcher.h"
#include "ads/net/RZWebImageCache.h"

namespace ads {
namespace {

std::shared_ptr<RZNativeAssetSource>& installed() {
    static std::shared_ptr<RZNativeAssetSource> source;
    return source;
}

} // namespace

RZNativeAssetSource& RZNativeAssetSource::shared() {
    auto& source = installed();
    // Created on demand, so after setShared(nullptr) the next call makes a fresh default source.
    if (!source)
        source = std::make_shared<RZNativeAssetSource>();
    return *source;
}

void RZNativeAssetSource::setShared(std::shared_ptr<RZNativeAssetSource> source) {
    // The previous source is released here, and references obtained earlier from shared() do not
    // keep it alive.
    installed() = std::move(source);
}

void RZNativeAssetSource::loadImageWithURL(const std::string& url, const std::string& checksum,
                                           std::function<void(ImagePtr)> done, plat::DispatchGroup* group) {
    RZWebImageCache::sharedCache().loadImageWithURL(url, checksum, std::move(done), group);
}

std::optional<std::string> RZNativeAssetSource::videoURLWithID(const std::string& videoId,
                                                               const std::optional<std::string>& localFile) {
    return RZVideoPrefetcher::shared().videoURLWithID(videoId, localFile);
}

double RZNativeAssetSource::imageLoadTimeLimit() const {
    // Two tries at the full download timeout, plus 5 seconds of slack: a timeout of 10 would give
    // 25.
    return 2 * RZWebImageCache::kDownloadTimeout + 5;
}

} // namespace ads
