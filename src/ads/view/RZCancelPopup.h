#pragma once
// The one-shot question a native video ad asks before the user leaves it mid-play: a title, a
// message, a cancel button and a confirm button; the answer is true for the confirm button.
// The default shows the platform's two-button alert, for the ad client as for the showcase;
// tests install their own.
// Main thread only.
#include <functional>
#include <memory>
#include <string>

namespace ads {

class RZCancelPopup {
public:
    using Answer = std::function<void(bool confirmed)>;

    virtual ~RZCancelPopup() = default;
    static RZCancelPopup& shared();
    static void setShared(std::shared_ptr<RZCancelPopup> popup); // null: the view layer's alert

    virtual void show(const std::string& title, const std::string& message, const std::string& cancelTitle,
                      const std::string& confirmTitle, Answer answer);
};

} // namespace ads
