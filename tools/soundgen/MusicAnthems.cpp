// The national anthems: eight bars per country (key, metre, progression, tune and ensemble drawn
// from the country's own seed) with a half cadence at the fourth bar, then a held final chord.
#include <cmath>
#include <stdexcept>
#include <string>

#include "MusicInternal.h"

namespace soundgen {

using namespace music;

// Builds one anthem in mono from a generator seeded by its number, so a number gives the same
// piece each time. Metre, key, tempo, instruments, motifs and drum noise are drawn in turn from
// that single stream, so adding, removing or moving a draw changes whatever is drawn after it. The
// tune is laid out in beats and scale degrees, converted to seconds, and played with pad, bass and
// drums into one bus; finish then adds the reverb and the end is faded. A number outside 1 to 40
// throws.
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
    // Bars outside 0 to 7 take the chord at the nearer end, so a lookup cannot leave the table.
    const auto chordOfBar = [&](int bar) { return progression[static_cast<size_t>(std::clamp(bar, 0, 7))]; };

    const double start = 0.25;
    // The eight bars take 16.5 to 18 s in either metre, so finalTime lies between 16.75 and 18.25
    // s and at least 1.75 s is left for the last chord.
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
    // This track is only given to hit, which plays ready-made samples and does not read the
    // instrument, so softSine sets no timbre here.
    Track perc(softSine(), bus, 0.5, 0, 0.3);

    // Each pattern must add up to exactly one bar (4 beats here, 3 in the k3 tables): makeMotif
    // runs the bars on without checking, and the bar split below counts onsets against
    // beatsPerBar.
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
    // Onsets ascend, so the number of notes in the first bar is also the index of the first note
    // of the second.
    const auto closingSecond = static_cast<size_t>(std::count_if(closing.onsets.begin(), closing.onsets.end(),
                                                                 [&](double o) { return o < beatsPerBar; }));
    Motif close;
    close.onsets.assign(a.onsets.begin(), a.onsets.begin() + static_cast<long>(firstBarNotes));
    close.lengths.assign(a.lengths.begin(), a.lengths.begin() + static_cast<long>(firstBarNotes));
    close.steps.assign(a.steps.begin(), a.steps.begin() + static_cast<long>(firstBarNotes));
    // These onsets already count from the start of the two-bar motif, so they follow A's first bar
    // without shifting.
    for (size_t j = closingSecond; j < closing.onsets.size(); ++j) {
        close.onsets.push_back(closing.onsets[j]);
        close.lengths.push_back(closing.lengths[j]);
        close.steps.push_back(closing.steps[j]);
    }

    std::vector<Note> notes;
    int degree = 7 + rng.below(3) * 2; // start on the tonic, third or fifth above the root's octave
    const int lo = 4, hi = 13;
    // degree is passed by reference and each phrase starts from where the last one stopped, so the
    // four calls must stay in this order. The fourth bar is made to end on class 4, the eighth on
    // class 0.
    realize(a, 0, beatsPerBar, chordOfBar, key, degree, lo, hi, std::nullopt, 0.9, notes);
    realize(a, 2, beatsPerBar, chordOfBar, key, degree, lo, hi, 4, 0.95, notes);
    realize(b, 4, beatsPerBar, chordOfBar, key, degree, lo, hi, std::nullopt, 1.0, notes);
    realize(close, 6, beatsPerBar, chordOfBar, key, degree, lo, hi, 0, 1.0, notes);
    for (const Note& n : notes)
        playNote(lead, start + n.beat * beat, n.length * beat * 0.92, n.midi, n.velocity, false);

    const double holdLength = kAnthemSeconds - finalTime;
    // The closing phrase already ended on class 0, so the held note repeats its last pitch.
    playNote(lead, finalTime, holdLength, key.midi(nearestOfClass(degree, 0), 0), 1.0, false);
    for (int bar = 0; bar < 8; ++bar) {
        const int chord = chordOfBar(bar);
        const double t = start + bar * beatsPerBar * beat;
        for (int m : key.voicing(chord, key.root + 7))
            playNote(pad, t, beatsPerBar * beat, m, 1.0, false);
        const int root = key.midi(chord, chord) - 12;
        playNote(bass, t, beat * (beatsPerBar == 4 ? 1.8 : 2.7), root, 1.0, false);
        // In four-time the bar is split into two bass notes, the second four degrees above the
        // chord's root; in three-time one note of 2.7 beats covers it.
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
    // Fourteen strokes, the last 0.09 s before the chord, with velocity rising from 0.15 to about
    // 0.47.
    for (double t = finalTime - 1.0; t < finalTime - 0.03; t += 0.07) // roll into the last chord
        hit(perc, t, drum, 0.15 + 0.35 * (t - finalTime + 1.0), false);
    hit(perc, finalTime, drum, 1.0, false);
    hit(perc, finalTime, crash, 0.35, false);

    Signal out = finish(bus, false, 0.7, 1.0);
    const size_t fade = static_cast<size_t>(1.4 * kRate);
    for (size_t k = 0; k < fade; ++k) { // a squared ramp sounds even where a straight one drops late
        // k counts back from the last frame, which becomes exactly zero; halfway through the fade
        // the gain is a quarter.
        const double g = static_cast<double>(k) / static_cast<double>(fade);
        out.left[frames - 1 - k] *= g * g;
    }
    return out;
}

} // namespace soundgen
