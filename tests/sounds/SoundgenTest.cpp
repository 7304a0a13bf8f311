// The generated sounds, as the game finds them in the built assets: every file the game plays
// exists, decodes through libsndfile to 16-bit PCM of a sane length with real content, the match
// music loops without a click, the anthems differ, and the generator writes the same bytes on
// every run.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Bundle.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Decoded {
    int format = 0;
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples; // interleaved

    size_t frames() const { return channels ? samples.size() / static_cast<size_t>(channels) : 0; }
    double seconds() const { return rate ? static_cast<double>(frames()) / rate : 0.0; }
    int16_t at(size_t frame, int channel) const {
        return samples[frame * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
    }
    // RMS of one channel over [first, first + count), as a fraction of full scale.
    double rms(int channel, size_t first, size_t count) const {
        double sum = 0;
        for (size_t i = first; i < first + count; ++i)
            sum += static_cast<double>(at(i, channel)) * at(i, channel);
        return std::sqrt(sum / static_cast<double>(count)) / 32768.0;
    }
    int peak() const {
        int p = 0;
        for (int16_t s : samples)
            p = std::max(p, std::abs(static_cast<int>(s)));
        return p;
    }
};

// Decodes the way the audio engine does: libsndfile, read as 16-bit samples.
Decoded decode(const std::string& path) {
    Decoded d;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return d;
    }
    d.format = info.format;
    d.rate = info.samplerate;
    d.channels = info.channels;
    d.samples.resize(static_cast<size_t>(info.frames * info.channels));
    const sf_count_t got = sf_readf_short(file, d.samples.data(), info.frames);
    sf_close(file);
    EXPECT_EQ(got, info.frames) << path;
    d.samples.resize(static_cast<size_t>(got * info.channels));
    return d;
}

std::string resource(const std::string& name) {
    const std::string path = plat::Bundle::mainBundle().pathForResource(name, "");
    EXPECT_FALSE(path.empty()) << name << " is not in the assets";
    return path;
}

std::vector<char> bytes(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec)
        return {};
    std::vector<char> data(static_cast<size_t>(size));
    std::ifstream in(path, std::ios::binary);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
}

// Starts the generator with `args`; -1 when it cannot be started.
pid_t startGenerator(const std::vector<std::string>& args) {
    std::vector<std::string> strings = {SOUNDGEN_PATH};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, SOUNDGEN_PATH, nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// The generator's exit status, or -1 when it did not exit normally.
int waitGenerator(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int runGenerator(const std::vector<std::string>& args) {
    return waitGenerator(startGenerator(args));
}

fs::path scratchDir(const std::string& name) {
    const char* home = std::getenv("PINGPONG_HOME");
    fs::path dir = fs::path(home ? home : fs::temp_directory_path().c_str()) / name;
    fs::remove_all(dir);
    return dir;
}

struct EffectCase {
    const char* name;
    int channels;
};

// The 17 effects the game loads at start-up, in its order.
const EffectCase kEffects[] = {
    {"menu_button", 1},  {"applause_heavy", 2},
    {"applause_med", 2}, {"applause_light", 2},
    {"ball_bounce", 1},  {"net", 1},
    {"paddle", 1},       {"paddle_hard", 1},
    {"point_player", 1}, {"point_opponent", 1},
    {"red_ring", 1},     {"green_ring", 1},
    {"yellow_ring", 1},  {"aww", 2},
    {"unlock", 1},       {"addcogs", 1},
    {"woosh", 2},
};

// Match music: the shared bed and one loop per themed table (20 to 23).
const char* const kLoops[] = {"live_wire.caf", "music_20.caf", "music_21.caf", "music_22.caf",
                              "music_23.caf"};

TEST(GeneratedSoundsTest, EveryEffectIsShortPcm16CafThatSoundsAndEndsInSilence) {
    for (const EffectCase& c : kEffects) {
        const std::string file = std::string(c.name) + ".caf";
        SCOPED_TRACE(file);
        const Decoded d = decode(resource(file));
        ASSERT_GT(d.frames(), 0u);
        EXPECT_EQ(d.format, SF_FORMAT_CAF | SF_FORMAT_PCM_16);
        EXPECT_EQ(d.channels, c.channels);
        EXPECT_EQ(d.rate, 44100);
        EXPECT_GE(d.seconds(), 0.05);
        EXPECT_LE(d.seconds(), 4.0);
        EXPECT_GT(d.peak(), 32768 / 4) << "too quiet to hear in a match";
        EXPECT_LT(d.peak(), 32767) << "clipped";
        // A sample far from zero at the end would click when the source stops.
        for (int ch = 0; ch < d.channels; ++ch)
            EXPECT_LT(std::abs(d.at(d.frames() - 1, ch)), 64);
    }
}

TEST(GeneratedSoundsTest, MatchMusicLoopsArePcm16StereoAndNeverDropOut) {
    for (const char* file : kLoops) {
        SCOPED_TRACE(file);
        const Decoded d = decode(resource(file));
        ASSERT_GT(d.frames(), 0u);
        EXPECT_EQ(d.format, SF_FORMAT_CAF | SF_FORMAT_PCM_16);
        EXPECT_EQ(d.channels, 2);
        EXPECT_GE(d.seconds(), 25.0);
        EXPECT_LE(d.seconds(), 35.0);
        const size_t second = static_cast<size_t>(d.rate);
        for (size_t start = 0; start + second <= d.frames(); start += second)
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_GT(d.rms(ch, start, second), 0.03) << "quiet second at " << start / second << " s";
    }
}

// The track restarts at frame 0 after the last frame: that step must look like any other step of
// the music, not a jump (a cut through a waveform is a step of thousands).
TEST(GeneratedSoundsTest, MatchMusicEndRunsIntoItsStartWithoutAClick) {
    for (const char* file : kLoops) {
        SCOPED_TRACE(file);
        const Decoded d = decode(resource(file));
        ASSERT_GT(d.frames(), 2u);
        for (int ch = 0; ch < 2; ++ch) {
            // 99th percentile of the steps between neighbouring samples, from their histogram.
            std::vector<size_t> histogram(65536, 0);
            for (size_t i = 1; i < d.frames(); ++i)
                ++histogram[static_cast<size_t>(std::abs(d.at(i, ch) - d.at(i - 1, ch)))];
            int typical = 0;
            for (size_t below = 0; below < (d.frames() - 1) * 99 / 100; ++typical)
                below += histogram[static_cast<size_t>(typical)];
            const int join = std::abs(d.at(0, ch) - d.at(d.frames() - 1, ch));
            EXPECT_LE(join, typical) << "channel " << ch;
            EXPECT_LT(join, 4000) << "channel " << ch;
        }
    }
}

TEST(GeneratedSoundsTest, FortyAnthemsAreDistinctTwentySecondMp3s) {
    std::set<std::vector<int16_t>> seen;
    for (int country = 1; country <= 40; ++country) {
        const std::string file = "anthem" + std::to_string(country) + ".mp3";
        SCOPED_TRACE(file);
        Decoded d = decode(resource(file));
        ASSERT_GT(d.frames(), 0u);
        EXPECT_EQ(d.format & SF_FORMAT_TYPEMASK, SF_FORMAT_MPEG);
        EXPECT_EQ(d.channels, 1);
        EXPECT_NEAR(d.seconds(), 20.0, 0.5);
        EXPECT_GT(d.rms(0, 0, d.frames()), 0.05);
        // It fades out rather than stopping mid-note.
        const size_t tail = static_cast<size_t>(d.rate / 10);
        EXPECT_LT(d.rms(0, d.frames() - tail, tail), 0.01);
        // Compare the first 5 s: enough to tell two tunes apart.
        d.samples.resize(std::min(d.samples.size(), static_cast<size_t>(5 * d.rate)));
        EXPECT_TRUE(seen.insert(std::move(d.samples)).second) << "same tune as an earlier anthem";
    }
}

TEST(GeneratedSoundsTest, GeneratorWritesTheSameBytesOnEveryRun) {
    // One of each kind: mono and stereo effect, a music loop, an anthem.
    const std::vector<std::string> files = {"paddle.caf", "applause_heavy.caf", "music_21.caf",
                                            "anthem7.mp3"};
    const fs::path first = scratchDir("soundgen-first"), second = scratchDir("soundgen-second");
    std::vector<std::string> args = files;
    args.insert(args.begin(), first.string());
    const pid_t firstRun = startGenerator(args);
    args[0] = second.string();
    const pid_t secondRun = startGenerator(args);
    ASSERT_EQ(waitGenerator(firstRun), 0);
    ASSERT_EQ(waitGenerator(secondRun), 0);
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::vector<char> a = bytes(first / file);
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a, bytes(second / file));
        EXPECT_EQ(a, bytes(resource(file))) << "the built assets came from another run";
    }
    // Only the files asked for, and no half-written leftovers.
    EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(first), fs::directory_iterator())),
              files.size());
}

TEST(GeneratedSoundsTest, GeneratorRefusesAnUnknownNameAndWritesNothing) {
    const fs::path dir = scratchDir("soundgen-unknown");
    EXPECT_EQ(runGenerator({dir.string(), "paddle.caf", "trumpet.caf"}), 2);
    EXPECT_FALSE(fs::exists(dir / "paddle.caf"));
    EXPECT_EQ(runGenerator({}), 2);
}

} // namespace
