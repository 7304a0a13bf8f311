// The instruments' timbres (two spectra each, the bright one fading into the dull one), and
// the sampled hits: the drum kit and the timpani.
#include <cmath>

#include "MusicInternal.h"

namespace soundgen::music {
namespace {

// Partial k has amplitude k^-slope; with oddOnly the even partials are silent (square, clarinet).
Spectrum slopeSpectrum(double slope, bool oddOnly = false, int partials = 64) {
    // Entry k - 1 holds partial k, and entries that are skipped stay at zero. A larger slope
    // sounds duller: slope 1 gives 1, 0.5, 0.33, while slope 2 gives 1, 0.25, 0.11.
    Spectrum s(static_cast<size_t>(partials), 0.0);
    for (int k = 1; k <= partials; ++k)
        if (!oddOnly || k % 2 == 1)
            s[static_cast<size_t>(k - 1)] = dm::pow(k, -slope);
    return s;
}

} // namespace

// The instruments are plain data, given meaning by playNote: attack and release are linear ramps
// in seconds, while decay and brightTime are the times in which the envelope and the bright share
// fall to 1/e. Initializers must keep the order in which the fields are declared. With sustain at
// 0 the note dies away even while held; after 0.6 s it is below one percent.
Instrument pluck() {
    return {.bright = slopeSpectrum(1.0),
            .dull = slopeSpectrum(2.6),
            .attack = 0.003,
            .decay = 0.12,
            .sustain = 0.0,
            .release = 0.06,
            .brightTime = 0.05};
}
// With a 0.4 s attack, a shorter note never reaches full level and is released partway up.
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
// Odd partials at 1/k make a square wave; the dull table keeps the odd partials but weakens the
// upper ones.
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
// Odd partials at 1/k squared have the strengths found in a triangle wave. A brightTime of 0
// starts playNote on the dull table alone, so the tone does not change during the note.
Instrument triangleBass() {
    return {.bright = slopeSpectrum(2.0, true),
            .dull = slopeSpectrum(2.0, true),
            .attack = 0.003,
            .decay = 0.3,
            .sustain = 0.8,
            .release = 0.04,
            .brightTime = 0};
}
// The bright table stops at 14 partials and the dull one at three, so the attack's extra overtones
// fade and leave a nearly plain tone.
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
// The strike is carried by partials 4 and 10, which fade with the bright table and leave a pure
// sine.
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
// A drive of 2.5 flattens peaks: half scale comes out at about 0.86. It acts on the averaged
// detuned pair, so the two voices distort together. At 110 Hz, 10 cents puts them about 0.64 Hz
// apart, heard as a slow beat.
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
// The wide gap between the slopes makes the tone mellow after the attack: the eighth partial falls
// from about 0.19 to 0.016 of the fundamental.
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
// The half-second release lets a chord ring on under the slow attack of the next when the chords
// follow each other without a gap, as in the anthems.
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
// With sustain at 1 the level stays constant until the release, so decay has no audible effect,
// but it must not be zero because playNote divides by it. Both tables are the same and brightTime
// is 0, so the timbre is steady too.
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
// Sustain 0 lets each note die on its own, so a long written bass note still sounds short.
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

// Both arguments are copies, so each call works on its own filter state and leaves the caller's
// data alone. The length is kept; whatever the filter would still ring after the last sample is
// cut.
std::vector<double> filtered(std::vector<double> x, Biquad filter) {
    for (double& v : x)
        v = filter.process(v);
    return x;
}

// The noise parts draw from rng in the order click, snare, clap, hats, shaker, so changing that
// order or a length changes the later sounds for the same seed.
Kit makeKit(Rng& rng) {
    Kit kit;
    kit.kick.resize(static_cast<size_t>(0.4 * kRate));
    double phase = 0;
    for (size_t i = 0; i < kit.kick.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The pitch drops from 148 Hz towards 48 Hz and is about 85 Hz after 0.035 s. Because the
        // frequency changes, the phase has to be summed step by step rather than computed as
        // frequency times t.
        phase += (48 + 100 * dm::exp(-t / 0.035)) / kRate;
        kit.kick[i] = std::min(1.0, t / 0.001) * dm::exp(-t / 0.16) * dm::sinCycles(phase);
    }
    const std::vector<double> click = filtered(noiseBurst(rng, kRate, 0.01, 0.0005, 0.002),
                                               Biquad(Biquad::Type::LowPass, 3000, 0.7, kRate));
    // Adding by the click's own size requires it to be no longer than the kick.
    for (size_t i = 0; i < click.size(); ++i)
        kit.kick[i] += 0.3 * click[i];

    kit.snare =
        filtered(noiseBurst(rng, kRate, 0.35, 0.0005, 0.1), Biquad(Biquad::Type::BandPass, 1800, 0.8, kRate));
    // Filtered noise gives the rattle and a short 190 Hz tone the body. sinCycles takes cycles,
    // not radians, so a fixed pitch needs only frequency times time.
    for (size_t i = 0; i < kit.snare.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        kit.snare[i] = 1.5 * kit.snare[i] +
                       0.5 * std::min(1.0, t / 0.0005) * dm::exp(-t / 0.045) * dm::sinCycles(190 * t);
    }

    std::vector<double> clap(static_cast<size_t>(0.3 * kRate));
    for (size_t i = 0; i < clap.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The tail stays silent until 22 ms; before that, three quick bursts at 0, 9 and 18 ms
        // shape the noise. At 10 ms the second burst gives about 0.78 and the first only 0.08, and
        // max keeps the louder.
        double env = dm::exp(-std::max(0.0, t - 0.022) / 0.06) * (t >= 0.022 ? 1.0 : 0.0);
        for (double burst : {0.0, 0.009, 0.018})
            if (t >= burst && t < 0.022)
                env = std::max(env, dm::exp(-(t - burst) / 0.004));
        clap[i] = std::min(1.0, t / 0.0005) * env * rng.bipolar();
    }
    kit.clap = filtered(clap, Biquad(Biquad::Type::BandPass, 1200, 1.0, kRate));
    for (double& v : kit.clap)
        v *= 2.0;

    // Each hat gets its own noise draw, so the open one is not just a longer copy of the closed
    // one.
    kit.hat =
        filtered(noiseBurst(rng, kRate, 0.1, 0.0005, 0.02), Biquad(Biquad::Type::HighPass, 6000, 0.7, kRate));
    kit.openHat =
        filtered(noiseBurst(rng, kRate, 0.4, 0.0005, 0.12), Biquad(Biquad::Type::HighPass, 5500, 0.7, kRate));
    kit.shaker =
        filtered(noiseBurst(rng, kRate, 0.15, 0.012, 0.04), Biquad(Biquad::Type::BandPass, 5000, 1.0, kRate));
    return kit;
}

// A tuned drum: freq sets the lowest of three partials, so a 100 Hz drum also sounds at 150 and
// 199 Hz. The upper ones are weaker and fade faster, leaving mainly the fundamental.
std::vector<double> timpani(Rng& rng, double freq) {
    std::vector<double> out(static_cast<size_t>(1.5 * kRate));
    const double ratios[] = {1.0, 1.5, 1.99};
    const double amps[] = {1.0, 0.5, 0.3};
    const double decays[] = {0.8, 0.5, 0.4};
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = 0;
        // The three arrays are read in parallel, so a new partial needs an entry in each and a
        // higher limit here.
        for (int k = 0; k < 3; ++k)
            v += amps[k] * dm::exp(-t / decays[k]) * dm::sinCycles(freq * ratios[k] * t);
        out[i] = std::min(1.0, t / 0.002) * v;
    }
    // Low-passed noise adds the thud of the stroke. It is drawn from rng, so two calls on the same
    // generator give slightly different drums, and it must be no longer than the drum itself.
    const std::vector<double> mallet =
        filtered(noiseBurst(rng, kRate, 0.03, 0.001, 0.006), Biquad(Biquad::Type::LowPass, 500, 0.7, kRate));
    for (size_t i = 0; i < mallet.size(); ++i)
        out[i] += 0.6 * mallet[i];
    return out;
}

} // namespace soundgen::music
