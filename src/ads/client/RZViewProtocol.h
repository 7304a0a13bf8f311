#pragma once
// What the client itself calls of the ad presentation layer: an ad view's display check and
// audio hooks, the impression on screen, and the presenter's re-orientation. The presentation
// layer implements these; the client holds them only through these interfaces.
#include <memory>

namespace ads {

class RZViewProtocol {
public:
    virtual ~RZViewProtocol() = default;
    virtual bool canDisplay() = 0;
    virtual void audioInterruptShouldResume() = 0;
    virtual void audioRoutePhoneCall() = 0;
    virtual void audioRouteHeadphones() = 0;
};

// The impression on screen, as the facade sees it.
class RZShownImpression {
public:
    virtual ~RZShownImpression() = default;
    virtual int type() const = 0; // RZImpressionType
    virtual std::shared_ptr<RZViewProtocol> view() const = 0;
};

class RZPresenter {
public:
    virtual ~RZPresenter() = default;
    virtual void rotateImpression(RZShownImpression& impression, long orientation, bool animated) = 0;
    virtual void rotateLoadingView() = 0;
};

} // namespace ads
