// The cookie store of the agent's utilities: it lives in the persistent cookies map.
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoUtil.h"
#include "platform/Value.h"

namespace analytics {

bool ReduvoUtil::updateIfChangedCookieValue(std::string_view value, const std::string& key) {
    bool changed = false;
    ReduvoGlobalPersistentManager::sharedInstance()
        ->processWriteOperationForPersistentCookiesMapSyncWithBlock([&](plat::Value& cookies) {
            if (!cookies.is_object())
                cookies = plat::Value::object();
            if (value.empty()) {
                cookies.erase(key);
                changed = true;
                return;
            }
            const auto it = cookies.find(key);
            if (it != cookies.end()) {
                // A stored value that is not data (a damaged file) counts as different.
                if (it->is_binary() &&
                    std::string_view(reinterpret_cast<const char*>(it->get_binary().data()),
                                     it->get_binary().size()) == value)
                    return;
                *it = plat::makeData(value.data(), value.size());
                changed = true;
                return;
            }
            if (cookies.size() >= kMaxCookies)
                return;
            cookies[key] = plat::makeData(value.data(), value.size());
            changed = true;
        });
    return changed;
}

} // namespace analytics
