/*
 * Builds a multipart/form-data request whose body is produced piece by piece while it is being
 * read. The builder's append methods wrap data, a file or a stream in a body part and hand it to
 * the body stream; finalizing marks the first and last part, then installs the stream and its
 * computed length on the request. Reading walks the parts in order, and each part steps through
 * its delimiter, headers, body and closing delimiter. The announced length and the bytes read come
 * from the same string builders, so parts must not change once the request is finalized.
 */
#include "ads/net/Roriziviva_NetStreamingMultipartFormData.h"

#include <gio/gio.h>
#include <iconv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "ads/net/NetClient.h"
#include "ads/net/Roriziviva_NetHTTPResponseSerializer.h"
#include "platform/Clock.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"

namespace ads {

const std::string Roriziviva_NetRequestErrorDomain = RZNetName(".error.serialization.request");

namespace {

constexpr const char* kCRLF = "\r\n";

std::string randomBoundary() {
    // The generator is shared by the whole process and is not safe for concurrent use by itself,
    // hence the lock.
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    // Big enough: 9 characters of prefix, 16 hexadecimal digits and the terminator take 26 bytes.
    char text[32];
    std::snprintf(text, sizeof text, "Boundary+%08X%08X", unsigned(generator()), unsigned(generator()));
    return text;
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Refusals made here share one domain and one code; only the reason text tells them apart.
plat::Error requestError(const std::string& reason) {
    plat::Error error(Roriziviva_NetRequestErrorDomain, plat::net::URLErrorBadURL);
    error.userInfo[NSLocalizedFailureReasonErrorKey] = Roriziviva_NetLocalizedString(reason);
    return error;
}

} // namespace

// Converts UTF-8 text to the requested encoding, dropping what the target cannot hold. An encoding
// outside the listed ones, or a converter that cannot be opened, gives the UTF-8 text back
// unchanged.
std::string Roriziviva_NetEncodeString(const std::string& utf8, unsigned encoding) {
    const char* target = nullptr;
    switch (encoding) {
    case NSUTF8StringEncoding:
        return utf8;
    case NSASCIIStringEncoding:
        target = "ASCII";
        break;
    case NSISOLatin1StringEncoding:
        target = "ISO-8859-1";
        break;
    default:
        return utf8;
    }
    iconv_t cd = iconv_open(target, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return utf8;
    std::string out;
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char buffer[256];
    // iconv advances in and inLeft itself, so text longer than the buffer is converted over
    // several rounds.
    while (inLeft > 0) {
        char* o = buffer;
        size_t oLeft = sizeof buffer;
        const size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        out.append(buffer, size_t(o - buffer));
        // E2BIG only means that the buffer is full; the next round carries on from there. Other
        // errors need a skip, or the loop would meet the same byte forever.
        if (r == size_t(-1) && errno != E2BIG) {
            // Skip one character the target cannot hold (or one stray byte).
            size_t skip = 1;
            // Continuation bytes have the form 10xxxxxx. For "né" to ASCII, "n" is written, then é
            // (C3 A9) fails; skip grows from 1 to 2 and the result is "n".
            while (skip < inLeft && (static_cast<unsigned char>(in[skip]) & 0xC0) == 0x80)
                ++skip;
            in += skip;
            inLeft -= skip;
        }
    }
    iconv_close(cd);
    return out;
}

std::string Roriziviva_NetContentTypeForPathExtension(const std::string& fileName) {
    const size_t dot = fileName.rfind('.');
    // Covers both "README" and a name ending in a dot, such as "notes.", which have no extension
    // to look up.
    if (dot == std::string::npos || dot + 1 == fileName.size())
        return "application/octet-stream";
    // Guessed from the name alone: GIO calls every text type uncertain without the content, but
    // the extension's type is what we want; an unknown one comes back as octet-stream.
    gchar* type = g_content_type_guess(("file" + fileName.substr(dot)).c_str(), nullptr, 0, nullptr);
    std::string result = "application/octet-stream";
    // The octet-stream default stands when GIO gives no type or no MIME form of it. Both strings
    // belong to the caller and are freed here.
    if (type) {
        if (gchar* mime = g_content_type_get_mime_type(type)) {
            result = mime;
            g_free(mime);
        }
    }
    g_free(type);
    return result;
}

// ---- Body part ----

Roriziviva_NetHTTPBodyPart::Roriziviva_NetHTTPBodyPart() {
    transitionToNextPhase();
}

// The first part's delimiter has no leading line break, because nothing comes before it; later
// ones need it to end the previous body. With a 25-character boundary that makes 29 bytes against
// 31.
std::string Roriziviva_NetHTTPBodyPart::openingBoundary() const {
    return Roriziviva_NetEncodeString(hasInitialBoundary ? "--" + boundary + kCRLF
                                                         : std::string(kCRLF) + "--" + boundary + kCRLF,
                                      stringEncoding);
}

// Only the last part closes the body, with 33 bytes for a 25-character boundary. Other parts
// return an empty string, which readData() finishes at once.
std::string Roriziviva_NetHTTPBodyPart::closingBoundary() const {
    return hasFinalBoundary ? Roriziviva_NetEncodeString(std::string(kCRLF) + "--" + boundary + "--" + kCRLF,
                                                         stringEncoding)
                            : std::string();
}

// Creates the stream on first use and keeps it, since opening, reading, closing and asking for the
// error must all reach the same object. Data wins over a file and a file over a supplied stream; a
// part with none of them reads as empty.
std::shared_ptr<plat::net::InputStream> Roriziviva_NetHTTPBodyPart::inputStream() {
    if (!inputStream_) {
        if (bodyData)
            inputStream_ = std::make_shared<plat::net::DataInputStream>(*bodyData);
        else if (bodyFile)
            inputStream_ = std::make_shared<plat::net::FileInputStream>(bodyFile->path);
        else if (bodyStream)
            inputStream_ = bodyStream;
        else
            inputStream_ = std::make_shared<plat::net::DataInputStream>(std::string());
    }
    return inputStream_;
}

std::string Roriziviva_NetHTTPBodyPart::stringForHeaders() const {
    std::string text;
    for (const auto& [name, value] : headers)
        text += name + ": " + value + kCRLF;
    // The blank line that ends the headers is written even when there are none.
    text += kCRLF;
    return Roriziviva_NetEncodeString(text, stringEncoding);
}

// Trusts bodyContentLength and does not measure the stream, so whoever fills in the part must set
// it exactly. A lone field "a" holding "hi" under a 25-character boundary counts 29 + 44 + 2 + 33
// = 108 bytes.
uint64_t Roriziviva_NetHTTPBodyPart::contentLength() const {
    return openingBoundary().size() + stringForHeaders().size() + bodyContentLength +
           closingBoundary().size();
}

// After the closing delimiter is drained, phase_ is back at Boundary with streamClosed_ true, so
// this turns false and the body stream moves to its next part.
bool Roriziviva_NetHTTPBodyPart::hasBytesAvailable() {
    return phase_ == FinalBoundary || !streamClosed_;
}

// Fills the buffer across as many phases as fit in one call. The phases are tested in sequence and
// not in a loop, so the wrap back to Boundary at the end cannot start the part again within the
// same call.
long Roriziviva_NetHTTPBodyPart::read(uint8_t* buffer, size_t length) {
    size_t total = 0;
    if (phase_ == Boundary)
        total += readData(openingBoundary(), buffer + total, length - total);
    if (phase_ == Headers)
        total += readData(stringForHeaders(), buffer + total, length - total);
    // The space check matters: a read of zero bytes would return 0 and be taken for the end of the
    // body.
    if (phase_ == Body && total < length) {
        const std::shared_ptr<plat::net::InputStream> stream = inputStream();
        const long n = stream->read(buffer + total, length - total);
        // The phase is left as it is on failure, so the stream stays open and the caller can fetch
        // its error.
        if (n < 0)
            return -1;
        total += size_t(n);
        if (n == 0 || !stream->hasBytesAvailable())
            transitionToNextPhase();
    }
    if (phase_ == FinalBoundary)
        total += readData(closingBoundary(), buffer + total, length - total);
    return static_cast<long>(total);
}

// Copies the next stretch of a delimiter or header block and moves to the next phase once it is
// used up. With 29 bytes and room for 20, the first call copies 20 and the second 9. The callers
// rebuild the string for each call, so it must come out identical until it is finished.
size_t Roriziviva_NetHTTPBodyPart::readData(const std::string& bytes, uint8_t* buffer, size_t length) {
    // The inner minimum keeps the unsigned subtraction from wrapping if the offset is past the
    // end.
    const size_t n = std::min(bytes.size() - std::min(phaseReadOffset_, bytes.size()), length);
    if (n > 0)
        std::memcpy(buffer, bytes.data() + phaseReadOffset_, n);
    phaseReadOffset_ += n;
    if (phaseReadOffset_ >= bytes.size())
        transitionToNextPhase();
    return n;
}

// The one place that changes phase_, so opening and closing the body stream stays tied to entering
// and leaving Body. The offset restarts at zero because it counts within a single phase.
bool Roriziviva_NetHTTPBodyPart::transitionToNextPhase() {
    switch (phase_) {
    case Boundary:
        phase_ = Headers;
        break;
    case Headers:
        phase_ = Body;
        inputStream()->open();
        streamClosed_ = false;
        break;
    case Body:
        phase_ = FinalBoundary;
        inputStream()->close();
        streamClosed_ = true;
        break;
    // From FinalBoundary the cycle returns to Boundary; streamClosed_ stays true, which marks the
    // part as finished.
    default:
        phase_ = Boundary;
        break;
    }
    phaseReadOffset_ = 0;
    return true;
}

// Copies what the part is made of, not how far it has been read. Data and file parts get streams
// of their own on first use, whereas a supplied bodyStream is shared with the original. The two
// boundary flags are left for the owning stream to set.
std::unique_ptr<Roriziviva_NetHTTPBodyPart> Roriziviva_NetHTTPBodyPart::copy() const {
    auto part = std::make_unique<Roriziviva_NetHTTPBodyPart>();
    part->stringEncoding = stringEncoding;
    part->headers = headers;
    part->boundary = boundary;
    part->bodyData = bodyData;
    part->bodyFile = bodyFile;
    part->bodyStream = bodyStream;
    part->bodyContentLength = bodyContentLength;
    return part;
}

// ---- Body stream ----

Roriziviva_NetMultipartBodyStream::Roriziviva_NetMultipartBodyStream(unsigned stringEncoding)
    : stringEncoding_(stringEncoding) {}

void Roriziviva_NetMultipartBodyStream::appendHTTPBodyPart(std::unique_ptr<Roriziviva_NetHTTPBodyPart> part) {
    HTTPBodyParts_.push_back(std::move(part));
}

void Roriziviva_NetMultipartBodyStream::setInitialAndFinalBoundaries() {
    if (HTTPBodyParts_.empty())
        return;
    // Cleared on all parts first, because a part that was last may have gained successors. A
    // single part ends up with both flags.
    for (auto& part : HTTPBodyParts_)
        part->hasInitialBoundary = part->hasFinalBoundary = false;
    HTTPBodyParts_.front()->hasInitialBoundary = true;
    HTTPBodyParts_.back()->hasFinalBoundary = true;
}

// Depends on the boundary flags, so setInitialAndFinalBoundaries() has to run first.
uint64_t Roriziviva_NetMultipartBodyStream::contentLength() const {
    uint64_t length = 0;
    for (const auto& part : HTTPBodyParts_)
        length += part->contentLength();
    return length;
}

// Does nothing while already open, so a repeated call cannot send the enumeration back to the
// first part in mid-read.
void Roriziviva_NetMultipartBodyStream::open() {
    if (status_ == Status::Open)
        return;
    status_ = Status::Open;
    setInitialAndFinalBoundaries();
    HTTPBodyPartEnumerator_ = 0;
    currentHTTPBodyPart_ = nullptr;
}

void Roriziviva_NetMultipartBodyStream::close() {
    status_ = Status::Closed;
}

// Stays true at the end of the parts as long as the stream is open; the end shows as a read() that
// returns 0.
bool Roriziviva_NetMultipartBodyStream::hasBytesAvailable() const {
    return status_ == Status::Open;
}

std::optional<plat::Error> Roriziviva_NetMultipartBodyStream::streamError() const {
    std::lock_guard lock(errorMutex_);
    return streamError_;
}

void Roriziviva_NetMultipartBodyStream::pause() const {
    // The throttle's pause is measured on plat::Clock, so a virtual clock drives it too.
    const double until = plat::Clock::now() + delay;
    // The clock is asked again after each wait, so a wait that ends early does not shorten the
    // pause: starting at 10.0 with a delay of 0.5, the loop runs until 10.5.
    while (plat::Clock::now() < until) {
        if (plat::Clock::isVirtual()) {
            plat::Clock::IdleScope idle;
            plat::Clock::waitForAdvance(plat::Clock::generation(), 0.05);
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(until - plat::Clock::now()));
        }
    }
}

// Gathers bytes from successive parts into one buffer until the packet limit is reached, the parts
// run out or one fails. A stream that is not open returns 0.
long Roriziviva_NetMultipartBodyStream::read(uint8_t* buffer, size_t size) {
    if (status_ == Status::Closed || status_ == Status::NotOpen)
        return 0;
    size_t total = 0;
    // A packet size of 1000 caps a request for 4096 bytes at 1000; the comparison is made in 64
    // bits before narrowing.
    const size_t limit = size_t(std::min<uint64_t>(size, numberOfBytesInPacket));
    while (total < limit) {
        // Moves on when there is no current part yet or the current one is finished. The pointer
        // only borrows the part, which HTTPBodyParts_ owns.
        if (!currentHTTPBodyPart_ || !currentHTTPBodyPart_->hasBytesAvailable()) {
            if (HTTPBodyPartEnumerator_ >= HTTPBodyParts_.size())
                break;
            currentHTTPBodyPart_ = HTTPBodyParts_[HTTPBodyPartEnumerator_++].get();
            continue;
        }
        const long n = currentHTTPBodyPart_->read(buffer + total, limit - total);
        // The bytes gathered before the failure are still returned, and the failure itself is
        // reported through streamError(). A general error fills in when the part's stream offers
        // none.
        if (n < 0) {
            std::lock_guard lock(errorMutex_);
            streamError_ = currentHTTPBodyPart_->inputStream()->streamError();
            if (!streamError_)
                streamError_ =
                    plat::Error(Roriziviva_NetRequestErrorDomain, plat::net::URLErrorCannotOpenFile,
                                "a body part could not be read");
            break;
        }
        total += size_t(n);
        // The pause follows each read from a part, not each packet, so a packet that spans two
        // parts waits twice.
        if (delay > 0)
            pause();
    }
    return static_cast<long>(total);
}

std::shared_ptr<plat::net::InputStream> Roriziviva_NetMultipartBodyStream::copy() const {
    auto stream = std::make_shared<Roriziviva_NetMultipartBodyStream>(stringEncoding_);
    for (const auto& part : HTTPBodyParts_)
        stream->appendHTTPBodyPart(part->copy());
    // The copied parts arrive without boundary flags, and their lengths and delimiters would be
    // wrong until these are set.
    stream->setInitialAndFinalBoundaries();
    return stream;
}

// ---- Builder ----

Roriziviva_NetStreamingMultipartFormData::Roriziviva_NetStreamingMultipartFormData(
    const plat::net::URLRequest& request, unsigned stringEncoding)
    : request_(request), stringEncoding_(stringEncoding), boundary_(randomBoundary()),
      bodyStream_(std::make_shared<Roriziviva_NetMultipartBodyStream>(stringEncoding)) {}

// Gives each part the builder's boundary, the same one that finalizing announces in the
// Content-Type header.
std::unique_ptr<Roriziviva_NetHTTPBodyPart>
Roriziviva_NetStreamingMultipartFormData::makePart(plat::net::HTTPHeaders headers) const {
    auto part = std::make_unique<Roriziviva_NetHTTPBodyPart>();
    part->stringEncoding = stringEncoding_;
    part->headers = std::move(headers);
    part->boundary = boundary_;
    return part;
}

bool Roriziviva_NetStreamingMultipartFormData::appendPartWithFileURL(const std::string& fileURL,
                                                                     const std::string& name,
                                                                     plat::Error* error) {
    RZNetParameterAssert(!fileURL.empty());
    RZNetParameterAssert(!name.empty());
    const std::optional<std::string> path = RZNetFilePathFromURL(fileURL);
    // Without a slash, rfind() gives npos and adding 1 wraps to 0, which keeps the whole path.
    // When the URL is not a file URL, the URL itself stands in as the name and the longer overload
    // reports the error.
    const std::string fileName = path ? path->substr(path->rfind('/') + 1) : fileURL;
    return appendPartWithFileURL(fileURL, name, fileName, Roriziviva_NetContentTypeForPathExtension(fileName),
                                 error);
}

bool Roriziviva_NetStreamingMultipartFormData::appendPartWithFileURL(const std::string& fileURL,
                                                                     const std::string& name,
                                                                     const std::string& fileName,
                                                                     const std::string& mimeType,
                                                                     plat::Error* error) {
    RZNetParameterAssert(!fileURL.empty());
    RZNetParameterAssert(!name.empty());
    RZNetParameterAssert(!fileName.empty());
    RZNetParameterAssert(!mimeType.empty());
    const std::optional<std::string> path = RZNetFilePathFromURL(fileURL);
    if (!path) {
        plat::setError(error, requestError("Expected URL to be a file URL"));
        return false;
    }
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0) {
        // A missing file, or a path that runs through something that is not a folder, counts as
        // unreachable; other failures, such as denied access, keep their POSIX code.
        if (errno == ENOENT || errno == ENOTDIR) {
            plat::setError(error, requestError("File URL not reachable."));
        } else {
            plat::setError(
                error, plat::Error("NSPOSIXErrorDomain", errno,
                                   "cannot read the attributes of " + *path + ": " + std::strerror(errno)));
        }
        return false;
    }
    // stat() follows links, so a link to a regular file passes. Folders and pipes are refused:
    // their st_size does not say how many bytes a read would deliver.
    if (!S_ISREG(info.st_mode)) {
        plat::setError(error, requestError("File URL not reachable."));
        return false;
    }
    plat::net::HTTPHeaders headers;
    headers.set("Content-Disposition", "form-data; name=" + quoted(name) + "; filename=" + quoted(fileName));
    headers.set("Content-Type", mimeType);
    auto part = makePart(std::move(headers));
    part->bodyFile = Roriziviva_NetHTTPBodyPart::FileBody{*path};
    // The size is fixed now, but the content is read during the upload, so the file must keep its
    // length until then.
    part->bodyContentLength = uint64_t(info.st_size);
    bodyStream_->appendHTTPBodyPart(std::move(part));
    return true;
}

void Roriziviva_NetStreamingMultipartFormData::appendPartWithInputStream(
    std::shared_ptr<plat::net::InputStream> inputStream, const std::string& name, const std::string& fileName,
    int64_t length, const std::string& mimeType) {
    RZNetParameterAssert(!name.empty());
    RZNetParameterAssert(!fileName.empty());
    RZNetParameterAssert(!mimeType.empty());
    plat::net::HTTPHeaders headers;
    headers.set("Content-Disposition", "form-data; name=" + quoted(name) + "; filename=" + quoted(fileName));
    headers.set("Content-Type", mimeType);
    auto part = makePart(std::move(headers));
    part->bodyStream = std::move(inputStream);
    // The length must be the exact, non-negative number of bytes the stream will deliver, because
    // it goes into Content-Length unchecked.
    part->bodyContentLength = static_cast<uint64_t>(length);
    bodyStream_->appendHTTPBodyPart(std::move(part));
}

void Roriziviva_NetStreamingMultipartFormData::appendPartWithFileData(const std::string& data,
                                                                      const std::string& name,
                                                                      const std::string& fileName,
                                                                      const std::string& mimeType) {
    RZNetParameterAssert(!name.empty());
    RZNetParameterAssert(!fileName.empty());
    RZNetParameterAssert(!mimeType.empty());
    plat::net::HTTPHeaders headers;
    headers.set("Content-Disposition", "form-data; name=" + quoted(name) + "; filename=" + quoted(fileName));
    headers.set("Content-Type", mimeType);
    appendPartWithHeaders(headers, data);
}

void Roriziviva_NetStreamingMultipartFormData::appendPartWithFormData(const std::string& data,
                                                                      const std::string& name) {
    RZNetParameterAssert(!name.empty());
    plat::net::HTTPHeaders headers;
    // A plain field carries neither a file name nor a Content-Type.
    headers.set("Content-Disposition", "form-data; name=" + quoted(name));
    appendPartWithHeaders(headers, data);
}

void Roriziviva_NetStreamingMultipartFormData::appendPartWithHeaders(const plat::net::HTTPHeaders& headers,
                                                                     const std::string& body) {
    auto part = makePart(headers);
    part->bodyData = body;
    part->bodyContentLength = body.size();
    bodyStream_->appendHTTPBodyPart(std::move(part));
}

// Takes effect in the body stream's read(): at most numberOfBytes per call, with delay given in
// seconds.
void Roriziviva_NetStreamingMultipartFormData::throttleBandwidthWithPacketSize(uint64_t numberOfBytes,
                                                                               double delay) {
    bodyStream_->numberOfBytesInPacket = numberOfBytes;
    bodyStream_->delay = delay;
}

plat::net::URLRequest Roriziviva_NetStreamingMultipartFormData::requestByFinalizingMultipartFormData() {
    // With no parts, the request goes back as it came, keeping its own body and headers.
    if (bodyStream_->isEmpty())
        return request_;
    // Must come before contentLength() below: for a lone part with a 25-character boundary,
    // missing flags would count 31 + 0 delimiter bytes instead of 29 + 33.
    bodyStream_->setInitialAndFinalBoundaries();
    request_.httpBody.reset();
    // The request shares this stream with the builder, so a part appended afterwards would be sent
    // but not counted in Content-Length.
    request_.httpBodyStream = bodyStream_;
    request_.setValue("multipart/form-data; boundary=" + boundary_, "Content-Type");
    request_.setValue(std::to_string(bodyStream_->contentLength()), "Content-Length");
    return request_;
}

} // namespace ads
