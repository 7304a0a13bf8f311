// Feeds arbitrary bodies to the ad API's response check: JSON that must match the format of
// its path. The first byte picks the path (one of every format, or an unknown one), the status
// and the content type; the rest is the body. A body the check lets through must be a JSON
// object of a successful response; a rejected one carries the serializer's own error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ads/net/RZAPIJSONResponseSerializer.h"
#include "ads/net/RZValidations.h"
#include "platform/Value.h"
#include "platform/net/URLResponse.h"

namespace {

const char* const kPaths[] = {
    "/webview/v2/prefetch", "/webview/v2/interstitial/get",
    "/api/video-prefetch",  "/more/get",
    "/inplay/get",          "/interstitial/get",
    "/api/install",         "/unknown",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t knobs = data[0];
    static const int kStatus[] = {200, 299, 204, 500};
    static const char* kTypes[] = {"application/json", "text/html"};
    plat::net::URLResponse response;
    response.url = std::string("https://ads.example") + kPaths[knobs & 7];
    response.statusCode = kStatus[(knobs >> 3) & 3];
    response.allHeaderFields.set("Content-Type", kTypes[(knobs >> 5) & 1]);
    response.deriveFields();

    static const ads::RZAPIJSONResponseSerializer serializer;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    ads::ResponseError error;
    const bool passed = serializer.validateResponse(&response, body, &error);
    if (passed) {
        // Let through: a successful status and a JSON object, whatever else it holds.
        const plat::Value object = plat::Value::parse(body, nullptr, false);
        if (error || response.statusCode < 200 || response.statusCode > 299 || !object.is_object())
            std::abort();
    } else if (!error) {
        std::abort(); // a rejection always says why
    }
    // The decoding that follows a rejection must not fail either.
    ads::ResponseError decodeError;
    (void)serializer.responseObjectForResponse(&response, body, &decodeError);
    return 0;
}
