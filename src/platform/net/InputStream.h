#pragma once
// A body read in pieces, for uploads whose bytes are made as they are sent (multipart forms,
// files). The transport reads it on its own thread; a stream is read once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace plat::net {

class InputStream {
public:
    virtual ~InputStream() = default;
    virtual void open() {}
    virtual void close() {}
    // Up to `size` bytes into `buffer`: the count read, 0 at the end, -1 on an error.
    virtual long read(uint8_t* buffer, size_t size) = 0;
    virtual bool hasBytesAvailable() const = 0;
    virtual std::optional<Error> streamError() const { return std::nullopt; }
    // A fresh stream over the same bytes from the start, or null when the stream cannot be
    // copied (a redirect that must send the body again then asks the delegate for one).
    virtual std::shared_ptr<InputStream> copy() const { return nullptr; }
    // Total length when known, else -1.
    virtual int64_t length() const { return -1; }
};

// Over bytes held in memory.
class DataInputStream : public InputStream {
public:
    explicit DataInputStream(std::string bytes);
    long read(uint8_t* buffer, size_t size) override;
    bool hasBytesAvailable() const override;
    std::shared_ptr<InputStream> copy() const override;
    int64_t length() const override;

private:
    std::string bytes_;
    size_t offset_ = 0;
};

// Over a file, opened on open(); a file that cannot be opened is a stream error.
class FileInputStream : public InputStream {
public:
    explicit FileInputStream(std::string path);
    ~FileInputStream() override;
    void open() override;
    void close() override;
    long read(uint8_t* buffer, size_t size) override;
    bool hasBytesAvailable() const override;
    std::optional<Error> streamError() const override;
    std::shared_ptr<InputStream> copy() const override;
    int64_t length() const override;

private:
    std::string path_;
    int fd_ = -1;
    bool atEnd_ = false;
    std::optional<Error> error_;
};

} // namespace plat::net
