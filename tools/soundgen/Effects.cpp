/*
 * Renders each sound effect from scratch and lists them in a table of name, render function and
 * peak. Every generator allocates a buffer of fixed length, and the helpers add struck resonances,
 * filtered noise clicks or bell partials on top of what is already there. A fade normally comes
 * last, because anything added after it would not end on silence. Generators leave their levels
 * raw and do not apply the table's peak themselves. Noise and variation come from the Rng passed
 * in, so reordering, adding or removing a draw changes everything rendered after it.
 */
#include "Effects.h"

#include <algorithm>
#include <cmath>

namespace soundgen {
namespace {

constexpr int kEffectsRate = 44100;

// Truncates, whereas frameAt rounds to the nearest frame: 0.0333 s is 1468.53 frames, giving 1468
// here and 1469 there. Lengths use this one and start positions the other.
size_t framesFor(double seconds) {
    return static_cast<size_t>(seconds * kEffectsRate);
}
size_t frameAt(double seconds) {
    return static_cast<size_t>(std::lround(seconds * kEffectsRate));
}

// A damped resonance of a struck body: ball, blade or net post.
struct Mode {
    double freq;
    double amp;
    double decay; // seconds to 1/e
};

// Struck modes from `start`; the pitch starts `bend` above and settles with `bendTime`, which is
// what makes a hit sound hollow rather than electronic.
void addModes(std::vector<double>& out, double start, const std::vector<Mode>& modes, double bend,
              double bendTime) {
    const size_t first = frameAt(start);
    // Also protects the subtraction below, which is unsigned and would wrap to a huge length.
    if (first >= out.size())
        return;
    for (const Mode& m : modes) {
        // Nine time constants bring a mode down to e^-9, about 0.0001 of its level, so stopping
        // there leaves no audible step.
        const size_t len = std::min(out.size() - first, framesFor(m.decay * 9));
        double phase = 0;
        for (size_t i = 0; i < len; ++i) {
            const double t = static_cast<double>(i) / kEffectsRate;
            // The frequency changes with time, so phase is accumulated step by step; multiplying
            // the current frequency by t would give the wrong pitch during the bend. With bend 0.3
            // an 1100 Hz mode starts at 1430 Hz.
            phase += m.freq * (1 + bend * dm::exp(-t / bendTime)) / kEffectsRate;
            // A ramp of 0.4 ms, about 18 samples, starts the mode from zero and avoids a step.
            const double attack = std::min(1.0, t / 0.0004);
            out[first + i] += m.amp * attack * dm::exp(-t / m.decay) * dm::sinCycles(phase);
        }
    }
}

// The contact noise of a hit, filtered.
void addClick(std::vector<double>& out, Rng& rng, double start, double decay, Biquad::Type type,
              double cutoff, double gain) {
    Biquad filter(type, cutoff, 0.8, kEffectsRate);
    // The whole burst of eight time constants is drawn even if the buffer cuts it short, so the
    // random stream afterwards does not depend on where the click lands.
    const std::vector<double> burst = noiseBurst(rng, kEffectsRate, decay * 8, 0.0003, decay);
    const size_t first = frameAt(start);
    for (size_t i = 0; i < burst.size() && first + i < out.size(); ++i)
        out[first + i] += gain * filter.process(burst[i]);
}

struct Partial {
    double ratio;
    double amp;
};

// A struck bell or chime: partials decay faster the higher they are.
void addBell(Signal& s, double start, double freq, double amp, double decay,
             const std::vector<Partial>& partials, double pan = 0.0, double detuneHz = 0.0) {
    // A start past the end gives a length of 0 and adds nothing. Otherwise the bell rings to the
    // end of the buffer, so the buffer length and fadeTail decide where it stops.
    const size_t first = frameAt(start);
    const size_t len = s.frames() > first ? s.frames() - first : 0;
    const Signal::Gains gains = Signal::panGains(pan);
    for (const Partial& p : partials) {
        // Ratio 1 keeps the given decay; ratio 2 divides it by 2^0.6 = 1.52, so 0.35 s becomes
        // 0.23 s. Ratios must be above zero.
        const double d = decay / dm::pow(p.ratio, 0.6);
        const double f = freq * p.ratio;
        // Partials above 19845 Hz are left out, since they would come close to the Nyquist limit
        // or fold back below it.
        if (f > 0.45 * kEffectsRate)
            continue;
        for (size_t i = 0; i < len; ++i) {
            const double t = static_cast<double>(i) / kEffectsRate;
            const double attack = std::min(1.0, t / 0.001);
            // The pitch is constant here, so phase comes straight from time. The optional second
            // tone lies the same number of hertz above each partial, which makes them all beat at
            // one speed: 3 Hz of detune gives three swells a second.
            double v = dm::sinCycles(f * t);
            if (detuneHz != 0.0)
                v = 0.6 * v + 0.4 * dm::sinCycles((f + detuneHz) * t);
            s.add(first + i, amp * p.amp * attack * dm::exp(-t / d) * v, gains);
        }
    }
}

// Fades the last `seconds` to zero so every effect ends on silence.
void fadeTail(Signal& s, double seconds) {
    const size_t n = std::min(s.frames(), framesFor(seconds));
    for (size_t k = 0; k < n; ++k) {
        const size_t i = s.frames() - 1 - k;
        const double g = static_cast<double>(k) / static_cast<double>(n);
        s.left[i] *= g;
        if (s.stereo())
            s.right[i] *= g;
    }
}

Signal menuButton(Rng& rng) {
    Signal s(kEffectsRate, framesFor(0.09), false);
    addModes(s.left, 0, {{1100, 1.0, 0.012}, {2450, 0.35, 0.006}}, 0.3, 0.01);
    addClick(s.left, rng, 0, 0.001, Biquad::Type::LowPass, 6000, 0.3);
    fadeTail(s, 0.01);
    return s;
}

// The modes are not whole multiples of the lowest one, so they read as a struck object and not a
// note. Higher modes get shorter decays, leaving the 1480 Hz one to ring last.
Signal ballBounce(Rng& rng) {
    Signal s(kEffectsRate, framesFor(0.14), false);
    addModes(s.left, 0, {{1480, 1.0, 0.016}, {2380, 0.55, 0.011}, {3650, 0.3, 0.007}, {5300, 0.15, 0.004}},
             0.06, 0.004);
    addClick(s.left, rng, 0, 0.0015, Biquad::Type::HighPass, 2500, 0.5);
    fadeTail(s, 0.02);
    return s;
}

// Same recipe as ballBounce with lower and longer modes: the lowest is 820 Hz decaying over 28 ms,
// against 1480 Hz over 16 ms.
Signal paddle(Rng& rng) {
    Signal s(kEffectsRate, framesFor(0.2), false);
    addModes(s.left, 0, {{820, 1.0, 0.028}, {1330, 0.65, 0.02}, {2120, 0.4, 0.013}, {3350, 0.2, 0.008}}, 0.08,
             0.005);
    addClick(s.left, rng, 0, 0.002, Biquad::Type::LowPass, 5000, 0.4);
    fadeTail(s, 0.03);
    return s;
}

Signal paddleHard(Rng& rng) {
    Signal s(kEffectsRate, framesFor(0.26), false);
    addModes(
        s.left, 0,
        {{900, 1.0, 0.034}, {1460, 0.75, 0.025}, {2330, 0.55, 0.017}, {3700, 0.4, 0.01}, {5400, 0.25, 0.006}},
        0.12, 0.004);
    // A separate low thump under the hit: bend 0.5 starts it at 285 Hz and it settles towards 190
    // Hz with a 10 ms time constant.
    addModes(s.left, 0, {{190, 0.6, 0.035}}, 0.5, 0.01);
    addClick(s.left, rng, 0, 0.003, Biquad::Type::LowPass, 9000, 0.8);
    fadeTail(s, 0.04);
    return s;
}

Signal net(Rng& rng) {
    Signal s(kEffectsRate, framesFor(0.4), false);
    // Bend 1.0 doubles the starting pitch, so the lowest mode drops from 144 Hz to 72 Hz.
    addModes(s.left, 0, {{72, 1.0, 0.09}, {118, 0.4, 0.05}}, 1.0, 0.03);
    // This noise lasts 0.48 s, longer than the 0.4 s buffer; addClick discards the excess, though
    // those draws still come out of rng before the rattle below.
    addClick(s.left, rng, 0, 0.06, Biquad::Type::LowPass, 700, 1.4);
    Biquad mesh(Biquad::Type::BandPass, 1800, 2.0, kEffectsRate);
    const std::vector<double> rattle = noiseBurst(rng, kEffectsRate, 0.2, 0.002, 0.03);
    for (size_t i = 0; i < rattle.size() && i < s.frames(); ++i)
        s.left[i] += 0.3 * mesh.process(rattle[i]);
    fadeTail(s, 0.06);
    return s;
}

const std::vector<Partial> kChime = {{1, 1}, {2, 0.35}, {3, 0.15}, {4.2, 0.08}};
const std::vector<Partial> kSoftChime = {{1, 1}, {2, 0.15}, {3, 0.05}};
const std::vector<Partial> kBell = {{1, 1}, {2.76, 0.45}, {5.4, 0.22}, {8.93, 0.1}};

// Two notes rising by seven semitones, overlapping because the second enters after 0.12 s. The Rng
// goes unused but has to stay in the signature to fit Effect::make.
Signal pointPlayer(Rng&) {
    Signal s(kEffectsRate, framesFor(0.9), false);
    addBell(s, 0.0, midiToHz(84), 0.8, 0.35, kChime); // C6
    addBell(s, 0.12, midiToHz(91), 1.0, 0.4, kChime); // G6
    fadeTail(s, 0.1);
    return s;
}

// Mirrors pointPlayer with a falling interval of five semitones, fewer overtones and a slow beat
// from the detuning.
Signal pointOpponent(Rng&) {
    Signal s(kEffectsRate, framesFor(0.9), false);
    addBell(s, 0.0, midiToHz(81), 1.0, 0.3, kSoftChime, 0, 2.5);   // A5
    addBell(s, 0.14, midiToHz(76), 0.9, 0.35, kSoftChime, 0, 2.0); // E5
    fadeTail(s, 0.1);
    return s;
}

// The rings share one timbre and differ in pitch and decay. At the longest decay, 0.45 s, the
// fundamental is still at e^-2.2 = 0.11 of its level after one second, so the closing fade is what
// brings it to silence.
Signal ring(double freq, double decay) {
    Signal s(kEffectsRate, framesFor(1.0), false);
    addBell(s, 0.0, freq, 1.0, decay, kBell, 0, 3.0);
    fadeTail(s, 0.15);
    return s;
}

Signal redRing(Rng&) {
    return ring(midiToHz(86), 0.45);
} // D6
Signal greenRing(Rng&) {
    return ring(midiToHz(89), 0.4);
} // F6
Signal yellowRing(Rng&) {
    return ring(midiToHz(93), 0.35);
} // A6

// Many voices sliding down an "aw" vowel: glottal saws through moving formant filters.
Signal aww(Rng& rng) {
    const double duration = 1.9;
    Signal src(kEffectsRate, framesFor(duration), true);
    for (int v = 0; v < 28; ++v) {
        const double f0 = rng.range(110, 260);
        const Signal::Gains pan = Signal::panGains(rng.bipolar() * 0.9);
        const double start = rng.range(0, 0.12);
        // The shortest possible voice is 1.9 - 0.12 - 0.25 = 1.53 s and the longest stops 0.05 s
        // before the end, so no voice is cut off by the buffer.
        const double length = duration - start - rng.range(0.05, 0.25);
        const double gain = rng.range(0.5, 1.0);
        const double vibRate = rng.range(4, 6);
        const double vibPhase = rng.uniform();
        // Random starting phases keep the saws from lining up and adding into one sharp spike.
        double phase = rng.uniform();
        const size_t first = frameAt(start);
        const size_t len = framesFor(length);
        double f = f0, level = 0;
        for (size_t i = 0; i < len; ++i) {
            // Index 0 passes this test, so pitch and level are set before the first sample uses
            // them.
            if (i % 16 == 0) { // pitch and loudness move slowly: refresh them every 16 samples
                const double t = static_cast<double>(i) / kEffectsRate;
                const double u = t / length;
                const double bump = (u - 0.12) / 0.1;
                // Starts near 1.17 times f0, peaks at about 1.21 around u = 0.12 and slides to
                // 0.80 at the end.
                const double contour = 1.15 - 0.35 * dm::pow(u, 1.3) + 0.08 * dm::exp(-bump * bump);
                f = f0 * contour * (1 + 0.012 * dm::sinCycles(vibRate * t + vibPhase));
                const double attack = 0.5 - 0.5 * dm::cos(kPi * std::min(1.0, t / 0.18));
                // The cosine equals 1 at u = 0.55, so the release joins the held part without a
                // jump and reaches 0 at u = 1.
                const double release = u < 0.55 ? 1.0 : 0.5 + 0.5 * dm::cos(kPi * (u - 0.55) / 0.45);
                level = gain * attack * release;
            }
            const double dt = f / kEffectsRate;
            phase += dt;
            // One subtraction is enough, because the highest voice advances by less than 0.01
            // cycle per sample.
            if (phase >= 1)
                phase -= 1;
            src.add(first + i, level * polyBlepSaw(phase, dt), pan);
        }
    }
    Signal s(kEffectsRate, src.frames(), true);
    for (int ch = 0; ch < 2; ++ch) {
        const std::vector<double>& in = ch == 0 ? src.left : src.right;
        std::vector<double>& out = ch == 0 ? s.left : s.right;
        Biquad f1, f2, f3, body(Biquad::Type::LowPass, 400, 0.7, kEffectsRate);
        for (size_t i = 0; i < in.size(); ++i) {
            // Coefficients follow the vowel every 64 samples, with the filter history kept. The
            // first pass at index 0 also replaces the default coefficients, which would let the
            // input through unchanged.
            if (i % 64 == 0) {
                const double u = static_cast<double>(i) / static_cast<double>(in.size());
                f1.set(Biquad::Type::BandPass, 700 - 100 * u, 5, kEffectsRate);
                f2.set(Biquad::Type::BandPass, 1150 - 250 * u, 6, kEffectsRate);
                f3.set(Biquad::Type::BandPass, 2600, 8, kEffectsRate);
            }
            // Breath noise follows the size of the input, so it vanishes where the voices are
            // silent. The left channel is finished before the right starts, giving each side
            // different noise.
            const double breath = 0.05 * rng.bipolar() * std::min(1.0, std::fabs(in[i]));
            const double x = in[i] + breath;
            out[i] = f1.process(x) + 0.6 * f2.process(x) + 0.25 * f3.process(x) + 0.3 * body.process(x);
        }
    }
    fadeTail(s, 0.1);
    return s;
}

Signal unlock(Rng& rng) {
    Signal s(kEffectsRate, framesFor(1.1), false);
    const int notes[] = {72, 76, 79, 84, 88, 91}; // C major, rising two octaves
    // Notes enter 65 ms apart, and the sixth, at 0.325 s, is louder and rings longer. The shimmer
    // below starts at 0.33 s, right on top of it.
    for (int k = 0; k < 6; ++k)
        addBell(s, 0.065 * k, midiToHz(notes[k]), k == 5 ? 1.0 : 0.7, k == 5 ? 0.5 : 0.2,
                {{1, 1}, {2, 0.5}, {3, 0.25}, {4, 0.12}});
    Biquad sparkle(Biquad::Type::BandPass, 7000, 1.5, kEffectsRate);
    const std::vector<double> shimmer = noiseBurst(rng, kEffectsRate, 0.7, 0.05, 0.2);
    const size_t first = frameAt(0.33);
    for (size_t i = 0; i < shimmer.size() && first + i < s.frames(); ++i)
        s.left[first + i] += 0.25 * sparkle.process(shimmer[i]);
    fadeTail(s, 0.12);
    return s;
}

// Coins dropping in: whole-tone blips climbing, each with a metal tick.
Signal addCogs(Rng& rng) {
    Signal s(kEffectsRate, framesFor(0.8), false);
    for (int k = 0; k < 8; ++k) {
        const double start = 0.06 * k;
        // Two semitones per step: 660 Hz at k = 0, 1320 Hz at k = 6 and about 1482 Hz at k = 7.
        // The short decay dies to e^-3 before the next blip, 60 ms later; only the last one rings.
        const double freq = 660 * dm::pow(2.0, 2.0 * k / 12.0);
        const double decay = k == 7 ? 0.12 : 0.02;
        addBell(s, start, freq, 0.8, decay, {{1, 1}, {3, 0.33}, {5, 0.2}});
        addClick(s.left, rng, start, 0.002, Biquad::Type::HighPass, 5000, 0.3);
    }
    fadeTail(s, 0.08);
    return s;
}

Signal woosh(Rng& rng) {
    const double duration = 0.6;
    Signal s(kEffectsRate, framesFor(duration), true);
    Biquad band, rumble(Biquad::Type::LowPass, 250, 0.7, kEffectsRate);
    for (size_t i = 0; i < s.frames(); ++i) {
        const double u = static_cast<double>(i) / static_cast<double>(s.frames());
        if (i % 32 == 0) {
            // The band moves by equal ratios, not equal hertz, from 300 Hz up to 2500 Hz and back
            // to 800 Hz. Both formulas give 2500 at u = 0.45, so the sweep has no jump.
            const double centre = u < 0.45 ? 300 * dm::pow(2500.0 / 300.0, u / 0.45)
                                           : 2500 * dm::pow(800.0 / 2500.0, (u - 0.45) / 0.55);
            band.set(Biquad::Type::BandPass, centre, 1.2, kEffectsRate);
        }
        // Rises to a peak at 45 % and dies away: (u/a)^2 (1-u)^3 shape, scaled to 1 at the peak.
        const double rise = u / 0.4, fall = (1 - u) / 0.6;
        // Both factors are 1 at u = 0.4, where the level tops out. It falls to nearly zero at the
        // last frame, which is why no fadeTail follows.
        const double env = rise * rise * fall * fall * fall;
        const double n = rng.bipolar();
        s.addPanned(i, env * (band.process(n) + 0.4 * rumble.process(n)), -0.8 + 1.6 * u);
    }
    return s;
}

// A crowd of clappers, each with its own hands (filter), tempo and place in the stands.
Signal applause(Rng& rng, double duration, int clappers, double fadeStart, double roar) {
    Signal s(kEffectsRate, framesFor(duration), true);
    const size_t clapLen = framesFor(0.035);
    for (int c = 0; c < clappers; ++c) {
        const double period = rng.range(0.2, 0.34);
        // Each clapper gets its own stopping time, so the crowd thins out gradually; the level
        // also eases off over that person's last half second.
        const double stop = rng.range(fadeStart, duration - 0.1);
        const double gain = rng.range(0.4, 1.0);
        const Signal::Gains pan = Signal::panGains(rng.bipolar() * 0.9);
        const double centre = rng.range(900, 2400);
        const double q = rng.range(0.8, 1.6);
        const double decay = rng.range(0.006, 0.016);
        for (double t = rng.range(0, 0.25); t < stop; t += period * (1 + 0.08 * rng.bipolar())) {
            const double level = gain * std::min(1.0, (stop - t) / 0.5);
            // A fresh filter for each clap, shifted by up to 5 percent, so that no two claps are
            // exact copies and no ringing carries over.
            Biquad hands(Biquad::Type::BandPass, centre * (1 + 0.05 * rng.bipolar()), q, kEffectsRate);
            const size_t first = frameAt(t);
            for (size_t i = 0; i < clapLen; ++i) {
                const double ti = static_cast<double>(i) / kEffectsRate;
                const double env = std::min(1.0, ti / 0.0004) * dm::exp(-ti / decay);
                s.add(first + i, level * hands.process(env * rng.bipolar()), pan);
            }
        }
    }
    // A roar of 0 skips the whistle as well as the crowd noise, so just applauseHeavy has them.
    if (roar > 0) {
        Biquad lowL(Biquad::Type::LowPass, 1500, 0.7, kEffectsRate), lowR(Biquad::Type::LowPass, 1500, 0.7, kEffectsRate);
        for (size_t i = 0; i < s.frames(); ++i) {
            const double t = static_cast<double>(i) / kEffectsRate;
            const double env =
                std::min(1.0, t / 0.3) * std::clamp((duration - t) / (duration - fadeStart), 0.0, 1.0);
            // Left and right take separate draws, which makes the two sides unrelated and the roar
            // wide.
            s.left[i] += roar * env * lowL.process(rng.bipolar());
            s.right[i] += roar * env * lowR.process(rng.bipolar());
        }
        // One fan whistling over the crowd.
        double phase = 0;
        const size_t first = frameAt(0.4), len = framesFor(0.9);
        const Signal::Gains pan = Signal::panGains(0.3);
        for (size_t i = 0; i < len; ++i) {
            const double u = static_cast<double>(i) / static_cast<double>(len);
            // Half a sine cycle spans the whistle, so pitch climbs from 2100 to 2600 Hz and
            // returns while the loudness swells and fades on the same arch.
            phase += (2100 + 500 * dm::sinCycles(0.5 * u)) / kEffectsRate;
            const double env = dm::sinCycles(0.5 * u);
            s.add(first + i, 0.12 * env * dm::sinCycles(phase), pan);
        }
    }
    fadeTail(s, 0.05);
    return s;
}

Signal applauseHeavy(Rng& rng) {
    return applause(rng, 3.6, 90, 2.2, 0.15);
}
Signal applauseMed(Rng& rng) {
    return applause(rng, 2.6, 40, 1.5, 0.0);
}
Signal applauseLight(Rng& rng) {
    return applause(rng, 1.6, 12, 0.8, 0.0);
}

} // namespace

// The table is built on the first call and lives until the program ends, so references to it stay
// valid. The last column balances the effects against each other, for instance 0.95 for a hard
// paddle hit and 0.55 for a menu button.
const std::vector<Effect>& effects() {
    static const std::vector<Effect> table = {
        {"menu_button", menuButton, 0.55},
        {"applause_heavy", applauseHeavy, 0.9},
        {"applause_med", applauseMed, 0.75},
        {"applause_light", applauseLight, 0.6},
        {"ball_bounce", ballBounce, 0.6},
        {"net", net, 0.85},
        {"paddle", paddle, 0.7},
        {"paddle_hard", paddleHard, 0.95},
        {"point_player", pointPlayer, 0.7},
        {"point_opponent", pointOpponent, 0.6},
        {"red_ring", redRing, 0.7},
        {"green_ring", greenRing, 0.7},
        {"yellow_ring", yellowRing, 0.7},
        {"aww", aww, 0.8},
        {"unlock", unlock, 0.75},
        {"addcogs", addCogs, 0.7},
        {"woosh", woosh, 0.7},
    };
    return table;
}

} // namespace soundgen
