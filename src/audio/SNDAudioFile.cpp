/*
 * Turns a sound file into 16-bit PCM and wraps the result as a named buffer. The factory builds
 * the object and runs open(), which checks the descriptor, the libsndfile handle, the frame count,
 * the channels and the length the header claims, then settles the client format. Later reads take
 * their sizes and layout from that format, seek afresh and decode either straight into the result
 * or through a scratch block that mixes or drops channels. The descriptor is shared with
 * libsndfile but stays owned here. Reads and format changes hold the object's recursive lock;
 * opening does not, since nobody else has the object yet.
 */
#include "audio/SNDAudioFile.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "audio/SNDLog.h"
#include "audio/SNDTools.h"

namespace audio {

namespace {

constexpr const char* kInitMember = "-[SNDAudioFile initWithUrl:reduceToMono:]";
constexpr const char* kReadMember = "-[SNDAudioFile audioDataWithStartFrame:numFrames:bufferSize:]";
constexpr const char* kBufferMember = "-[SNDAudioFile bufferNamed:startFrame:numFrames:]";
constexpr const char* kDeallocMember = "-[SNDAudioFile dealloc]";
// Bounds the walk over a header's chunks, so a file made of countless tiny chunks costs at most
// 256 header reads; past that, its length counts as not stated.
constexpr int kMaxHeaderChunks = 256;
// Frames decoded per pass when channels are mixed or dropped on the way.
constexpr int64_t kConvertChunkFrames = 4096;

// All or nothing: true only when all `size` bytes arrived. pread leaves the descriptor's file
// position alone, which matters because libsndfile reads through the same descriptor. An end of
// file before the last byte (n == 0) counts as a failure, like an error, and may leave `out`
// partly filled.
bool readAt(int fd, uint64_t offset, void* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        // A short read is continued where it stopped: after 5 of 12 bytes the next call asks for 7
        // at offset + 5.
        const ssize_t n =
            pread(fd, static_cast<char*>(out) + done, size - done, static_cast<off_t>(offset + done));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// CAF stores its numbers with the highest byte first: the bytes 01 02 give 1 * 256 + 2 = 258. At
// most 8 bytes fit the result.
uint64_t bigEndian(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

uint32_t littleEndian32(const unsigned char* p) {
    // Each byte is widened to unsigned before its shift; a byte of 0x80 or more shifted left by 24
    // as a plain int would run into the sign bit. RIFF sizes have the lowest byte first, so 10 02
    // 00 00 gives 0x210 = 528.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Bytes of sound the container's header announces; none when it does not say (length left
// open, a container not looked into). libsndfile quietly shortens a data chunk that runs past
// the end of the file, so a truncated file would otherwise decode as a shorter sound.
std::optional<uint64_t> declaredDataBytes(int fd, uint64_t fileSize, int majorFormat) {
    // Room for the largest piece read in one go: a CAF chunk header (4 bytes of type, 8 of size)
    // or the RIFF preamble.
    unsigned char header[12];
    if (majorFormat == SF_FORMAT_CAF) {
        if (!readAt(fd, 0, header, 8) || std::memcmp(header, "caff", 4) != 0)
            return std::nullopt;
        // The first chunk follows the 8-byte CAF file header.
        uint64_t offset = 8;
        for (int i = 0; i < kMaxHeaderChunks && offset + 12 <= fileSize; ++i) {
            if (!readAt(fd, offset, header, 12))
                return std::nullopt;
            // Signed, because CAF marks a data chunk of open length with -1.
            const auto size = static_cast<int64_t>(bigEndian(header + 4, 8));
            // The data chunk is looked at before the size check below, so a data size larger than
            // the file is still returned; that is the very claim checkDeclaredLength has to see.
            if (std::memcmp(header, "data", 4) == 0) {
                if (size < 4) // -1: to the end of the file
                    return std::nullopt;
                // A chunk size of 88204 gives 88200 bytes of sound, which is 22050 frames of
                // 16-bit stereo.
                return static_cast<uint64_t>(size) - 4; // after the edit count
            }
            // Stops on a size that cannot be skipped. With both offset and size no larger than the
            // file, the sum below cannot wrap and the walk moves forward each time.
            if (size < 0 || static_cast<uint64_t>(size) > fileSize)
                return std::nullopt;
            offset += 12 + static_cast<uint64_t>(size);
        }
        return std::nullopt;
    }
    if (majorFormat == SF_FORMAT_WAV || majorFormat == SF_FORMAT_WAVEX) {
        if (!readAt(fd, 0, header, 12) || std::memcmp(header, "RIFF", 4) != 0 ||
            std::memcmp(header + 8, "WAVE", 4) != 0)
            return std::nullopt;
        uint64_t offset = 12;
        for (int i = 0; i < kMaxHeaderChunks && offset + 8 <= fileSize; ++i) {
            if (!readAt(fd, offset, header, 8))
                return std::nullopt;
            const uint32_t size = littleEndian32(header + 4);
            if (std::memcmp(header, "data", 4) == 0) {
                if (size == 0 || size == 0xFFFFFFFFu) // left open by streaming writers
                    return std::nullopt;
                return size;
            }
            // RIFF chunks are padded to an even length and the pad byte is not part of the size: a
            // chunk of 5 bytes advances the offset by 8 + 5 + 1 = 14. The sum is made in 64 bits,
            // so a 32-bit size near its maximum simply ends the loop beyond the file.
            offset += 8 + static_cast<uint64_t>(size) + (size & 1);
        }
    }
    return std::nullopt;
}

// Bytes of one sample in the file, for the plain PCM encodings; 0 for the others.
int sampleWidth(int subtype) {
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    // The companded encodings decode to 16 bits but take one byte per sample in the file, and it
    // is the file's bytes that are counted.
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return 1;
    case SF_FORMAT_PCM_16:
        return 2;
    case SF_FORMAT_PCM_24:
        return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4;
    case SF_FORMAT_DOUBLE:
        return 8;
    default:
        // Bytes do not convert to frames at a fixed rate here, and 0 makes checkDeclaredLength
        // skip its comparison.
        return 0;
    }
}

} // namespace

// Key is a private type, so only the class's own code can name one; the constructor itself has to
// be public for make_unique.
SNDAudioFile::SNDAudioFile(Key) {}

std::unique_ptr<SNDAudioFile> SNDAudioFile::fileWithUrl(const std::optional<std::string>& url,
                                                        bool reduceToMono) {
    auto file = std::make_unique<SNDAudioFile>(Key{});
    file->url_ = url;
    file->reduceToMono_ = reduceToMono;
    // Must come before open(), which dereferences url_.
    if (!url) {
        sndError(kInitMember, "Cannot open NULL file / url");
        return file;
    }
    // A half-opened object is destroyed on this return, and its destructor releases whatever
    // open() had already acquired.
    if (!file->open())
        return nullptr;
    return file;
}

// Fills the fields in the order the later steps need them: checkDeclaredLength uses fd_,
// fileSize_, totalFrames_ and fileChannels_, and the client format uses the channel count. On
// false the object is unfit for use and the caller drops it.
bool SNDAudioFile::open() {
    const std::string shownUrl = urlText();
    const std::optional<std::string> path = SNDTools::pathForFileUrl(*url_);
    if (!path) {
        SNDTools::notifyExtAudioError(SF_ERR_SYSTEM, kInitMember, "Could not open url %s", shownUrl.c_str());
        return false;
    }
    // Non-blocking so that a FIFO cannot hang the open; only regular files are read.
    fd_ = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    // The checks run on the open descriptor, not on the path, so they describe the very file that
    // is read afterwards.
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        SNDTools::notifyExtAudioError(SF_ERR_SYSTEM, kInitMember, "Could not open url %s", shownUrl.c_str());
        return false;
    }
    // The flag was wanted only for the open; libsndfile gets a descriptor with ordinary blocking
    // reads.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    fileSize_ = static_cast<uint64_t>(st.st_size);

    SF_INFO info{};
    // SF_FALSE keeps sf_close from closing the descriptor, so fd_ remains this object's to close,
    // also when this call fails.
    fileHandle = sf_open_fd(fd_, SFM_READ, &info, SF_FALSE);
    if (!fileHandle) {
        // With no handle to ask, libsndfile reports the reason for the last failed open through a
        // null one.
        SNDTools::notifyExtAudioError(sf_error(nullptr), kInitMember, "Could not open url %s",
                                      shownUrl.c_str());
        return false;
    }
    // SF_COUNT_MAX stands for a length libsndfile could not determine. Past this point
    // totalFrames_ is a real, non-negative count, which the casts to unsigned and the range checks
    // rely on.
    if (info.frames < 0 || info.frames == SF_COUNT_MAX) {
        SNDTools::notifyExtAudioError(SF_ERR_MALFORMED_FILE, kInitMember,
                                      "Could not get frame count for file (url = %s)", shownUrl.c_str());
        return false;
    }
    totalFrames_ = info.frames;
    // fileChannels_ is a divisor in the length check and in the mono mix, so it has to be at least
    // 1.
    if (info.channels < 1 || info.samplerate < 1) {
        SNDTools::notifyExtAudioError(SF_ERR_MALFORMED_FILE, kInitMember,
                                      "Could not get audio format for file (url = %s)", shownUrl.c_str());
        return false;
    }
    fileChannels_ = static_cast<uint32_t>(info.channels);
    lengthIsEstimate_ = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
    if (!checkDeclaredLength(info.format))
        return false;

    streamDescription_.sampleRate = info.samplerate;
    streamDescription_.formatId = kLinearPCMFormatId;
    streamDescription_.formatFlags = kClientFormatFlags;
    streamDescription_.bitsPerChannel = 16;
    streamDescription_.framesPerPacket = 1;
    // 1 stays 1, 2 stays 2, 6 becomes 2. Kept apart from the client format so that
    // setReduceToMono(false) can go back to it.
    originalChannelsPerFrame_ = fileChannels_ < 3 ? fileChannels_ : 2;
    if (reduceToMono_) {
        setClientChannels(1);
    } else {
        if (fileChannels_ > 2)
            sndWarning(kInitMember, sndFormat("Audio stream in %s contains %ld channels. Capping at 2",
                                              shownUrl.c_str(), static_cast<long>(fileChannels_)));
        setClientChannels(originalChannelsPerFrame_);
    }
    return true;
}

// Only a header that claims more frames than libsndfile found fails. An encoding without a fixed
// sample width, or a header that names no length, passes.
bool SNDAudioFile::checkDeclaredLength(int fileFormat) {
    const int width = sampleWidth(fileFormat & SF_FORMAT_SUBMASK);
    if (width == 0)
        return true;
    const std::optional<uint64_t> declared =
        declaredDataBytes(fd_, fileSize_, fileFormat & SF_FORMAT_TYPEMASK);
    if (!declared)
        return true;
    // 1,000,000 declared bytes of 16-bit stereo are 1,000,000 / (2 * 2) = 250,000 frames; if
    // libsndfile found 200,000, the file is refused. The division drops a partial last frame, so
    // stray bytes at the end do not count.
    const uint64_t declaredFrames = *declared / (static_cast<uint64_t>(width) * fileChannels_);
    if (declaredFrames <= static_cast<uint64_t>(totalFrames_))
        return true;
    SNDTools::notifyExtAudioError(SF_ERR_MALFORMED_FILE, kInitMember,
                                  "Truncated file: header claims %llu frames, file holds %lld (url = %s)",
                                  static_cast<unsigned long long>(declaredFrames),
                                  static_cast<long long>(totalFrames_), urlText().c_str());
    return false;
}

SNDAudioFile::~SNDAudioFile() {
    if (fileHandle) {
        // The handle goes before the descriptor it reads through.
        const int status = sf_close(fileHandle);
        SNDTools::notifyExtAudioError(status, kDeallocMember, "Error closing file (url = %s)",
                                      urlText().c_str());
    }
    if (fd_ >= 0)
        ::close(fd_);
}

std::string SNDAudioFile::urlText() const {
    return url_ ? *url_ : std::string("(null)");
}

// Keeps the three dependent sizes in step: 1 channel gives 2 bytes per frame, 2 channels give 4,
// and a packet is one frame. Reads size their memory by bytesPerFrame and lay samples out by
// channelsPerFrame, so neither may be changed alone.
void SNDAudioFile::setClientChannels(uint32_t channels) {
    streamDescription_.channelsPerFrame = channels;
    streamDescription_.bytesPerFrame = channels * 16 / 8;
    streamDescription_.bytesPerPacket = streamDescription_.bytesPerFrame;
}

bool SNDAudioFile::reduceToMono() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return reduceToMono_;
}

// Affects later reads only; the mix is made while reading, so the file need not be reopened. The
// lock keeps the format from changing in the middle of a read.
void SNDAudioFile::setReduceToMono(bool value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (value == reduceToMono_)
        return;
    reduceToMono_ = value;
    setClientChannels(value ? 1 : originalChannelsPerFrame_);
}

// Checks the range, allocates for the frames asked for, seeks, decodes, then tells an error or
// early end from a good read. `bufferSize` may be null and is written only on success.
PCMData SNDAudioFile::audioDataWithStartFrame(int64_t startFrame, int64_t numFrames, uint32_t* bufferSize) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const std::string shownUrl = urlText();
    // With nothing open bytesPerFrame can be 0, so this return also guards the division by it
    // below.
    if (!fileHandle) {
        sndError(kReadMember,
                 sndFormat("Attempted to read from closed file. Returning nil (url = %s)", shownUrl.c_str()));
        return nullptr;
    }
    // A start equal to the frame count is refused too, so a file with no frames refuses every
    // start, 0 included.
    if (startFrame < 0 || startFrame >= totalFrames_) {
        sndError(kReadMember, sndFormat("Start frame %lld is outside the file's %lld frames (url = %s)",
                                        static_cast<long long>(startFrame),
                                        static_cast<long long>(totalFrames_), shownUrl.c_str()));
        return nullptr;
    }
    const int64_t frames = numFrames < 0 ? totalFrames_ - startFrame : numFrames;
    const uint64_t bytesPerFrame = streamDescription_.bytesPerFrame;
    // Dividing the limit instead of multiplying the request cannot overflow, however large
    // numFrames is. The cap comes to 16,777,216 stereo frames or twice as many mono ones, and it
    // also keeps the byte count within the 32 bits of `bufferSize`.
    if (frames == 0 || static_cast<uint64_t>(frames) > kMaxDecodedBytes / bytesPerFrame) {
        sndError(kReadMember,
                 sndFormat("Refusing to decode %lld frames (limit %llu bytes) from file (url = %s)",
                           static_cast<long long>(frames), static_cast<unsigned long long>(kMaxDecodedBytes),
                           shownUrl.c_str()));
        return nullptr;
    }
    const uint64_t bytes = static_cast<uint64_t>(frames) * bytesPerFrame;
    PCMData data = allocatePCM(bytes);
    if (!data) {
        sndError(kReadMember, sndFormat("Could not allocate %ld bytes for audio buffer from file (url = %s)",
                                        static_cast<long>(bytes), shownUrl.c_str()));
        return nullptr;
    }
    if (sf_seek(fileHandle, startFrame, SEEK_SET) != startFrame) {
        const int status = sf_error(fileHandle);
        // A failed seek that left no error code is reported as a system error, not as status 0.
        SNDTools::notifyExtAudioError(status ? status : SF_ERR_SYSTEM, kReadMember,
                                      "Could not seek to %lld in file (url = %s)",
                                      static_cast<long long>(startFrame), shownUrl.c_str());
        return nullptr;
    }

    auto* out = reinterpret_cast<int16_t*>(data.get());
    const uint32_t clientChannels = streamDescription_.channelsPerFrame;
    int64_t framesRead = 0;
    if (clientChannels == fileChannels_) {
        // Straight into place, each call asking for every frame still wanted.
        while (framesRead < frames) {
            // libsndfile counts frames here while the pointer steps by samples, hence the factor
            // of clientChannels.
            const sf_count_t n =
                sf_readf_short(fileHandle, out + framesRead * clientChannels, frames - framesRead);
            if (n <= 0)
                break;
            framesRead += n;
        }
    } else {
        // The scratch block holds all channels of the file: 4096 frames of 6 channels take 24,576
        // samples.
        std::vector<int16_t> scratch(static_cast<size_t>(kConvertChunkFrames) * fileChannels_);
        while (framesRead < frames) {
            const sf_count_t n = sf_readf_short(fileHandle, scratch.data(),
                                                std::min(kConvertChunkFrames, frames - framesRead));
            if (n <= 0)
                break;
            for (sf_count_t i = 0; i < n; ++i) {
                const int16_t* in = &scratch[static_cast<size_t>(i) * fileChannels_];
                int16_t* to = out + (framesRead + i) * clientChannels;
                // This branch is reached only when the channel counts differ: a mono result
                // averages 2 or more channels, a stereo result comes from a file of at least 3, so
                // in[1] exists.
                if (clientChannels == 1) {
                    // Summed in 32 bits because two loud samples exceed 16: 32767 + 32767 = 65534,
                    // halved to 32767. The average lies between its inputs, so it fits again.
                    int32_t sum = 0;
                    for (uint32_t c = 0; c < fileChannels_; ++c)
                        sum += in[c];
                    to[0] = static_cast<int16_t>(sum / static_cast<int32_t>(fileChannels_));
                } else {
                    to[0] = in[0];
                    to[1] = in[1];
                }
            }
            framesRead += n;
        }
    }
    // Both loops stop on n <= 0, which means end of file as well as failure; only the handle's
    // error state tells them apart.
    if (const int status = sf_error(fileHandle)) {
        SNDTools::notifyExtAudioError(status, kReadMember, "Could not read audio data in file (url = %s)",
                                      shownUrl.c_str());
        return nullptr;
    }
    // The header promised these frames; a file that ends before them is damaged. (A
    // compressed stream's frame count is only an estimate, and what it holds is what it holds.)
    const int64_t promised = std::min(frames, totalFrames_ - startFrame);
    if (framesRead < promised && !lengthIsEstimate_) {
        sndError(kReadMember, sndFormat("File ended after %lld of %lld frames (url = %s)",
                                        static_cast<long long>(framesRead), static_cast<long long>(promised),
                                        shownUrl.c_str()));
        return nullptr;
    }
    // Reached with nothing read only for a stream of estimated length, since any other file has
    // failed the check above.
    if (framesRead == 0) {
        sndError(kReadMember, sndFormat("No audio data in file (url = %s)", shownUrl.c_str()));
        return nullptr;
    }
    const uint64_t bytesRead = static_cast<uint64_t>(framesRead) * bytesPerFrame;
    // In the stereo case of 500 frames asked and 100 read, 400 bytes are sound and the remaining
    // 1600 are zeroed.
    std::memset(data.get() + bytesRead, 0, bytes - bytesRead);
    if (bufferSize)
        *bufferSize = static_cast<uint32_t>(bytesRead);
    return data;
}

// Holds the lock over the read and the use of the format, so setReduceToMono cannot slip in
// between and make the format disagree with the data. The read takes the same lock again, which is
// why it is recursive.
std::shared_ptr<ALBuffer> SNDAudioFile::bufferNamed(const std::string& name, int64_t startFrame,
                                                    int64_t numFrames) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!fileHandle) {
        sndError(kBufferMember, sndFormat("Attempted to read from closed file. Returning nil (url = %s)",
                                          urlText().c_str()));
        return nullptr;
    }
    uint32_t size = 0;
    PCMData data = audioDataWithStartFrame(startFrame, numFrames, &size);
    if (!data)
        return nullptr;
    // Relies on the formats following each other as mono 8, mono 16, stereo 8, stereo 16: 16-bit
    // adds 1 and stereo adds 2, so 16-bit stereo is kFormatMono8 + 3.
    const int32_t format = ALBuffer::kFormatMono8 + (streamDescription_.bitsPerChannel != 8 ? 1 : 0) +
                           (streamDescription_.channelsPerFrame == 1 ? 0 : 2);
    return ALBuffer::bufferWithName(name, std::move(data), static_cast<int32_t>(size), format,
                                    static_cast<int32_t>(streamDescription_.sampleRate));
}

std::shared_ptr<ALBuffer> SNDAudioFile::bufferFromUrl(const std::optional<std::string>& url,
                                                      bool reduceToMono) {
    std::unique_ptr<SNDAudioFile> file = fileWithUrl(url, reduceToMono);
    if (!file)
        return nullptr;
    // Without a URL the file object exists but has nothing open, so this call logs its own error
    // and returns null. The file is closed on return.
    return file->bufferNamed(url ? *url : std::string("(null)"), 0, -1);
}

std::string SNDAudioFile::description() const {
    return sndFormat("<SNDAudioFile: %p: %s>", static_cast<const void*>(this), urlText().c_str());
}

} // namespace audio
