#pragma once
// Decodes property-list bodies (application/x-plist), XML or binary: the format is detected
// while reading; `format` is configuration only.
#include "ads/net/Roriziviva_NetHTTPResponseSerializer.h"

namespace ads {

// Property-list formats, numbered as the platform numbers them.
enum : unsigned {
    RZNetPropertyListOpenStepFormat = 1,
    RZNetPropertyListXMLFormat = 100,
    RZNetPropertyListBinaryFormat = 200
};

class Roriziviva_NetPropertyListResponseSerializer : public Roriziviva_NetHTTPResponseSerializer {
public:
    static std::shared_ptr<Roriziviva_NetPropertyListResponseSerializer> serializer();
    static std::shared_ptr<Roriziviva_NetPropertyListResponseSerializer>
    serializerWithFormat(unsigned format, unsigned readOptions);
    Roriziviva_NetPropertyListResponseSerializer();

    unsigned format() const { return format_; }
    void setFormat(unsigned format) { format_ = format; }
    unsigned readOptions() const { return readOptions_; }
    void setReadOptions(unsigned options) { readOptions_ = options; }

    // A plat::Value, or nothing for an empty body, a refused type or a bad property list.
    std::any responseObjectForResponse(const plat::net::URLResponse* response, const std::string& data,
                                       ResponseError* error) const override;
    std::shared_ptr<NetURLResponseSerialization> copy() const override;
    plat::Value encodeWithCoder() const override;
    void initWithCoder(const plat::Value& archive) override;

private:
    unsigned format_ = RZNetPropertyListXMLFormat;
    unsigned readOptions_ = 0;
};

} // namespace ads
