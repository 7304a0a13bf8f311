#include "Music.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>

namespace soundgen {
namespace {

constexpr int kRate = kMusicRate;
constexpr double kInvRate = 1.0 / kRate;

// Tables whose themed flag is set play their own music; all others share live_wire.
constexpr int kThemedTables[] = {20, 21, 22, 23};

using Spectrum = std::vector<double>;

// Partial k has amplitude k^-slope; with oddOnly the even partials are silent (square, clarinet).
Spectrum slopeSpectrum(double slope, bool oddOnly = false, int partials = 64) {
    Spectrum s(static_cast<size_t>(partials), 0.0);
    for (int k = 1; k <= partials; ++k)
        if (!oddOnly || k % 2 == 1)
            s[static_cast<size_t>(k - 1)] = dm::pow(k, -slope);
    return s;
}

struct Instrument {
    Spectrum bright;
    Spectrum dull;
    double attack = 0.01;
    double decay = 0.3; // seconds to 1/e from the peak towards the sustain level
    double sustain = 0.7;
    double release = 0.1;
    double brightTime = 0.2; // the bright spectrum fades into the dull one with this time constant
    double vibrato = 0;      // semitones
    double detuneCents = 0;  // a second oscillator, detuned, when non-zero
    double drive = 0;        // tanh saturation
};

Instrument pluck() {
    return {.bright = slopeSpectrum(1.0),
            .dull = slopeSpectrum(2.6),
            .attack = 0.003,
            .decay = 0.12,
            .sustain = 0.0,
            .release = 0.06,
            .brightTime = 0.05};
}
Instrument synthPad() {
    return {.bright = slopeSpectrum(1.3),
            .dull = slopeSpectrum(2.2),
            .attack = 0.4,
            .decay = 1.0,
            .sustain = 0.8,
            .release = 0.6,
            .brightTime = 0.8,
            .vibrato = 0.05,
            .detuneCents = 8};
}
Instrument synthBass() {
    return {.bright = slopeSpectrum(1.0),
            .dull = slopeSpectrum(3.0),
            .attack = 0.004,
            .decay = 0.2,
            .sustain = 0.6,
            .release = 0.05,
            .brightTime = 0.06,
            .drive = 0.8};
}
Instrument sawLead() {
    return {.bright = slopeSpectrum(0.9),
            .dull = slopeSpectrum(1.8),
            .attack = 0.01,
            .decay = 0.3,
            .sustain = 0.7,
            .release = 0.12,
            .brightTime = 0.3,
            .vibrato = 0.15,
            .detuneCents = 6};
}
Instrument squareLead() {
    return {.bright = slopeSpectrum(1.0, true),
            .dull = slopeSpectrum(1.6, true),
            .attack = 0.005,
            .decay = 0.2,
            .sustain = 0.75,
            .release = 0.06,
            .brightTime = 0.2,
            .vibrato = 0.2};
}
Instrument squareArp() {
    return {.bright = slopeSpectrum(1.0, true),
            .dull = slopeSpectrum(1.4, true),
            .attack = 0.002,
            .decay = 0.08,
            .sustain = 0.3,
            .release = 0.03,
            .brightTime = 0.1};
}
Instrument triangleBass() {
    return {.bright = slopeSpectrum(2.0, true),
            .dull = slopeSpectrum(2.0, true),
            .attack = 0.003,
            .decay = 0.3,
            .sustain = 0.8,
            .release = 0.04,
            .brightTime = 0};
}
Instrument electricPiano() {
    return {.bright = slopeSpectrum(1.2, false, 14),
            .dull = {1, 0.15, 0.05},
            .attack = 0.003,
            .decay = 0.5,
            .sustain = 0.25,
            .release = 0.15,
            .brightTime = 0.08,
            .detuneCents = 4};
}
Instrument mallet() {
    return {.bright = {1, 0, 0, 0.8, 0, 0, 0, 0, 0, 0.3},
            .dull = {1},
            .attack = 0.002,
            .decay = 0.35,
            .sustain = 0.0,
            .release = 0.1,
            .brightTime = 0.05};
}
Instrument softSine() {
    return {.bright = {1, 0.2},
            .dull = {1},
            .attack = 0.01,
            .decay = 0.3,
            .sustain = 0.7,
            .release = 0.08,
            .brightTime = 0.05};
}
Instrument mellowLead() {
    return {.bright = {1, 0.4, 0.2, 0.1, 0.05},
            .dull = {1, 0.15},
            .attack = 0.02,
            .decay = 0.4,
            .sustain = 0.8,
            .release = 0.12,
            .brightTime = 0.3,
            .vibrato = 0.2};
}
Instrument powerChord() {
    return {.bright = slopeSpectrum(0.9),
            .dull = slopeSpectrum(1.6),
            .attack = 0.01,
            .decay = 0.6,
            .sustain = 0.6,
            .release = 0.08,
            .brightTime = 0.2,
            .detuneCents = 10,
            .drive = 2.5};
}
Instrument brass() {
    return {.bright = slopeSpectrum(0.8),
            .dull = slopeSpectrum(2.0),
            .attack = 0.04,
            .decay = 0.5,
            .sustain = 0.8,
            .release = 0.15,
            .brightTime = 0.25,
            .vibrato = 0.08};
}
Instrument trumpet() {
    return {.bright = slopeSpectrum(0.6),
            .dull = slopeSpectrum(1.6),
            .attack = 0.02,
            .decay = 0.4,
            .sustain = 0.8,
            .release = 0.12,
            .brightTime = 0.2,
            .vibrato = 0.1,
            .drive = 0.5};
}
Instrument flute() {
    return {.bright = {1, 0.3, 0.1, 0.05},
            .dull = {1, 0.1},
            .attack = 0.06,
            .decay = 0.5,
            .sustain = 0.9,
            .release = 0.15,
            .brightTime = 0.3,
            .vibrato = 0.15};
}
Instrument stringLead() {
    return {.bright = slopeSpectrum(1.1),
            .dull = slopeSpectrum(1.8),
            .attack = 0.08,
            .decay = 0.6,
            .sustain = 0.85,
            .release = 0.2,
            .brightTime = 0.5,
            .vibrato = 0.15,
            .detuneCents = 5};
}
Instrument stringPad() {
    return {.bright = slopeSpectrum(1.2),
            .dull = slopeSpectrum(1.9),
            .attack = 0.25,
            .decay = 1.0,
            .sustain = 0.85,
            .release = 0.5,
            .brightTime = 0.6,
            .vibrato = 0.06,
            .detuneCents = 8};
}
Instrument brassPad() {
    return {.bright = slopeSpectrum(1.3),
            .dull = slopeSpectrum(2.5),
            .attack = 0.08,
            .decay = 0.6,
            .sustain = 0.8,
            .release = 0.3,
            .brightTime = 0.3,
            .detuneCents = 4};
}
Instrument organ() {
    const Spectrum drawbars = {1, 0.6, 0, 0.4, 0, 0.2, 0, 0.15};
    return {.bright = drawbars,
            .dull = drawbars,
            .attack = 0.02,
            .decay = 1.0,
            .sustain = 1.0,
            .release = 0.1,
            .brightTime = 0,
            .detuneCents = 3};
}
Instrument tuba() {
    return {.bright = slopeSpectrum(1.6),
            .dull = slopeSpectrum(3.0),
            .attack = 0.04,
            .decay = 0.3,
            .sustain = 0.7,
            .release = 0.12,
            .brightTime = 0.15};
}
Instrument pizzicato() {
    return {.bright = slopeSpectrum(1.2),
            .dull = slopeSpectrum(3.0),
            .attack = 0.003,
            .decay = 0.15,
            .sustain = 0.0,
            .release = 0.1,
            .brightTime = 0.05};
}
Instrument bassStrings() {
    return {.bright = slopeSpectrum(1.3),
            .dull = slopeSpectrum(2.2),
            .attack = 0.06,
            .decay = 0.5,
            .sustain = 0.8,
            .release = 0.2,
            .brightTime = 0.3,
            .vibrato = 0.04,
            .detuneCents = 6};
}

// The mix every part plays into, and the reverb send beside it.
struct Bus {
    Signal mix;
    std::vector<double> send;
    Bus(size_t frames, bool stereo) : mix(kRate, frames, stereo), send(frames, 0.0) {}
    size_t frames() const { return send.size(); }
};

// One instrument's part: where it sits in the mix and how much of it goes to the reverb.
struct Track {
    Instrument inst;
    Wavetable bright;
    Wavetable dull;
    Bus& bus;
    Signal::Gains gains;
    double send;

    Track(Instrument instrument, Bus& out, double gain, double pan, double sendLevel)
        : inst(std::move(instrument)), bright(inst.bright), dull(inst.dull), bus(out),
          send(gain * sendLevel) {
        if (out.mix.stereo()) {
            gains = Signal::panGains(pan);
            gains.left *= gain;
            gains.right *= gain;
        } else {
            gains = {gain, 0.0};
        }
    }
    // Adds n samples from `first` on; a loop wraps what runs past its end to its start.
    void mixIn(size_t first, const double* src, size_t n, bool wrap) {
        const size_t frames = bus.frames();
        if (first >= frames) {
            if (!wrap)
                return;
            first %= frames;
        }
        double* left = bus.mix.left.data();
        double* right = bus.mix.stereo() ? bus.mix.right.data() : nullptr;
        double* sendBuf = bus.send.data();
        for (size_t done = 0; done < n;) {
            const size_t chunk = std::min(n - done, frames - first);
            for (size_t i = 0; i < chunk; ++i) {
                const double v = src[done + i];
                left[first + i] += v * gains.left;
                sendBuf[first + i] += v * send;
            }
            if (right)
                for (size_t i = 0; i < chunk; ++i)
                    right[first + i] += src[done + i] * gains.right;
            done += chunk;
            first = 0;
            if (!wrap)
                break;
        }
    }
};

void playNote(Track& tr, double start, double length, double midi, double velocity, bool wrap) {
    const Instrument& in = tr.inst;
    const double hz = midiToHz(midi);
    const size_t len = static_cast<size_t>((length + in.release) * kRate);
    const size_t first = static_cast<size_t>(std::lround(start * kRate));
    const size_t attackEnd = std::max<size_t>(1, static_cast<size_t>(in.attack * kRate));
    const size_t holdEnd = static_cast<size_t>(length * kRate);
    const double releaseFrames = std::max(1.0, in.release * kRate);
    // Envelope decay and brightness fall by a constant factor per sample.
    const double decayStep = dm::exp(-1.0 / (in.decay * kRate));
    const double brightStep = in.brightTime > 0 ? dm::exp(-1.0 / (in.brightTime * kRate)) : 0.0;
    const double detune = dm::pow(2.0, in.detuneCents / 1200.0);
    // Tables chosen for the highest pitch the vibrato and detune reach.
    const double top = hz * detune * (1 + in.vibrato * 0.06);
    const float* brightTable = tr.bright.tableFor(top, kRate);
    const float* dullTable = tr.dull.tableFor(top, kRate);
    // Vibrato from a rotating phasor: one multiply-add per sample instead of a sine.
    const double vibCos = dm::cos(2 * kPi * 5.5 / kRate), vibSin = dm::sin(2 * kPi * 5.5 / kRate);
    double vc = 1, vs = 0;
    const double vibDepth = in.vibrato * 0.0578, vibRamp = 1.0 / (0.3 * kRate);
    const double driveNorm = in.drive > 0 ? dm::tanh(in.drive) : 1.0;
    double decayLevel = 1, bright = in.brightTime > 0 ? 1.0 : 0.0, heldEnv = 0;
    double p1 = 0.0, p2 = 0.5;
    const auto voice = [&](double phase) {
        const double d = Wavetable::lookup(dullTable, phase);
        return bright == 0.0 ? d : d + (Wavetable::lookup(brightTable, phase) - d) * bright;
    };
    thread_local std::vector<double> out;
    out.resize(len);
    for (size_t i = 0; i < len; ++i) {
        double env;
        if (i < holdEnd) {
            if (i < attackEnd) {
                env = static_cast<double>(i) / static_cast<double>(attackEnd);
            } else {
                env = in.sustain + (1 - in.sustain) * decayLevel;
                decayLevel *= decayStep;
            }
            heldEnv = env;
        } else {
            env = std::max(0.0, heldEnv * (1 - static_cast<double>(i - holdEnd) / releaseFrames));
        }
        double f = hz;
        if (vibDepth > 0) {
            f *= 1 + vibDepth * vs * std::min(1.0, static_cast<double>(i) * vibRamp);
            const double nc = vc * vibCos - vs * vibSin;
            vs = vs * vibCos + vc * vibSin;
            vc = nc;
        }
        p1 += f * kInvRate;
        if (p1 >= 1)
            p1 -= 1;
        double v = voice(p1);
        if (in.detuneCents != 0) {
            p2 += f * detune * kInvRate;
            if (p2 >= 1)
                p2 -= 1;
            v = 0.5 * (v + voice(p2));
        }
        bright = bright > 1e-4 ? bright * brightStep : 0.0; // below that the bright table is inaudible
        if (in.drive > 0)
            v = dm::tanh(in.drive * v) / driveNorm;
        out[i] = velocity * env * v;
    }
    tr.mixIn(first, out.data(), len, wrap);
}

void hit(Track& tr, double start, const std::vector<double>& sample, double velocity, bool wrap) {
    thread_local std::vector<double> out;
    out.resize(sample.size());
    for (size_t i = 0; i < sample.size(); ++i)
        out[i] = velocity * sample[i];
    tr.mixIn(static_cast<size_t>(std::lround(start * kRate)), out.data(), out.size(), wrap);
}

std::vector<double> filtered(std::vector<double> x, Biquad filter) {
    for (double& v : x)
        v = filter.process(v);
    return x;
}

struct Kit {
    std::vector<double> kick, snare, clap, hat, openHat, shaker;
};

Kit makeKit(Rng& rng) {
    Kit kit;
    kit.kick.resize(static_cast<size_t>(0.4 * kRate));
    double phase = 0;
    for (size_t i = 0; i < kit.kick.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        phase += (48 + 100 * dm::exp(-t / 0.035)) / kRate;
        kit.kick[i] = std::min(1.0, t / 0.001) * dm::exp(-t / 0.16) * dm::sinCycles(phase);
    }
    const std::vector<double> click = filtered(noiseBurst(rng, kRate, 0.01, 0.0005, 0.002),
                                               Biquad(Biquad::Type::LowPass, 3000, 0.7, kRate));
    for (size_t i = 0; i < click.size(); ++i)
        kit.kick[i] += 0.3 * click[i];

    kit.snare =
        filtered(noiseBurst(rng, kRate, 0.35, 0.0005, 0.1), Biquad(Biquad::Type::BandPass, 1800, 0.8, kRate));
    for (size_t i = 0; i < kit.snare.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        kit.snare[i] = 1.5 * kit.snare[i] +
                       0.5 * std::min(1.0, t / 0.0005) * dm::exp(-t / 0.045) * dm::sinCycles(190 * t);
    }

    std::vector<double> clap(static_cast<size_t>(0.3 * kRate));
    for (size_t i = 0; i < clap.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        double env = dm::exp(-std::max(0.0, t - 0.022) / 0.06) * (t >= 0.022 ? 1.0 : 0.0);
        for (double burst : {0.0, 0.009, 0.018})
            if (t >= burst && t < 0.022)
                env = std::max(env, dm::exp(-(t - burst) / 0.004));
        clap[i] = std::min(1.0, t / 0.0005) * env * rng.bipolar();
    }
    kit.clap = filtered(clap, Biquad(Biquad::Type::BandPass, 1200, 1.0, kRate));
    for (double& v : kit.clap)
        v *= 2.0;

    kit.hat =
        filtered(noiseBurst(rng, kRate, 0.1, 0.0005, 0.02), Biquad(Biquad::Type::HighPass, 6000, 0.7, kRate));
    kit.openHat =
        filtered(noiseBurst(rng, kRate, 0.4, 0.0005, 0.12), Biquad(Biquad::Type::HighPass, 5500, 0.7, kRate));
    kit.shaker =
        filtered(noiseBurst(rng, kRate, 0.15, 0.012, 0.04), Biquad(Biquad::Type::BandPass, 5000, 1.0, kRate));
    return kit;
}

std::vector<double> timpani(Rng& rng, double freq) {
    std::vector<double> out(static_cast<size_t>(1.5 * kRate));
    const double ratios[] = {1.0, 1.5, 1.99};
    const double amps[] = {1.0, 0.5, 0.3};
    const double decays[] = {0.8, 0.5, 0.4};
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = 0;
        for (int k = 0; k < 3; ++k)
            v += amps[k] * dm::exp(-t / decays[k]) * dm::sinCycles(freq * ratios[k] * t);
        out[i] = std::min(1.0, t / 0.002) * v;
    }
    const std::vector<double> mallet =
        filtered(noiseBurst(rng, kRate, 0.03, 0.001, 0.006), Biquad(Biquad::Type::LowPass, 500, 0.7, kRate));
    for (size_t i = 0; i < mallet.size(); ++i)
        out[i] += 0.6 * mallet[i];
    return out;
}

int floorDiv(int a, int b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

struct Key {
    int root;               // MIDI note of degree 0
    std::vector<int> scale; // seven semitone offsets
    bool raisedDominant;    // minor keys with a major V: its third (degree class 6) is raised

    int midi(int degree, int chord) const {
        const int oct = floorDiv(degree, 7);
        const int cls = degree - oct * 7;
        int m = root + 12 * oct + scale[static_cast<size_t>(cls)];
        if (raisedDominant && cls == 6 && ((chord % 7) + 7) % 7 == 4)
            m += 1;
        return m;
    }
    bool inChord(int degree, int chord) const {
        const int d = ((degree - chord) % 7 + 7) % 7;
        return d == 0 || d == 2 || d == 4;
    }
    // Chord tones as MIDI notes, each placed in the octave nearest `centre`.
    std::vector<int> voicing(int chord, int centre) const {
        std::vector<int> notes;
        for (int k : {0, 2, 4}) {
            int m = midi(chord + k, chord);
            while (m < centre - 6)
                m += 12;
            while (m > centre + 5)
                m -= 12;
            notes.push_back(m);
        }
        std::sort(notes.begin(), notes.end());
        return notes;
    }
};

const std::vector<int> kMajor = {0, 2, 4, 5, 7, 9, 11};
const std::vector<int> kMinor = {0, 2, 3, 5, 7, 8, 10};
const std::vector<int> kDorian = {0, 2, 3, 5, 7, 9, 10};

int nearestChordTone(const Key& key, int degree, int chord) {
    for (int off : {0, -1, 1, -2, 2, -3, 3})
        if (key.inChord(degree + off, chord))
            return degree + off;
    return degree;
}

int nearestOfClass(int degree, int cls) {
    for (int off : {0, -1, 1, -2, 2, -3, 3, -4})
        if (((degree + off - cls) % 7 + 7) % 7 == 0)
            return degree + off;
    return degree;
}

struct Note {
    double beat;
    double length; // beats
    int midi;
    double velocity;
};

using Rhythms = std::vector<std::vector<double>>; // each entry fills one bar, in beats

// A melodic cell: a rhythm and the scale steps between its notes, laid over different chords to
// build phrases that sound related.
struct Motif {
    std::vector<double> onsets;
    std::vector<double> lengths;
    std::vector<int> steps;
};

Motif makeMotif(Rng& rng, int bars, const Rhythms& rhythms, const Rhythms& endings) {
    static const int kSteps[] = {-2, -1, -1, -1, 0, 1, 1, 1, 2, 2, -3, 3, -2, 4};
    Motif m;
    double beat = 0;
    for (int b = 0; b < bars; ++b) {
        const Rhythms& pool = (b == bars - 1 && !endings.empty()) ? endings : rhythms;
        for (double len : pool[static_cast<size_t>(rng.below(static_cast<int>(pool.size())))]) {
            m.onsets.push_back(beat);
            m.lengths.push_back(len);
            m.steps.push_back(m.steps.empty() ? 0 : kSteps[rng.below(static_cast<int>(std::size(kSteps)))]);
            beat += len;
        }
    }
    return m;
}

// Lays `motif` from `bar` on, keeping strong beats on chord tones and the line inside [lo, hi].
void realize(const Motif& motif, int bar, int beatsPerBar, const std::function<int(int)>& chordOfBar,
             const Key& key, int& degree, int lo, int hi, std::optional<int> endClass, double velocity,
             std::vector<Note>& out) {
    for (size_t j = 0; j < motif.onsets.size(); ++j) {
        const double beat = motif.onsets[j];
        const int b = bar + static_cast<int>(beat / beatsPerBar);
        const double inBar = std::fmod(beat, beatsPerBar);
        const int chord = chordOfBar(b);
        const bool strong = inBar == 0.0 || (beatsPerBar == 4 && inBar == 2.0);
        if (j == 0) {
            degree = nearestChordTone(key, degree, chord);
        } else {
            degree += motif.steps[j];
            if (degree > hi)
                degree -= 3;
            if (degree < lo)
                degree += 3;
        }
        if (strong)
            degree = nearestChordTone(key, degree, chord);
        if (j + 1 == motif.onsets.size() && endClass)
            degree = nearestOfClass(degree, *endClass);
        out.push_back({bar * beatsPerBar + beat, motif.lengths[j], key.midi(degree, chord),
                       velocity * (strong ? 1.0 : 0.85)});
    }
}

// Adds the reverb of the send to the mix. A loop runs the reverb over two turns and keeps the
// second, so the tail at its end carries on into its start.
Signal finish(Bus& bus, bool loop, double room, double wet) {
    Reverb reverb(kRate, room, 0.4);
    const int turns = loop ? 2 : 1;
    const bool stereo = bus.mix.stereo();
    for (int turn = 0; turn < turns; ++turn) {
        const bool keep = turn == turns - 1;
        for (size_t i = 0; i < bus.frames(); ++i) {
            if (!stereo) {
                const double wetSample = reverb.processMono(bus.send[i]);
                if (keep)
                    bus.mix.left[i] += wet * wetSample;
                continue;
            }
            double l = 0, r = 0;
            reverb.process(bus.send[i], l, r);
            if (keep) {
                bus.mix.left[i] += wet * l;
                bus.mix.right[i] += wet * r;
            }
        }
    }
    return std::move(bus.mix);
}

// ---- Loops ----

constexpr const char* kSilent = "................";

struct Style {
    double bpm;
    int bars;
    Key key;
    std::vector<int> progression; // chord degree per chordBars
    int chordBars = 1;
    // 16 sixteenth steps per bar, repeated every bar; 'x' plays.
    const char* kick = kSilent;
    const char* snare = kSilent;
    const char* clap = kSilent;
    const char* hat = kSilent;
    const char* openHat = kSilent;
    const char* shaker = kSilent;
    const char* bass = kSilent; // 'R' root, 'O' octave, 'F' fifth, '-' holds the previous note, '.' rest
    const char* comp = kSilent; // 'x' next arpeggio note, 's' whole-chord stab
    Instrument bassInst, padInst, compInst, leadInst;
    int bassCentre, padCentre, compCentre; // MIDI notes the parts stay near
    int leadCentreDegree;                  // scale degree the melody circles
    int leadFromBar;
    const Rhythms* rhythms;
    const Rhythms* endings;
    double padGain, compGain, leadGain;
    double room;
};

const Rhythms kDanceRhythms = {{0.5, 0.5, 1, 0.5, 0.5, 1}, {1, 0.5, 0.5, 1, 1},
                               {0.75, 0.75, 0.5, 1, 1},    {1.5, 1.5, 1},
                               {0.5, 0.5, 0.5, 0.5, 1, 1}, {1, 1, 0.5, 0.5, 1}};
const Rhythms kDanceEndings = {{1, 1, 2}, {0.5, 0.5, 1, 2}, {1.5, 0.5, 2}, {0.75, 0.75, 2.5}};
const Rhythms kLazyRhythms = {{1, 1, 2}, {1.5, 0.5, 2}, {2, 1, 1}, {1, 0.5, 0.5, 2}};
const Rhythms kLazyEndings = {{2, 2}, {1, 3}, {4}};

Style styleFor(const std::string& name) {
    if (name == "live_wire") // driving electro in A minor, i VI III VII
        return {.bpm = 128,
                .bars = 16,
                .key = {57, kMinor, false},
                .progression = {0, 5, 2, 6},
                .kick = "x...x...x...x...",
                .clap = "....x.......x...",
                .hat = "..x...x...x...x.",
                .openHat = "..............x.",
                .bass = "R.R.O.R.R.R.O.R-",
                .comp = "xxxxxxxxxxxxxxxx",
                .bassInst = synthBass(),
                .padInst = synthPad(),
                .compInst = pluck(),
                .leadInst = sawLead(),
                .bassCentre = 45,
                .padCentre = 64,
                .compCentre = 72,
                .leadCentreDegree = 9,
                .leadFromBar = 8,
                .rhythms = &kDanceRhythms,
                .endings = &kDanceEndings,
                .padGain = 0.16,
                .compGain = 0.16,
                .leadGain = 0.3,
                .room = 0.5};
    if (name == "music_20") // loose funk in D dorian, i IV
        return {.bpm = 100,
                .bars = 12,
                .key = {50, kDorian, false},
                .progression = {0, 3},
                .chordBars = 2,
                .kick = "x.....x...x.....",
                .snare = "....x.......x..x",
                .hat = "x.x.x.x.x.x.x.x.",
                .shaker = ".x.x.x.x.x.x.x.x",
                .bass = "R..R..O.R.F.R..O",
                .comp = "..s...s...s..s..",
                .bassInst = synthBass(),
                .padInst = organ(),
                .compInst = electricPiano(),
                .leadInst = mellowLead(),
                .bassCentre = 38,
                .padCentre = 62,
                .compCentre = 66,
                .leadCentreDegree = 9,
                .leadFromBar = 4,
                .rhythms = &kLazyRhythms,
                .endings = &kLazyEndings,
                .padGain = 0.08,
                .compGain = 0.22,
                .leadGain = 0.3,
                .room = 0.4};
    if (name == "music_21") // chiptune chase in E minor, i iv VI v
        return {.bpm = 150,
                .bars = 20,
                .key = {52, kMinor, false},
                .progression = {0, 3, 5, 4},
                .kick = "x.......x.x.....",
                .snare = "....x.......x...",
                .hat = "x.x.x.x.x.x.x.x.",
                .bass = "R.R.R.R.O.O.R.R.",
                .comp = "xxxxxxxxxxxxxxxx",
                .bassInst = triangleBass(),
                .padInst = squareArp(),
                .compInst = squareArp(),
                .leadInst = squareLead(),
                .bassCentre = 40,
                .padCentre = 64,
                .compCentre = 76,
                .leadCentreDegree = 9,
                .leadFromBar = 4,
                .rhythms = &kDanceRhythms,
                .endings = &kDanceEndings,
                .padGain = 0.0,
                .compGain = 0.14,
                .leadGain = 0.28,
                .room = 0.3};
    if (name == "music_22") // easy island mallets in F major, I V vi IV
        return {.bpm = 92,
                .bars = 12,
                .key = {53, kMajor, false},
                .progression = {0, 4, 5, 3},
                .kick = "x.......x.......",
                .snare = "......x.......x.",
                .shaker = "x.x.x.x.x.x.x.x.",
                .bass = "R.....F.R.......",
                .comp = "x.x.x.x.x.x.x.x.",
                .bassInst = softSine(),
                .padInst = stringPad(),
                .compInst = mallet(),
                .leadInst = mallet(),
                .bassCentre = 41,
                .padCentre = 62,
                .compCentre = 72,
                .leadCentreDegree = 9,
                .leadFromBar = 4,
                .rhythms = &kLazyRhythms,
                .endings = &kLazyEndings,
                .padGain = 0.1,
                .compGain = 0.3,
                .leadGain = 0.45,
                .room = 0.6};
    if (name == "music_23") // stadium rock in C minor, i VI iv VII
        return {.bpm = 120,
                .bars = 16,
                .key = {48, kMinor, false},
                .progression = {0, 5, 3, 6},
                .kick = "x.....x.x.......",
                .snare = "....x.......x...",
                .hat = "x.x.x.x.x.x.x.x.",
                .openHat = "..............x.",
                .bass = "R.R.R.R.R.R.R.R.",
                .bassInst = synthBass(),
                .padInst = powerChord(),
                .compInst = pluck(),
                .leadInst = sawLead(),
                .bassCentre = 36,
                .padCentre = 55,
                .compCentre = 72,
                .leadCentreDegree = 9,
                .leadFromBar = 8,
                .rhythms = &kDanceRhythms,
                .endings = &kDanceEndings,
                .padGain = 0.12,
                .compGain = 0.0,
                .leadGain = 0.3,
                .room = 0.45};
    throw std::invalid_argument("unknown music loop " + name);
}

// Steps from step s to the next step that is not a '-', i.e. how long a note there lasts.
int heldSteps(const char* pattern, int s) {
    int n = 1;
    while (s + n < 16 && pattern[s + n] == '-')
        ++n;
    return n;
}

} // namespace

std::vector<std::string> musicLoopNames() {
    std::vector<std::string> names = {"live_wire"};
    for (int table : kThemedTables)
        names.push_back("music_" + std::to_string(table));
    return names;
}

Signal musicLoop(const std::string& name) {
    const Style st = styleFor(name);
    Rng rng(seedFor(name));
    const double beat = 60.0 / st.bpm;
    const double step = beat / 4;
    const size_t frames = static_cast<size_t>(std::lround(st.bars * 4 * beat * kRate));
    const auto chordOfBar = [&](int bar) {
        return st
            .progression[static_cast<size_t>((bar / st.chordBars) % static_cast<int>(st.progression.size()))];
    };

    const Kit kit = makeKit(rng);
    Bus bus(frames, true);
    Track drums(softSine(), bus, 0.9, 0.0, 0.08);
    Track hats(softSine(), bus, 0.35, 0.3, 0.1);
    Track bass(st.bassInst, bus, 0.5, 0.0, 0.0);
    Track pad(st.padInst, bus, st.padGain, -0.2, 0.5);
    Track comp(st.compInst, bus, st.compGain, 0.35, 0.35);
    Track lead(st.leadInst, bus, st.leadGain, -0.1, 0.4);

    for (int bar = 0; bar < st.bars; ++bar) {
        const int chord = chordOfBar(bar);
        const double barStart = bar * 4 * beat;
        for (int s = 0; s < 16; ++s) {
            const double t = barStart + s * step;
            const double accent = s % 4 == 0 ? 1.0 : 0.75;
            if (st.kick[s] == 'x')
                hit(drums, t, kit.kick, 1.0, true);
            if (st.snare[s] == 'x')
                hit(drums, t, kit.snare, 0.55 * accent, true);
            if (st.clap[s] == 'x')
                hit(drums, t, kit.clap, 0.5, true);
            if (st.hat[s] == 'x')
                hit(hats, t, kit.hat, 0.6 * accent, true);
            if (st.openHat[s] == 'x')
                hit(hats, t, kit.openHat, 0.5, true);
            if (st.shaker[s] == 'x')
                hit(hats, t, kit.shaker, 0.5 * accent, true);
            const int rootMidi = st.key.midi(chord, chord);
            const char b = st.bass[s];
            if (b == 'R' || b == 'O' || b == 'F') {
                int m = b == 'F' ? st.key.midi(chord + 4, chord) : rootMidi;
                while (m > st.bassCentre + 6)
                    m -= 12;
                while (m < st.bassCentre - 6)
                    m += 12;
                if (b == 'O')
                    m += 12;
                playNote(bass, t, heldSteps(st.bass, s) * step * 0.85, m, accent, true);
            }
        }
        const std::vector<int> chordNotes = st.key.voicing(chord, st.compCentre);
        int arpIndex = 0;
        for (int s = 0; s < 16; ++s) {
            const double t = barStart + s * step;
            if (st.comp[s] == 'x') {
                const int k = arpIndex++ % 4;
                const int m = k == 3 ? chordNotes[0] + 12 : chordNotes[static_cast<size_t>(k)];
                playNote(comp, t, step * 0.9, m, s % 4 == 0 ? 1.0 : 0.8, true);
            } else if (st.comp[s] == 's') {
                for (int m : chordNotes)
                    playNote(comp, t, step * 1.5, m, 0.8, true);
            }
        }
        if (st.padGain > 0 && bar % st.chordBars == 0)
            for (int m : st.key.voicing(chord, st.padCentre))
                playNote(pad, barStart, st.chordBars * 4 * beat, m, 1.0, true);
    }

    // The lead: motifs A and B over 8-bar blocks as A, A again a little higher, B, A closing.
    const Motif a = makeMotif(rng, 2, *st.rhythms, *st.endings);
    const Motif b = makeMotif(rng, 2, *st.rhythms, *st.endings);
    std::vector<Note> notes;
    int degree = st.leadCentreDegree;
    const int lo = st.leadCentreDegree - 4, hi = st.leadCentreDegree + 6;
    for (int bar = st.leadFromBar; bar + 2 <= st.bars; bar += 2) {
        const int slot = ((bar - st.leadFromBar) / 2) % 4;
        if (slot == 1)
            degree += 1;
        realize(slot == 2 ? b : a, bar, 4, chordOfBar, st.key, degree, lo, hi,
                slot == 3 ? std::optional<int>(0) : std::nullopt, 1.0, notes);
    }
    for (const Note& n : notes)
        playNote(lead, n.beat * beat, n.length * beat * 0.85, n.midi, n.velocity, true);

    return finish(bus, true, st.room, 1.0);
}

Signal anthem(int country) {
    if (country < 1 || country > kAnthemCount)
        throw std::invalid_argument("anthem number out of range");
    Rng rng(seedFor("anthem" + std::to_string(country)));
    const int beatsPerBar = rng.chance(0.3) ? 3 : 4;
    const bool minor = rng.chance(0.2);
    const Key key{53 + rng.below(10), minor ? kMinor : kMajor, minor};

    // Eight bars with a half cadence on V at bar 4 and the close on I at bar 8.
    static const std::vector<std::vector<int>> kMajorProgressions = {{0, 3, 0, 4, 5, 3, 4, 0},
                                                                     {0, 4, 5, 4, 3, 0, 4, 0},
                                                                     {0, 0, 3, 4, 5, 1, 4, 0},
                                                                     {0, 5, 3, 4, 0, 3, 4, 0},
                                                                     {0, 3, 1, 4, 0, 5, 4, 0}};
    static const std::vector<std::vector<int>> kMinorProgressions = {
        {0, 3, 0, 4, 5, 3, 4, 0}, {0, 5, 3, 4, 0, 3, 4, 0}, {0, 3, 4, 4, 5, 3, 4, 0}};
    const auto& progressions = minor ? kMinorProgressions : kMajorProgressions;
    const std::vector<int> progression =
        progressions[static_cast<size_t>(rng.below(static_cast<int>(progressions.size())))];
    const auto chordOfBar = [&](int bar) { return progression[static_cast<size_t>(std::clamp(bar, 0, 7))]; };

    const double start = 0.25;
    const double beat = rng.range(16.5, 18.0) / (8 * beatsPerBar);
    const double finalTime = start + 8 * beatsPerBar * beat;
    const size_t frames = static_cast<size_t>(kAnthemSeconds * kRate);

    Instrument leadInst, padInst, bassInst;
    switch (rng.below(4)) {
    case 0:
        leadInst = brass();
        break;
    case 1:
        leadInst = trumpet();
        break;
    case 2:
        leadInst = flute();
        break;
    default:
        leadInst = stringLead();
        break;
    }
    switch (rng.below(3)) {
    case 0:
        padInst = stringPad();
        break;
    case 1:
        padInst = brassPad();
        break;
    default:
        padInst = organ();
        break;
    }
    switch (rng.below(3)) {
    case 0:
        bassInst = tuba();
        break;
    case 1:
        bassInst = pizzicato();
        break;
    default:
        bassInst = bassStrings();
        break;
    }
    Bus bus(frames, false);
    Track lead(leadInst, bus, 0.45, 0, 0.35);
    Track pad(padInst, bus, 0.14, 0, 0.5);
    Track bass(bassInst, bus, 0.4, 0, 0.2);
    Track perc(softSine(), bus, 0.5, 0, 0.3);

    static const Rhythms k4 = {{1, 1, 1, 1},        {1.5, 0.5, 1, 1}, {2, 1, 1},     {1, 1, 2},
                               {0.5, 0.5, 1, 1, 1}, {1, 0.5, 0.5, 2}, {1.5, 0.5, 2}, {1, 1, 1.5, 0.5}};
    static const Rhythms k4End = {{1, 1, 2}, {2, 2}, {1.5, 0.5, 2}, {4}};
    static const Rhythms k3 = {{1, 1, 1}, {2, 1}, {1.5, 0.5, 1}, {1, 0.5, 0.5, 1}, {0.5, 0.5, 1, 1}};
    static const Rhythms k3End = {{3}, {1, 2}};
    const Rhythms& rhythms = beatsPerBar == 4 ? k4 : k3;
    const Rhythms& endings = beatsPerBar == 4 ? k4End : k3End;
    const Motif a = makeMotif(rng, 2, rhythms, endings);
    const Motif b = makeMotif(rng, 2, rhythms, endings);
    const Motif closing = makeMotif(rng, 2, rhythms, endings);
    // The closing phrase opens like A so the tune comes home recognisably.
    const auto firstBarNotes = static_cast<size_t>(
        std::count_if(a.onsets.begin(), a.onsets.end(), [&](double o) { return o < beatsPerBar; }));
    const auto closingSecond = static_cast<size_t>(std::count_if(closing.onsets.begin(), closing.onsets.end(),
                                                                 [&](double o) { return o < beatsPerBar; }));
    Motif close;
    close.onsets.assign(a.onsets.begin(), a.onsets.begin() + static_cast<long>(firstBarNotes));
    close.lengths.assign(a.lengths.begin(), a.lengths.begin() + static_cast<long>(firstBarNotes));
    close.steps.assign(a.steps.begin(), a.steps.begin() + static_cast<long>(firstBarNotes));
    for (size_t j = closingSecond; j < closing.onsets.size(); ++j) {
        close.onsets.push_back(closing.onsets[j]);
        close.lengths.push_back(closing.lengths[j]);
        close.steps.push_back(closing.steps[j]);
    }

    std::vector<Note> notes;
    int degree = 7 + rng.below(3) * 2; // start on the tonic, third or fifth above the root's octave
    const int lo = 4, hi = 13;
    realize(a, 0, beatsPerBar, chordOfBar, key, degree, lo, hi, std::nullopt, 0.9, notes);
    realize(a, 2, beatsPerBar, chordOfBar, key, degree, lo, hi, 4, 0.95, notes);
    realize(b, 4, beatsPerBar, chordOfBar, key, degree, lo, hi, std::nullopt, 1.0, notes);
    realize(close, 6, beatsPerBar, chordOfBar, key, degree, lo, hi, 0, 1.0, notes);
    for (const Note& n : notes)
        playNote(lead, start + n.beat * beat, n.length * beat * 0.92, n.midi, n.velocity, false);

    const double holdLength = kAnthemSeconds - finalTime;
    playNote(lead, finalTime, holdLength, key.midi(nearestOfClass(degree, 0), 0), 1.0, false);
    for (int bar = 0; bar < 8; ++bar) {
        const int chord = chordOfBar(bar);
        const double t = start + bar * beatsPerBar * beat;
        for (int m : key.voicing(chord, key.root + 7))
            playNote(pad, t, beatsPerBar * beat, m, 1.0, false);
        const int root = key.midi(chord, chord) - 12;
        playNote(bass, t, beat * (beatsPerBar == 4 ? 1.8 : 2.7), root, 1.0, false);
        if (beatsPerBar == 4)
            playNote(bass, t + 2 * beat, beat * 1.8, key.midi(chord + 4, chord) - 12, 0.8, false);
    }
    for (int m : key.voicing(0, key.root + 7))
        playNote(pad, finalTime, holdLength, m, 1.1, false);
    playNote(bass, finalTime, holdLength, key.root - 12, 1.0, false);

    const std::vector<double> drum = timpani(rng, midiToHz(key.root - 12));
    const std::vector<double> crash =
        filtered(noiseBurst(rng, kRate, 2.5, 0.002, 0.9), Biquad(Biquad::Type::HighPass, 3500, 0.7, kRate));
    hit(perc, start, drum, 0.8, false);
    hit(perc, start + 4 * beatsPerBar * beat, drum, 0.8, false);
    for (double t = finalTime - 1.0; t < finalTime - 0.03; t += 0.07) // roll into the last chord
        hit(perc, t, drum, 0.15 + 0.35 * (t - finalTime + 1.0), false);
    hit(perc, finalTime, drum, 1.0, false);
    hit(perc, finalTime, crash, 0.35, false);

    Signal out = finish(bus, false, 0.7, 1.0);
    const size_t fade = static_cast<size_t>(1.4 * kRate);
    for (size_t k = 0; k < fade; ++k) { // a squared ramp sounds even where a straight one drops late
        const double g = static_cast<double>(k) / static_cast<double>(fade);
        out.left[frames - 1 - k] *= g * g;
    }
    return out;
}

} // namespace soundgen
