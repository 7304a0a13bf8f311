/*
 * Builds the body of web-view requests by filing each fact under a section and a key, and leaves
 * the URL and the headers to the base class. The sections are created first, the facts are then
 * appended by key path, and signing comes last because it adds one more fact of its own. A retry
 * changes the body, so it goes through signing again.
 */
#include "ads/net/RZWebviewHTTPAPIRequest.h"

namespace ads {

std::shared_ptr<RZWebviewHTTPAPIRequest> RZWebviewHTTPAPIRequest::create(const std::string& path) {
    auto request = std::make_shared<RZWebviewHTTPAPIRequest>();
    // Runs on the finished object, so virtual calls made from it reach the overrides of this
    // class.
    request->initWithPath(path);
    return request;
}

std::shared_ptr<RZHTTPAPIRequest> RZWebviewHTTPAPIRequest::copy() const {
    // Copying through this class keeps the section layout in the copy, though the caller sees only
    // the base type.
    return std::make_shared<RZWebviewHTTPAPIRequest>(*this);
}

void RZWebviewHTTPAPIRequest::initRequestBody() {
    RZHTTPAPIRequest::initRequestBody();
    // Only missing sections are added, so one the base has already filled keeps its content.
    for (const char* section : {"ad", "app", "device", "sdk"})
        if (!body().contains(section))
            body()[section] = plat::Value::object();
}

void RZWebviewHTTPAPIRequest::appendDeviceInfoParameters() {
    auto put = [this](const char* section, const char* key, const Fact& value) {
        appendBodyArgumentKey(keyPathWithKeys({section, key}), value);
    };
    put("ad", "retry_count", getRetryCount());
    put("ad", "amount", getAmount());
    put("ad", "session", getSessionCount());
    put("app", "app", getAppId());
    put("app", "session_id", getSessionId());
    put("app", "bundle_id", getBundleId());
    put("app", "bundle", getBundleVersion());
    put("app", "ui", getUserInterface());
    put("app", "custom_id", getCustomId());
    put("app", "test_mode", getIsTestModeEnabled());
    put("device", "scale", getScreenScale());
    put("device", "dw", getDeviceWidth());
    put("device", "dh", getDeviceHeight());
    put("device", "w", getApplicationWidth());
    put("device", "h", getApplicationHeight());
    put("device", "country", getCountry());
    put("device", "identity", getIdentity());
    put("device", "model", getDeviceModel());
    put("device", "os", getSystemVersion());
    put("device", "limit_ad_tracking", getIsTrackingLimited());
    put("device", "language", getLanguage());
    put("device", "timestamp", getTimestamp());
    put("device", "retina", getIsRetina());
    put("device", "is_portrait", getIsPortrait());
    put("device", "timezone", getTimezone());
    put("device", "mobile_network", getNetworkType());
    put("device", "device_type", getDeviceType());
    put("device", "device_family", getDeviceFamily());
    put("device", "carrier", getCarrierInfo());
    appendWebUserAgent();
    put("sdk", "sdk", getSDKVersion());
    put("sdk", "mediation", getMediationLibrary());
    put("sdk", "framework_version", getFrameworkVersion());
    put("sdk", "wrapper_version", getWrapperVersion());
    put("sdk", "config_variant", getConfigVariant());
}

void RZWebviewHTTPAPIRequest::appendWebUserAgent() {
    appendBodyArgumentKey(keyPathWithKeys({"device", "user_agent"}), getWebUserAgent());
}

RZHTTPAPIRequest::Fact RZWebviewHTTPAPIRequest::getCarrierInfo() const {
    plat::Value record = carrierRecord(true);
    // A null record becomes an empty Fact, so no carrier is told apart from a carrier whose value
    // is null.
    return record.is_null() ? std::nullopt : Fact(std::move(record));
}

void RZWebviewHTTPAPIRequest::appendShouldCache() {
    appendBodyArgumentKey(keyPathWithKeys({"ad", "cache"}), plat::Value(true));
}

bool RZWebviewHTTPAPIRequest::signRequest(plat::Error* error) {
    // Read at each signing and put in before it, so a retried request reports the network status
    // of that moment.
    appendBodyArgumentKey(keyPathWithKeys({"device", "reachability"}), getNetworkStatus());
    return signSerializedBody(error);
}

bool RZWebviewHTTPAPIRequest::incrementRetryCount(plat::Error* error) {
    setRetryCount(retryCount() + 1);
    setCurrentRetryCount(currentRetryCount() + 1);
    // The body takes the total count, not the current one: with a total of 2 before the call,
    // "ad.retry_count" becomes 3. Both counters stay raised even when signing then fails.
    appendBodyArgumentKey(keyPathWithKeys({"ad", "retry_count"}), plat::Value(retryCount()));
    return signRequest(error);
}

} // namespace ads
