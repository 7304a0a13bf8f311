#pragma once
// multipart/form-data bodies streamed part by part instead of assembled in memory. The builder
// (the NetMultipartFormData protocol the caller's body block receives) collects parts; the body
// stream is the request's body stream, which the transport reads on its own thread; each body
// part delivers its opening boundary, headers, body and, for the last part, the final boundary
// through a four-phase state machine.
//
// Wire format with boundary B: "--B\r\n" before the first part, "\r\n--B\r\n" before every
// later one, then "Name: value\r\n" per header and "\r\n", then the body bytes, and
// "\r\n--B--\r\n" after the last part.
//
// The builder belongs to the thread that fills it, a stream to the thread that reads it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/net/InputStream.h"
#include "platform/net/URLRequest.h"

namespace ads {

extern const std::string Roriziviva_NetRequestErrorDomain;
inline constexpr const char* NSLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";

// String encodings, numbered as the platform numbers them; text is converted from UTF-8.
enum : unsigned { NSASCIIStringEncoding = 1, NSUTF8StringEncoding = 4, NSISOLatin1StringEncoding = 5 };
// UTF-8 text in the given encoding; characters it cannot hold are dropped.
std::string Roriziviva_NetEncodeString(const std::string& utf8, unsigned encoding);
// The MIME type of a file name's extension from the shared MIME database, or
// "application/octet-stream".
std::string Roriziviva_NetContentTypeForPathExtension(const std::string& fileName);

class Roriziviva_NetHTTPBodyPart {
public:
    enum Phase : int32_t { Boundary = 1, Headers = 2, Body = 3, FinalBoundary = 4 };
    struct FileBody {
        std::string path;
    };

    Roriziviva_NetHTTPBodyPart(); // starts in the boundary phase

    unsigned stringEncoding = NSUTF8StringEncoding;
    plat::net::HTTPHeaders headers;
    std::string boundary;
    // The content: bytes, a file, or a stream (only one is used, in that order of preference).
    std::optional<std::string> bodyData;
    std::optional<FileBody> bodyFile;
    std::shared_ptr<plat::net::InputStream> bodyStream;
    uint64_t bodyContentLength = 0;
    bool hasInitialBoundary = false;
    bool hasFinalBoundary = false;

    std::shared_ptr<plat::net::InputStream> inputStream(); // made once, on first use
    std::string stringForHeaders() const;
    uint64_t contentLength() const;
    bool hasBytesAvailable();
    // The bytes written, or -1 when the body's stream failed.
    long read(uint8_t* buffer, size_t length);
    size_t readData(const std::string& bytes, uint8_t* buffer, size_t length);
    bool transitionToNextPhase();
    Phase phase() const { return phase_; }
    std::unique_ptr<Roriziviva_NetHTTPBodyPart> copy() const;

private:
    std::string openingBoundary() const;
    std::string closingBoundary() const;
    Phase phase_ = static_cast<Phase>(0);
    size_t phaseReadOffset_ = 0;
    std::shared_ptr<plat::net::InputStream> inputStream_;
    bool streamClosed_ = false;
};

class Roriziviva_NetMultipartBodyStream : public plat::net::InputStream {
public:
    enum class Status { NotOpen = 0, Open = 2, AtEnd = 5, Closed = 6 };

    explicit Roriziviva_NetMultipartBodyStream(unsigned stringEncoding);

    void appendHTTPBodyPart(std::unique_ptr<Roriziviva_NetHTTPBodyPart> part);
    void setInitialAndFinalBoundaries();
    bool isEmpty() const { return HTTPBodyParts_.empty(); }
    uint64_t contentLength() const;
    const std::vector<std::unique_ptr<Roriziviva_NetHTTPBodyPart>>& HTTPBodyParts() const {
        return HTTPBodyParts_;
    }

    uint64_t numberOfBytesInPacket = uint64_t(INT64_MAX); // no limit
    double delay = 0;                                     // seconds after each read from a part

    void open() override;
    void close() override;
    long read(uint8_t* buffer, size_t size) override;
    bool hasBytesAvailable() const override; // while open, also after the last byte
    std::optional<plat::Error> streamError() const override;
    std::shared_ptr<plat::net::InputStream> copy() const override;
    int64_t length() const override { return static_cast<int64_t>(contentLength()); }
    Status streamStatus() const { return status_; }

private:
    void pause() const;
    unsigned stringEncoding_;
    std::vector<std::unique_ptr<Roriziviva_NetHTTPBodyPart>> HTTPBodyParts_;
    size_t HTTPBodyPartEnumerator_ = 0;
    Roriziviva_NetHTTPBodyPart* currentHTTPBodyPart_ = nullptr;
    Status status_ = Status::NotOpen;
    mutable std::mutex errorMutex_;
    std::optional<plat::Error> streamError_;
};

// The builder's protocol, as the caller's body block sees it.
class NetMultipartFormData {
public:
    virtual ~NetMultipartFormData() = default;
    // The file's MIME type comes from its extension. False and *error for a URL that is not a
    // file URL, a file that cannot be reached or whose attributes cannot be read.
    virtual bool appendPartWithFileURL(const std::string& fileURL, const std::string& name,
                                       plat::Error* error) = 0;
    virtual bool appendPartWithFileURL(const std::string& fileURL, const std::string& name,
                                       const std::string& fileName, const std::string& mimeType,
                                       plat::Error* error) = 0;
    // The declared length is trusted for Content-Length.
    virtual void appendPartWithInputStream(std::shared_ptr<plat::net::InputStream> inputStream,
                                           const std::string& name, const std::string& fileName,
                                           int64_t length, const std::string& mimeType) = 0;
    virtual void appendPartWithFileData(const std::string& data, const std::string& name,
                                        const std::string& fileName, const std::string& mimeType) = 0;
    virtual void appendPartWithFormData(const std::string& data, const std::string& name) = 0;
    virtual void appendPartWithHeaders(const plat::net::HTTPHeaders& headers, const std::string& body) = 0;
    virtual void throttleBandwidthWithPacketSize(uint64_t numberOfBytes, double delay) = 0;
};

class Roriziviva_NetStreamingMultipartFormData : public NetMultipartFormData {
public:
    Roriziviva_NetStreamingMultipartFormData(const plat::net::URLRequest& request, unsigned stringEncoding);

    bool appendPartWithFileURL(const std::string& fileURL, const std::string& name,
                               plat::Error* error) override;
    bool appendPartWithFileURL(const std::string& fileURL, const std::string& name,
                               const std::string& fileName, const std::string& mimeType,
                               plat::Error* error) override;
    void appendPartWithInputStream(std::shared_ptr<plat::net::InputStream> inputStream,
                                   const std::string& name, const std::string& fileName, int64_t length,
                                   const std::string& mimeType) override;
    void appendPartWithFileData(const std::string& data, const std::string& name, const std::string& fileName,
                                const std::string& mimeType) override;
    void appendPartWithFormData(const std::string& data, const std::string& name) override;
    void appendPartWithHeaders(const plat::net::HTTPHeaders& headers, const std::string& body) override;
    void throttleBandwidthWithPacketSize(uint64_t numberOfBytes, double delay) override;

    // The request with the body stream and its Content-Type and Content-Length; unchanged when
    // no part was appended.
    plat::net::URLRequest requestByFinalizingMultipartFormData();

    const std::string& boundary() const { return boundary_; }
    const std::shared_ptr<Roriziviva_NetMultipartBodyStream>& bodyStream() const { return bodyStream_; }

private:
    std::unique_ptr<Roriziviva_NetHTTPBodyPart> makePart(plat::net::HTTPHeaders headers) const;
    plat::net::URLRequest request_;
    unsigned stringEncoding_;
    std::string boundary_;
    std::shared_ptr<Roriziviva_NetMultipartBodyStream> bodyStream_;
};

} // namespace ads
