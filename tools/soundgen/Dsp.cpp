/*
 * Builds the sample-level tools that the sound generators share. Random draws and note frequencies
 * feed oscillators and noise bursts, whose samples pass through filters and are summed into a
 * signal buffer. The random source, the biquad, the reverb and the wavetable cache carry state
 * from call to call, so output depends on call order as well as arguments. Filters and reverb must
 * therefore see samples one by one in time order, with one instance per independent stream.
 */
#include "Dsp.h"

#include <algorithm>
#include <cmath>

namespace soundgen {

uint64_t Rng::next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double's significand holds, so the largest result is 1 -
// 2^-53 and 1.0 cannot come out.
double Rng::uniform() {
    return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

double Rng::range(double lo, double hi) {
    return lo + (hi - lo) * uniform();
}

// With n of 1 or less no number is drawn, so the random stream does not advance; zero and negative
// n are also kept away from the modulo.
int Rng::below(int n) {
    return n <= 1 ? 0 : static_cast<int>(next() % static_cast<uint64_t>(n));
}

uint64_t seedFor(std::string_view name) {
    uint64_t h = 0xcbf29ce484222325ull; // FNV-1a
    // The unsigned type matters: a signed char above 0x7F would sign-extend and flip the upper
    // bits of the hash.
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

Signal::Signal(int sampleRate, size_t frames, bool stereo) : rate(sampleRate), left(frames, 0.0) {
    if (stereo)
        right.assign(frames, 0.0);
}

// Gains are scaled by sqrt(2) so that the centre is unity: pan 0 gives turn 0.125 and 0.7071 *
// 1.4142 = 1 on both sides, while pan -1 gives 1.414 and 0. The squares sum to 2 at every
// position.
Signal::Gains Signal::panGains(double pan) {
    const double turn = (std::clamp(pan, -1.0, 1.0) + 1.0) / 8.0; // a quarter turn across the field
    return {dm::sinCycles(turn + 0.25) * std::sqrt(2.0), dm::sinCycles(turn) * std::sqrt(2.0)};
}

// Frames past the end are dropped, so callers may let a sound run over the buffer. A mono signal
// ignores the gains.
void Signal::add(size_t i, double value, Gains gains) {
    if (i >= left.size())
        return;
    if (!stereo()) {
        left[i] += value;
        return;
    }
    left[i] += value * gains.left;
    right[i] += value * gains.right;
}

double midiToHz(double note) {
    return 440.0 * dm::pow(2.0, (note - 69.0) / 12.0);
}

// Replaces the coefficients but keeps the delayed samples, which lets a caller sweep a running
// filter without restarting it. The frequency is held below half the rate, and q must be above
// zero because alpha divides by it.
void Biquad::set(Type type, double freq, double q, int rate) {
    freq = std::clamp(freq, 10.0, rate * 0.49);
    const double w = 2.0 * kPi * freq / rate;
    const double alpha = dm::sin(w) / (2.0 * q);
    const double cw = dm::cos(w);
    double b0 = 0, b1 = 0, b2 = 0;
    switch (type) {
    case Type::LowPass:
        b0 = (1 - cw) / 2;
        b1 = 1 - cw;
        b2 = (1 - cw) / 2;
        break;
    case Type::HighPass:
        b0 = (1 + cw) / 2;
        b1 = -(1 + cw);
        b2 = (1 + cw) / 2;
        break;
    case Type::BandPass: // constant 0 dB peak gain
        b0 = alpha;
        b1 = 0;
        b2 = -alpha;
        break;
    }
    const double a0 = 1 + alpha;
    b0_ = b0 / a0;
    b1_ = b1 / a0;
    b2_ = b2 / a0;
    a1_ = -2 * cw / a0;
    a2_ = (1 - alpha) / a0;
}

double Biquad::process(double x) {
    const double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
}

// Feedback runs from 0.7 to 0.98 as the room grows. At 44.1 kHz the first comb is 1116 samples
// long on the left and 1139 on the right; the floor of one sample keeps index 0 valid at very low
// rates.
Reverb::Reverb(int rate, double roomSize, double damping)
    : feedback_(0.7 + 0.28 * std::clamp(roomSize, 0.0, 1.0)), damping_(std::clamp(damping, 0.0, 1.0)) {
    // Delay lengths in samples at 44.1 kHz, mutually prime-ish; scaled to the rate.
    static const int kCombs[] = {1116, 1188, 1277, 1356, 1422, 1491};
    static const int kAllpasses[] = {556, 441, 341};
    const int kSpread = 23;
    for (int ch = 0; ch < 2; ++ch) {
        for (int len : kCombs) {
            Comb c;
            c.line.assign(
                static_cast<size_t>(std::max(1L, std::lround((len + ch * kSpread) * rate / 44100.0))), 0.0);
            combs_[ch].push_back(std::move(c));
        }
        for (int len : kAllpasses) {
            Allpass a;
            a.line.assign(
                static_cast<size_t>(std::max(1L, std::lround((len + ch * kSpread) * rate / 44100.0))), 0.0);
            allpasses_[ch].push_back(std::move(a));
        }
    }
}

// Reads the slot before overwriting it, so the delay equals the line length. The store is a
// one-pole low-pass inside the loop: highs fade faster than lows, and with damping 1 nothing is
// fed back.
double Reverb::tick(Comb& c, double in) const {
    const double out = c.line[c.pos];
    c.store = out * (1 - damping_) + c.store * damping_;
    c.line[c.pos] = in + c.store * feedback_;
    if (++c.pos == c.line.size())
        c.pos = 0;
    return out;
}

double Reverb::tick(Allpass& a, double in) {
    const double delayed = a.line[a.pos];
    const double out = delayed - in;
    a.line[a.pos] = in + delayed * 0.5;
    if (++a.pos == a.line.size())
        a.pos = 0;
    return out;
}

// Advances the same left-channel lines as process(), so calling both for one frame would move them
// two steps.
double Reverb::processMono(double in) {
    double sum = 0;
    for (Comb& c : combs_[0])
        sum += tick(c, in * 0.015);
    for (Allpass& a : allpasses_[0])
        sum = tick(a, sum);
    return sum;
}

void Reverb::process(double in, double& outLeft, double& outRight) {
    double out[2];
    for (int ch = 0; ch < 2; ++ch) {
        double sum = 0;
        for (Comb& c : combs_[ch])
            sum += tick(c, in * 0.015);
        for (Allpass& a : allpasses_[ch])
            sum = tick(a, sum);
        out[ch] = sum;
    }
    outLeft = out[0];
    outRight = out[1];
}

const float* Wavetable::tableFor(double freq, int rate) {
    // Partial counts come in steps of an eighth of an octave or so, so a melody needs few tables.
    static const int kCounts[] = {1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,  24,
                                  28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256};
    // At 44.1 kHz a 440 Hz note allows 45 partials, which picks the step of 40. Above 0.45 of the
    // rate the limit is 0 and the fundamental alone remains.
    const int limit = static_cast<int>(0.45 * rate / std::max(freq, 1.0));
    int partials = 1;
    for (int n : kCounts)
        if (n <= limit)
            partials = n;
    partials = std::min<int>(partials, static_cast<int>(spectrum_.size()));
    // The cache is keyed by partial count alone, so nearby notes share a table. Map nodes do not
    // move, so pointers returned earlier stay valid as tables are added.
    auto it = tables_.find(partials);
    if (it != tables_.end())
        return it->second.data();
    std::vector<double> acc(kSize, 0.0);
    for (size_t i = 0; i < kSize; ++i) {
        // sin((k+1)x) = 2 cos(x) sin(kx) - sin((k-1)x): one multiply-add per partial.
        const double x = static_cast<double>(i) / kSize;
        const double twoCos = 2 * dm::sinCycles(x + 0.25);
        double prev = 0, cur = dm::sinCycles(x), sum = 0;
        for (int k = 0; k < partials; ++k) {
            sum += spectrum_[static_cast<size_t>(k)] * cur;
            const double next = twoCos * cur - prev;
            prev = cur;
            cur = next;
        }
        acc[i] = sum;
    }
    double peak = 1e-12;
    for (double v : acc)
        peak = std::max(peak, std::fabs(v));
    std::vector<float> table(kSize + 1);
    for (size_t i = 0; i < kSize; ++i)
        table[i] = static_cast<float>(acc[i] / peak);
    table[kSize] = table[0];
    return tables_.emplace(partials, std::move(table)).first->second.data();
}

// Expects phase in [0, 1) and dt as cycles per sample. Within one sample of the wrap a parabola
// bends the jump so that both sides meet at 0: at phase 0 the value is -1 + 1.
double polyBlepSaw(double phase, double dt) {
    double value = 2.0 * phase - 1.0;
    if (phase < dt) {
        const double t = phase / dt;
        value -= t + t - t * t - 1.0;
    } else if (phase > 1.0 - dt) {
        const double t = (phase - 1.0) / dt;
        value -= t * t + t + t + 1.0;
    }
    return value;
}

// Draws one random number per sample, so the length decides how far the generator advances. An
// attack of 0 skips the ramp and its division; decay must not be 0.
std::vector<double> noiseBurst(Rng& rng, int rate, double seconds, double attack, double decay) {
    const size_t n = static_cast<size_t>(seconds * rate);
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double env = (t < attack ? t / attack : 1.0) * dm::exp(-t / decay);
        out[i] = rng.bipolar() * env;
    }
    return out;
}

} // namespace soundgen
