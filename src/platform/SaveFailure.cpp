#include "platform/SaveFailure.h"

#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

namespace plat {

void reportSaveFailure(const std::string& path, const std::string& reason) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    Value info{{"path", path}, {"folder", folder}, {"reason", reason}};
    DispatchQueue::main().async([info = std::move(info)] {
        NotificationCenter::defaultCenter().post(kSaveFailedNotification, nullptr, info);
    });
}

} // namespace plat
