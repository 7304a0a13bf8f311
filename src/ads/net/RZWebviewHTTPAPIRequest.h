#pragma once
// The request of the web-view endpoints: the same request, URL, headers and signature, with
// the body's facts grouped into the sections "ad", "app", "device" and "sdk" (a few keys
// spelled differently). Same threading as its base.
#include "ads/net/RZHTTPAPIRequest.h"

namespace ads {

class RZWebviewHTTPAPIRequest : public RZHTTPAPIRequest {
public:
    static std::shared_ptr<RZWebviewHTTPAPIRequest> create(const std::string& path);

    void initRequestBody() override;
    void appendDeviceInfoParameters() override;
    void appendWebUserAgent() override;   // "device.user_agent"
    Fact getCarrierInfo() const override; // none without telephony
    void appendShouldCache() override;
    bool signRequest(plat::Error* error = nullptr) override;
    bool incrementRetryCount(plat::Error* error = nullptr) override;
    std::shared_ptr<RZHTTPAPIRequest> copy() const override;
};

} // namespace ads
