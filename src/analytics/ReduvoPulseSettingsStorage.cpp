// Where the settings live: the persistent globals map. Kept apart from the settings' own coding
// so that the decoder builds without the maps (its fuzzer does).
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoPulseSettings.h"
#include "analytics/ReduvoUtil.h"
#include "platform/Error.h"
#include "platform/Value.h"

namespace analytics {

// Reads and writes the one archived copy of the settings under its key in the globals map. Reading
// decodes a new object on each call, so callers do not share it and should keep the result rather
// than ask repeatedly. A missing key gives null silently, while an archive that cannot be decoded
// gives null and a log line.
std::shared_ptr<ReduvoPulseSettings> ReduvoPulseSettings::stored() {
    std::shared_ptr<ReduvoPulseSettings> out;
    ReduvoGlobalPersistentManager::sharedInstance()->readSync(
        ReduvoGlobalPersistentManager::Map::Globals, [&](plat::Value& map) {
            const auto it = map.find(ReduvoGlobalVariableStorage::kPulseSettingsKey);
            if (it == map.end())
                return;
            plat::Error error;
            out = initWithCoder(*it, &error);
            if (!out)
                ReduvoUtil::log(2, "The stored remote configuration cannot be read: %s",
                                error.localizedDescription().c_str());
        });
    return out;
}

void ReduvoPulseSettings::store(const std::shared_ptr<const ReduvoPulseSettings>& settings) {
    // The archive is made here, before the write is handed over, and the closure holds only that
    // archive. The write therefore does not depend on the settings object still being alive.
    auto archived = settings ? std::make_shared<plat::Value>(settings->encodeWithCoder()) : nullptr;
    ReduvoGlobalPersistentManager::sharedInstance()->write(
        ReduvoGlobalPersistentManager::Map::Globals, [archived](plat::Value& map) {
            if (archived)
                map[ReduvoGlobalVariableStorage::kPulseSettingsKey] = *archived;
            else
                map.erase(ReduvoGlobalVariableStorage::kPulseSettingsKey);
        });
}

} // namespace analytics
