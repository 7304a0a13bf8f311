// The analytics client's persistent globals map: saving it (on every session pause and end, and
// after every upload answer that changed cookies), its archive alone, and the synchronous read
// behind each persisted setting. Runs in a home folder of its own, removed at exit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoUtil.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace {

using analytics::ReduvoGlobalPersistentManager;
using analytics::ReduvoGlobalVariableStorage;
using Map = ReduvoGlobalPersistentManager::Map;

// The six settings, a stored remote configuration with two callbacks, and the digests of 20
// tracked device properties.
plat::Value typicalGlobals() {
    plat::Value callbacks = plat::Value::object();
    for (int id = 1; id <= 2; ++id)
        callbacks[std::to_string(id)] = {{plat::kClassTag, "ReduvoPulseCallback"},
                                         {"url", "https://partner.example.com/cb?ev=%{event}&id=%{fl.id}"},
                                         {"method", "GET"},
                                         {"headers", {{"x-partner", "game"}}}};
    plat::Value g = {{"maxBitRateKbps", 500},
                     {"appInstallProcessDone", true},
                     {"guidAsIDForSessionReports", "9F1C3A0E-2B7D-4E55-8C1A-6D0F2E3B4A5C"},
                     {"analyticsEnabled", true},
                     {"logLevel", 0},
                     {"isAdTrackingEnabled", true},
                     {"pulseSettings",
                      {{plat::kClassTag, "ReduvoPulseSettings"},
                       {"nextRefreshTTL", 1765000000000},
                       {"expirationTTL", 1766000000000},
                       {"callbacks", callbacks},
                       {"analytics", {{"analytics_enabled", true}, {"max_session_properties", 10}}}}}};
    for (int i = 0; i < 20; ++i)
        g[analytics::ReduvoUtil::md5String("property" + std::to_string(i))] =
            analytics::ReduvoUtil::md5String("value" + std::to_string(i));
    return g;
}

std::shared_ptr<ReduvoGlobalPersistentManager> filledManager() {
    ReduvoGlobalVariableStorage::sharedInstance()->setApiKey("BENCHKEY");
    const auto manager = ReduvoGlobalPersistentManager::sharedInstance();
    const plat::Value globals = typicalGlobals();
    manager->writeSync(Map::Globals, [&](plat::Value& map) { map = globals; });
    return manager;
}

// Archive, temporary file, fsync, rename, fsync of the folder; waited for.
void BM_SaveGlobalsMap(benchmark::State& state) {
    const auto manager = filledManager();
    for (auto _ : state) {
        manager->save(Map::Globals);
        manager->writeSync(Map::Globals, [](plat::Value&) {});
    }
    state.counters["fileBytes"] =
        static_cast<double>(std::filesystem::file_size(manager->filePath(Map::Globals)));
}
BENCHMARK(BM_SaveGlobalsMap)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same without the disk: the keyed archive of the map.
void BM_ArchiveGlobalsMap(benchmark::State& state) {
    const plat::Value globals = typicalGlobals();
    size_t size = 0;
    for (auto _ : state) {
        const auto bytes = plat::KeyedArchiver::archivedData(globals);
        size = bytes->size();
        benchmark::DoNotOptimize(bytes->data());
    }
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ArchiveGlobalsMap)->Unit(benchmark::kMicrosecond);

// A persisted setting's getter: one synchronous read of the globals map.
void BM_ReadPersistedSetting(benchmark::State& state) {
    filledManager();
    const auto store = ReduvoGlobalVariableStorage::sharedInstance();
    for (auto _ : state)
        benchmark::DoNotOptimize(store->maxBitRateKbps());
}
BENCHMARK(BM_ReadPersistedSetting)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    std::string pattern = (std::filesystem::temp_directory_path() / "pingpong-bench-XXXXXX").string();
    const char* home = mkdtemp(pattern.data());
    if (!home)
        return 2;
    setenv("PINGPONG_HOME", home, 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ReduvoGlobalPersistentManager::purgeSharedInstance();
    ReduvoGlobalVariableStorage::cleanup();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
