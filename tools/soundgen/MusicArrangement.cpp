// Playing into the mix: a track's notes and hits, the key's chord tones, motifs laid over a
// progression, and the reverb that finishes a piece (around the loop's end, for a loop).
#include <cmath>

#include "MusicInternal.h"

namespace soundgen::music {

// Turns musical material into sound. makeMotif draws rhythms and relative steps, and realize fits
// them to a progression as notes timed in beats, which the caller converts to seconds for
// playNote. playNote synthesizes a note from the track's two wavetables, hit scales a ready
// sample, and both hand their frames to the track's mixIn. finish comes last, because it adds the
// reverb of everything sent so far and moves the mix out of the bus.
void playNote(Track& tr, double start, double length, double midi, double velocity, bool wrap) {
    const Instrument& in = tr.inst;
    const double hz = midiToHz(midi);
    const size_t len = static_cast<size_t>((length + in.release) * kRate);
    const size_t first = static_cast<size_t>(std::lround(start * kRate));
    // At least one attack frame, so that a note starts from zero level.
    const size_t attackEnd = std::max<size_t>(1, static_cast<size_t>(in.attack * kRate));
    const size_t holdEnd = static_cast<size_t>(length * kRate);
    const double releaseFrames = std::max(1.0, in.release * kRate);
    // Envelope decay and brightness fall by a constant factor per sample.
    const double decayStep = dm::exp(-1.0 / (in.decay * kRate));
    const double brightStep = in.brightTime > 0 ? dm::exp(-1.0 / (in.brightTime * kRate)) : 0.0;
    const double detune = dm::pow(2.0, in.detuneCents / 1200.0);
    // Tables chosen for the highest pitch the vibrato and detune reach.
    const double top = hz * detune * (1 + in.vibrato * 0.06);
    // The 0.06 used in top is slightly more than the vibrato depth of 0.0578, so one table choice
    // covers the whole note.
    const float* brightTable = tr.bright.tableFor(top, kRate);
    const float* dullTable = tr.dull.tableFor(top, kRate);
    // Vibrato from a rotating phasor: one multiply-add per sample instead of a sine.
    const double vibCos = dm::cos(2 * kPi * 5.5 / kRate), vibSin = dm::sin(2 * kPi * 5.5 / kRate);
    double vc = 1, vs = 0;
    // Vibrato grows to full depth over the first 0.3 s; a setting of 0.2 swings the pitch by about
    // 1.2 percent.
    const double vibDepth = in.vibrato * 0.0578, vibRamp = 1.0 / (0.3 * kRate);
    // Dividing by tanh(drive) brings a full-scale input back to full scale.
    const double driveNorm = in.drive > 0 ? dm::tanh(in.drive) : 1.0;
    double decayLevel = 1, bright = in.brightTime > 0 ? 1.0 : 0.0, heldEnv = 0;
    double p1 = 0.0, p2 = 0.5;
    const auto voice = [&](double phase) {
        const double d = Wavetable::lookup(dullTable, phase);
        return bright == 0.0 ? d : d + (Wavetable::lookup(brightTable, phase) - d) * bright;
    };
    // Kept between calls to reuse its memory; old contents do no harm because the loop overwrites
    // all len frames.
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
            // The release starts from the last held level. A note shorter than its attack thus
            // fades from where it got to: with a 0.04 s attack and 0.02 s length, from about half.
            heldEnv = env;
        } else {
            env = std::max(0.0, heldEnv * (1 - static_cast<double>(i - holdEnd) / releaseFrames));
        }
        double f = hz;
        if (vibDepth > 0) {
            f *= 1 + vibDepth * vs * std::min(1.0, static_cast<double>(i) * vibRamp);
            // The new cosine waits in nc because the sine update still needs the old one.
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
        // The exact zero matters: voice tests for it to skip the second lookup. With a brightTime
        // of 0.05 s this happens after about 0.46 s.
        bright = bright > 1e-4 ? bright * brightStep : 0.0; // below that the bright table is inaudible
        // Distorting before the envelope is applied keeps the amount of drive the same as the note
        // fades.
        if (in.drive > 0)
            v = dm::tanh(in.drive * v) / driveNorm;
        out[i] = velocity * env * v;
    }
    tr.mixIn(first, out.data(), len, wrap);
}

// The sample is played at its own pitch with no resampling, so it must have been made at kRate.
void hit(Track& tr, double start, const std::vector<double>& sample, double velocity, bool wrap) {
    thread_local std::vector<double> out;
    out.resize(sample.size());
    for (size_t i = 0; i < sample.size(); ++i)
        out[i] = velocity * sample[i];
    tr.mixIn(static_cast<size_t>(std::lround(start * kRate)), out.data(), out.size(), wrap);
}

// When chord tones lie equally near on both sides the lower one wins; with none within three
// degrees the input comes back unchanged.
int nearestChordTone(const Key& key, int degree, int chord) {
    for (int off : {0, -1, 1, -2, 2, -3, 3})
        if (key.inChord(degree + off, chord))
            return degree + off;
    return degree;
}

// Offsets -3 to 3 cover all seven classes, so a match is always found: degree 9 with class 4 gives
// 11. The double modulo keeps negative differences in 0 to 6.
int nearestOfClass(int degree, int cls) {
    for (int off : {0, -1, 1, -2, 2, -3, 3, -4})
        if (((degree + off - cls) % 7 + 7) % 7 == 0)
            return degree + off;
    return degree;
}

Motif makeMotif(Rng& rng, int bars, const Rhythms& rhythms, const Rhythms& endings) {
    static const int kSteps[] = {-2, -1, -1, -1, 0, 1, 1, 1, 2, 2, -3, 3, -2, 4};
    Motif m;
    double beat = 0;
    for (int b = 0; b < bars; ++b) {
        const Rhythms& pool = (b == bars - 1 && !endings.empty()) ? endings : rhythms;
        for (double len : pool[static_cast<size_t>(rng.below(static_cast<int>(pool.size())))]) {
            m.onsets.push_back(beat);
            m.lengths.push_back(len);
            // The first note has no step. Of the 14 entries six move by one degree and four by
            // two, so the line mostly moves in small intervals.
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
        // In four-time, beat 5.5 of a motif laid from bar 4 falls in bar 5 at 1.5.
        const int b = bar + static_cast<int>(beat / beatsPerBar);
        const double inBar = std::fmod(beat, beatsPerBar);
        const int chord = chordOfBar(b);
        const bool strong = inBar == 0.0 || (beatsPerBar == 4 && inBar == 2.0);
        if (j == 0) {
            degree = nearestChordTone(key, degree, chord);
        } else {
            // A step beyond the range is turned back by three degrees: with hi at 13, 12 + 3 = 15
            // becomes 12.
            degree += motif.steps[j];
            if (degree > hi)
                degree -= 3;
            if (degree < lo)
                degree += 3;
        }
        if (strong)
            degree = nearestChordTone(key, degree, chord);
        // Applied after the chord snap, so the requested ending overrides it, and the next call
        // carries on from this degree.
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
    // The first turn of a loop only fills the reverb's state; its output is dropped, and bus.send
    // is left unchanged for the second.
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
    // bus is a reference, so without the move the mix would be copied. Nothing should be played
    // into the bus afterwards.
    return std::move(bus.mix);
}

} // namespace soundgen::music
