#pragma once
// Small synthesis kit for the sound generator: a seeded random source, filters, a reverb, band-limited
// wavetables and the signal buffer every generator fills. Everything is plain double arithmetic (the
// elementary functions from DetMath) with no time or address dependence, so every run, build type
// and CPU produces the same samples.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "DetMath.h"

namespace soundgen {

// splitmix64: tiny, fast and fully specified, unlike rand().
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next();
    double uniform();                   // [0, 1)
    double range(double lo, double hi); // [lo, hi)
    double bipolar() { return uniform() * 2.0 - 1.0; }
    int below(int n); // [0, n)
    bool chance(double p) { return uniform() < p; }

private:
    uint64_t state_;
};

// Seeds come from the output's name, so every file is independent of generation order.
uint64_t seedFor(std::string_view name);

struct Signal {
    int rate = 44100;
    std::vector<double> left;
    std::vector<double> right; // empty for mono

    Signal(int sampleRate, size_t frames, bool stereo);
    bool stereo() const { return !right.empty(); }
    size_t frames() const { return left.size(); }
    // Adds a mono sample at frame i with an equal-power pan (-1 left .. 1 right).
    void addPanned(size_t i, double value, double pan) { add(i, value, panGains(pan)); }
    struct Gains {
        double left, right;
    };
    static Gains panGains(double pan);
    void add(size_t i, double value, Gains gains);
};

double midiToHz(double note);
using dm::kPi;

// Robert Bristow-Johnson's biquads, direct form I.
class Biquad {
public:
    enum class Type { LowPass, HighPass, BandPass };
    Biquad() = default;
    Biquad(Type type, double freq, double q, int rate) { set(type, freq, q, rate); }
    void set(Type type, double freq, double q, int rate);
    double process(double x);

private:
    double b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
    double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// A stereo room: parallel damped combs into series allpasses, with the right channel's delays
// spread a little so the tail is wide.
class Reverb {
public:
    Reverb(int rate, double roomSize, double damping);
    void process(double in, double& outLeft, double& outRight);
    double processMono(double in); // the left channel only, for mono output

private:
    struct Comb {
        std::vector<double> line;
        size_t pos = 0;
        double store = 0;
    };
    struct Allpass {
        std::vector<double> line;
        size_t pos = 0;
    };
    double tick(Comb& c, double in) const;
    static double tick(Allpass& a, double in);

    double feedback_;
    double damping_;
    std::vector<Comb> combs_[2];
    std::vector<Allpass> allpasses_[2];
};

// One cycle of a harmonic spectrum, with only the partials below the Nyquist limit of the note it
// plays, so high notes do not alias. Tables are built once per partial count.
class Wavetable {
public:
    static constexpr size_t kSize = 2048;
    explicit Wavetable(std::vector<double> spectrum) : spectrum_(std::move(spectrum)) {}
    // The table for notes up to `freq` Hz: kSize + 1 samples, the last repeating the first.
    const float* tableFor(double freq, int rate);
    // phase in cycles, [0, 1)
    static double lookup(const float* table, double phase) {
        const double pos = phase * kSize;
        const size_t i = static_cast<size_t>(pos);
        const double frac = pos - static_cast<double>(i);
        return table[i] + (table[i + 1] - table[i]) * frac;
    }

private:
    std::vector<double> spectrum_; // amplitude of partial k+1
    std::map<int, std::vector<float>> tables_;
};

// Saw with a polynomial band-limited step, for voices whose pitch glides.
double polyBlepSaw(double phase, double increment);

// Renders a white-noise burst shaped by exp(-t/decay) after a short linear attack.
std::vector<double> noiseBurst(Rng& rng, int rate, double seconds, double attack, double decay);

} // namespace soundgen
