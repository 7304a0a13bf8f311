#pragma once
// The device identity the ad requests carry: the advertising and vendor identifiers and the
// tracking switch, and their combination into the base64 "identity" text. On this platform the
// advertising-identifier service exists but has no identifier and tracking is limited.
#include <optional>
#include <string>

#include "platform/ValueFwd.h"

namespace ads {

class RZIdentity {
public:
    static std::string hexIdentifier(); // the combined identifier
    // base64 of the pretty-printed JSON text of {"ifa": ..., "ifv": ...} (null where missing).
    static std::string combinedIdentifier();
    static std::optional<std::string> rzUniqueIdentifierForAdvertising();
    static std::optional<std::string> rzVendorSpecificIdentifier();
    static bool advertisingTrackingEnabled();
    // Whether the advertising-identifier service is there; warns on every look-up that misses.
    static bool getASIdentifierManagerClass();

    static constexpr const char* kAdSupportWarning =
        "WARNING: It looks like you've forgotten to link to the AdSupport framework.\n More information "
        "here:\n\t%s";
    static constexpr const char* kAdSupportHelpAddress =
        "https://developers.roriziviva.example/ios/adsupport";

    // Tests take the service away to see the client go without it.
    static void setAdSupportAvailableForTesting(bool available);
};

// Pretty-printed JSON as the platform writes it ("key" : value, two-space indents).
std::string prettyJSONDescription(const plat::Value& value);
// Standard base64 without line breaks.
std::string base64Encode(const std::string& bytes);

} // namespace ads
