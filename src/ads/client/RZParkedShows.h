#pragma once
// Shows asked for while the video prefetch cache is not ready yet, one per location. A cache
// request asked for then only retries later; a show is parked here, so the retried request for
// its location comes back as that show, in the view controller it was asked from (held weakly,
// never kept alive). Used by the interstitial roads and the rewarded unit with their request
// records (`shouldCache`, `viewController`). Any thread.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace plat::ui {
class ViewController;
}

namespace ads {

class RZParkedShows {
public:
    // Keeps the request for the location when it is a show; a later show replaces an earlier one.
    template <typename Info> void park(const std::string& location, const Info& info) {
        if (info.shouldCache)
            return;
        std::lock_guard lock(mutex_);
        parked_[location] = info.viewController;
    }
    // Turns the request for the location into the show parked for it, if one was, and forgets it.
    template <typename Info> void resume(const std::string& location, Info& info) {
        std::lock_guard lock(mutex_);
        auto it = parked_.find(location);
        if (it == parked_.end())
            return;
        info.shouldCache = false;
        info.viewController = it->second;
        parked_.erase(it);
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<plat::ui::ViewController>> parked_;
};

} // namespace ads
