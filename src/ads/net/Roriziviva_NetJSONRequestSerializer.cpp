/*
 * Writes request parameters into the body as JSON or as a property list. Both serializers pass the
 * base's serializeAsDocument a content type and a writer function. The writer first checks the
 * whole value for things its format cannot hold, then returns the bytes, or sets an error and
 * returns nullopt. Each writer captures its setting by value and so does not depend on the
 * serializer object. Copies and archives combine the base's configuration with the settings kept
 * here.
 */
#include "ads/net/Roriziviva_NetJSONRequestSerializer.h"

#include "ads/net/NetClient.h"
#include "ads/net/Roriziviva_NetJSONResponseSerializer.h"
#include "ads/net/Roriziviva_NetPropertyListResponseSerializer.h"
#include "platform/Plist.h"

namespace ads {

namespace {

// Whether the JSON writer can represent the value; names the first thing it cannot.
bool writableJSON(const plat::Value& value, std::string* problem) {
    // Must come before the structured check below: a date may itself be stored as an object, and
    // its members alone would pass as ordinary JSON.
    if (value.is_binary() || plat::isDate(value)) {
        *problem = value.is_binary() ? "data" : "a date";
        return false;
    }
    // JSON has no form for NaN or infinity, and the nlohmann writer would quietly put null in
    // their place, so they are refused here.
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        *problem = "a number that is not finite";
        return false;
    }
    if (value.is_structured()) {
        // Walks depth first and stops at the first bad value, so the problem text describes that
        // one. In {"a": [1, NaN]} the walk enters the array, accepts 1 and fails on NaN. Iterating
        // an object yields its values, not its keys.
        for (const plat::Value& element : value) {
            if (!writableJSON(element, problem))
                return false;
        }
    }
    return true;
}

// One null at any depth refuses the whole document: {"a": [1, null]} fails just as a bare null
// does.
bool writablePlist(const plat::Value& value) {
    if (value.is_null())
        return false;
    if (value.is_structured() && !value.is_binary()) {
        for (const plat::Value& element : value) {
            if (!writablePlist(element))
                return false;
        }
    }
    return true;
}

// Both writers report this code in the Cocoa domain, the JSON one included.
constexpr long NSPropertyListWriteInvalidError = 3852;

} // namespace

// ---- JSON ----

std::shared_ptr<Roriziviva_NetJSONRequestSerializer> Roriziviva_NetJSONRequestSerializer::serializer() {
    // With no option bits set the output is compact and the keys keep their insertion order.
    return serializerWithWritingOptions(0);
}

std::shared_ptr<Roriziviva_NetJSONRequestSerializer>
Roriziviva_NetJSONRequestSerializer::serializerWithWritingOptions(unsigned options) {
    auto serializer = std::make_shared<Roriziviva_NetJSONRequestSerializer>();
    serializer->writingOptions_ = options;
    return serializer;
}

std::optional<plat::net::URLRequest> Roriziviva_NetJSONRequestSerializer::requestBySerializingRequest(
    const plat::net::URLRequest& request, const plat::Value* parameters, plat::Error* error) const {
    // A local copy lets the lambda capture the number rather than this.
    const unsigned options = writingOptions_;
    return serializeAsDocument(
        request, parameters, error, "application/json",
        [options](const plat::Value& document, plat::Error* e) -> std::optional<std::string> {
            std::string problem;
            // The top level is tested first. A bare string or number therefore fails with an empty
            // problem and the message ends without brackets, while {"when": <date>} passes the
            // first test and adds "(a date)".
            if (!(document.is_object() || document.is_array()) || !writableJSON(document, &problem)) {
                plat::setError(e, plat::Error(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
                                              "Invalid top-level type or value in JSON write" +
                                                  (problem.empty() ? std::string() : " (" + problem + ")")));
                return std::nullopt;
            }
            // An indent of -1 makes dump write a single line; 2 puts each element on its own line,
            // two spaces deeper per level. The two option bits are independent, so a value of 3
            // gives sorted and indented text.
            const int indent = (options & RZNetJSONWritingPrettyPrinted) ? 2 : -1;
            // Ordered values keep their insertion order; sorted keys need the sorting kind.
            return (options & RZNetJSONWritingSortedKeys) ? nlohmann::json(document).dump(indent)
                                                          : document.dump(indent);
        });
}

std::shared_ptr<Roriziviva_NetHTTPRequestSerializer> Roriziviva_NetJSONRequestSerializer::copy() const {
    // The factory sets this class's own option; copyConfigurationTo then brings over what the base
    // class holds. The variable keeps the concrete type until the return converts it.
    auto copy = serializerWithWritingOptions(writingOptions_);
    copyConfigurationTo(*copy);
    return copy;
}

plat::Value Roriziviva_NetJSONRequestSerializer::encodeWithCoder() const {
    plat::Value archive = Roriziviva_NetHTTPRequestSerializer::encodeWithCoder();
    archive["writingOptions"] = writingOptions_;
    return archive;
}

void Roriziviva_NetJSONRequestSerializer::initWithCoder(const plat::Value& archive) {
    Roriziviva_NetHTTPRequestSerializer::initWithCoder(archive);
    // The contains test has to come first, because the const operator[] of a JSON object must not
    // be used with a missing key. Negative and fractional numbers are not unsigned and leave the
    // option as it was.
    if (archive.is_object() && archive.contains("writingOptions") &&
        archive["writingOptions"].is_number_unsigned())
        writingOptions_ = archive["writingOptions"].get<unsigned>();
}

// ---- Property list ----

std::shared_ptr<Roriziviva_NetPropertyListRequestSerializer>
Roriziviva_NetPropertyListRequestSerializer::serializer() {
    return serializerWithFormat(RZNetPropertyListXMLFormat, 0);
}

std::shared_ptr<Roriziviva_NetPropertyListRequestSerializer>
Roriziviva_NetPropertyListRequestSerializer::serializerWithFormat(unsigned format, unsigned writeOptions) {
    auto serializer = std::make_shared<Roriziviva_NetPropertyListRequestSerializer>();
    serializer->format_ = format;
    serializer->writeOptions_ = writeOptions;
    return serializer;
}

std::optional<plat::net::URLRequest> Roriziviva_NetPropertyListRequestSerializer::requestBySerializingRequest(
    const plat::net::URLRequest& request, const plat::Value* parameters, plat::Error* error) const {
    // Any number other than the binary one selects XML, so an unknown format does not fail.
    const plat::Plist::Format format =
        format_ == RZNetPropertyListBinaryFormat ? plat::Plist::Format::Binary : plat::Plist::Format::Xml;
    return serializeAsDocument(
        request, parameters, error, "application/x-plist",
        [format](const plat::Value& document, plat::Error* e) -> std::optional<std::string> {
            // Checked before serializing so that a null gets a message naming the cause; other
            // refusals are left to Plist::serialize.
            if (!writablePlist(document)) {
                plat::setError(e, plat::Error(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
                                              "Property list invalid for format (it holds a null value)"));
                return std::nullopt;
            }
            // The serializer's error goes into a local because only its text is passed on, under
            // the same domain and code as the null case.
            plat::Error plistError;
            auto bytes = plat::Plist::serialize(document, format, &plistError);
            if (!bytes)
                plat::setError(e, plat::Error(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
                                              plistError.localizedDescription()));
            return bytes;
        });
}

std::shared_ptr<Roriziviva_NetHTTPRequestSerializer>
Roriziviva_NetPropertyListRequestSerializer::copy() const {
    auto copy = serializerWithFormat(format_, writeOptions_);
    copyConfigurationTo(*copy);
    return copy;
}

plat::Value Roriziviva_NetPropertyListRequestSerializer::encodeWithCoder() const {
    plat::Value archive = Roriziviva_NetHTTPRequestSerializer::encodeWithCoder();
    archive["format"] = format_;
    archive["writeOptions"] = writeOptions_;
    return archive;
}

void Roriziviva_NetPropertyListRequestSerializer::initWithCoder(const plat::Value& archive) {
    Roriziviva_NetHTTPRequestSerializer::initWithCoder(archive);
    if (!archive.is_object())
        return;
    // Each key is checked on its own, so an archive holding just one of them restores that one and
    // leaves the other at its current value.
    if (archive.contains("format") && archive["format"].is_number_unsigned())
        format_ = archive["format"].get<unsigned>();
    if (archive.contains("writeOptions") && archive["writeOptions"].is_number_unsigned())
        writeOptions_ = archive["writeOptions"].get<unsigned>();
}

} // namespace ads
