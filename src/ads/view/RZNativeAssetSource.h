#pragma once
// Where the native interstitial gets its images and its video file: the image cache and the
// prefetch cache of the ad networking layer by default; tests and tools install their own.
// Main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gfx/Image.h"

namespace plat {
class DispatchGroup;
}

namespace ads {

class RZNativeAssetSource {
public:
    using ImagePtr = std::shared_ptr<const plat::Image>;

    virtual ~RZNativeAssetSource() = default;
    static RZNativeAssetSource& shared();
    static void setShared(std::shared_ptr<RZNativeAssetSource> source); // null: the caches

    // As the image cache: the group stays entered until `done` has run on the main thread.
    virtual void loadImageWithURL(const std::string& url, const std::string& checksum,
                                  std::function<void(ImagePtr)> done, plat::DispatchGroup* group);
    // The cached video file's path for an id and local file name; nullopt when it is not cached.
    virtual std::optional<std::string> videoURLWithID(const std::string& videoId,
                                                      const std::optional<std::string>& localFile);
    // How long the images of one ad may take all together: two tries of a download each.
    virtual double imageLoadTimeLimit() const;
};

} // namespace ads
