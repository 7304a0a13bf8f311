#pragma once
// One OpenAL buffer and the 16-bit (or 8-bit) PCM memory behind it. A decoded buffer owns its
// memory; a slice shares part of its parent's memory and keeps the parent alive. The OpenAL
// name is deleted before the memory is freed. A buffer needs a current context to be made
// and keeps the device of that context alive. Any thread; OpenAL calls go through ALWrapper.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace audio {

class ALDevice;

// PCM memory from malloc, so that a failed allocation of a large file is a null pointer and
// not an exception.
struct PCMFree {
    void operator()(void* data) const { std::free(data); }
};
using PCMData = std::unique_ptr<uint8_t[], PCMFree>;
PCMData allocatePCM(uint64_t bytes); // null when the memory is not there

class ALBuffer final : public std::enable_shared_from_this<ALBuffer> {
    struct Key {
        explicit Key() = default;
    };

public:
    // OpenAL formats.
    static constexpr int32_t kFormatMono8 = 0x1100;
    static constexpr int32_t kFormatMono16 = 0x1101;
    static constexpr int32_t kFormatStereo8 = 0x1102;
    static constexpr int32_t kFormatStereo16 = 0x1103;

    // Takes over `data`, also on failure: it is freed with the buffer, or at once when no
    // buffer could be made. Null (after an error line) without a current context or when
    // OpenAL refuses the data.
    static std::shared_ptr<ALBuffer> bufferWithName(std::string name, PCMData data, int32_t size,
                                                    int32_t format, int32_t frequency);

    explicit ALBuffer(Key);
    ~ALBuffer();
    ALBuffer(const ALBuffer&) = delete;
    ALBuffer& operator=(const ALBuffer&) = delete;

    uint32_t bufferId() const { return bufferId_; }
    const std::shared_ptr<ALDevice>& device() const { return device_; }
    int32_t format() const { return format_; }
    float duration() const { return duration_; }
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    const uint8_t* bufferData() const { return bufferData_; }
    bool freeDataOnDestroy() const { return ownedData_ != nullptr; }
    const std::shared_ptr<ALBuffer>& parentBuffer() const { return parentBuffer_; }

    // Read from OpenAL each time.
    int32_t bits() const;
    int32_t channels() const;
    int32_t frequency() const;
    int32_t size() const;

    // Frees the PCM memory when OpenAL holds its own copy of it (see
    // ALWrapper::bufferDataIsCopied) and no slice shares it; the sound still plays, but
    // bufferData() is null and no slice can be taken any more. True when the memory was freed.
    bool releaseCopiedData();

    // A buffer over `size` sample frames of this buffer's memory from frame `offset`, sharing
    // it. Null (after an error line) when the range does not lie inside this buffer.
    std::shared_ptr<ALBuffer> sliceWithName(std::string name, int32_t offset, int32_t size);

    // "<ALBuffer: 0x...: name>", only the last path component of a URL name.
    std::string description() const;

private:
    static std::shared_ptr<ALBuffer> create(std::string name, const uint8_t* data, PCMData owned,
                                            int32_t size, int32_t format, int32_t frequency,
                                            std::shared_ptr<ALBuffer> parent);

    uint32_t bufferId_ = ~0u;
    std::shared_ptr<ALDevice> device_;
    std::string name_;
    int32_t format_ = 0;
    float duration_ = 0.0f;
    const uint8_t* bufferData_ = nullptr;
    PCMData ownedData_;
    std::shared_ptr<ALBuffer> parentBuffer_;
    bool sliced_ = false; // a slice points into ownedData_
};

} // namespace audio
