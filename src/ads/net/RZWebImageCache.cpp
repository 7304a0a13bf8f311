#include "ads/net/RZWebImageCache.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <malloc.h>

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

class RZWebImageCache::Places {
public:
    using Leave = std::function<void()>;
    explicit Places(int limit) : limit_(limit) {}
    // Runs `work` once a place is free, on this thread or on a background one; `work` calls the
    // Leave it is given (once; later calls do nothing) when it no longer needs the place.
    void enter(std::function<void(Leave)> work) {
        {
            std::lock_guard lock(mutex_);
            if (inside_ >= limit_) {
                waiting_.push_back(std::move(work));
                return;
            }
            ++inside_;
        }
        run(std::move(work));
    }

private:
    void run(std::function<void(Leave)> work) {
        auto left = std::make_shared<std::atomic<bool>>(false);
        work([this, left] {
            if (!left->exchange(true))
                leave();
        });
    }
    void leave() {
        std::function<void(Leave)> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                --inside_;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // Not on the stack of the one leaving: a long queue whose work ends at once stays flat.
        plat::DispatchQueue::global(plat::DispatchQueue::Priority::Background)
            .async([this, next = std::move(next)]() mutable { run(std::move(next)); });
    }

    const int limit_;
    std::mutex mutex_;
    int inside_ = 0;
    std::deque<std::function<void(Leave)>> waiting_;
};

RZWebImageCache::RZWebImageCache()
    : bodies_(std::make_unique<Places>(kBodiesInFlight)),
      decodes_(std::make_unique<Places>(kDecodesInFlight)) {
    // Each load handles buffers of megabytes (the body, the file read back, the decoded pixels),
    // freed on whichever worker thread ends it. glibc maps such a buffer on its own at first,
    // but the first one freed raises its threshold to that size, and from then on they come
    // from the threads' heaps, which keep them: seventy large icons left half a gigabyte to a
    // gigabyte resident though no more than six loads held any at once. A fixed threshold (set
    // once, for the process) keeps every buffer of a megabyte or more in a mapping of its own,
    // returned as it is freed.
    mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

RZWebImageCache::~RZWebImageCache() = default;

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
            // Two attempts, in one place among the bodies in flight. No thread waits for a
            // download or for a place: the answer, or the place coming free, carries the load on.
            bodies_->enter([this, url, checksum, finish](const Places::Leave& leave) {
                fetchInPlace(
                    url, checksum,
                    [this, url, checksum, finish, leave](ImagePtr image) {
                        if (image) {
                            leave();
                            finish(image);
                            return;
                        }
                        fetchInPlace(
                            url, checksum,
                            [finish, leave](ImagePtr again) {
                                leave();
                                finish(again);
                            },
                            leave);
                    },
                    leave);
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
    bodies_->enter([this, url, checksum, done](const Places::Leave& leave) {
        fetchInPlace(
            url, checksum,
            [done, leave](ImagePtr image) {
                leave();
                if (done)
                    done(image);
            },
            leave);
    });
}

void RZWebImageCache::fetchInPlace(const std::string& url, const std::string& checksum, Callback done,
                                   const std::function<void()>& leave) {
    plat::net::URLRequest request(url, kDownloadTimeout);
    auto task = imageSession()->dataTaskWithRequest(
        request, [this, url, checksum, done](const std::string& body,
                                             std::shared_ptr<const plat::net::URLResponse> response,
                                             const std::optional<plat::Error>& error) {
            // One copy of the body, shared by the steps below and gone before the load leaves.
            std::shared_ptr<std::string> data;
            if (!error && response && response->statusCode >= 200 && response->statusCode < 300)
                data = std::make_shared<std::string>(body);
            // Decoding and storing leave the session's queue, which every load's answer shares,
            // and wait for a decode's place without a thread.
            decodes_->enter([this, url, checksum, done, data](const Places::Leave& leave) mutable {
                plat::DispatchQueue::global(plat::DispatchQueue::Priority::Background)
                    .async([this, url, checksum, done, data = std::exchange(data, nullptr), leave]() mutable {
                        ImagePtr image = cacheDownloadedBytes(
                            url, checksum,
                            data ? std::optional<std::string>(std::move(*data)) : std::nullopt);
                        data.reset();
                        leave();
                        if (done)
                            done(image);
                    });
            });
        });
    if (!task) {
        leave();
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
    std::optional<plat::Image> decoded;
    try {
        decoded = plat::Image::decode(data->data(), data->size(), &error, "ad image", 1, kMaxImagePixels);
    } catch (const std::exception&) {
        error = plat::Error(plat::Image::kErrorDomain, plat::Image::CorruptData, "the decoder failed");
    }
    if (!decoded) {
        // Never shown, so never kept.
        RZLogWarn("image from %s refused: %s", RZLog::escapedExcerpt(url).c_str(),
                  RZLog::escapedExcerpt(error.localizedDescription()).c_str());
        return nullptr;
    }
    plat::FileManager::createDirectory(cacheFolder(), true);
    const std::string path = cacheFolder() + "/" + name;
    // Another load's budget sweep leaves the file alone until it is handed over.
    {
        std::lock_guard lock(folderMutex_);
        ++storing_[name];
    }
    struct Stored {
        RZWebImageCache& cache;
        const std::string& name;
        ~Stored() {
            std::lock_guard lock(cache.folderMutex_);
            if (--cache.storing_[name] == 0)
                cache.storing_.erase(name);
        }
    } stored{*this, name};
    if (!plat::FileManager::writeAtomically(path, *data))
        return std::make_shared<const plat::Image>(std::move(*decoded));
    {
        std::lock_guard lock(indexMutex_);
        auto& defaults = plat::UserDefaults::standardUserDefaults();
        plat::Value index = defaults.dictionaryForKey(kIndexKey);
        if (!index.is_object())
            index = plat::Value::object();
        index[name] = name;
        defaults.setObject(kIndexKey, index);
    }
    ImagePtr image = handOver(path, name, std::move(decoded));
    keepWithinBudget(name);
    return image;
}

RZWebImageCache::ImagePtr RZWebImageCache::handOver(const std::string& path, const std::string& name,
                                                    std::optional<plat::Image> decoded) {
    if (decoded &&
        static_cast<uint64_t>(decoded->pixelWidth()) * decoded->pixelHeight() <= kDecodedImagePixels)
        return std::make_shared<const plat::Image>(std::move(*decoded));
    auto onDemand = plat::Image::loadOnDemand(path);
    if (!onDemand && decoded)
        return std::make_shared<const plat::Image>(std::move(*decoded)); // the file went: as decoded
    decoded.reset();
    if (!onDemand ||
        static_cast<uint64_t>(onDemand->pixelWidth()) * onDemand->pixelHeight() > kMaxImagePixels)
        return nullptr;
    if (static_cast<uint64_t>(onDemand->pixelWidth()) * onDemand->pixelHeight() <= kDecodedImagePixels) {
        // Small: decoded now, off the main thread, rather than when first drawn.
        auto small = plat::Image::load(path, nullptr, kDecodedImagePixels);
        return small ? std::make_shared<const plat::Image>(std::move(*small)) : nullptr;
    }
    std::lock_guard lock(folderMutex_);
    auto& alive = handedOver_[name];
    alive.erase(std::remove_if(alive.begin(), alive.end(), [](const auto& w) { return w.expired(); }),
                alive.end());
    alive.push_back(onDemand->lifetime());
    return std::make_shared<const plat::Image>(std::move(*onDemand));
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
        if (entry.isDirectory || entry.name == kept || storing_.count(entry.name))
            continue;
        // An image handed over undecoded reads its file when drawn.
        if (auto alive = handedOver_.find(entry.name); alive != handedOver_.end()) {
            auto& lives = alive->second;
            lives.erase(std::remove_if(lives.begin(), lives.end(), [](const auto& w) { return w.expired(); }),
                        lives.end());
            if (!lives.empty())
                continue;
            handedOver_.erase(alive);
        }
        if (plat::FileManager::removeItem(entry.path))
            total -= entry.size;
    }
}

RZWebImageCache::ImagePtr RZWebImageCache::cachedImageSynchronized(const std::string& path,
                                                                   const std::optional<std::string>& name) {
    if (!name)
        return nullptr;
    // Its header only, then the pixels of a small one; a large one is read when drawn.
    try {
        return handOver(path, *name, std::nullopt);
    } catch (const std::exception&) {
        RZLogError("Exception thrown while loading image from disk.");
    }
    return nullptr;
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
