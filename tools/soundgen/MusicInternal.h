#pragma once
// What the parts of the music generator share (Music*.cpp), and nothing outside them:
//   Music.cpp             the match loops: each table's style, then its drums, bass, chords and tune
//   MusicAnthems.cpp      the national anthems
//   MusicInstruments.cpp  the instruments' timbres, the drum kit and the timpani
//   MusicArrangement.cpp  playing into the mix: tracks, notes, keys, motifs, and the reverb's finish
#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "Dsp.h"
#include "Music.h"

namespace soundgen::music {

constexpr int kRate = kMusicRate;
constexpr double kInvRate = 1.0 / kRate;

using Spectrum = std::vector<double>;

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

Instrument pluck();
Instrument synthPad();
Instrument synthBass();
Instrument sawLead();
Instrument squareLead();
Instrument squareArp();
Instrument triangleBass();
Instrument electricPiano();
Instrument mallet();
Instrument softSine();
Instrument mellowLead();
Instrument powerChord();
Instrument brass();
Instrument trumpet();
Instrument flute();
Instrument stringLead();
Instrument stringPad();
Instrument brassPad();
Instrument organ();
Instrument tuba();
Instrument pizzicato();
Instrument bassStrings();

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

void playNote(Track& tr, double start, double length, double midi, double velocity, bool wrap);
void hit(Track& tr, double start, const std::vector<double>& sample, double velocity, bool wrap);
std::vector<double> filtered(std::vector<double> x, Biquad filter);

struct Kit {
    std::vector<double> kick, snare, clap, hat, openHat, shaker;
};

Kit makeKit(Rng& rng);
std::vector<double> timpani(Rng& rng, double freq);

inline int floorDiv(int a, int b) {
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

inline const std::vector<int> kMajor = {0, 2, 4, 5, 7, 9, 11};
inline const std::vector<int> kMinor = {0, 2, 3, 5, 7, 8, 10};
inline const std::vector<int> kDorian = {0, 2, 3, 5, 7, 9, 10};

int nearestChordTone(const Key& key, int degree, int chord);
int nearestOfClass(int degree, int cls);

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

Motif makeMotif(Rng& rng, int bars, const Rhythms& rhythms, const Rhythms& endings);
// Lays `motif` from `bar` on, keeping strong beats on chord tones and the line inside [lo, hi].
void realize(const Motif& motif, int bar, int beatsPerBar, const std::function<int(int)>& chordOfBar,
             const Key& key, int& degree, int lo, int hi, std::optional<int> endClass, double velocity,
             std::vector<Note>& out);
// Adds the reverb of the send to the mix. A loop runs the reverb over two turns and keeps the
// second, so the tail at its end carries on into its start.
Signal finish(Bus& bus, bool loop, double room, double wet);

} // namespace soundgen::music
