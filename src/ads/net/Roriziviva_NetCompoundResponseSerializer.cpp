/*
 * Tries a list of response serializers in order and returns the first object one of them produces,
 * falling back to the base HTTP handling when none does. The list can be archived and restored:
 * each serializer is written as a kind name with its own archive, and on reading the name picks
 * the class to create before that archive fills it. Compounds may be nested, as they are a kind
 * themselves.
 */
#include "ads/net/Roriziviva_NetCompoundResponseSerializer.h"

#include "ads/net/Roriziviva_NetImageResponseSerializer.h"
#include "ads/net/Roriziviva_NetJSONResponseSerializer.h"
#include "ads/net/Roriziviva_NetPropertyListResponseSerializer.h"
#include "ads/net/Roriziviva_NetXMLParserResponseSerializer.h"

namespace ads {

namespace {

// The kinds an archive names, most derived first.
std::string kindOf(const NetURLResponseSerialization& s) {
    if (dynamic_cast<const Roriziviva_NetCompoundResponseSerializer*>(&s))
        return "compound";
    if (dynamic_cast<const Roriziviva_NetJSONResponseSerializer*>(&s))
        return "json";
    if (dynamic_cast<const Roriziviva_NetPropertyListResponseSerializer*>(&s))
        return "plist";
    if (dynamic_cast<const Roriziviva_NetImageResponseSerializer*>(&s))
        return "image";
    if (dynamic_cast<const Roriziviva_NetXMLParserResponseSerializer*>(&s))
        return "xml";
    // Stays last, because a cast to a base class also succeeds for what derives from it: a
    // compound tested here first would be archived as "http" and lose its list.
    if (dynamic_cast<const Roriziviva_NetHTTPResponseSerializer*>(&s))
        return "http";
    return {};
}

// Takes the names kindOf gives, so a kind added to one must be added to the other. An unknown name
// gives null, which initWithCoder skips.
std::shared_ptr<NetURLResponseSerialization> make(const std::string& kind) {
    if (kind == "compound")
        return std::make_shared<Roriziviva_NetCompoundResponseSerializer>();
    if (kind == "json")
        return Roriziviva_NetJSONResponseSerializer::serializer();
    if (kind == "plist")
        return Roriziviva_NetPropertyListResponseSerializer::serializer();
    if (kind == "image")
        return Roriziviva_NetImageResponseSerializer::serializer();
    if (kind == "xml")
        return Roriziviva_NetXMLParserResponseSerializer::serializer();
    if (kind == "http")
        return Roriziviva_NetHTTPResponseSerializer::serializer();
    return nullptr;
}

} // namespace

std::shared_ptr<Roriziviva_NetCompoundResponseSerializer>
Roriziviva_NetCompoundResponseSerializer::compoundSerializerWithResponseSerializers(
    SerializerList serializers) {
    auto compound = std::make_shared<Roriziviva_NetCompoundResponseSerializer>();
    compound->responseSerializers_ = std::move(serializers);
    return compound;
}

std::any Roriziviva_NetCompoundResponseSerializer::responseObjectForResponse(
    const plat::net::URLResponse* response, const std::string& data, ResponseError* error) const {
    for (const auto& serializer : responseSerializers_) {
        // A null entry fails this cast too, so it is passed over without being called.
        if (!dynamic_cast<const Roriziviva_NetHTTPResponseSerializer*>(serializer.get()))
            continue;
        // Each attempt gets its own error, so the failures of serializers that did not fit never
        // reach the caller once a later one succeeds.
        ResponseError own;
        std::any object = serializer->responseObjectForResponse(response, data, &own);
        if (object.has_value()) {
            if (error)
                *error = Roriziviva_NetAttachUnderlyingError(own, *error);
            return object;
        }
    }
    // Reached with an empty list as well; here the caller's error is passed straight on.
    return Roriziviva_NetHTTPResponseSerializer::responseObjectForResponse(response, data, error);
}

std::shared_ptr<NetURLResponseSerialization> Roriziviva_NetCompoundResponseSerializer::copy() const {
    // The new compound has its own list but shares the serializer objects in it.
    return compoundSerializerWithResponseSerializers(responseSerializers_);
}

plat::Value Roriziviva_NetCompoundResponseSerializer::encodeWithCoder() const {
    plat::Value archive = Roriziviva_NetHTTPResponseSerializer::encodeWithCoder();
    plat::Value list = plat::Value::array();
    for (const auto& serializer : responseSerializers_) {
        const std::string kind = serializer ? kindOf(*serializer) : std::string();
        // Null entries and unknown kinds are left out, so the restored list can be shorter: JSON,
        // null, XML comes back as JSON, XML, in that order.
        if (!kind.empty())
            list.push_back({{"kind", kind}, {"archive", serializer->encodeWithCoder()}});
    }
    archive["responseSerializers"] = std::move(list);
    return archive;
}

void Roriziviva_NetCompoundResponseSerializer::initWithCoder(const plat::Value& archive) {
    Roriziviva_NetHTTPResponseSerializer::initWithCoder(archive);
    if (!archive.is_object())
        return;
    const auto it = archive.find("responseSerializers");
    // Without a usable list in the archive the current serializers stay; an empty array, by
    // contrast, clears them.
    if (it == archive.end() || !it->is_array())
        return;
    SerializerList list;
    for (const plat::Value& entry : *it) {
        if (!entry.is_object() || !entry.contains("kind") || !entry["kind"].is_string())
            continue;
        if (auto serializer = make(entry["kind"].get<std::string>())) {
            // An entry with no archive still counts, and its serializer keeps the state it was
            // created with.
            if (entry.contains("archive"))
                serializer->initWithCoder(entry["archive"]);
            list.push_back(std::move(serializer));
        }
    }
    responseSerializers_ = std::move(list);
}

} // namespace ads
