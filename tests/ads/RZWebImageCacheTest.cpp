#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "AdsTestSupport.h"
#include "ApiTestSupport.h"
#include "ImageTestSupport.h"
#include "ads/net/RZAdUnitFileData.h"
#include "ads/net/RZCrypto.h"
#include "ads/net/RZWebImageCache.h"
#include "platform/Clock.h"
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/FileManager.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "platform/detail/WorkerPool.h"
#include "support/Gate.h"
#include "support/LoopbackServer.h"

using namespace ads;
using adstest::runMainUntil;

namespace {

std::string pngBytes() {
    auto image = plat::Image::fromPremultipliedRGBA(2, 2, std::vector<uint8_t>(16, 0xff));
    auto bytes = image.encodePNG();
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string sha1(const std::string& bytes) {
    return RZCrypto::hexRepresentationOfData(RZCrypto::SHA1DataWithData(bytes)).value_or("");
}

class RZWebImageCacheTest : public testing::Test {
protected:
    void SetUp() override {
        adstest::clearCachesAndPreferences();
        ASSERT_FALSE(png.empty());
        server.on("GET", "/image.png", [this](const auto&) {
            ++gets;
            return testsupport::HttpReply{200, "image/png", png, {}};
        });
    }
    // Loads on the background queue and runs the main loop until the callback ran.
    RZWebImageCache::ImagePtr load(const std::string& path, const std::string& checksum) {
        std::atomic<bool> called{false};
        RZWebImageCache::ImagePtr result;
        RZWebImageCache::sharedCache().loadImageWithURL(
            server.url(path), checksum,
            [&](RZWebImageCache::ImagePtr image) {
                EXPECT_TRUE(plat::RunLoop::isMainThread());
                result = image;
                called = true;
            },
            nullptr);
        EXPECT_TRUE(runMainUntil([&] { return called.load(); }));
        return result;
    }

    std::string png = pngBytes();
    testsupport::LoopbackServer server;
    std::atomic<int> gets{0};
};

} // namespace

TEST_F(RZWebImageCacheTest, TheSecondLoadComesFromDiskAndRefreshesTheFileDate) {
    const std::string name = sha1(png);
    auto first = load("/image.png", name);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->pixelWidth(), 2);
    EXPECT_EQ(gets, 1);
    const std::string path = RZWebImageCache::cacheFolder() + "/" + name;
    EXPECT_EQ(plat::FileManager::contentsAtPath(path), png);
    ASSERT_TRUE(RZSetModificationDate(path, plat::Clock::wallTime() - 3 * 86400.0));
    EXPECT_TRUE(load("/image.png", name));
    EXPECT_EQ(gets, 1);
    EXPECT_GT(plat::FileManager::attributesOfItem(path)->modificationDate, plat::Clock::wallTime() - 60);
}

TEST_F(RZWebImageCacheTest, BytesThatDoNotMatchTheirChecksumAreRefusedAfterTwoAttempts) {
    const std::string wrong(40, 'a');
    EXPECT_FALSE(load("/image.png", wrong));
    EXPECT_EQ(gets, 2);
    EXPECT_FALSE(plat::FileManager::fileExists(RZWebImageCache::cacheFolder() + "/" + sha1(png)));
    // An unreachable address is tried twice too, and gives no image.
    EXPECT_FALSE(load("/status/404", sha1(png)));
    EXPECT_EQ(server.requestCount(), 4u);
}

TEST_F(RZWebImageCacheTest, AnIndexEntryNamingAPathOutsideTheCacheIsIgnored) {
    plat::UserDefaults::standardUserDefaults().setObject(RZWebImageCache::kIndexKey,
                                                         {{"evil", "../../../etc/passwd"}});
    EXPECT_FALSE(RZWebImageCache::sharedCache().locallyCachedImageForChecksum("evil"));
}

TEST_F(RZWebImageCacheTest, TheGroupCompletesAfterEveryCallbackRan) {
    plat::DispatchGroup group;
    std::atomic<int> callbacks{0};
    for (int i = 0; i < 3; ++i)
        RZWebImageCache::sharedCache().loadImageWithURL(
            server.url("/image.png"), sha1(png), [&](RZWebImageCache::ImagePtr) { ++callbacks; }, &group);
    std::atomic<bool> notified{false};
    std::atomic<int> seen{-1};
    group.notify(plat::DispatchQueue::main(), [&] {
        seen = callbacks.load();
        notified = true;
    });
    ASSERT_TRUE(runMainUntil([&] { return notified.load(); }));
    EXPECT_EQ(seen, 3);
}

// A more-apps answer names dozens of icons. Each load once held a worker thread until its
// download ended, while the download's answer needed a worker of the same pool: past the pool's
// size nothing came back, and no background work of the process ran again.
TEST_F(RZWebImageCacheTest, ManyLoadsAtOnceAllArriveAndLeaveTheWorkersFree) {
    constexpr int kLoads = 100;
    // The server answers once the test has looked at the workers with every load under way.
    auto gate = std::make_shared<testsupport::Gate>();
    server.on("GET", "/icon", [this, gate](const auto&) {
        gate->wait(std::chrono::seconds(60));
        return testsupport::HttpReply{200, "image/png", png, {}};
    });
    plat::DispatchGroup group;
    auto images = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kLoads; ++i)
        RZWebImageCache::sharedCache().loadImageWithURL(
            server.url("/icon?n=" + std::to_string(i)), "icon-" + std::to_string(i),
            [images](RZWebImageCache::ImagePtr image) { *images += image ? 1 : 0; }, &group);
    // Background work queued after the loads still runs while they wait for their answers.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    plat::DispatchQueue::global(plat::DispatchQueue::Priority::Background).async([ran] { *ran = true; });
    EXPECT_TRUE(runMainUntil([&] { return ran->load(); }, 10));
    gate->release();
    std::atomic<bool> notified{false};
    group.notify(plat::DispatchQueue::main(), [&] { notified = true; });
    ASSERT_TRUE(runMainUntil([&] { return notified.load(); }, 60));
    EXPECT_EQ(*images, kLoads);
    EXPECT_TRUE(load("/image.png", sha1(png))) << "and so does the next load";
}

TEST(RZWebImageCacheSweepTest, FilesIdleForMoreThanSevenWholeDaysGoAtTheFirstUse) {
    adstest::clearCachesAndPreferences();
    const std::string folder = RZWebImageCache::cacheFolder();
    ASSERT_TRUE(plat::FileManager::createDirectory(folder, true));
    struct Case {
        const char* name;
        double ageDays;
        bool kept;
    };
    const Case cases[] = {
        {"fresh", 1, true}, {"sevenAndSomeHours", 7.4, true}, {"eight", 8, false}, {"old", 30, false}};
    for (const Case& c : cases) {
        const std::string path = folder + "/" + c.name;
        ASSERT_TRUE(plat::FileManager::writeAtomically(path, "x"));
        ASSERT_TRUE(RZSetModificationDate(path, plat::Clock::wallTime() - c.ageDays * 86400.0));
    }
    // Alone in its process this is the cache's first use, which sweeps; after other tests of the
    // program used the cache, the sweep is called as the first use calls it.
    RZWebImageCache::sharedCache();
    if (testing::UnitTest::GetInstance()->test_to_run_count() > 1)
        RZWebImageCache::sharedCache().removeExpiredImages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plat::FileManager::fileExists(folder + "/" + c.name), c.kept);
    }
}

namespace {

// The process's peak resident memory since the last reset, in bytes.
uint64_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

bool resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear.flush());
}

} // namespace

// An icon or a header has no use for 64 million pixels: an image whose header claims more than
// an ad image may have is refused before anything is decoded (and not kept), so six such icons
// of a more-apps answer, loaded at once, cost next to nothing.
TEST_F(RZWebImageCacheTest, ImagesLargerThanAnAdNeedsAreRefusedFromTheirHeader) {
    const uint32_t side = 2048;
    ASSERT_EQ(uint64_t(side) * side, RZWebImageCache::kMaxImagePixels);
    struct Case {
        uint32_t width, height;
        bool loaded;
    };
    const Case cases[] = {{side, side, true}, {side + 1, side, false}, {8192, 8192, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const std::string bytes = adstest::blankPNG(c.width, c.height, "one");
        server.on("GET", "/big.png", [bytes](const auto&) {
            return testsupport::HttpReply{200, "image/png", bytes, {}};
        });
        auto image = load("/big.png", "");
        EXPECT_EQ(static_cast<bool>(image), c.loaded);
        if (image) {
            EXPECT_EQ(image->pixelWidth(), static_cast<int>(c.width));
        }
        EXPECT_EQ(plat::FileManager::fileExists(RZWebImageCache::cacheFolder() + "/" + sha1(bytes)),
                  c.loaded);
    }

    // Six icons of 8192 x 8192 at once, as a more-apps answer asks for them.
    constexpr int kIcons = 6;
    for (int i = 0; i < kIcons; ++i) {
        const std::string bytes = adstest::blankPNG(8192, 8192, "icon " + std::to_string(i));
        server.on("GET", "/icon" + std::to_string(i) + ".png", [bytes](const auto&) {
            return testsupport::HttpReply{200, "image/png", bytes, {}};
        });
    }
    ASSERT_TRUE(resetPeakResident());
    const uint64_t before = peakResidentBytes();
    plat::DispatchGroup group;
    std::atomic<int> images{0}, callbacks{0};
    for (int i = 0; i < kIcons; ++i)
        RZWebImageCache::sharedCache().loadImageWithURL(
            server.url("/icon" + std::to_string(i) + ".png"), "",
            [&](RZWebImageCache::ImagePtr image) {
                images += image ? 1 : 0;
                ++callbacks;
            },
            &group);
    ASSERT_TRUE(runMainUntil([&] { return callbacks == kIcons; }, 60));
    const uint64_t grown = peakResidentBytes() - before;
    std::cout << "six icons of 8192 x 8192: peak resident memory grew by " << grown / 1000000 << " MB\n";
    EXPECT_EQ(images, 0);
    EXPECT_LT(grown, 300u * 1000 * 1000);
}

// Besides the seven-day sweep, the folder holds a byte budget: each image stored past it makes
// room by removing the images used longest ago (a use from disk counts as one).
TEST_F(RZWebImageCacheTest, TheFolderKeepsItsByteBudgetByRemovingTheLeastRecentlyUsed) {
    // Three images a third of the budget and a little more each, used three, two and one hours
    // ago: a pixel, then bytes after its end that only the disk sees.
    const size_t size = static_cast<size_t>(RZWebImageCache::kFolderByteBudget / 3) + 100000;
    const std::string folder = RZWebImageCache::cacheFolder();
    ASSERT_TRUE(plat::FileManager::createDirectory(folder, true));
    std::vector<std::string> names;
    plat::Value index = plat::Value::object();
    for (int i = 0; i < 3; ++i) {
        const std::string bytes = png + std::string(size - png.size(), static_cast<char>(i));
        names.push_back(sha1(bytes));
        std::ofstream(folder + "/" + names[i], std::ios::binary) << bytes;
        ASSERT_TRUE(
            RZSetModificationDate(folder + "/" + names[i], plat::Clock::wallTime() - (3 - i) * 3600.0));
        index[names[i]] = names[i];
    }
    plat::UserDefaults::standardUserDefaults().setObject(RZWebImageCache::kIndexKey, index);
    // The oldest is used again (from disk), then a new image is stored.
    EXPECT_TRUE(load("/none", names[0]));
    EXPECT_TRUE(load("/image.png", sha1(png)));
    EXPECT_EQ(gets, 1);
    int64_t total = 0;
    for (const auto& entry : plat::FileManager::entriesOfDirectory(folder, false)
                                 .value_or(std::vector<plat::FileManager::Entry>{}))
        total += entry.size;
    EXPECT_LE(total, RZWebImageCache::kFolderByteBudget);
    EXPECT_TRUE(plat::FileManager::fileExists(folder + "/" + names[0])) << "used again, so kept";
    EXPECT_FALSE(plat::FileManager::fileExists(folder + "/" + names[1])) << "used longest ago";
    EXPECT_TRUE(plat::FileManager::fileExists(folder + "/" + names[2]));
    EXPECT_TRUE(plat::FileManager::fileExists(folder + "/" + sha1(png)));
}

// What a server sends is kept only once it has decoded: a body that is no image, or is cut
// short, or decodes to more than an ad may show, is neither stored nor indexed.
TEST_F(RZWebImageCacheTest, ABodyIsStoredOnlyOnceItDecodes) {
    const std::string whole = adstest::blankPNG(300, 200, "whole");
    const std::string jpeg = adstest::jpegOf(16, 16, 3, std::vector<uint8_t>(16 * 16 * 3, 0x80));
    struct Case {
        const char* what;
        std::string bytes;
        bool kept;
    };
    const Case cases[] = {
        {"a PNG", whole, true},
        {"a JPEG", jpeg, true},
        {"text", std::string(5000, 't'), false},
        {"a PNG cut short", whole.substr(0, whole.size() / 2), false},
        {"a PNG header and nothing else", whole.substr(0, 40), false},
        {"a JPEG cut short", jpeg.substr(0, jpeg.size() / 3), false},
        {"a PNG larger than an ad shows", adstest::blankPNG(4096, 4096, "large"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        adstest::clearCachesAndPreferences();
        server.on("GET", "/body", [bytes = c.bytes](const auto&) {
            return testsupport::HttpReply{200, "image/png", bytes, {}};
        });
        auto image = load("/body", sha1(c.bytes));
        EXPECT_EQ(static_cast<bool>(image), c.kept);
        EXPECT_EQ(plat::FileManager::fileExists(RZWebImageCache::cacheFolder() + "/" + sha1(c.bytes)),
                  c.kept);
        const plat::Value index =
            plat::UserDefaults::standardUserDefaults().dictionaryForKey(RZWebImageCache::kIndexKey);
        EXPECT_EQ(index.is_object() && index.contains(sha1(c.bytes)), c.kept);
    }
}

namespace {

// Runs `n` jobs on the background queue that each wait for all the others to have started:
// true when all `n` ran at once. Workers already idle take them; busy ones make the pool grow.
bool runTogether(int n) {
    auto started = std::make_shared<std::atomic<int>>(0);
    auto gate = std::make_shared<testsupport::Gate>();
    auto met = std::make_shared<std::atomic<bool>>(false);
    for (int i = 0; i < n; ++i)
        plat::DispatchQueue::global(plat::DispatchQueue::Priority::Background).async([=] {
            if (++*started == n) {
                *met = true;
                gate->release();
            }
            gate->wait(std::chrono::seconds(30));
        });
    return gate->wait(std::chrono::seconds(30)) && met->load();
}

// The jobs of runTogether have returned once their gate opens, but their workers count busy
// until each waits again; jobs submitted before then make the pool grow. True when at least `n`
// workers wait.
bool idleWorkersReach(int n) {
    return adstest::runMainUntil([n] { return plat::detail::WorkerPool::shared().idleCount() >= n; }, 30);
}

} // namespace

// However many images are asked at once, only so many bodies are fetched or held at a time, and
// the loads waiting for their turn, to download or to decode, hold no thread.
TEST_F(RZWebImageCacheTest, OnlySoManyBodiesAreInFlightAndWaitingLoadsHoldNoThread) {
    constexpr int kLoads = 24;
    auto gate = std::make_shared<testsupport::Gate>();
    testsupport::OpenAtEnd opened{gate};
    std::atomic<int> inside{0}, most{0};
    std::vector<std::string> bodies;
    for (int i = 0; i < kLoads; ++i)
        bodies.push_back(adstest::blankPNG(700, 700, "icon " + std::to_string(i)));
    for (int i = 0; i < kLoads; ++i)
        server.on("GET", "/icon" + std::to_string(i), [&, gate, bytes = bodies[i]](const auto&) {
            most = std::max(most.load(), ++inside);
            gate->wait(std::chrono::seconds(60));
            --inside;
            return testsupport::HttpReply{200, "image/png", bytes, {}};
        });
    // Twice as many workers idle as there are loads: their short steps, and other work of the
    // process, find one without the pool growing, unless the loads waiting hold some.
    constexpr int kWorkers = 2 * kLoads;
    ASSERT_TRUE(runTogether(kWorkers));
    ASSERT_TRUE(idleWorkersReach(kWorkers));
    const int workersBefore = plat::detail::WorkerPool::shared().threadCount();
    plat::DispatchGroup group;
    std::atomic<int> images{0};
    std::vector<RZWebImageCache::ImagePtr> kept(kLoads); // as a view keeps its icons
    std::mutex keptMutex;
    for (int i = 0; i < kLoads; ++i)
        RZWebImageCache::sharedCache().loadImageWithURL(
            server.url("/icon" + std::to_string(i)), sha1(bodies[i]),
            [&, i](RZWebImageCache::ImagePtr image) {
                images += image ? 1 : 0;
                std::lock_guard lock(keptMutex);
                kept[i] = image;
            },
            &group);
    ASSERT_TRUE(runMainUntil([&] { return inside.load() == RZWebImageCache::kBodiesInFlight; }));
    auto ran = std::make_shared<std::atomic<bool>>(false);
    plat::DispatchQueue::global(plat::DispatchQueue::Priority::Background).async([ran] { *ran = true; });
    EXPECT_TRUE(runMainUntil([&] { return ran->load(); }, 10));
    EXPECT_EQ(server.requestCount(), static_cast<size_t>(RZWebImageCache::kBodiesInFlight))
        << "more bodies asked for than may be in flight";
    // The loads waiting their turn hold no worker: nearly as many jobs as there were idle
    // workers still run at once, and the pool grows by a few at most (steps of the loads still
    // running on a slow machine, other work of the process), not by one for each load waiting.
    constexpr int kOthers = 8;
    EXPECT_TRUE(idleWorkersReach(kWorkers - kOthers)) << "workers are held by loads waiting their turn";
    EXPECT_TRUE(runTogether(kWorkers - kOthers));
    EXPECT_LE(plat::detail::WorkerPool::shared().threadCount(), workersBefore + kOthers)
        << "workers were held by loads waiting their turn";
    gate->release();
    std::atomic<bool> notified{false};
    group.notify(plat::DispatchQueue::main(), [&] { notified = true; });
    ASSERT_TRUE(runMainUntil([&] { return notified.load(); }, 60));
    EXPECT_EQ(images, kLoads);
    EXPECT_LE(most, RZWebImageCache::kBodiesInFlight);
    // Icons of 700 x 700 kept as a view keeps them hold no decoded pixels until drawn.
    std::lock_guard lock(keptMutex);
    for (const auto& image : kept) {
        ASSERT_TRUE(image);
        EXPECT_FALSE(image->pixelsDecoded());
        EXPECT_EQ(image->pixelWidth(), 700);
    }
    const auto bitmap = kept[0]->textureBitmap(false);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width, 700u);
}

// Loads whose caller gave up on them (a list that is gone) fetch nothing once their turn comes:
// they hold up no other caller's images behind them.
TEST_F(RZWebImageCacheTest, LoadsNoLongerWantedAskNothingAndHoldUpNoOtherLoad) {
    constexpr int kHeld = RZWebImageCache::kBodiesInFlight, kGivenUp = 6;
    auto gate = std::make_shared<testsupport::Gate>();
    testsupport::OpenAtEnd opened{gate};
    std::atomic<int> held{0};
    server.on("GET", "/held.png", [this, gate, &held](const auto&) {
        ++held;
        gate->wait(std::chrono::seconds(60));
        return testsupport::HttpReply{200, "image/png", png, {}};
    });
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    plat::DispatchGroup group;
    std::atomic<int> images{0}, none{0};
    auto count = [&](RZWebImageCache::ImagePtr image) { ++(image ? images : none); };
    for (int i = 0; i < kHeld; ++i)
        RZWebImageCache::sharedCache().loadImageWithURL(server.url("/held.png") + "?" + std::to_string(i), "",
                                                        count, &group);
    ASSERT_TRUE(runMainUntil([&] { return held.load() == kHeld; }));
    for (int i = 0; i < kGivenUp; ++i)
        RZWebImageCache::sharedCache().loadImageWithURL(
            server.url("/held.png") + "?later" + std::to_string(i), "", count, &group, 0,
            [wanted] { return wanted->load(); });
    RZWebImageCache::sharedCache().loadImageWithURL(server.url("/image.png"), "", count, &group);
    wanted->store(false); // the list that asked for them is gone
    gate->release();
    std::atomic<bool> notified{false};
    group.notify(plat::DispatchQueue::main(), [&] { notified = true; });
    ASSERT_TRUE(runMainUntil([&] { return notified.load(); }, 60));
    EXPECT_EQ(held.load(), kHeld) << "loads given up were fetched";
    EXPECT_EQ(gets.load(), 1) << "the other caller's image was not fetched";
    EXPECT_EQ(images.load(), kHeld + 1);
    EXPECT_EQ(none.load(), kGivenUp);
}

// An image handed over undecoded reads its file when it is drawn: while it lives, the folder's
// budget does not take that file, however long ago it was last used.
TEST_F(RZWebImageCacheTest, TheFileOfALargeImageStillInUseOutlivesTheFoldersBudget) {
    const std::string large = adstest::blankPNG(1000, 800, "in use");
    server.on("GET", "/large.png", [large](const auto&) {
        return testsupport::HttpReply{200, "image/png", large, {}};
    });
    auto image = load("/large.png", sha1(large));
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->pixelsDecoded());
    const std::string path = RZWebImageCache::cacheFolder() + "/" + sha1(large);
    ASSERT_TRUE(RZSetModificationDate(path, plat::Clock::wallTime() - 5 * 86400.0));
    // Older images fill the folder past its budget; a new one is stored.
    const std::string filler =
        png + std::string(static_cast<size_t>(RZWebImageCache::kFolderByteBudget), 'f');
    ASSERT_TRUE(
        plat::FileManager::writeAtomically(RZWebImageCache::cacheFolder() + "/" + sha1(filler), filler));
    EXPECT_TRUE(load("/image.png", sha1(png)));
    EXPECT_TRUE(plat::FileManager::fileExists(path)) << "the file of an image in use went";
    EXPECT_FALSE(plat::FileManager::fileExists(RZWebImageCache::cacheFolder() + "/" + sha1(filler)));
    const auto bitmap = image->textureBitmap(false);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width, 1000u);
    // Once no image of it lives, the file is the folder's to remove like any other.
    image.reset();
    ASSERT_TRUE(
        plat::FileManager::writeAtomically(RZWebImageCache::cacheFolder() + "/" + sha1(filler), filler));
    ASSERT_TRUE(
        RZSetModificationDate(RZWebImageCache::cacheFolder() + "/" + sha1(filler), plat::Clock::wallTime()));
    const std::string other = adstest::blankPNG(10, 10, "other");
    server.on("GET", "/other.png", [other](const auto&) {
        return testsupport::HttpReply{200, "image/png", other, {}};
    });
    EXPECT_TRUE(load("/other.png", sha1(other)));
    EXPECT_FALSE(plat::FileManager::fileExists(path));
}
