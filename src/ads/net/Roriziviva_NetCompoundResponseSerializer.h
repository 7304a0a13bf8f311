#pragma once
// Tries a list of serializers in turn: the first object produced wins; when none produces one
// it behaves as the base class (validates and returns the body).
#include <vector>

#include "ads/net/Roriziviva_NetHTTPResponseSerializer.h"

namespace ads {

class Roriziviva_NetCompoundResponseSerializer : public Roriziviva_NetHTTPResponseSerializer {
public:
    using SerializerList = std::vector<std::shared_ptr<NetURLResponseSerialization>>;

    static std::shared_ptr<Roriziviva_NetCompoundResponseSerializer>
    compoundSerializerWithResponseSerializers(SerializerList serializers);
    Roriziviva_NetCompoundResponseSerializer() = default;

    const SerializerList& responseSerializers() const { return responseSerializers_; }
    void setResponseSerializers(SerializerList serializers) { responseSerializers_ = std::move(serializers); }

    std::any responseObjectForResponse(const plat::net::URLResponse* response, const std::string& data,
                                       ResponseError* error) const override;
    // The list is shared with the copy, not copied itself.
    std::shared_ptr<NetURLResponseSerialization> copy() const override;
    // Archived as the list of the members' archives, each with its kind; members of kinds
    // this layer does not know are left out.
    plat::Value encodeWithCoder() const override;
    void initWithCoder(const plat::Value& archive) override;

private:
    SerializerList responseSerializers_;
};

} // namespace ads
