#pragma once
// Colours the ad response gives as hex strings: every "#" is dropped and the rest, case ignored,
// read as 3, 4, 6 or 8 hex digits (RGB, ARGB, RRGGBB, AARRGGBB; opaque without alpha). Anything
// else is refused with nullopt, never an exception: a bad colour from a server must not stop
// the program.
#include <optional>
#include <string>

#include "platform/gfx/Geometry.h"

namespace ads {

std::optional<plat::Color> colorWithHexString(const std::string& text);

} // namespace ads
