#pragma once
// Colours that ad responses give as hexadecimal text: "#RGB", "#ARGB", "#RRGGBB" or
// "#AARRGGBB" (every "#" removed, any case, alpha 1 when absent). The text comes from the ad
// server, so a bad one never ends the process: another length or a digit that is not
// hexadecimal reads as nothing, with an error named "Invalid color value" for callers that
// report it, and the callers that draw put their default colour in its place with a warning in
// the log. The ad views and the ad client both read colours here. Any thread.
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/gfx/Geometry.h"

namespace ads {

class RZColor {
public:
    static constexpr const char* kInvalidName = "Invalid color value";
    static constexpr const char* kInvalidReason =
        "Color value %s is invalid.  It should be a hex value of the form #RBG, #ARGB, #RRGGBB, or #AARRGGBB";
    static constexpr const char* kErrorDomain = "RZColorErrorDomain";

    // nullopt (and `error` filled when given) for a length other than 3, 4, 6 or 8 or a digit
    // that is not hexadecimal.
    static std::optional<plat::Color> colorWithHexString(const std::string& text,
                                                         plat::Error* error = nullptr);
    // The colour of `text`, or `fallback` with a warning naming `what` ("text-color").
    static plat::Color colorWithHexString(const std::string& text, const plat::Color& fallback,
                                          const char* what);
};

} // namespace ads
