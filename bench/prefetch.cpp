// The prefetch cache's cycle over a cache of N files already on disk and all listed again by the
// ad server: the report of what is cached (localAssets) and the alignment with the listing
// (updateLocalAssetsWithNewDict), per cycle. Files are what the cycle asks the disk about, so
// this is mostly the file system calls it makes for each entry (`strace -c -f` shows them).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ads/net/RZVideoPrefetcher.h"
#include "platform/Paths.h"
#include "platform/Value.h"

namespace {

class QuietContext : public ads::RZPrefetchContext {
public:
    int64_t cacheMaxBytes() const override { return 1ll << 40; }
};

void BM_PrefetchCycle(benchmark::State& state) {
    const auto files = static_cast<int>(state.range(0));
    const std::string home = std::filesystem::temp_directory_path().string() + "/bench-prefetch-" +
                             std::to_string(::getpid());
    std::filesystem::remove_all(home);
    setenv("PINGPONG_HOME", home.c_str(), 1);
    ads::RZVideoPrefetcher::setContext(std::make_shared<QuietContext>());
    auto prefetcher = ads::RZVideoPrefetcher::create();
    plat::Value listing = plat::Value::object();
    listing["videos"] = plat::Value::array();
    for (int i = 0; i < files; ++i) {
        const std::string name = "clip" + std::to_string(i) + ".mp4";
        std::ofstream(ads::RZVideoPrefetcher::videosFolder() + "/" + name) << std::string(512, 'v');
        listing["videos"].push_back({{"name", name}, {"value", "http://127.0.0.1:9/" + name}});
    }
    prefetcher->localAssets(true); // the first cycle finds the files
    prefetcher->updateLocalAssetsWithNewDict(listing);
    for (auto _ : state) {
        plat::Value report = prefetcher->localAssets(true);
        prefetcher->updateLocalAssetsWithNewDict(listing);
        benchmark::DoNotOptimize(report);
    }
    if (prefetcher->localAssets(false)["videos"].size() != static_cast<size_t>(files))
        state.SkipWithError("the cached files were not all reported");
    state.SetItemsProcessed(state.iterations() * files);
    prefetcher.reset();
    std::filesystem::remove_all(home);
}
BENCHMARK(BM_PrefetchCycle)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
// A fixed count, for counting the system calls of 50 cycles over 100 files (plus one to set up).
BENCHMARK(BM_PrefetchCycle)->Arg(100)->Iterations(50)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
