#pragma once
// XML responses (application/xml, text/xml) come back as a parser over the body that has not
// run yet: the caller gives it a delegate and drives the parse.
#include <functional>
#include <map>

#include "ads/net/Roriziviva_NetHTTPResponseSerializer.h"

namespace ads {

// A SAX parser over a body held in memory (libxml2). External entities are never loaded.
class NetXMLParser {
public:
    struct Delegate {
        std::function<void(const std::string& name, const std::map<std::string, std::string>& attributes)>
            didStartElement;
        std::function<void(const std::string& name)> didEndElement;
        std::function<void(const std::string& characters)> foundCharacters;
    };

    explicit NetXMLParser(std::string data) : data_(std::move(data)) {}
    const std::string& data() const { return data_; }
    void setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }
    // Runs the whole parse; false and parserError() for text that is not well-formed XML.
    bool parse();
    const std::optional<plat::Error>& parserError() const { return error_; }

private:
    std::string data_;
    Delegate delegate_;
    std::optional<plat::Error> error_;
};

class Roriziviva_NetXMLParserResponseSerializer : public Roriziviva_NetHTTPResponseSerializer {
public:
    static std::shared_ptr<Roriziviva_NetXMLParserResponseSerializer> serializer();
    Roriziviva_NetXMLParserResponseSerializer();

    // A std::shared_ptr<NetXMLParser> over the body, or nothing for a refused type.
    std::any responseObjectForResponse(const plat::net::URLResponse* response, const std::string& data,
                                       ResponseError* error) const override;
    std::shared_ptr<NetURLResponseSerialization> copy() const override;
};

} // namespace ads
