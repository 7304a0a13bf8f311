#pragma once
// The room, in bytes, that a web page's resources fetched by the program take while they are on
// their way (WebView::ResourcePolicy::room): the page's keeper supplies it from a budget of its
// own, so that those bytes count where its other transfers do. Main thread.
#include <cstdint>
#include <memory>

namespace plat::ui {

class ResourceRoom {
public:
    virtual ~ResourceRoom() = default;
    // The bytes a reservation could take now.
    virtual uint64_t room() const = 0;
    // Holds `bytes` until the returned hold goes; null, and nothing held, when the room is short.
    virtual std::shared_ptr<void> reserve(uint64_t bytes) = 0;
};

} // namespace plat::ui
