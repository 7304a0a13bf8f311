#include "analytics/ReduvoUtil.h"

#include "platform/Error.h"
#include "platform/KeyedArchiver.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"

// Archives kept in the preferences store instead of files. Apart from the rest of the utilities
// because the store brings the run loop with it.
namespace analytics {
namespace {

constexpr const char* kUnserializableFormat = "Unable to serialize object with error%s:";

} // namespace

bool ReduvoUtil::TVOS_archiveObject(const plat::Value& object, const std::string& path) {
    plat::Error error;
    const std::optional<std::string> archive = plat::KeyedArchiver::archivedData(object, &error);
    if (!archive) {
        log(2, kUnserializableFormat, error.localizedDescription().c_str());
        return false;
    }
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    defaults.setObject(path, plat::makeData(archive->data(), archive->size()));
    return defaults.synchronize();
}

std::optional<plat::Value> ReduvoUtil::unarchiveFromNSUserDefaultsWithPath(const std::string& path) {
    const plat::Value stored = plat::UserDefaults::standardUserDefaults().objectForKey(path);
    if (!plat::isData(stored))
        return std::nullopt;
    const auto& bytes = stored.get_binary();
    return plat::KeyedUnarchiver::unarchiveObjectWithData(std::string(bytes.begin(), bytes.end()));
}

} // namespace analytics
