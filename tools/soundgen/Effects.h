#pragma once
// The game's sound effects, synthesized: one entry per effect file the game loads.
#include <string>
#include <vector>

#include "Dsp.h"

namespace soundgen {

struct Effect {
    std::string name;         // file name without ".caf"
    Signal (*make)(Rng& rng); // renders the effect at 44.1 kHz
    double peak;              // peak level of the written file, 0..1
};

const std::vector<Effect>& effects();

} // namespace soundgen
