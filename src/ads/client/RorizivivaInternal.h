#pragma once
// What the parts of Roriziviva share (Roriziviva*.cpp), and nothing outside them:
//   Roriziviva.cpp          creation, the start and its rounds, the audio and orientation listeners
//   RorizivivaAdCalls.cpp   the host's ad calls, and the roads' calls kept for the units and tests
//   RorizivivaSettings.cpp  the host's settings, the framework and mediation texts, orientations
//   RorizivivaContexts.cpp  what the layers below read of the facade: the request, prefetch and
//                           presentation contexts, and the ad roads' view of it
// The ad roads themselves are RorizivivaAdRoads*.cpp, behind their own header.
#include <memory>
#include <string>

#include "ads/client/Roriziviva.h"
#include "ads/client/RorizivivaAdRoads.h"

namespace ads {

class RZClientContext;
class RZPrefetchContext;
class RZPresentationHost;

// What the ad roads read of the facade. Weakly: the roads outlive a facade that tests replace
// only as long as a request of theirs is under way.
class Roriziviva::RoadsFacade : public RorizivivaAdRoads::Facade {
public:
    explicit RoadsFacade(std::weak_ptr<Roriziviva> facade) : facade_(std::move(facade)) {}
    bool isCurrent() const override;
    bool sessionStarted() const override;
    bool initialized() const override;
    bool viewVisible() const override;
    bool autoCacheAds() const override;
    bool requestInterstitialsInFirstSession() const override;
    bool pauseClickForConfirmation() const override;
    bool prefetchVideoContent() const override;
    std::string framework() const override;
    unsigned long statusBarBehavior() const override;

private:
    std::weak_ptr<Roriziviva> facade_;
};

namespace roriziviva {

// The facade's side of the request road, the prefetch cache and the presentation layer, handed
// to them at init.
std::shared_ptr<RZClientContext> makeClientContext();
std::shared_ptr<RZPrefetchContext> makePrefetchContext();
std::shared_ptr<RZPresentationHost> makePresentationHost();
// The process-wide framework, mediation and wrapper texts, emptied when the facade is purged.
void resetProcessTexts();

} // namespace roriziviva
} // namespace ads
