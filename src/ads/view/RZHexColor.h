#pragma once
// Colours that ad responses give as hexadecimal text: "#RGB", "#ARGB", "#RRGGBB" or
// "#AARRGGBB" (every "#" removed, any case, alpha 1 when absent). The text comes from the ad
// server, so a bad one never ends the process: it reads as nothing, and the caller's default
// colour stands in with a warning in the log. Any thread.
#include <optional>
#include <string>

#include "platform/gfx/Geometry.h"

namespace ads {

class RZHexColor {
public:
    // nullopt for a length other than 3, 4, 6 or 8 or a digit that is not hexadecimal.
    static std::optional<plat::Color> colorWithHexString(const std::string& text);
    // The colour of `text`, or `fallback` with a warning naming `what` ("text-color").
    static plat::Color colorWithHexString(const std::string& text, const plat::Color& fallback,
                                          const char* what);
};

} // namespace ads
