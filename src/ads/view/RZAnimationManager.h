#pragma once
// Turns the animation type an ad server sends with an ad into a layer animation: one catalogue
// to bring a view in, one to take it out, and a catalogue of transitions. Types: 1 swing,
// 2 (and any other) pop / shrink, 3 drop / fall, 4 top, 5 bottom, 6 fade, 7 instant fade,
// 8 left, 9 right. None changes the layer's model values. Main thread only.
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Layer.h"

namespace ads {

class RZAnimationManager {
public:
    static constexpr double kDefaultDuration = 0.2555;
    static constexpr double kPerspective = -1.0 / 1500;
    using Configuration = std::function<void(plat::ui::LayerAnimation&)>;

    static std::shared_ptr<plat::ui::LayerAnimation>
    transitionInWithAnimationType(int type, plat::ui::Layer& layer, double duration = kDefaultDuration,
                                  const Configuration& configure = {});
    static std::shared_ptr<plat::ui::LayerAnimation>
    transitionOutWithAnimationType(int type, plat::ui::Layer& layer, double duration = kDefaultDuration,
                                   const Configuration& configure = {});

    // A system transition: its kind ("moveIn", "push", "reveal", "fade") and direction ("fromTop",
    // "fromBottom", "fromLeft", "fromRight"), shown as a slide or fade under the key "transition".
    struct Transition {
        std::string type, subtype;
        double duration = kDefaultDuration;
    };
    static Transition transitionWithAnimationType(int type, plat::ui::Layer& layer,
                                                  double duration = kDefaultDuration,
                                                  const Configuration& configure = {});
};

} // namespace ads
