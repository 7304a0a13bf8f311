#pragma once
// The get requests an ad unit has under way, one per location, with what each was for. A second
// request for a location joins the running one: a show outranks a cache, so the running
// request's answer is shown at once, in the show's view controller.
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ads {

template <typename Info> class RZPendingRequests {
public:
    // True when a request for the location is already under way (then `info` only replaces a
    // cache's); false when this is the first, now recorded.
    bool join(const std::string& location, const Info& info) {
        std::lock_guard lock(mutex_);
        auto [it, added] = pending_.try_emplace(location, info);
        if (!added && !info.shouldCache)
            it->second = info;
        return !added;
    }
    // What the finished request for the location was for, if one was under way.
    std::optional<Info> take(const std::string& location) {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(location);
        if (it == pending_.end())
            return std::nullopt;
        Info info = it->second;
        pending_.erase(it);
        return info;
    }

private:
    std::mutex mutex_;
    std::map<std::string, Info> pending_;
};

} // namespace ads
