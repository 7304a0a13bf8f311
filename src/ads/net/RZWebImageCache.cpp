#include "ads/net/RZWebImageCache.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "ads/net/RZAdUnitFileData.h"
#include "ads/net/RZCrypto.h"
#include "ads/net/RZLog.h"
#include "platform/Clock.h"
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/FileManager.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/net/URLSession.h"

namespace ads {

namespace {

bool isSHA1Name(const std::string& name) {
    return name.size() == 40 && std::all_of(name.begin(), name.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
           });
}

std::string sha1Hex(const std::string& bytes) {
    return RZCrypto::hexRepresentationOfData(RZCrypto::SHA1DataWithData(bytes)).value_or("");
}

std::shared_ptr<plat::net::URLSession> imageSession() {
    // Never destroyed, like the cache: loads run on background threads up to the process's end.
    static const std::shared_ptr<plat::net::URLSession>& session =
        *new std::shared_ptr<plat::net::URLSession>([] {
            auto configuration = plat::net::URLSessionConfiguration::defaultSessionConfiguration();
            configuration.timeoutIntervalForRequest = RZWebImageCache::kDownloadTimeout;
            configuration.timeoutIntervalForResource = RZWebImageCache::kDownloadTimeout;
            // Ended as soon as it is larger than any image kept, not at the transport's cap.
            configuration.maximumDataTaskBodyBytes = RZWebImageCache::kMaxImageBytes;
            return plat::net::URLSession::sessionWithConfiguration(configuration);
        }());
    return session;
}

} // namespace

RZWebImageCache& RZWebImageCache::sharedCache() {
    static RZWebImageCache* instance = [] {
        auto* cache = new RZWebImageCache(); // lives as long as the process
        cache->removeExpiredImages();
        return cache;
    }();
    return *instance;
}

std::string RZWebImageCache::cacheFolder() {
    return plat::Paths::caches() + "/" + kFolderName;
}

void RZWebImageCache::loadImageWithURL(const std::string& url, const std::string& checksum, Callback callback,
                                       plat::DispatchGroup* group) {
    if (group)
        group->enter();
    // The image goes to the callback on the main thread, and the group is left once it ran.
    auto finish = [callback = std::move(callback), group](ImagePtr image) {
        plat::DispatchQueue::main().async([callback, group, image] {
            struct Leave {
                plat::DispatchGroup* group;
                ~Leave() {
                    if (group)
                        group->leave();
                }
            } leave{group};
            if (callback)
                callback(image);
        });
    };
    plat::DispatchQueue::global(plat::DispatchQueue::Priority::Background)
        .async([this, url, checksum, finish = std::move(finish)] {
            RZLogInfo("RZWebImageCache Loading Image: %s", RZLog::escapedExcerpt(url).c_str());
            if (ImagePtr image = locallyCachedImageForChecksum(checksum)) {
                finish(image);
                return;
            }
            // Two attempts. No thread waits for a download: its answer carries the load on, so
            // any number of loads at once leave the worker threads free for that answer.
            fetchAndCacheImageWithURL(url, checksum, [this, url, checksum, finish](ImagePtr image) {
                if (image)
                    finish(image);
                else
                    fetchAndCacheImageWithURL(url, checksum, finish);
            });
        });
}

RZWebImageCache::ImagePtr RZWebImageCache::locallyCachedImageForChecksum(const std::string& checksum) {
    plat::Value index = plat::UserDefaults::standardUserDefaults().dictionaryForKey(kIndexKey);
    if (!index.is_object() || !index.contains(checksum) || !index[checksum].is_string())
        return nullptr;
    const std::string name = index[checksum].get<std::string>();
    // The index lives in a file anyone may edit: only a digest names a file of the cache.
    if (!isSHA1Name(name))
        return nullptr;
    const std::string path = cacheFolder() + "/" + name;
    RZSetModificationDate(path, plat::Clock::wallTime());
    return cachedImageSynchronized(path, name);
}

void RZWebImageCache::fetchAndCacheImageWithURL(const std::string& url, const std::string& checksum,
                                                Callback done) {
    plat::net::URLRequest request(url, kDownloadTimeout);
    auto task = imageSession()->dataTaskWithRequest(
        request, [this, url, checksum, done](const std::string& body,
                                             std::shared_ptr<const plat::net::URLResponse> response,
                                             const std::optional<plat::Error>& error) {
            std::optional<std::string> data;
            if (!error && response && response->statusCode >= 200 && response->statusCode < 300)
                data = body;
            // Decoding and storing leave the session's queue, which every load's answer shares.
            plat::DispatchQueue::global(plat::DispatchQueue::Priority::Background)
                .async([this, url, checksum, done, data = std::move(data)] {
                    ImagePtr image = cacheDownloadedBytes(url, checksum, data);
                    if (done)
                        done(image);
                });
        });
    if (!task) {
        if (done)
            done(nullptr);
        return;
    }
    task->resume();
}

RZWebImageCache::ImagePtr RZWebImageCache::cacheDownloadedBytes(const std::string& url,
                                                                const std::string& checksum,
                                                                const std::optional<std::string>& data) {
    if (!data || data->empty())
        return nullptr;
    if (static_cast<int64_t>(data->size()) > kMaxImageBytes) {
        RZLogWarn("image from %s refused: %zu bytes", RZLog::escapedExcerpt(url).c_str(), data->size());
        return nullptr;
    }
    const std::string name = sha1Hex(*data);
    // A checksum that is a digest must be the digest of what arrived: anything else is refused.
    std::string expected = checksum;
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (isSHA1Name(expected) && expected != name) {
        RZLogWarn("image from %s refused: its bytes do not match checksum %s",
                  RZLog::escapedExcerpt(url).c_str(), RZLog::escapedExcerpt(checksum).c_str());
        return nullptr;
    }
    plat::Error error;
    ImagePtr image = decodeBounded([&] {
        return plat::Image::decode(data->data(), data->size(), &error, "ad image", 1, kMaxImagePixels);
    });
    if (!image && error.domain == plat::Image::kErrorDomain && error.code == plat::Image::TooLarge) {
        // Never shown, so never kept.
        RZLogWarn("image from %s refused: %s", RZLog::escapedExcerpt(url).c_str(),
                  RZLog::escapedExcerpt(error.localizedDescription()).c_str());
        return nullptr;
    }
    plat::FileManager::createDirectory(cacheFolder(), true);
    if (!plat::FileManager::writeAtomically(cacheFolder() + "/" + name, *data))
        return image;
    {
        std::lock_guard lock(indexMutex_);
        auto& defaults = plat::UserDefaults::standardUserDefaults();
        plat::Value index = defaults.dictionaryForKey(kIndexKey);
        if (!index.is_object())
            index = plat::Value::object();
        index[name] = name;
        defaults.setObject(kIndexKey, index);
    }
    keepWithinBudget(name);
    return image;
}

RZWebImageCache::ImagePtr
RZWebImageCache::decodeBounded(const std::function<std::optional<plat::Image>()>& decode) {
    // Each decode may take kMaxImagePixels x 4 bytes and more while it runs: only so many at once.
    decodeSlots_.acquire();
    struct Release {
        std::counting_semaphore<kDecodesInFlight>& slots;
        ~Release() { slots.release(); }
    } release{decodeSlots_};
    try {
        if (auto image = decode())
            return std::make_shared<const plat::Image>(std::move(*image));
    } catch (const std::exception&) {
        RZLogError("Exception thrown while loading image from disk.");
    }
    return nullptr;
}

void RZWebImageCache::keepWithinBudget(const std::string& kept) {
    std::lock_guard lock(folderMutex_);
    auto entries = plat::FileManager::entriesOfDirectory(cacheFolder(), false);
    if (!entries)
        return;
    int64_t total = 0;
    for (const auto& entry : *entries)
        total += entry.isDirectory ? 0 : entry.size;
    if (total <= kFolderByteBudget)
        return;
    // The images used longest ago go first (a use sets the file's date).
    std::sort(entries->begin(), entries->end(),
              [](const auto& a, const auto& b) { return a.modificationDate < b.modificationDate; });
    for (const auto& entry : *entries) {
        if (total <= kFolderByteBudget)
            break;
        if (entry.isDirectory || entry.name == kept)
            continue;
        if (plat::FileManager::removeItem(entry.path))
            total -= entry.size;
    }
}

RZWebImageCache::ImagePtr RZWebImageCache::cachedImageSynchronized(const std::string& path,
                                                                   const std::optional<std::string>& name) {
    std::lock_guard lock(diskMutex_);
    if (!name)
        return nullptr;
    return decodeBounded([&] { return plat::Image::load(path, nullptr, kMaxImagePixels); });
}

void RZWebImageCache::removeExpiredImages() {
    auto entries = plat::FileManager::entriesOfDirectory(cacheFolder(), false);
    if (!entries)
        return;
    const double now = plat::Clock::wallTime();
    for (const auto& entry : *entries) {
        if (entry.isDirectory)
            continue;
        // Whole days, as a calendar counts them between the two moments.
        const double days = std::floor((now - entry.modificationDate) / 86400.0);
        if (days > 7)
            plat::FileManager::removeItem(entry.path);
    }
}

} // namespace ads
