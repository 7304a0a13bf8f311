/*
 * Two byte sources behind one reading interface, one over a string in memory and one over a file.
 * Both return the count read, with 0 at the end. The file is opened by the first read if open was
 * not called, and its first error is kept for streamError.
 */
#include "platform/net/InputStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Paths.h"

namespace plat::net {

DataInputStream::DataInputStream(std::string bytes) : bytes_(std::move(bytes)) {}

long DataInputStream::read(uint8_t* buffer, size_t size) {
    // With 10 bytes and offset 8, a read of 4 gives 2 and the next gives 0; the offset never
    // passes the size.
    const size_t n = std::min(size, bytes_.size() - offset_);
    std::memcpy(buffer, bytes_.data() + offset_, n);
    offset_ += n;
    return static_cast<long>(n);
}

bool DataInputStream::hasBytesAvailable() const {
    return offset_ < bytes_.size();
}

// The copy starts at the first byte, however far this one has been read.
std::shared_ptr<InputStream> DataInputStream::copy() const {
    return std::make_shared<DataInputStream>(bytes_);
}

int64_t DataInputStream::length() const {
    return static_cast<int64_t>(bytes_.size());
}

FileInputStream::FileInputStream(std::string path) : path_(std::move(path)) {}

FileInputStream::~FileInputStream() {
    close();
}

void FileInputStream::open() {
    // An open that failed is not tried again.
    if (fd_ >= 0 || error_)
        return;
    // Only a regular file, opened without waiting: a FIFO would hold the transfer for ever, and a
    // device never ends.
    std::string why;
    fd_ = Paths::openFileForReading(path_, &why);
    if (fd_ < 0) {
        const int err = errno;
        error_ = Error("NSPOSIXErrorDomain", err, why);
    }
}

void FileInputStream::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

long FileInputStream::read(uint8_t* buffer, size_t size) {
    if (fd_ < 0)
        open();
    if (fd_ < 0)
        return -1;
    ssize_t n;
    // A signal may interrupt the call before any data arrives; that is no error.
    do {
        n = ::read(fd_, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error_ = Error("NSPOSIXErrorDomain", errno, "cannot read '" + path_ + "': " + std::strerror(errno));
        return -1;
    }
    if (n == 0)
        atEnd_ = true;
    return static_cast<long>(n);
}

// Stays true until a read returns 0, so even an empty file reports bytes at first.
bool FileInputStream::hasBytesAvailable() const {
    return !atEnd_ && !error_;
}

std::optional<Error> FileInputStream::streamError() const {
    return error_;
}

std::shared_ptr<InputStream> FileInputStream::copy() const {
    return std::make_shared<FileInputStream>(path_);
}

// Returns -1 for a missing path or anything but a regular file.
int64_t FileInputStream::length() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<int64_t>(st.st_size);
}

} // namespace plat::net
