/*
 * Decodes a response body into a plat::Value by way of the platform's property-list parser. A body
 * goes through the inherited gate, then an emptiness test, then the parser, and an empty std::any
 * comes back wherever it stops. The stored format and read options travel through copying and
 * archiving but play no part in the parse.
 */
#include "ads/net/Roriziviva_NetPropertyListResponseSerializer.h"

#include "platform/Plist.h"

namespace ads {

std::shared_ptr<Roriziviva_NetPropertyListResponseSerializer>
Roriziviva_NetPropertyListResponseSerializer::serializer() {
    return serializerWithFormat(RZNetPropertyListXMLFormat, 0);
}

std::shared_ptr<Roriziviva_NetPropertyListResponseSerializer>
Roriziviva_NetPropertyListResponseSerializer::serializerWithFormat(unsigned format, unsigned readOptions) {
    auto serializer = std::make_shared<Roriziviva_NetPropertyListResponseSerializer>();
    serializer->format_ = format;
    serializer->readOptions_ = readOptions;
    return serializer;
}

Roriziviva_NetPropertyListResponseSerializer::Roriziviva_NetPropertyListResponseSerializer() {
    setAcceptableContentTypes(std::set<std::string>{"application/x-plist"});
}

std::any Roriziviva_NetPropertyListResponseSerializer::responseObjectForResponse(
    const plat::net::URLResponse* response, const std::string& data, ResponseError* error) const {
    if (!passesDecodingGate(response, data, error))
        return {};
    // An empty body is not a parse failure: *error stays as the gate left it.
    if (data.empty())
        return {};
    plat::Error parseError;
    std::optional<plat::Value> object = plat::Plist::parse(data, &parseError);
    // The parser's error is combined with the value already in *error instead of overwriting it.
    if (error && !object)
        *error = Roriziviva_NetAttachUnderlyingError(parseError, *error);
    if (!object)
        return {};
    // Unwrapped first, so the std::any holds a plat::Value and not an optional of one.
    return *std::move(object);
}

std::shared_ptr<NetURLResponseSerialization> Roriziviva_NetPropertyListResponseSerializer::copy() const {
    return serializerWithFormat(format_, readOptions_);
}

plat::Value Roriziviva_NetPropertyListResponseSerializer::encodeWithCoder() const {
    plat::Value archive = Roriziviva_NetHTTPResponseSerializer::encodeWithCoder();
    archive["format"] = format_;
    archive["readOptions"] = readOptions_;
    return archive;
}

void Roriziviva_NetPropertyListResponseSerializer::initWithCoder(const plat::Value& archive) {
    Roriziviva_NetHTTPResponseSerializer::initWithCoder(archive);
    if (!archive.is_object())
        return;
    // A missing or negative number, or text such as "200", leaves the current format_ in place.
    if (const auto it = archive.find("format"); it != archive.end() && it->is_number_unsigned())
        format_ = it->get<unsigned>();
    if (const auto it = archive.find("readOptions"); it != archive.end() && it->is_number_unsigned())
        readOptions_ = it->get<unsigned>();
}

} // namespace ads
