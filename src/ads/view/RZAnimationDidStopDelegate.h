#pragma once
// Runs a block when a layer animation stops, with its finished flag.
#include <functional>
#include <memory>

#include "platform/ui/Layer.h"

namespace ads {

class RZAnimationDidStopDelegate {
public:
    using Callback = std::function<void(const plat::ui::LayerAnimation&, bool finished)>;

    static std::shared_ptr<RZAnimationDidStopDelegate>
    animationDidStopDelegateWithCallback(Callback callback) {
        auto d = std::make_shared<RZAnimationDidStopDelegate>();
        d->callback = std::move(callback);
        return d;
    }
    void animationDidStop(const plat::ui::LayerAnimation& animation, bool finished) const {
        if (callback)
            callback(animation, finished);
    }
    // Makes this delegate the animation's (the animation holds it while it lives).
    static void install(plat::ui::LayerAnimation& animation,
                        std::shared_ptr<RZAnimationDidStopDelegate> delegate) {
        animation.didStop = [delegate](const plat::ui::LayerAnimation& a, bool finished) {
            delegate->animationDidStop(a, finished);
        };
    }

    Callback callback;
};

} // namespace ads
