// The match loops: a style per table (tempo, key, progression, drum and bass patterns, the
// instruments), played as drums, bass, chords and a tune made of motifs. The parts of the music
// generator are listed in MusicInternal.h.
#include <cmath>
#include <stdexcept>
#include <string>

#include "MusicInternal.h"

namespace soundgen {
namespace {

using namespace music;

// Tables whose themed flag is set play their own music; all others share live_wire.
constexpr int kThemedTables[] = {20, 21, 22, 23};

// Sixteen rests, one for each step. Patterns are indexed from 0 to 15 with no length check, so any
// replacement must be at least this long.
constexpr const char* kSilent = "................";

// Filled by designated initializers, which must follow the declaration order, so moving a member
// here means reordering the styles below. A pattern that a style leaves out stays silent.
struct Style {
    double bpm;
    int bars;
    Key key;
    // Degrees count from 0, so {0, 5, 2, 6} means i VI III VII. The list repeats for as long as
    // the loop lasts.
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
    // Counts from 0 and runs on past the octave: in a seven-note scale, 9 is the third, one octave
    // up.
    int leadCentreDegree;                  // scale degree the melody circles
    // Bars before this one have no melody. In each style the bars left over are a multiple of
    // eight, so the four two-bar phrases of the lead come out complete.
    int leadFromBar;
    const Rhythms* rhythms;
    const Rhythms* endings;
    double padGain, compGain, leadGain;
    double room;
};

// Each row lists note lengths in beats and adds up to 4, one full bar, for example 0.75 + 0.75 +
// 0.5 + 1 + 1. A new row has to keep that sum or the melody drifts off the bar lines.
const Rhythms kDanceRhythms = {{0.5, 0.5, 1, 0.5, 0.5, 1}, {1, 0.5, 0.5, 1, 1},
                               {0.75, 0.75, 0.5, 1, 1},    {1.5, 1.5, 1},
                               {0.5, 0.5, 0.5, 0.5, 1, 1}, {1, 1, 0.5, 0.5, 1}};
// Also 4 beats per row, but each closes on a note of at least 2 beats so that the phrase comes to
// rest.
const Rhythms kDanceEndings = {{1, 1, 2}, {0.5, 0.5, 1, 2}, {1.5, 0.5, 2}, {0.75, 0.75, 2.5}};
// Longer notes for the slower styles: nothing shorter than half a beat and no more than four notes
// to the bar.
const Rhythms kLazyRhythms = {{1, 1, 2}, {1.5, 0.5, 2}, {2, 1, 1}, {1, 0.5, 0.5, 2}};
const Rhythms kLazyEndings = {{2, 2}, {1, 3}, {4}};

// Builds the complete style for one loop name and throws for a name it does not know. In every
// style the bar count is a whole number of chord cycles, so the end of the loop leads back to the
// first chord.
Style styleFor(const std::string& name) {
    // Sixteen bars at 128 bpm last 16 * 4 * 60 / 128 = 30 s, and the four chords go round four
    // times.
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
    // Two chords of two bars each make a four-bar cycle, played three times in the twelve bars.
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
    // The pad gain of 0 means musicLoop never plays the pad, although an instrument is still
    // supplied for its track. Sixteen bars of lead make this the one style that runs through the A
    // A B A plan twice.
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
    // No comp pattern is given, so that part falls back to silence and its instrument and centre
    // note have no effect.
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

// Every name produced here needs its own branch in styleFor, or musicLoop throws when asked for
// it.
std::vector<std::string> musicLoopNames() {
    std::vector<std::string> names = {"live_wire"};
    for (int table : kThemedTables)
        names.push_back("music_" + std::to_string(table));
    return names;
}

// Renders one loop in three stages: rhythm section and chords bar by bar, then the lead, then the
// final mix. The seed depends on the name alone, so a loop comes out the same whichever others are
// rendered.
Signal musicLoop(const std::string& name) {
    const Style st = styleFor(name);
    Rng rng(seedFor(name));
    const double beat = 60.0 / st.bpm;
    const double step = beat / 4;
    const size_t frames = static_cast<size_t>(std::lround(st.bars * 4 * beat * kRate));
    // Integer division holds a chord for chordBars bars and the modulo wraps the list: with two
    // chords of two bars, bar 5 gives 5 / 2 = 2, then 2 % 2 = 0, the first chord again.
    const auto chordOfBar = [&](int bar) {
        return st
            .progression[static_cast<size_t>((bar / st.chordBars) % static_cast<int>(st.progression.size()))];
    };

    // The kit takes its random numbers before the motifs do, so a change in how many it draws
    // would also change the melody.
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
            // Steps 0, 4, 8 and 12 fall on the beat and play at full strength, the rest at three
            // quarters.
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
                // Four scale degrees above the root is the chord's fifth, taken from the key so
                // that it stays in the scale.
                int m = b == 'F' ? st.key.midi(chord + 4, chord) : rootMidi;
                // Moves the note by octaves until it lies within six semitones of the centre: with
                // centre 45, a 57 becomes 45. The window is wider than an octave, so the two loops
                // cannot undo each other.
                while (m > st.bassCentre + 6)
                    m -= 12;
                while (m < st.bassCentre - 6)
                    m += 12;
                // Applied after the folding on purpose; done earlier, the loops could bring the
                // octave jump straight back down.
                if (b == 'O')
                    m += 12;
                // Sounding for 85 percent of the held steps leaves a small gap before the next
                // note. At 128 bpm two steps last 0.234 s and the note 0.199 s.
                playNote(bass, t, heldSteps(st.bass, s) * step * 0.85, m, accent, true);
            }
        }
        const std::vector<int> chordNotes = st.key.voicing(chord, st.compCentre);
        int arpIndex = 0;
        for (int s = 0; s < 16; ++s) {
            const double t = barStart + s * step;
            if (st.comp[s] == 'x') {
                // Counts played notes, not steps, and starts over in each bar. The cycle is the
                // three chord notes followed by the first one an octave up, so sixteen 'x' steps
                // run through it four times.
                const int k = arpIndex++ % 4;
                const int m = k == 3 ? chordNotes[0] + 12 : chordNotes[static_cast<size_t>(k)];
                playNote(comp, t, step * 0.9, m, s % 4 == 0 ? 1.0 : 0.8, true);
            } else if (st.comp[s] == 's') {
                for (int m : chordNotes)
                    playNote(comp, t, step * 1.5, m, 0.8, true);
            }
        }
        // The pad is struck once per chord and held for all its bars. Without the modulo a two-bar
        // chord would be struck again halfway, on top of the note still sounding.
        if (st.padGain > 0 && bar % st.chordBars == 0)
            for (int m : st.key.voicing(chord, st.padCentre))
                playNote(pad, barStart, st.chordBars * 4 * beat, m, 1.0, true);
    }

    // The lead: motifs A and B over 8-bar blocks as A, A again a little higher, B, A closing.
    const Motif a = makeMotif(rng, 2, *st.rhythms, *st.endings);
    // Both motifs are drawn once, up front, so each return of A uses the same material. Swapping
    // the two lines would change both tunes.
    const Motif b = makeMotif(rng, 2, *st.rhythms, *st.endings);
    std::vector<Note> notes;
    int degree = st.leadCentreDegree;
    // With the centre at 9 the melody has degrees 5 to 15 to move in, a little more room above
    // than below.
    const int lo = st.leadCentreDegree - 4, hi = st.leadCentreDegree + 6;
    // A phrase takes two bars and starts only if both fit, so the lead is never planned past the
    // end of the loop.
    for (int bar = st.leadFromBar; bar + 2 <= st.bars; bar += 2) {
        const int slot = ((bar - st.leadFromBar) / 2) % 4;
        // The degree lives outside the loop, so this step up is not confined to the second phrase.
        // In a sixteen-bar lead it happens twice.
        if (slot == 1)
            degree += 1;
        // Only the fourth phrase passes a value in the optional, and that value is 0; an optional
        // holding 0 is not the same as an empty one, so the two cases stay distinct.
        realize(slot == 2 ? b : a, bar, 4, chordOfBar, st.key, degree, lo, hi,
                slot == 3 ? std::optional<int>(0) : std::nullopt, 1.0, notes);
    }
    // Motif notes are timed in beats from the start of the loop and become seconds only here, with
    // the same 85 percent length as the bass.
    for (const Note& n : notes)
        playNote(lead, n.beat * beat, n.length * beat * 0.85, n.midi, n.velocity, true);

    // Has to come last: the tracks play into the bus, so a note added after this point would be
    // missing from the result.
    return finish(bus, true, st.room, 1.0);
}

} // namespace soundgen
