#pragma once
// Turns an HTTP method, a URL string and parameters into a request. It keeps a thread-safe table
// of default headers (Accept-Language from the user's preferred languages and a User-Agent
// from the application and the device, made at construction); it applies the six request
// properties only once they have been set explicitly; and it puts the parameters into the URL's
// query for GET, HEAD and DELETE and into a form-encoded body for every other method, unless a
// custom query serialization is installed. The JSON and property-list serializers replace the
// serializing step; multipart requests start here too.
//
// Configure before sharing; the header table may then be read and written from any thread.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"
#include "platform/net/URLRequest.h"

namespace ads {

class NetMultipartFormData;

// The protocol every request serializer implements.
class NetURLRequestSerialization {
public:
    virtual ~NetURLRequestSerialization() = default;
    // The request with the serializer's headers and the parameters (null: none); nullopt and
    // *error when the parameters cannot be encoded.
    virtual std::optional<plat::net::URLRequest>
    requestBySerializingRequest(const plat::net::URLRequest& request, const plat::Value* parameters,
                                plat::Error* error) const = 0;
    static bool supportsSecureCoding() { return true; }
};

class Roriziviva_NetHTTPRequestSerializer : public NetURLRequestSerialization {
public:
    // Receives the request as passed in, the parameters and an error to fill; an error set
    // there fails the serialization.
    using QueryStringSerialization =
        std::function<std::string(const plat::net::URLRequest& request, const plat::Value& parameters,
                                  std::optional<plat::Error>* error)>;
    using ConstructingBodyBlock = std::function<void(NetMultipartFormData& formData)>;
    enum : unsigned { RZNetHTTPRequestQueryStringDefaultStyle = 0 };

    static const std::vector<std::string>& Roriziviva_NetObservedRequestKeyPaths();

    static std::shared_ptr<Roriziviva_NetHTTPRequestSerializer> serializer();
    Roriziviva_NetHTTPRequestSerializer();
    virtual ~Roriziviva_NetHTTPRequestSerializer() = default;

    unsigned stringEncoding() const { return stringEncoding_; }
    void setStringEncoding(unsigned encoding) { stringEncoding_ = encoding; }

    // The six request properties: applied to requests only once set.
    bool allowsCellularAccess() const { return allowsCellularAccess_; }
    void setAllowsCellularAccess(bool on);
    plat::net::URLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
    void setCachePolicy(plat::net::URLRequestCachePolicy policy);
    bool HTTPShouldHandleCookies() const { return HTTPShouldHandleCookies_; }
    void setHTTPShouldHandleCookies(bool on);
    bool HTTPShouldUsePipelining() const { return HTTPShouldUsePipelining_; }
    void setHTTPShouldUsePipelining(bool on);
    plat::net::NetworkServiceType networkServiceType() const { return networkServiceType_; }
    void setNetworkServiceType(plat::net::NetworkServiceType type);
    double timeoutInterval() const { return timeoutInterval_; }
    void setTimeoutInterval(double seconds);
    const std::set<std::string>& mutableObservedChangedKeyPaths() const {
        return mutableObservedChangedKeyPaths_;
    }

    const std::set<std::string>& HTTPMethodsEncodingParametersInURI() const {
        return HTTPMethodsEncodingParametersInURI_;
    }
    void setHTTPMethodsEncodingParametersInURI(std::set<std::string> methods) {
        HTTPMethodsEncodingParametersInURI_ = std::move(methods);
    }

    // The header table: names exactly as set, compared case-sensitively.
    std::vector<std::pair<std::string, std::string>> HTTPRequestHeaders() const;
    void setValue(std::optional<std::string> value, const std::string& field); // nullopt removes
    std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
    void setAuthorizationHeaderFieldWithUsername(const std::string& username, const std::string& password);
    void clearAuthorizationHeader();

    unsigned queryStringSerializationStyle() const { return queryStringSerializationStyle_; }
    void setQueryStringSerializationWithStyle(unsigned style); // drops any custom block
    void setQueryStringSerializationWithBlock(QueryStringSerialization block);

    // nullopt and *error when the custom query block fails. A missing method or a URL string
    // that is no absolute URL raise std::invalid_argument.
    std::optional<plat::net::URLRequest> requestWithMethod(const std::string& method,
                                                           const std::string& URLString,
                                                           const plat::Value* parameters,
                                                           plat::Error* error) const;
    std::optional<plat::net::URLRequest> requestBySerializingRequest(const plat::net::URLRequest& request,
                                                                     const plat::Value* parameters,
                                                                     plat::Error* error) const override;

    // A request whose body is streamed as multipart/form-data: the parameters become field
    // parts, then the block may append more. GET and HEAD raise std::invalid_argument.
    std::optional<plat::net::URLRequest> multipartFormRequestWithMethod(const std::string& method,
                                                                        const std::string& URLString,
                                                                        const plat::Value* parameters,
                                                                        const ConstructingBodyBlock& block,
                                                                        plat::Error* error) const;
    // Writes the request's streamed body to the file (replaced atomically) on a background queue
    // and returns at once a copy of the request without the body stream. The completion, if
    // any, runs on the main queue with the first stream error or nullopt.
    plat::net::URLRequest requestWithMultipartFormRequest(
        const plat::net::URLRequest& request, const std::string& fileURL,
        std::function<void(const std::optional<plat::Error>&)> completionHandler) const;

    // A new serializer of the same class with a copy of the header table, the style and the
    // block (the rest at their defaults).
    virtual std::shared_ptr<Roriziviva_NetHTTPRequestSerializer> copy() const;
    // The keyed archive: "mutableHTTPRequestHeaders" and "queryStringSerializationStyle".
    virtual plat::Value encodeWithCoder() const;
    // Read into a freshly made serializer: the archived table replaces the fresh one whole.
    virtual void initWithCoder(const plat::Value& archive);

protected:
    // Sets every header of the table that the request does not have (looked up ignoring case).
    void applyDefaultHeaders(plat::net::URLRequest& request) const;
    void copyConfigurationTo(Roriziviva_NetHTTPRequestSerializer& other) const;
    // The step the document serializers share: URI methods go through the base step; other
    // requests get the table's headers and, with parameters, the content type (unless the
    // request has one) and the body `write` makes. A writer that fails sets *error and returns
    // nullopt: the request then has no body.
    using DocumentWriter = std::function<std::optional<std::string>(const plat::Value&, plat::Error*)>;
    std::optional<plat::net::URLRequest> serializeAsDocument(const plat::net::URLRequest& request,
                                                             const plat::Value* parameters,
                                                             plat::Error* error, const char* contentType,
                                                             const DocumentWriter& write) const;
    static std::string upper(std::string text);

private:
    void markChanged(const char* keyPath);

    unsigned stringEncoding_;
    bool allowsCellularAccess_ = false;
    plat::net::URLRequestCachePolicy cachePolicy_ = plat::net::URLRequestCachePolicy::UseProtocolCachePolicy;
    bool HTTPShouldHandleCookies_ = false;
    bool HTTPShouldUsePipelining_ = false;
    plat::net::NetworkServiceType networkServiceType_ = plat::net::NetworkServiceType::Default;
    double timeoutInterval_ = 0;
    std::set<std::string> HTTPMethodsEncodingParametersInURI_;
    std::set<std::string> mutableObservedChangedKeyPaths_;
    unsigned queryStringSerializationStyle_ = RZNetHTTPRequestQueryStringDefaultStyle;
    QueryStringSerialization queryStringSerialization_;

    mutable std::shared_mutex requestHeaderModificationQueue_; // guards the header table
    std::vector<std::pair<std::string, std::string>> mutableHTTPRequestHeaders_;
};

// The Accept-Language text for a list of language identifiers, most preferred first.
std::string Roriziviva_NetAcceptLanguage(const std::vector<std::string>& languages);
// The User-Agent text, transliterated to ASCII when it is not ASCII already.
std::string Roriziviva_NetUserAgent(const std::string& name, const std::string& version,
                                    const std::string& model, const std::string& systemVersion, double scale);
// The user's preferred languages from the locale environment (LANGUAGE, LC_ALL, LC_MESSAGES,
// LANG), as identifiers such as "en-US".
std::vector<std::string> Roriziviva_NetPreferredLanguages();

} // namespace ads
