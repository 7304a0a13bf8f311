#pragma once
// The full-screen modal controller in which the ad client can host a more-apps list: its view
// is the impression's more-apps view; it turns with every orientation the application
// declares and hides the status bar. Main thread only.
#include <memory>

#include "platform/ui/ViewController.h"

namespace ads {

class RZImpressionProtocol;
class RZNativeMoreAppsView;

class RZMoreAppsViewController : public plat::ui::ViewController {
public:
    // Null when the impression's view is no more-apps view.
    static std::shared_ptr<RZMoreAppsViewController> initWithImpression(RZImpressionProtocol& impression);
    explicit RZMoreAppsViewController(std::shared_ptr<RZNativeMoreAppsView> view);

    const std::shared_ptr<RZNativeMoreAppsView>& moreAppsView() const { return moreAppsView_; }
    bool shouldAutorotate() const { return true; }
    unsigned supportedInterfaceOrientations() const;
    bool prefersStatusBarHidden() const { return true; }
    bool shouldAutorotateToInterfaceOrientation(int) const { return true; }

private:
    std::shared_ptr<RZNativeMoreAppsView> moreAppsView_;
};

} // namespace ads
