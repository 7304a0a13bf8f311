#pragma once
// Match music and national anthems. The loops are built on a circular timeline (notes and reverb
// that run past the end wrap to the start), so the last sample leads straight into the first.
#include <string>
#include <vector>

#include "Dsp.h"

namespace soundgen {

constexpr int kMusicRate = 22050;

// "live_wire" for ordinary tables, then "music_<n>" for each themed table n.
std::vector<std::string> musicLoopNames();
Signal musicLoop(const std::string& name); // stereo, whole bars, about 30 s

constexpr int kAnthemCount = 40;
constexpr double kAnthemSeconds = 20.0;
Signal anthem(int country); // 1..40, mono, exactly kAnthemSeconds

} // namespace soundgen
