#pragma once
// One sound file opened for decoding into 16-bit linear PCM at the file's own sample rate:
// one channel when reduced to mono (the channels averaged), else the file's channels capped at
// two (the first two kept). Decoding goes through libsndfile (WAV, CAF, AIFF, FLAC, Ogg, MP3
// and the rest it reads).
//
// Input is not trusted: sizes are computed in 64 bits and checked against a cap before any
// allocation, a CAF or WAV header that claims more audio than the file holds is refused, a
// start frame outside the file is refused, and a read that ends early is an error. Every
// failure is an error line and a null result. One file object is read by one thread at a time
// (its own lock); different files may be decoded on different threads.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/ALBuffer.h"

typedef struct sf_private_tag SNDFILE;

namespace audio {

// The client format: an audio stream description, field for field.
struct SNDStreamDescription {
    double sampleRate = 0;
    uint32_t formatId = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t reserved = 0;
};

class SNDAudioFile {
    struct Key {
        explicit Key() = default;
    };

public:
    // The most PCM one read may produce: far above any effect, far below what a lying header
    // could make us allocate.
    static constexpr uint64_t kMaxDecodedBytes = 64ull << 20;
    static constexpr uint32_t kLinearPCMFormatId = 0x6C70636D; // 'lpcm'
    static constexpr uint32_t kClientFormatFlags = 12;         // signed integer, packed

    // Null (after an error line) when the file does not open or is not sound. No URL: an error
    // line and a file object with nothing open, whose reads fail.
    static std::unique_ptr<SNDAudioFile> fileWithUrl(const std::optional<std::string>& url,
                                                     bool reduceToMono);
    // The whole file as a buffer named after the URL, or null.
    static std::shared_ptr<ALBuffer> bufferFromUrl(const std::optional<std::string>& url, bool reduceToMono);

    explicit SNDAudioFile(Key);
    ~SNDAudioFile();
    SNDAudioFile(const SNDAudioFile&) = delete;
    SNDAudioFile& operator=(const SNDAudioFile&) = delete;

    const std::optional<std::string>& url() const { return url_; }
    int64_t totalFrames() const { return totalFrames_; }
    const SNDStreamDescription* streamDescription() const { return &streamDescription_; }
    uint32_t originalChannelsPerFrame() const { return originalChannelsPerFrame_; }
    bool reduceToMono() const;
    void setReduceToMono(bool value);

    // `numFrames` frames from `startFrame` in the client format; below 0: to the end of the
    // file. Asking for more frames than the file has gives memory of the size asked for (the
    // part past the end zeroed) and a byte count of what was read. Null on failure.
    PCMData audioDataWithStartFrame(int64_t startFrame, int64_t numFrames, uint32_t* bufferSize);
    std::shared_ptr<ALBuffer> bufferNamed(const std::string& name, int64_t startFrame, int64_t numFrames);

    std::string description() const;

private:
    bool open();
    bool checkDeclaredLength(int fileFormat);
    void setClientChannels(uint32_t channels);
    std::string urlText() const;

    mutable std::recursive_mutex lock_;
    std::optional<std::string> url_;
    bool reduceToMono_ = false;
    int64_t totalFrames_ = 0;
    SNDStreamDescription streamDescription_;
    SNDFILE* fileHandle = nullptr;
    int fd_ = -1;
    uint64_t fileSize_ = 0;
    uint32_t originalChannelsPerFrame_ = 0;
    uint32_t fileChannels_ = 0;
    bool lengthIsEstimate_ = false; // compressed streams (MP3) whose frame count is a guess
};

} // namespace audio
