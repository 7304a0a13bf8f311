#pragma once
// A click on an ad as a view reports it: an optional URL (none: the ad client takes the
// response's link), extra data for the client, the tap's coordinates ("x", "y", "w", "h") and
// whether the URL must open in the outside browser.
#include <optional>
#include <string>

#include "platform/Value.h"

namespace ads {

struct RZHClick {
    std::optional<std::string> url;
    plat::Value moreData = plat::Value::object();
    plat::Value coordinates = plat::Value::object();
    bool shouldOpenInSafari = false;
    // Set after the fact: the impression or in-play unit marks deep links into another
    // application, the facade fills in the store item of the advertised application.
    bool deepLinkActive = false;
    std::optional<std::string> iTunesId;
    // When the touch the click answers began (plat::Clock): the ad client counts the taps of one
    // gesture from it, however late a page reported the click. None: the click is the tap itself.
    std::optional<double> touchedAt;

    static RZHClick initWithMoreData(plat::Value moreData) {
        RZHClick c;
        c.moreData = std::move(moreData);
        return c;
    }
    static RZHClick initWithUrl(std::optional<std::string> url, plat::Value moreData, plat::Value coordinates,
                                bool shouldOpenInSafari) {
        return {std::move(url), std::move(moreData), std::move(coordinates), shouldOpenInSafari, false,
                std::nullopt,   std::nullopt};
    }
};

} // namespace ads
