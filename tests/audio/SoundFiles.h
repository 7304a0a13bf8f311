#pragma once
// Sound files written by the tests themselves, through libsndfile: WAV, CAF and MP3, any
// channel count and sample width, with known samples; and damaged ones (cut short, lying
// headers, not sound at all). Each test writes into its own temporary folder.
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace audiotest {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sndtest-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The sample a test file holds at a frame and channel: distinct per channel, full 16-bit range.
inline int16_t testSample(int64_t frame, int channel) {
    return static_cast<int16_t>(((frame * 37 + channel * 5003) % 40000) - 20000);
}

// A tone of `hz` at `amplitude` (of full scale), the same on every channel.
inline std::function<int16_t(int64_t, int)> tone(double hz, double amplitude, int rate) {
    return [=](int64_t frame, int) {
        return static_cast<int16_t>(32767.0 * amplitude *
                                    std::sin(2 * M_PI * hz * static_cast<double>(frame) / rate));
    };
}

// Writes `frames` frames of `sample(frame, channel)`; `format` is libsndfile's (major | subtype).
inline bool writeSoundFile(const std::string& path, int format, int channels, int64_t frames, int rate,
                           const std::function<int16_t(int64_t, int)>& sample = testSample) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    std::vector<int16_t> data(static_cast<size_t>(frames) * static_cast<size_t>(channels));
    for (int64_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c)
            data[static_cast<size_t>(i) * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                sample(i, c);
    }
    sf_count_t written = 0;
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
        // libsndfile 1.2.0 garbles stereo MP3 written from shorts (every 1152-frame packet
        // comes out half silent, half clipped); from floats it is clean.
        std::vector<float> floats(data.size());
        for (size_t i = 0; i < data.size(); ++i)
            floats[i] = static_cast<float>(data[i]) / 32768.0f;
        written = sf_writef_float(file, floats.data(), frames);
    } else {
        written = sf_writef_short(file, data.data(), frames);
    }
    sf_close(file);
    return written == frames;
}

inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Sets the size of a CAF file's data chunk (edit count included) to `size`.
inline bool patchCafDataSize(const std::string& path, uint64_t size) {
    std::string bytes = readBytes(path);
    const size_t data = bytes.find("data");
    if (data == std::string::npos || data + 12 > bytes.size())
        return false;
    for (int i = 0; i < 8; ++i)
        bytes[data + 4 + static_cast<size_t>(i)] = static_cast<char>(size >> (56 - 8 * i));
    writeBytes(path, bytes);
    return true;
}

// Where a CAF file's sample data begins (after the data chunk's header and edit count).
inline size_t cafDataStart(const std::string& path) {
    const std::string bytes = readBytes(path);
    return bytes.find("data") + 16;
}

} // namespace audiotest
