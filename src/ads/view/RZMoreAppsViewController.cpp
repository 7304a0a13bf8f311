/*
 * Wraps an impression's more-apps view in a controller and takes the allowed orientations from the
 * presentation host.
 */
#include "ads/view/RZMoreAppsViewController.h"

#include "ads/view/RZNativeMoreAppsView.h"
#include "ads/view/RZPresentationHost.h"

namespace ads {

std::shared_ptr<RZMoreAppsViewController>
RZMoreAppsViewController::initWithImpression(RZImpressionProtocol& impression) {
    auto view = std::dynamic_pointer_cast<RZNativeMoreAppsView>(impression.view());
    // The cast gives null both for a missing view and for one of another type, so the constructor
    // is reached only with a real more-apps view.
    if (!view)
        return nullptr;
    return std::make_shared<RZMoreAppsViewController>(std::move(view));
}

RZMoreAppsViewController::RZMoreAppsViewController(std::shared_ptr<RZNativeMoreAppsView> view)
    : moreAppsView_(std::move(view)) {
    setView(moreAppsView_);
}

unsigned RZMoreAppsViewController::supportedInterfaceOrientations() const {
    return RZPresentationHost::shared().supportedOrientationsMask();
}

} // namespace ads
