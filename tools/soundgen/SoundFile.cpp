/*
 * Turns a floating-point signal into a finished sound file. The samples are scaled and rounded to
 * interleaved 16-bit integers, which libsndfile encodes as CAF or MP3 into a temporary file beside
 * the target. That file takes its final name only after the encoder has closed without error. Each
 * failure sets the error text and returns false, and once the file has been opened it also removes
 * the temporary one.
 */
#include "SoundFile.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <vector>

namespace soundgen {
namespace {

// The first pass finds the loudest magnitude over both channels, so one scale serves both and
// their balance is kept. With peak 0.8 and a loudest sample of 0.5 the scale is 1.6, and a sample
// of 0.25 becomes 0.4, stored as 13107.
std::vector<int16_t> toPcm16(const Signal& s, double peak) {
    double loudest = 0;
    for (double v : s.left)
        loudest = std::max(loudest, std::fabs(v));
    for (double v : s.right)
        loudest = std::max(loudest, std::fabs(v));
    // A silent or empty signal would divide by zero here; scale 0 keeps it silent.
    const double scale = loudest > 0 ? peak / loudest : 0.0;
    const size_t channels = s.stereo() ? 2 : 1;
    std::vector<int16_t> pcm(s.frames() * channels);
    for (size_t i = 0; i < s.frames(); ++i) {
        pcm[i * channels] =
            static_cast<int16_t>(std::lround(std::clamp(s.left[i] * scale, -1.0, 1.0) * 32767));
        if (channels == 2)
            pcm[i * 2 + 1] =
                static_cast<int16_t>(std::lround(std::clamp(s.right[i] * scale, -1.0, 1.0) * 32767));
    }
    return pcm;
}

} // namespace

bool writeSound(const std::filesystem::path& path, const Signal& signal, double peak, Container container,
                std::string* error) {
    const std::vector<int16_t> pcm = toPcm16(signal, peak);
    SF_INFO info{};
    info.samplerate = signal.rate;
    info.channels = signal.stereo() ? 2 : 1;
    info.format = container == Container::Caf ? (SF_FORMAT_CAF | SF_FORMAT_PCM_16)
                                              : (SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    std::filesystem::path temp = path;
    temp += ".part";
    SNDFILE* file = sf_open(temp.c_str(), SFM_WRITE, &info);
    if (!file) {
        *error = "cannot create " + temp.string() + ": " + sf_strerror(nullptr);
        return false;
    }
    if (container == Container::Mp3) {
        // Average bit rate, about 48 kbit/s at 22.05 kHz. Unlike constant bit rate it writes the
        // header that tells decoders the exact length, so a 20 s tune decodes to 20 s and not a
        // frame more. (Setting the mode answers 0 even when it takes effect, so the error state
        // is what counts.)
        int mode = SF_BITRATE_MODE_AVERAGE;
        double level = 0.75;
        sf_command(file, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
        sf_command(file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
        if (sf_error(file) != SF_ERR_NO_ERROR) {
            *error = "cannot set the MP3 bit rate of " + temp.string() + ": " + sf_strerror(file);
            sf_close(file);
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            return false;
        }
    }
    // Counts single samples, not frames, so a stereo signal writes twice its frame count.
    const sf_count_t written = sf_write_short(file, pcm.data(), static_cast<sf_count_t>(pcm.size()));
    const bool complete = written == static_cast<sf_count_t>(pcm.size());
    // The message is copied now because sf_close frees the handle it is read from.
    const std::string writeError = complete ? "" : sf_strerror(file);
    const int closed = sf_close(file);
    std::error_code ec;
    // Closing can fail too, and its message is then looked up by the returned number.
    if (!complete || closed != 0) {
        *error = "cannot write " + temp.string() + ": " + (complete ? sf_error_number(closed) : writeError);
        std::filesystem::remove(temp, ec);
        return false;
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        *error = "cannot rename " + temp.string() + " to " + path.string() + ": " + ec.message();
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}

} // namespace soundgen
