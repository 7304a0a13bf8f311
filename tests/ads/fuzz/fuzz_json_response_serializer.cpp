// Feeds arbitrary bodies to the JSON response serializer, the parser every ad response goes
// through. The first byte picks the status, the content type and the reading options.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ads/net/Roriziviva_NetJSONResponseSerializer.h"
#include "platform/net/URLResponse.h"

// Reads the first byte bit by bit: bits 0 and 1 pick the status, 2 and 3 the content type, 4 the
// serializer and 5 whether an error is asked for. So 0x36 gives 404, text/json, the lenient
// serializer and a null error pointer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t knobs = data[0];
    static const int kStatus[] = {200, 204, 404, 503};
    static const char* kTypes[] = {"application/json", "text/json", "text/plain", ""};
    plat::net::URLResponse response;
    response.url = "https://ads.example/api";
    response.statusCode = kStatus[knobs & 3];
    if (*kTypes[(knobs >> 2) & 3])
        response.allHeaderFields.set("Content-Type", kTypes[(knobs >> 2) & 3]);
    response.deriveFields();

    // Both serializers are static: they are configured once and serve each later input unchanged.
    static const auto plain = ads::Roriziviva_NetJSONResponseSerializer::serializer();
    static const auto lenient = [] {
        auto s = ads::Roriziviva_NetJSONResponseSerializer::serializerWithReadingOptions(
            ads::RZNetJSONReadingAllowFragments);
        s->setRemovesKeysWithNullValues(true);
        return s;
    }();
    const auto& serializer = (knobs & 0x10) ? lenient : plain;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    ads::ResponseError error;
    const std::any object =
        serializer->responseObjectForResponse(&response, body, (knobs & 0x20) ? nullptr : &error);
    // The replace handler makes dump substitute bytes that are not UTF-8 instead of throwing, so
    // odd text in a parsed value does not end the run.
    if (const auto* value = std::any_cast<plat::Value>(&object))
        (void)value->dump(-1, ' ', false, plat::Value::error_handler_t::replace);
    if (error)
        (void)ads::Roriziviva_NetIsUnacceptableContentTypeError(error);
    return 0;
}
