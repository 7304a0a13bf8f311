#pragma once
// The response serializer of the ad API: JSON (also when served as "text/html") that, on a
// successful status, must be a JSON object matching the format of its URL path. A rejected
// response still decodes, so the failure block sees the dictionary together with the error
// -1011 of "RZResponseSerializationErrorDomain"; the reason goes to the warning log only.
// Shares no state: any thread, several at once.
#include "ads/net/Roriziviva_NetJSONResponseSerializer.h"

namespace ads {

inline constexpr const char* RZResponseSerializationErrorDomain = "RZResponseSerializationErrorDomain";
inline constexpr long RZResponseSerializationErrorRejected = -1011;
inline constexpr long RZResponseSerializationErrorException = -1;

class RZAPIJSONResponseSerializer : public Roriziviva_NetJSONResponseSerializer {
public:
    static constexpr const char* kMaskFailedLog = "failed responseMask %s";
    static constexpr const char* kPredicateFailedLog = "failed responsePredicate: %s";
    static constexpr const char* kBadResponseLog = "bad server response. raw data = %s";
    static constexpr const char* kMaskExceptionLog = "Failed responseMask due to some run time exception %s";
    static constexpr const char* kPredicateExceptionLog =
        "Failed responsePredicate due to some run time exception. %s";

    RZAPIJSONResponseSerializer();

    bool validateResponse(const plat::net::URLResponse* response, const std::string& data,
                          ResponseError* error) const override;
    std::shared_ptr<NetURLResponseSerialization> copy() const override;
};

} // namespace ads
