#pragma once
// A view that reports a touch ending inside it. Main thread only.
#include <functional>

#include "platform/ui/View.h"

namespace ads {

class RZTouchCallbackView : public plat::ui::View {
public:
    using TouchUpCallback = std::function<void(const plat::ui::Event&)>;
    using View::View;
    TouchUpCallback touchUpCallback;
    void setTouchUpCallback(TouchUpCallback c) { touchUpCallback = std::move(c); }
    // Ended touches are not passed on.
    void touchesEnded(const plat::ui::TouchSet& touches, const plat::ui::Event& event) override;
};

} // namespace ads
