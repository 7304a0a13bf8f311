// Saves the five persistent maps in a loop until it is killed: each round writes the next state
// into every map, saves them, waits until the archives are written and prints the state's
// counter. It continues from the counter its files hold, as a restarted agent would.
#include <cstdio>

#include "../SaveLoopState.h"
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"

int main() {
    using analytics::ReduvoGlobalPersistentManager;
    using Map = ReduvoGlobalPersistentManager::Map;
    const Map maps[] = {Map::Globals, Map::Cookies, Map::Urls, Map::PulseUrls, Map::PulsePrepUrls};

    const auto store = analytics::ReduvoGlobalVariableStorage::sharedInstance();
    store->setApiKey(savelooptest::kApiKey);
    const auto manager = ReduvoGlobalPersistentManager::sharedInstance();
    long k = 0;
    manager->readSync(Map::Globals, [&](plat::Value& d) { k = d.value("counter", 0L); });
    for (;;) {
        const plat::Value state = savelooptest::stateFor(++k);
        for (Map map : maps)
            manager->write(map, [state](plat::Value& d) { d = state; });
        store->savePersistentGlobalsToDisk();
        for (Map map : maps)
            manager->writeSync(map, [](plat::Value&) {});
        std::printf("%ld\n", k);
        std::fflush(stdout);
    }
}
