#pragma once
// Response serializers check a finished HTTP response and turn its body into an object. The
// base class accepts a response only when its status code and MIME type are in its sets and
// otherwise leaves a descriptive error; it hands the body on unchanged. Subclasses decode JSON,
// property lists, XML and images, or try a list of serializers in turn.
//
// The object comes back as std::any: the body bytes (std::string) from the base class, a
// plat::Value from the JSON and property-list serializers, a NetImage from the image one.
// An empty std::any is "no object". The error reference is std::optional<plat::Error>*: null
// when the caller does not want the error, an empty optional when no error was built.
//
// Serializers are configured once and then only read: responseObjectForResponse may run on
// any thread, several at once.
#include <any>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/Error.h"
#include "platform/Value.h"

namespace plat::net {
struct URLResponse;
}

namespace ads {

extern const std::string Roriziviva_NetResponseErrorDomain;
extern const std::string Roriziviva_NetFailingResponseKey;     // the refused response, as JSON text
extern const std::string Roriziviva_NetFailingResponseDataKey; // the refused body bytes
inline constexpr const char* NSURLErrorFailingURLErrorKey = "NSErrorFailingURLKey";
// The error an error wraps, kept in its user info (plat::Error holds strings): its domain under
// this key, its code and entries under keys made from it (Roriziviva_NetUnderlyingError reads it).
inline constexpr const char* NSUnderlyingErrorKey = "NSUnderlyingError";

using ResponseError = std::optional<plat::Error>;

// The protocol every response serializer implements.
class NetURLResponseSerialization {
public:
    virtual ~NetURLResponseSerialization() = default;
    virtual std::any responseObjectForResponse(const plat::net::URLResponse* response,
                                               const std::string& data, ResponseError* error) const = 0;
    // copyWithZone: a new serializer of the same class (what it carries over is per class).
    virtual std::shared_ptr<NetURLResponseSerialization> copy() const = 0;
    // The keyed archive (encodeWithCoder:) and its reading into a freshly made serializer of the
    // same class (initWithCoder:): keys missing from the archive keep the initialiser's values.
    virtual plat::Value encodeWithCoder() const = 0;
    virtual void initWithCoder(const plat::Value& archive) = 0;
    static bool supportsSecureCoding() { return true; }
};

class Roriziviva_NetHTTPResponseSerializer : public NetURLResponseSerialization {
public:
    static std::shared_ptr<Roriziviva_NetHTTPResponseSerializer> serializer();
    Roriziviva_NetHTTPResponseSerializer();

    // nullopt: any status code (any content type).
    const std::optional<std::set<int>>& acceptableStatusCodes() const { return acceptableStatusCodes_; }
    void setAcceptableStatusCodes(std::optional<std::set<int>> codes) {
        acceptableStatusCodes_ = std::move(codes);
    }
    const std::optional<std::set<std::string>>& acceptableContentTypes() const {
        return acceptableContentTypes_;
    }
    void setAcceptableContentTypes(std::optional<std::set<std::string>> types) {
        acceptableContentTypes_ = std::move(types);
    }

    // False for a refused response; *error then receives the error built (or none when none
    // could be built). Responses that are absent or not HTTP are always valid.
    virtual bool validateResponse(const plat::net::URLResponse* response, const std::string& data,
                                  ResponseError* error) const;

    // Validates (the result only sets the error) and returns the body unchanged.
    std::any responseObjectForResponse(const plat::net::URLResponse* response, const std::string& data,
                                       ResponseError* error) const override;
    std::shared_ptr<NetURLResponseSerialization> copy() const override;
    plat::Value encodeWithCoder() const override;
    void initWithCoder(const plat::Value& archive) override;

protected:
    // The decoding gate of the decoding subclasses: false when the body must not be decoded
    // (refused, and the caller wants no error or the refusal is about the content type).
    bool passesDecodingGate(const plat::net::URLResponse* response, const std::string& data,
                            ResponseError* error) const;

private:
    std::optional<std::set<int>> acceptableStatusCodes_;
    std::optional<std::set<std::string>> acceptableContentTypes_;
};

// `error` with `underlying` beneath it: no error gives the underlying one; an error that
// already has an underlying error, or no underlying error, gives the error unchanged.
ResponseError Roriziviva_NetAttachUnderlyingError(ResponseError error, const ResponseError& underlying);
// The error kept under NSUnderlyingErrorKey, if any.
ResponseError Roriziviva_NetUnderlyingError(const plat::Error& error);
// True for a content-type refusal, or an error with one somewhere beneath it.
bool Roriziviva_NetIsUnacceptableContentTypeError(const ResponseError& error);
// The message texts of the layer, from the main bundle's "NetClient" table.
std::string Roriziviva_NetLocalizedString(const std::string& key);

} // namespace ads
