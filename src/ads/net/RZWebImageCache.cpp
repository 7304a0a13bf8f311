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
#include "platform/net/URLError.h"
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
        // What an earlier process left past the budget (its images in use then) goes now.
        cache->keepWithinBudget();
        return cache;
    }();
    return *instance;
}

std::string RZWebImageCache::cacheFolder() {
    return plat::Paths::caches() + "/" + kFolderName;
}

void RZWebImageCache::loadImageWithURL(const std::string& url, const std::string& checksum, Callback callback,
                                       plat::DispatchGroup* group, int shownSide, Wanted wanted) {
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
        .async([this, url, checksum, shownSide, finish = std::move(finish), wanted = std::move(wanted)] {
            RZLogInfo("RZWebImageCache Loading Image: %s", RZLog::escapedExcerpt(url).c_str());
            if (ImagePtr image = locallyCachedImageForChecksum(checksum, shownSide)) {
                finish(image);
                return;
            }
            const auto unwanted = [wanted] { return wanted && !wanted(); };
            // Two attempts, in one place among the bodies in flight. No thread waits for a
            // download or for a place: the answer, or the place coming free, carries the load on.
            // A body that passed its limit is not asked for again, nor one its caller gave up.
            bodies_->enter([this, url, checksum, shownSide, finish, unwanted](const Places::Leave& leave) {
                if (unwanted()) {
                    leave();
                    finish(nullptr);
                    return;
                }
                fetchInPlace(
                    url, checksum, shownSide,
                    [this, url, checksum, shownSide, finish, leave, unwanted](ImagePtr image) {
                        if (image || budget_.hasPassed(url) || unwanted()) {
                            leave();
                            finish(image);
                            return;
                        }
                        fetchInPlace(
                            url, checksum, shownSide,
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

RZWebImageCache::ImagePtr RZWebImageCache::locallyCachedImageForChecksum(const std::string& checksum,
                                                                         int shownSide) {
    plat::Value index = plat::UserDefaults::standardUserDefaults().dictionaryForKey(kIndexKey);
    if (!index.is_object() || !index.contains(checksum) || !index[checksum].is_string())
        return nullptr;
    const std::string name = index[checksum].get<std::string>();
    // The index lives in a file anyone may edit: only a digest names a file of the cache.
    if (!isSHA1Name(name))
        return nullptr;
    const std::string path = cacheFolder() + "/" + name;
    const auto header = plat::Image::loadOnDemand(path);
    if (!header)
        return nullptr;
    const int longest = std::max(header->pixelWidth(), header->pixelHeight());
    // A file named otherwise than its key is a copy made smaller for a caller: too small for one
    // that shows the image larger, which fetches it again.
    if (name != checksum && (shownSide <= 0 || shownSide > longest))
        return nullptr;
    RZSetModificationDate(path, plat::Clock::wallTime());
    if (shownSide > 0 && longest > shownSide) {
        // Kept larger than this caller shows it: handed over at its size, decoded, holding no file.
        auto whole = plat::Image::load(path, nullptr, kMaxImagePixels);
        return whole ? std::make_shared<const plat::Image>(reduced(*whole, shownSide)) : nullptr;
    }
    return cachedImageSynchronized(path, name);
}

void RZWebImageCache::fetchAndCacheImageWithURL(const std::string& url, const std::string& checksum,
                                                Callback done, int shownSide) {
    bodies_->enter([this, url, checksum, shownSide, done](const Places::Leave& leave) {
        fetchInPlace(
            url, checksum, shownSide,
            [done, leave](ImagePtr image) {
                leave();
                if (done)
                    done(image);
            },
            leave);
    });
}

void RZWebImageCache::fetchInPlace(const std::string& url, const std::string& checksum, int shownSide,
                                   Callback done, const std::function<void()>& leave) {
    if (budget_.hasPassed(url)) {
        RZLogInfo(kPassedLimitLog, RZLog::escapedExcerpt(url).c_str());
        leave();
        if (done)
            done(nullptr);
        return;
    }
    plat::net::URLRequest request(url, kDownloadTimeout);
    auto task = imageSession()->dataTaskWithRequest(
        request, [this, url, checksum, shownSide,
                  done](const std::string& body, std::shared_ptr<const plat::net::URLResponse> response,
                        const std::optional<plat::Error>& error) {
            if (error && error->code == plat::net::URLErrorDataLengthExceedsMaximum)
                budget_.notePassed(url);
            // One copy of the body, shared by the steps below and gone before the load leaves.
            std::shared_ptr<std::string> data;
            if (!error && response && response->statusCode >= 200 && response->statusCode < 300)
                data = std::make_shared<std::string>(body);
            // Decoding and storing leave the session's queue, which every load's answer shares,
            // and wait for a decode's place without a thread.
            decodes_->enter([this, url, checksum, shownSide, done, data](const Places::Leave& leave) mutable {
                plat::DispatchQueue::global(plat::DispatchQueue::Priority::Background)
                    .async([this, url, checksum, shownSide, done, data = std::exchange(data, nullptr),
                            leave]() mutable {
                        ImagePtr image = cacheDownloadedBytes(
                            url, checksum, shownSide,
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
                                                                const std::string& checksum, int shownSide,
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
    // Shown smaller than it came: what is kept, on disk and in memory, is the image at that size,
    // under the name of its own bytes; the index leads from the body's name to it.
    const std::string* bytes = &*data;
    std::string smaller;
    std::string storedName = name;
    if (shownSide > 0 && std::max(decoded->pixelWidth(), decoded->pixelHeight()) > shownSide) {
        decoded = reduced(*decoded, shownSide);
        auto png = decoded->encodePNG();
        if (!png)
            return std::make_shared<const plat::Image>(std::move(*decoded));
        smaller.assign(png->begin(), png->end());
        bytes = &smaller;
        storedName = sha1Hex(smaller);
    }
    plat::FileManager::createDirectory(cacheFolder(), true);
    const std::string path = cacheFolder() + "/" + storedName;
    ImagePtr image;
    {
        // Another load's budget sweep leaves the file alone until it is handed over.
        {
            std::lock_guard lock(folderMutex_);
            ++storing_[storedName];
        }
        struct Stored {
            RZWebImageCache& cache;
            const std::string& name;
            ~Stored() {
                std::lock_guard lock(cache.folderMutex_);
                if (--cache.storing_[name] == 0)
                    cache.storing_.erase(name);
            }
        } stored{*this, storedName};
        if (!plat::FileManager::writeAtomically(path, *bytes))
            return std::make_shared<const plat::Image>(std::move(*decoded));
        smaller = std::string();
        {
            std::lock_guard lock(indexMutex_);
            auto& defaults = plat::UserDefaults::standardUserDefaults();
            plat::Value index = defaults.dictionaryForKey(kIndexKey);
            if (!index.is_object())
                index = plat::Value::object();
            index[name] = storedName;
            defaults.setObject(kIndexKey, index);
        }
        image = handOver(path, storedName, std::move(decoded));
    }
    // What no image in use reads goes past the budget, the least recently used first: this one
    // too when every other file is in use (it was handed over decoded).
    keepWithinBudget();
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
    if (!onDemand ||
        static_cast<uint64_t>(onDemand->pixelWidth()) * onDemand->pixelHeight() > kMaxImagePixels)
        return nullptr;
    if (static_cast<uint64_t>(onDemand->pixelWidth()) * onDemand->pixelHeight() <= kDecodedImagePixels) {
        // Small: decoded now, off the main thread, rather than when first drawn.
        auto small = plat::Image::load(path, nullptr, kDecodedImagePixels);
        return small ? std::make_shared<const plat::Image>(std::move(*small)) : nullptr;
    }
    {
        std::lock_guard lock(folderMutex_);
        // The files images in use read count in the folder's budget: this one is held so only
        // while they fit.
        const auto attributes = plat::FileManager::attributesOfItem(path);
        const auto size = static_cast<uint64_t>(attributes ? std::max<int64_t>(attributes->size, 0) : 0);
        const uint64_t held = heldBytes(name);
        auto& alive = handedOver_[name];
        budget_.setKept(held, held);
        if (!alive.empty() || budget_.room(RZByteBudget::Standing::Needed) >= size) {
            alive.push_back(onDemand->lifetime());
            budget_.setKept(held + size, held + size);
            return std::make_shared<const plat::Image>(std::move(*onDemand));
        }
        if (alive.empty())
            handedOver_.erase(name);
    }
    // Past it: handed over decoded, and its file is the folder's like any other.
    if (!decoded)
        decoded = plat::Image::load(path, nullptr, kMaxImagePixels);
    return decoded ? std::make_shared<const plat::Image>(std::move(*decoded)) : nullptr;
}

uint64_t RZWebImageCache::heldBytes(const std::string& except) {
    uint64_t held = 0;
    for (auto it = handedOver_.begin(); it != handedOver_.end();) {
        auto& lives = it->second;
        lives.erase(std::remove_if(lives.begin(), lives.end(), [](const auto& w) { return w.expired(); }),
                    lives.end());
        if (lives.empty()) {
            it = handedOver_.erase(it);
            continue;
        }
        if (it->first != except)
            if (const auto attributes = plat::FileManager::attributesOfItem(cacheFolder() + "/" + it->first))
                held += static_cast<uint64_t>(std::max<int64_t>(attributes->size, 0));
        ++it;
    }
    return held;
}

void RZWebImageCache::keepWithinBudget() {
    std::lock_guard lock(folderMutex_);
    auto entries = plat::FileManager::entriesOfDirectory(cacheFolder(), false);
    if (!entries)
        return;
    // The budget's bound is the folder's (kFolderByteBudget unless its keeper set another).
    const uint64_t bound = budget_.bound();
    uint64_t total = 0;
    for (const auto& entry : *entries)
        total += entry.isDirectory ? 0 : static_cast<uint64_t>(std::max<int64_t>(entry.size, 0));
    if (total <= bound)
        return;
    // The images used longest ago go first (a use sets the file's date).
    std::sort(entries->begin(), entries->end(),
              [](const auto& a, const auto& b) { return a.modificationDate < b.modificationDate; });
    heldBytes(std::string()); // forgets the images no longer in use
    for (const auto& entry : *entries) {
        if (total <= bound)
            break;
        if (entry.isDirectory || storing_.count(entry.name) || handedOver_.count(entry.name))
            continue; // an image handed over undecoded reads its file when drawn
        if (plat::FileManager::removeItem(entry.path))
            total -= std::min(total, static_cast<uint64_t>(std::max<int64_t>(entry.size, 0)));
    }
}

plat::Image RZWebImageCache::reduced(const plat::Image& image, int side) {
    const int w = image.pixelWidth(), h = image.pixelHeight();
    const int longest = std::max(w, h);
    const uint8_t* source = side > 0 && longest > side ? image.pixels() : nullptr;
    if (!source)
        return image;
    const double factor = static_cast<double>(side) / longest;
    const int tw = std::max(1, static_cast<int>(std::lround(w * factor)));
    const int th = std::max(1, static_cast<int>(std::lround(h * factor)));
    std::vector<uint8_t> out(static_cast<size_t>(tw) * th * 4);
    // Each pixel the mean of the block of the source it covers (premultiplied, so alpha averages
    // with the colour).
    for (int ty = 0; ty < th; ++ty) {
        const int y0 = static_cast<int>(int64_t(ty) * h / th);
        const int y1 = std::max(y0 + 1, static_cast<int>(int64_t(ty + 1) * h / th));
        for (int tx = 0; tx < tw; ++tx) {
            const int x0 = static_cast<int>(int64_t(tx) * w / tw);
            const int x1 = std::max(x0 + 1, static_cast<int>(int64_t(tx + 1) * w / tw));
            uint64_t sum[4] = {0, 0, 0, 0};
            for (int y = y0; y < y1; ++y) {
                const uint8_t* row = source + (static_cast<size_t>(y) * w + x0) * 4;
                for (int x = x0; x < x1; ++x, row += 4)
                    for (int c = 0; c < 4; ++c)
                        sum[c] += row[c];
            }
            const uint64_t count = uint64_t(y1 - y0) * uint64_t(x1 - x0);
            uint8_t* target = &out[(static_cast<size_t>(ty) * tw + tx) * 4];
            for (int c = 0; c < 4; ++c)
                target[c] = static_cast<uint8_t>((sum[c] + count / 2) / count);
        }
    }
    return plat::Image::fromPremultipliedRGBA(tw, th, std::move(out), image.kind());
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
