/*
 * Keeps one entry per path whose save failed in a mutex-guarded list: a report adds or refreshes
 * it and posts the same info through the main queue, a recovery removes it, and a late watcher
 * reads the oldest.
 */
#include "platform/SaveFailure.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

namespace plat {
namespace {

struct Outstanding {
    std::mutex mutex;
    std::vector<std::pair<std::string, Value>> failures; // path, user info; oldest first
};

Outstanding& outstanding() {
    static Outstanding* o = new Outstanding(); // never destroyed: stores save during exit
    return *o;
}

} // namespace

void reportSaveFailure(const std::string& path, const std::string& reason) {
    const size_t slash = path.find_last_of('/');
    // "saves/a" gives "saves", "a" gives "." and "/a" gives "/", where substr(0, 0) would be
    // empty.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    Value info{{"path", path}, {"folder", folder}, {"reason", reason}};
    {
        Outstanding& o = outstanding();
        std::lock_guard<std::mutex> lock(o.mutex);
        bool known = false;
        for (auto& [p, i] : o.failures)
            if (p == path) {
                // A repeated failure takes the new reason but keeps its place, so the list stays
                // ordered by first failure.
                i = info;
                known = true;
            }
        if (!known)
            o.failures.emplace_back(path, info);
    }
    // Every report posts, repeats included; info is moved only now that the list has its copy.
    DispatchQueue::main().async([info = std::move(info)] {
        NotificationCenter::defaultCenter().post(kSaveFailedNotification, nullptr, info);
    });
}

void reportSaveRecovered(const std::string& path) {
    Outstanding& o = outstanding();
    std::lock_guard<std::mutex> lock(o.mutex);
    std::erase_if(o.failures, [&](const auto& f) { return f.first == path; });
}

std::optional<Value> outstandingSaveFailure() {
    Outstanding& o = outstanding();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (o.failures.empty())
        return std::nullopt;
    return o.failures.front().second;
}

} // namespace plat
