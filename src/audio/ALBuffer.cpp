/*
 * Puts PCM memory into OpenAL buffers, cuts slices out of them without copying, and settles when
 * the memory may be freed. Both bufferWithName() and sliceWithName() go through create(), which
 * needs a current context, makes the OpenAL name and uploads the data. A decoded buffer owns its
 * memory, while a slice points into its parent's and holds a reference to the parent. The
 * `sliced_` mark links the two: once set, it stops releaseCopiedData() from freeing memory that a
 * slice may use.
 */
#include "audio/ALBuffer.h"

#include "audio/ALContext.h"
#include "audio/ALDevice.h"
#include "audio/ALWrapper.h"
#include "audio/OpenALManager.h"
#include "audio/SNDLog.h"

namespace audio {

namespace {
constexpr const char* kInitMember = "-[ALBuffer initWithName:data:size:format:frequency:]";
constexpr const char* kSliceMember = "-[ALBuffer sliceWithName:offset:size:]";
// Equals the initial value of bufferId_, so a buffer that never got a name is recognised by the
// destructor too.
constexpr ALuint kNoBuffer = ~ALuint{0};
} // namespace

PCMData allocatePCM(uint64_t bytes) {
    // malloc(0) may return a non-null pointer, so zero is refused here. The upper bound guards the
    // cast: with a 32-bit size_t, 0x100000001 bytes would shrink to 1.
    if (bytes == 0 || bytes > SIZE_MAX)
        return nullptr;
    return PCMData(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes))));
}

ALBuffer::ALBuffer(Key) {}

std::shared_ptr<ALBuffer> ALBuffer::bufferWithName(std::string name, PCMData data, int32_t size,
                                                   int32_t format, int32_t frequency) {
    // Fetched in a statement of its own because function arguments have no fixed order of
    // evaluation: `data` could already be moved from when get() ran.
    const uint8_t* bytes = data.get();
    return create(std::move(name), bytes, std::move(data), size, format, frequency, nullptr);
}

// `owned` is null for a slice and `parent` is null for a decoded buffer; `data` is the start of
// the samples in both cases.
std::shared_ptr<ALBuffer> ALBuffer::create(std::string name, const uint8_t* data, PCMData owned, int32_t size,
                                           int32_t format, int32_t frequency,
                                           std::shared_ptr<ALBuffer> parent) {
    auto buffer = std::make_shared<ALBuffer>(Key{});
    buffer->name_ = std::move(name);
    // The context is looked at before a name is made: without one, making a name fails too and
    // would only add errors (and error notifications) to the one that matters.
    OpenALManager* manager = OpenALManager::existingInstance();
    ALContext* context = manager ? manager->currentContext() : nullptr;
    if (!context) {
        sndError(kInitMember, sndFormat("%s: Cannot allocate a buffer without a current context. Make sure "
                                        "[OpenALManager sharedInstance].currentContext is valid",
                                        buffer->description().c_str()));
        return nullptr; // `owned` is freed on the way out
    }
    buffer->bufferId_ = ALWrapper::genBuffer();
    buffer->device_ = context->device();
    buffer->format_ = format;
    buffer->bufferData_ = data;
    // Ownership moves in before the upload, so the failure path below needs no cleanup of its own.
    buffer->ownedData_ = std::move(owned);
    buffer->parentBuffer_ = std::move(parent);

    if (buffer->bufferId_ == kNoBuffer ||
        !ALWrapper::bufferDataStatic(static_cast<ALint>(buffer->bufferId_), format, data, size, frequency)) {
        sndError(kInitMember,
                 sndFormat("%s: Failed to create an OpenAL buffer", buffer->description().c_str()));
        return nullptr; // its destruction deletes the name and frees owned memory
    }

    // The product is in bits per second, and the factor 0.125 below turns it into bytes. For 44100
    // Hz, 2 channels and 16 bits it is 1411200, or 176400 bytes per second, so 352800 bytes last 2
    // seconds. If OpenAL reports a zero, the duration stays 0.
    const int64_t bytesPerSecond =
        static_cast<int64_t>(buffer->frequency()) * buffer->channels() * buffer->bits();
    if (bytesPerSecond > 0)
        buffer->duration_ =
            static_cast<float>(buffer->size()) / (static_cast<float>(bytesPerSecond) * 0.125f);
    return buffer;
}

// The body runs before the members are destroyed, so a name deleted here goes while ownedData_ or
// parentBuffer_ still keeps the memory.
ALBuffer::~ALBuffer() {
    if (bufferId_ == kNoBuffer)
        return;
    // A buffer outliving every context of its device (the manager was purged first) cannot be
    // deleted by name any more; its device frees it on closing, and trying here would only
    // report an error and set off an engine reset.
    ALCcontext* current = ALWrapper::getCurrentContext();
    if (!current || !device_ || ALWrapper::getContextsDevice(current) != device_->device())
        return;
    ALWrapper::deleteBuffer(bufferId_);
}

int32_t ALBuffer::bits() const {
    return ALWrapper::getBufferi(bufferId_, AL_BITS);
}
int32_t ALBuffer::channels() const {
    return ALWrapper::getBufferi(bufferId_, AL_CHANNELS);
}
int32_t ALBuffer::frequency() const {
    return ALWrapper::getBufferi(bufferId_, AL_FREQUENCY);
}
int32_t ALBuffer::size() const {
    return ALWrapper::getBufferi(bufferId_, AL_SIZE);
}

// Offset and size count sample frames, not bytes. In 16-bit stereo a frame has 2 * 16 / 8 = 4
// bytes, so a 400-byte buffer has 100 frames: offset 60 with size 40 just fits, size 41 needs 404
// bytes and is refused.
std::shared_ptr<ALBuffer> ALBuffer::sliceWithName(std::string name, int32_t offset, int32_t size) {
    const int32_t bytesPerFrame = channels() * bits() / 8;
    if (offset < 0) {
        sndError(kSliceMember, sndFormat("%s: Buffer offset %d is too small. Returning nil",
                                         description().c_str(), offset));
        return nullptr;
    }
    if (size <= 0) {
        sndError(kSliceMember,
                 sndFormat("%s: Buffer size %d is too small. Returning nil", description().c_str(), size));
        return nullptr;
    }
    const int32_t totalBytes = this->size();
    // bufferData_ is null after releaseCopiedData().
    if (bytesPerFrame <= 0 || !bufferData_) {
        sndError(kSliceMember, sndFormat("%s: Buffer holds no frames. Returning nil", description().c_str()));
        return nullptr;
    }
    // In 64 bits: offset + size may not fit in 32.
    if (static_cast<int64_t>(bytesPerFrame) * (static_cast<int64_t>(offset) + size) > totalBytes) {
        sndError(kSliceMember, sndFormat("%s: Buffer offset+size goes beyond end of buffer (%d + %d > %d). "
                                         "Returning nil",
                                         description().c_str(), offset, size, totalBytes / bytesPerFrame));
        return nullptr;
    }
    // The range check has shown that bytesPerFrame * size is at most totalBytes, so the 32-bit
    // product cannot overflow.
    auto slice = create(std::move(name),
                        bufferData_ + static_cast<size_t>(bytesPerFrame) * static_cast<size_t>(offset),
                        nullptr, bytesPerFrame * size, format_, frequency(), shared_from_this());
    // Set only on success and never cleared, so this buffer keeps its memory even after the slice
    // is gone.
    if (slice)
        sliced_ = true;
    return slice;
}

// A slice has no ownedData_ and so gets false.
bool ALBuffer::releaseCopiedData() {
    if (!ownedData_ || sliced_ || !ALWrapper::bufferDataIsCopied())
        return false;
    ownedData_.reset();
    // Cleared with the memory, so that sliceWithName() refuses instead of using a dangling
    // pointer.
    bufferData_ = nullptr;
    return true;
}

std::string ALBuffer::description() const {
    std::string shown = name_;
    if (shown.find("://") != std::string::npos) {
        // Without this trim a URL ending in "/" would show an empty name; one ending in
        // "/sfx/hit.wav/" shows "hit.wav".
        while (shown.size() > 1 && shown.back() == '/')
            shown.pop_back();
        shown = shown.substr(shown.find_last_of('/') + 1);
    }
    return sndFormat("<ALBuffer: %p: %s>", static_cast<const void*>(this), shown.c_str());
}

} // namespace audio
