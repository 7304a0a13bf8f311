#pragma once
// Turns a control's target-action into a callback that receives the sender. Made only with a
// callback: a wrapper without one would be a control action that silently does nothing, so
// there is no default constructor. Main thread only.
#include <functional>
#include <memory>

namespace plat::ui {
class Control;
}

namespace ads {

class RZActionWrapper {
public:
    using Callback = std::function<void(plat::ui::Control& sender)>;

    RZActionWrapper() = delete;
    explicit RZActionWrapper(Callback callback) : callback(std::move(callback)) {}
    static std::shared_ptr<RZActionWrapper> actionWrapperWithCallback(Callback callback) {
        return std::make_shared<RZActionWrapper>(std::move(callback));
    }

    void action(plat::ui::Control& sender) const {
        if (callback)
            callback(sender);
    }

    Callback callback;
};

} // namespace ads
