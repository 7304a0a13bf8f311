#pragma once
// Writes a synthesized signal through libsndfile: 16-bit PCM in a CAF container, or MP3. The file
// appears under its name only once complete (written beside it, then renamed).
#include <filesystem>
#include <string>

#include "Dsp.h"

namespace soundgen {

enum class Container { Caf, Mp3 };

// Scales the signal so its loudest sample sits at `peak` of full scale. False with `error` set
// when the file cannot be written.
bool writeSound(const std::filesystem::path& path, const Signal& signal, double peak, Container container,
                std::string* error);

} // namespace soundgen
