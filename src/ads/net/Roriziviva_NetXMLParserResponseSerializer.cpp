/*
 * Wraps libxml2's SAX interface in a parser object and supplies the response serializer that
 * creates it. The serializer only checks the response and stores the body; nothing is parsed until
 * the caller sets a delegate and calls parse(), which then fires the delegate's callbacks
 * synchronously on the calling thread.
 */
#include "ads/net/Roriziviva_NetXMLParserResponseSerializer.h"

#include <libxml/parser.h>

#include <climits>

#include "platform/SharedLibrary.h"

namespace ads {

namespace {

// libxml2 passes null for absent strings, and building a std::string from null is undefined, so
// null becomes empty text.
std::string text(const xmlChar* s) {
    return s ? reinterpret_cast<const char*>(s) : "";
}

// libxml2 is opened by the first XML answer: most runs never get one.
decltype(xmlSAXUserParseMemory)* saxParser() {
    // Function-local statics make the load happen once, even with concurrent first calls. A null
    // result is remembered too, and parse() turns it into an error.
    static plat::SharedLibrary library(PINGPONG_LIBXML2_SONAME, "XML answers");
    static auto* const parse = library.function<decltype(xmlSAXUserParseMemory)>("xmlSAXUserParseMemory");
    return parse;
}

} // namespace

bool NetXMLParser::parse() {
    error_.reset();
    // libxml2 takes the length as an int, so a larger body must be refused before the cast below.
    if (data_.size() > size_t(INT_MAX)) {
        error_ = plat::Error("NSXMLParserErrorDomain", XML_ERR_INTERNAL_ERROR, "XML body too large");
        return false;
    }
    // Zero-initialised, so every event without a callback set here is ignored.
    xmlSAXHandler handler{};
    handler.startElement = [](void* context, const xmlChar* name, const xmlChar** attributes) {
        auto* self = static_cast<NetXMLParser*>(context);
        if (!self->delegate_.didStartElement)
            return;
        std::map<std::string, std::string> map;
        // The array alternates names and values and ends with a null name; it is null when the
        // element has no attributes. For id="7", a[0] is "id" and a[1] is "7".
        for (const xmlChar** a = attributes; a && a[0]; a += 2)
            map[text(a[0])] = text(a[1]);
        self->delegate_.didStartElement(text(name), map);
    };
    handler.endElement = [](void* context, const xmlChar* name) {
        auto* self = static_cast<NetXMLParser*>(context);
        if (self->delegate_.didEndElement)
            self->delegate_.didEndElement(text(name));
    };
    // The characters are not null-terminated, hence the explicit length. One run of text may
    // arrive in several calls, so a delegate should append.
    handler.characters = [](void* context, const xmlChar* chars, int length) {
        auto* self = static_cast<NetXMLParser*>(context);
        if (self->delegate_.foundCharacters)
            self->delegate_.foundCharacters(
                std::string(reinterpret_cast<const char*>(chars), size_t(length)));
    };
    auto* const parse = saxParser();
    if (!parse) {
        error_ = plat::Error("NSXMLParserErrorDomain", XML_ERR_INTERNAL_ERROR, "No XML parser available");
        return false;
    }
    const int result = parse(&handler, this, data_.data(), static_cast<int>(data_.size()));
    // The parser's own code becomes the error code. Elements read before the fault have already
    // been reported to the delegate.
    if (result != 0) {
        error_ = plat::Error("NSXMLParserErrorDomain", result, "The XML body is not well-formed");
        return false;
    }
    return true;
}

std::shared_ptr<Roriziviva_NetXMLParserResponseSerializer>
Roriziviva_NetXMLParserResponseSerializer::serializer() {
    return std::make_shared<Roriziviva_NetXMLParserResponseSerializer>();
}

Roriziviva_NetXMLParserResponseSerializer::Roriziviva_NetXMLParserResponseSerializer() {
    setAcceptableContentTypes(std::set<std::string>{"application/xml", "text/xml"});
}

std::any Roriziviva_NetXMLParserResponseSerializer::responseObjectForResponse(
    const plat::net::URLResponse* response, const std::string& data, ResponseError* error) const {
    // A refused response yields an empty any, which callers detect with has_value().
    if (!passesDecodingGate(response, data, error))
        return {};
    return std::make_shared<NetXMLParser>(data);
}

std::shared_ptr<NetURLResponseSerialization> Roriziviva_NetXMLParserResponseSerializer::copy() const {
    // The constructor fills in the default content types, so both sets are overwritten with this
    // object's own.
    auto copy = std::make_shared<Roriziviva_NetXMLParserResponseSerializer>();
    copy->setAcceptableStatusCodes(acceptableStatusCodes());
    copy->setAcceptableContentTypes(acceptableContentTypes());
    return copy;
}

} // namespace ads
