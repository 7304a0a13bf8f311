#pragma once
// Encodes a canvas as PNG (RGBA with straight alpha, or RGB) or baseline JPEG and writes it
// atomically (temporary file, then rename), so a reader never sees half a file. The encoders
// write no time stamps: the same pixels always give the same bytes.
#include <string>

#include "ArtCatalog.h"
#include "Canvas.h"

namespace artgen {

// Empty on success, else what went wrong.
std::string writeImage(const std::string& path, Canvas& canvas, Format format);

} // namespace artgen
