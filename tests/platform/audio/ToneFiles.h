#pragma once
// Sound files written on the spot for the audio tests, and a way to wait for the player's
// streaming thread while the main run loop keeps serving callbacks, without moving time.
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"

namespace audiotest {

struct Tone {
    int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    int rate = 22050;
    int channels = 1;
    double seconds = 1.0;
    double frequency = 441.0;
    // Sine amplitude per channel (missing channels take the last value).
    std::vector<double> amplitude = {0.5};
};

inline std::string scratchDir() {
    const char* home = std::getenv("PINGPONG_HOME");
    std::filesystem::path dir = std::filesystem::path(home ? home : "/tmp") / "audio-fixtures";
    std::filesystem::create_directories(dir);
    return dir.string();
}

// Writes the tone to `name` in the scratch folder and returns its path ("" when libsndfile
// cannot write that format here).
inline std::string writeTone(const std::string& name, const Tone& tone) {
    const std::string path = scratchDir() + "/" + name;
    SF_INFO info{};
    info.samplerate = tone.rate;
    info.channels = tone.channels;
    info.format = tone.format;
    if (!sf_format_check(&info))
        return "";
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return "";
    const auto frames = static_cast<sf_count_t>(std::llround(tone.seconds * tone.rate));
    std::vector<float> samples(static_cast<size_t>(frames * tone.channels));
    for (sf_count_t i = 0; i < frames; ++i) {
        for (int c = 0; c < tone.channels; ++c) {
            const double a = tone.amplitude[std::min<size_t>(size_t(c), tone.amplitude.size() - 1)];
            samples[size_t(i * tone.channels + c)] =
                float(a * std::sin(2.0 * M_PI * tone.frequency * double(i) / tone.rate));
        }
    }
    sf_writef_float(file, samples.data(), frames);
    sf_close(file);
    return path;
}

inline std::string writeBytes(const std::string& name, const std::string& bytes) {
    const std::string path = scratchDir() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Serves the main run loop (without moving time) until `done` holds or `realSeconds` pass.
inline bool pumpUntil(const std::function<bool()>& done, double realSeconds = 10.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
    for (;;) {
        plat::RunLoop::main().runUntilIdle();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace audiotest
