#pragma once
// Request serializers that put the parameters into the body as a document: JSON
// (application/json) or a property list (application/x-plist). Methods whose parameters belong
// in the URL (GET, HEAD, DELETE by default) behave exactly as with the base serializer.
#include "ads/net/Roriziviva_NetHTTPRequestSerializer.h"

namespace ads {

// JSON writing options, numbered as the platform numbers them.
enum : unsigned { RZNetJSONWritingPrettyPrinted = 1u << 0, RZNetJSONWritingSortedKeys = 1u << 1 };

class Roriziviva_NetJSONRequestSerializer : public Roriziviva_NetHTTPRequestSerializer {
public:
    static std::shared_ptr<Roriziviva_NetJSONRequestSerializer> serializer();
    static std::shared_ptr<Roriziviva_NetJSONRequestSerializer>
    serializerWithWritingOptions(unsigned options);

    unsigned writingOptions() const { return writingOptions_; }
    void setWritingOptions(unsigned options) { writingOptions_ = options; }

    // A document the writer cannot represent (data, a date, a top level that is neither array
    // nor object) leaves *error and a request without a body.
    std::optional<plat::net::URLRequest> requestBySerializingRequest(const plat::net::URLRequest& request,
                                                                     const plat::Value* parameters,
                                                                     plat::Error* error) const override;
    std::shared_ptr<Roriziviva_NetHTTPRequestSerializer> copy() const override;
    plat::Value encodeWithCoder() const override;
    void initWithCoder(const plat::Value& archive) override;

private:
    unsigned writingOptions_ = 0;
};

class Roriziviva_NetPropertyListRequestSerializer : public Roriziviva_NetHTTPRequestSerializer {
public:
    static std::shared_ptr<Roriziviva_NetPropertyListRequestSerializer> serializer();
    static std::shared_ptr<Roriziviva_NetPropertyListRequestSerializer>
    serializerWithFormat(unsigned format, unsigned writeOptions);

    unsigned format() const { return format_; }
    void setFormat(unsigned format) { format_ = format; }
    unsigned writeOptions() const { return writeOptions_; }
    void setWriteOptions(unsigned options) { writeOptions_ = options; }

    // A property list cannot hold null: such parameters leave *error and no body.
    std::optional<plat::net::URLRequest> requestBySerializingRequest(const plat::net::URLRequest& request,
                                                                     const plat::Value* parameters,
                                                                     plat::Error* error) const override;
    std::shared_ptr<Roriziviva_NetHTTPRequestSerializer> copy() const override;
    plat::Value encodeWithCoder() const override;
    void initWithCoder(const plat::Value& archive) override;

private:
    unsigned format_ = 100; // XML
    unsigned writeOptions_ = 0;
};

} // namespace ads
