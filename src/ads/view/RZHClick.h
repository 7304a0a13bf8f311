#pragma once
// A click on an ad as a view reports it: an optional URL (none: the ad client takes the
// response's link), extra data for the client, the tap's coordinates ("x", "y", "w", "h") and
// whether the URL must open in the outside browser. The ad client fills in the rest: whether
// the URL is a deep link the system can open, and the store id of the advertised application.
#include <optional>
#include <string>

#include "platform/Value.h"

namespace ads {

struct RZHClick {
    std::optional<std::string> url;
    plat::Value moreData = plat::Value::object();
    plat::Value coordinates = plat::Value::object();
    bool shouldOpenInSafari = false;
    bool deepLinkActive = false;
    std::optional<std::string> iTunesId;

    static RZHClick initWithMoreData(plat::Value moreData) {
        RZHClick c;
        c.moreData = std::move(moreData);
        return c;
    }
    static RZHClick initWithUrl(std::optional<std::string> url, plat::Value moreData, plat::Value coordinates,
                                bool shouldOpenInSafari) {
        RZHClick c;
        c.url = std::move(url);
        c.moreData = std::move(moreData);
        c.coordinates = std::move(coordinates);
        c.shouldOpenInSafari = shouldOpenInSafari;
        return c;
    }
};

} // namespace ads
