#pragma once
// Where every failure of an ad ends: the host hears it through the delegate forwarder (a click
// error as a click failure, anything else as its kind's load failure), the error is recorded,
// and the broken cached ad of that location is dropped. Units other than the facade register
// how their cached ad is dropped. Runs on its caller's thread.
#include <functional>
#include <string>

#include "ads/client/RZHError.h"

namespace ads {

class RZHImpressionManager {
public:
    void impressionFailedWithError(const RZImpressionFacts& impression, const RZHError& error);
    void impressionTypeFailed(int type, const std::optional<std::string>& location, const RZHError& error);
    void removeInvalidImpressionOfType(int type, const std::optional<std::string>& location);
    void nofifyDelegateImpressionType(int type, const std::string& location, const RZHError& error);

    // How a unit (more apps 2, rewarded video 3) drops its cached ad of a location.
    static void setRemover(int type, std::function<void(const std::string&)> remover);

    // Tools that show an integrator why an ad failed: hears each load failure the host is told
    // of (the ad's type, its location, the whole error), on the failing caller's thread, just
    // before the host. Empty: none.
    using FailureObserver = std::function<void(int type, const std::string& location, const RZHError& error)>;
    static void setFailureObserver(FailureObserver observer);
};

} // namespace ads
