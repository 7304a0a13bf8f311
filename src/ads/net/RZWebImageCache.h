#pragma once
// The images of native ads, downloaded once and kept on disk under the caches folder's
// "RorizivivaCachedAssets", each named by the SHA-1 of its bytes; an index of the cached names
// lives in the user defaults. Files idle for more than seven days go at the first use in a
// process. Loads run on the background-priority global queue and hand the image to their
// callback on the main thread; a group given to loads completes after every callback ran, so
// never wait for it on the main thread. Any thread.
//
// Bounded as a whole, however many loads are asked at once: at most kBodiesInFlight bodies are
// downloaded or held (each up to kMaxImageBytes), at most kDecodesInFlight decode, and the loads
// waiting for either wait in order without holding a thread. A body is stored only once it has
// decoded. A caller that shows an image smaller than it comes (a row's icon) says at what size:
// the image is handed over, and kept in the folder, at that size, never the body as it came. An
// image of more than kDecodedImagePixels is handed over as its stored file, decoded when it is
// drawn (plat::Image::loadOnDemand): an image kept by a view costs no decoded pixels, and its file
// stays while any such image of it lives. The folder keeps its budget (kFolderByteBudget) at every
// store and at the cache's first use, and the files held by images in use count in it: an image
// whose file would take them past it is handed over decoded instead. An address whose body
// passed kMaxImageBytes is not asked again in this process.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ads/net/RZByteBudget.h"
#include "platform/gfx/Image.h"

namespace plat {
class DispatchGroup;
}

namespace ads {

class RZWebImageCache {
public:
    using ImagePtr = std::shared_ptr<const plat::Image>;
    using Callback = std::function<void(ImagePtr)>;

    static constexpr const char* kIndexKey = "RZWebImageCacheCachedImages";
    static constexpr const char* kFolderName = "RorizivivaCachedAssets";
    // A download may take this long and bring this many bytes; beyond either it fails.
    static constexpr double kDownloadTimeout = 30;
    static constexpr int64_t kMaxImageBytes = 16 * 1024 * 1024;
    // The most pixels an ad image may decode to (an icon or a header needs far fewer): a larger
    // header is refused before anything is decoded, and the image is not kept.
    static constexpr uint64_t kMaxImagePixels = 2048 * 2048;
    // Decodes running at once, from downloads and from disk together.
    static constexpr int kDecodesInFlight = 2;
    // Loads whose body is being downloaded or waits for its decode.
    static constexpr int kBodiesInFlight = 4;
    // Larger images are handed over undecoded, read from their file when drawn.
    static constexpr uint64_t kDecodedImagePixels = 256 * 256;
    // Buffers this large or larger are mapped on their own, and returned as they are freed.
    static constexpr int kOwnMappingBytes = 1 << 20;
    // Bytes the folder may hold; storing past it removes the images used longest ago.
    static constexpr int64_t kFolderByteBudget = 32 * 1024 * 1024;
    static constexpr const char* kPassedLimitLog = "image from %s not asked again: it passed its limit";

    static RZWebImageCache& sharedCache();
    static std::string cacheFolder();

    // `shownSide`: the longest side, in pixels, at which the caller shows the image (0: as it comes).
    // `wanted`, when given, is asked (on any thread) as the load's turn comes and before its
    // second attempt: a load no longer wanted hands over no image, holding no place and asking
    // nothing, so that loads a view gave up on do not hold up the loads of others.
    using Wanted = std::function<bool()>;
    void loadImageWithURL(const std::string& url, const std::string& checksum, Callback callback,
                          plat::DispatchGroup* group, int shownSide = 0, Wanted wanted = nullptr);
    // Null too when the file kept is a smaller copy than `shownSide` asks.
    ImagePtr locallyCachedImageForChecksum(const std::string& checksum, int shownSide = 0);
    // Downloads and stores, then hands the image (null for none) to `done` on a background
    // thread; the caller's thread never waits for the answer. The checksum, when it is one, must
    // match the bytes: a mismatch is refused and not stored, and so is a body that does not
    // decode. Each call takes one of the kBodiesInFlight places, waiting for it when all are taken.
    void fetchAndCacheImageWithURL(const std::string& url, const std::string& checksum, Callback done,
                                   int shownSide = 0);
    ImagePtr cachedImageSynchronized(const std::string& path, const std::optional<std::string>& name);
    void removeExpiredImages();
    // Removes the images used longest ago (never one being stored, nor one whose file an image
    // in use reads) until the folder is within its budget.
    void keepWithinBudget();
    // What the folder may hold, the files images in use hold, and the addresses not asked again.
    RZByteBudget& byteBudget() { return budget_; }
    // The image scaled down, its aspect kept, so that its longer side is at most `side` pixels.
    static plat::Image reduced(const plat::Image& image, int side);

    // Work that holds one of `limit` places: the rest waits, in order, holding no thread.
    class Places;

private:
    RZWebImageCache();
    ~RZWebImageCache();
    void fetchInPlace(const std::string& url, const std::string& checksum, int shownSide, Callback done,
                      const std::function<void()>& leave);
    ImagePtr cacheDownloadedBytes(const std::string& url, const std::string& checksum, int shownSide,
                                  const std::optional<std::string>& data);
    // The image to hand over for a stored file: itself decoded when small, else read on demand
    // (and its file kept while the image lives) when the files held so fit the folder's budget.
    ImagePtr handOver(const std::string& path, const std::string& name, std::optional<plat::Image> decoded);
    // Bytes of the files images in use read, but `except`; under folderMutex_.
    uint64_t heldBytes(const std::string& except);
    std::mutex indexMutex_;  // the index's read-modify-write
    std::mutex folderMutex_; // the budget's sweeps, and the images handed over
    std::map<std::string, std::vector<std::weak_ptr<const void>>> handedOver_; // by file name
    std::map<std::string, int> storing_; // files being written and not yet handed over
    RZByteBudget budget_{kFolderByteBudget};
    std::unique_ptr<Places> bodies_;
    std::unique_ptr<Places> decodes_;
};

} // namespace ads
