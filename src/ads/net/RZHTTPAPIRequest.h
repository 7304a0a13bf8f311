#pragma once
// One call of the ad client to the ad network's API: a JSON POST to a path under the API base
// URL with the client's identification headers, a body of application, device and session facts
// that every call repeats (plus the caller's own fields), and, once queued, a SHA-1 signature
// over method, path, the application's signature secret and the exact body bytes sent.
//
// Make one with create(path) (or RZWebviewHTTPAPIRequest::create for the web-view endpoints),
// append fields, and hand it to the network manager, which signs it when it queues it. A
// request is used by one thread at a time; the class-wide facts are read once per process.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"
#include "platform/net/URLRequest.h"

namespace ads {

// The request's view of reachability; Wi-Fi and cellular are numbered the other way round from
// the reachability monitor's statuses.
enum RZNetworkStatus : int {
    RZNetworkStatusUnknown = -1,
    RZNetworkStatusNotReachable = 0,
    RZNetworkStatusReachableViaWiFi = 1,
    RZNetworkStatusReachableViaWWAN = 2,
};

// Requests refused before they are sent (a body that is no JSON object).
extern const std::string RZHTTPAPIRequestErrorDomain;
inline constexpr long RZHTTPAPIRequestErrorBodyNotJSON = 1;

// What the telephony service reports; this platform has none unless a test installs one.
struct RZTelephonyInfo {
    bool hasProvider = false; // a subscriber's cellular provider is known
    std::optional<std::string> carrierName, isoCountryCode, mobileCountryCode, mobileNetworkCode;
    std::optional<std::string> currentRadioAccessTechnology; // e.g. "CTRadioAccessTechnologyLTE"
};

class RZHTTPAPIRequest : public plat::net::URLRequest {
public:
    using Fact = std::optional<plat::Value>; // nullopt: no value, the field is left out

    static constexpr const char* kHTTPMethod = "POST";
    static constexpr const char* kSDKVersion = "6.6.1";
    static constexpr const char* kClientName = "Roriziviva-iOS-SDK";
    static constexpr const char* kHeaderApp = "X-Roriziviva-App";
    static constexpr const char* kHeaderAPI = "X-Roriziviva-API";
    static constexpr const char* kHeaderAccept = "Accept";
    static constexpr const char* kHeaderContentType = "Content-Type";
    static constexpr const char* kHeaderClient = "X-Roriziviva-Client";
    static constexpr const char* kHeaderTest = "X-Roriziviva-Test";
    static constexpr const char* kHeaderSignature = "X-Roriziviva-Signature";
    static constexpr const char* kHeaderReachability = "X-Roriziviva-Reachability";
    static constexpr const char* kEndpointOverrideKey = "rz_endpoint";
    static constexpr const char* kTestModeVariable = "RZ_TEST_MODE";
    static constexpr const char* kSessionCountKey = "RZSessionCountKey";
    static constexpr const char* kDefaultBaseURL = "https://live.roriziviva.example";
    static constexpr const char* kCommitHash = "5d0f6c1e9a7b3c2d4e8f0a1b2c3d4e5f6a7b8c9d";
    static constexpr double kTimeout = 30;

    static constexpr const char* kNaNLog = "appendBodyArgumentKey was NaN: %s set to 0";
    static constexpr const char* kNotJSONLog = "NOT a JSON object: URL=%s body=%s";
    static constexpr const char* kRefusedHeaderLog =
        "refused header %s: its value holds a line break or control character";

    // A new request for the path, fully built and unsigned.
    static std::shared_ptr<RZHTTPAPIRequest> create(const std::string& path);
    RZHTTPAPIRequest() = default;
    virtual ~RZHTTPAPIRequest() = default;
    RZHTTPAPIRequest(const RZHTTPAPIRequest&) = default;
    RZHTTPAPIRequest& operator=(const RZHTTPAPIRequest&) = default;

    // The building steps in order; create() calls it on a fresh object.
    void initWithPath(const std::string& path);
    virtual void initRequestBody();
    virtual std::shared_ptr<RZHTTPAPIRequest> copy() const;

    // The keys joined by "."; nullopt for no keys.
    static std::optional<std::string> keyPathWithKeys(const std::vector<std::string>& keys);
    // Sets the header; nothing when either is missing. A value holding a line break or NUL is
    // refused with a warning: it would end the header and begin another.
    void appendHeaderKey(const std::optional<std::string>& name, const std::optional<std::string>& value);
    // Stores the value at the key path; intermediate dictionaries must exist (else dropped).
    void appendBodyArgumentKey(const std::optional<std::string>& keyPath, const Fact& value);
    virtual void appendShouldCache();
    void appendCached();
    virtual void appendDeviceInfoParameters();
    // The stored web user agent into the body ("user_agent"), for a request made before it was
    // known; nothing while there is none.
    virtual void appendWebUserAgent();

    // Adds "reachability", serializes the body into the HTTP body and signs it. A body that is
    // no JSON object is refused: false, *error set, the HTTP body and signature removed.
    virtual bool signRequest(plat::Error* error = nullptr);
    bool serializeBody(); // false (with the warning) when the body does not serialize
    // Compact JSON of the body; nullopt when it is no valid JSON object (non-finite numbers,
    // binary data, text that is not UTF-8).
    std::optional<std::string> serializedBody() const;
    std::string uniqueSignature() const;
    static std::string uniqueTag();
    virtual bool incrementRetryCount(plat::Error* error = nullptr);

    bool shouldRetry() const { return shouldRetry_; }
    void setShouldRetry(bool on) { shouldRetry_ = on; }
    uint64_t retries() const { return retries_; }
    void setRetries(uint64_t n) { retries_ = n; }
    const plat::Value& body() const { return body_; }
    plat::Value& body() {
        serialized_.reset(); // the caller may change it
        return body_;
    }
    void setBody(plat::Value body) {
        body_ = std::move(body);
        serialized_.reset();
    }
    const std::string& tag() const { return tag_; }
    void setTag(std::string tag) { tag_ = std::move(tag); }
    uint64_t retryCount() const { return retryCount_; }
    void setRetryCount(uint64_t n) { retryCount_ = n; }
    uint64_t currentRetryCount() const { return currentRetryCount_; }
    void setCurrentRetryCount(uint64_t n) { currentRetryCount_ = n; }

    std::string path() const; // the URL's path, "" without a URL
    std::string description() const;
    plat::Value encodeWithCoder() const;
    // Null for an archive that is not one of a request (the reason in *error).
    static std::shared_ptr<RZHTTPAPIRequest> initWithCoder(const plat::Value& archive,
                                                           plat::Error* error = nullptr);

    // Value getters, evaluated while the body is built.
    Fact getRetryCount() const;
    Fact getSessionCount() const;
    Fact getAppId() const;
    Fact getSessionId() const;
    Fact getBundleId() const;
    Fact getBundleVersion() const;
    Fact getUserInterface() const;
    Fact getCustomId() const;
    Fact getIsTestModeEnabled() const;
    Fact getScreenScale() const;
    Fact getDeviceWidth() const;
    Fact getDeviceHeight() const;
    Fact getApplicationWidth() const;
    Fact getApplicationHeight() const;
    Fact getDeviceDimensions() const;
    Fact getCountry() const;
    Fact getIdentity() const;
    Fact getDeviceModel() const;
    Fact getSystemVersion() const;
    Fact getIsTrackingLimited() const;
    Fact getLanguage() const;
    Fact getTimestamp() const;
    Fact getIsRetina() const;
    Fact getIsPortrait() const;
    Fact getTimezone() const;
    Fact getNetworkType() const;
    virtual Fact getCarrierInfo() const;
    Fact getSDKVersion() const;
    Fact getMediationLibrary() const;
    Fact getFrameworkVersion() const;
    Fact getWrapperVersion() const;
    Fact getAmount() const;
    Fact getNetworkStatus() const;
    Fact getTestDebugValue() const; // the "X-Roriziviva-Test" value, nullopt when none is sent
    Fact getUserAgent() const;      // the "X-Roriziviva-Client" text
    Fact getWebUserAgent() const;   // the stored web user agent, "user_agent"
    Fact getContentType() const;
    Fact getAPIVersion() const;
    Fact getDeviceType() const;
    Fact getDeviceFamily() const;
    Fact getConfigVariant() const;

    // Class-wide facts, read once.
    static void initialize();
    static std::optional<std::string> baseURL();
    // The base URL of the launch arguments and the environment: the argument after
    // "rz_endpoint", else the environment's "rz_endpoint" (unset or empty: not given), else the
    // default. "rz_endpoint" as the last argument, or a value given that is no http(s) server
    // URL, chooses none: requests then have no URL and fail without leaving the machine.
    static std::optional<std::string> chooseBaseURL(const std::vector<std::string>& arguments,
                                                    const char* environmentValue);
    // Chooses again from these arguments and the environment (tests; the process's own launch
    // arguments are read by initialize()).
    static void initEndpointOverride(const std::vector<std::string>& arguments);
    // "iPhone", "iPad", "Universal", "Unknown" or nullopt for an Info.plist "UIDeviceFamily".
    static std::optional<std::string> deviceFamilyFor(const plat::Value& entry);
    static const std::optional<RZTelephonyInfo>& getTelephonyNetworkInfo();
    static void setTelephonyNetworkInfoForTesting(std::optional<RZTelephonyInfo> info);
    static int getNetworkStatusNow();
    static int networkStatusToCBNetworkStatus(int64_t monitorStatus);
    static int getRadioAccessTechnology();
    static std::string localTimezone();
    static std::string timezoneText(long gmtOffsetSeconds); // "GMT", "GMT-08:00", "GMT+05:30"

protected:
    // The steps after "reachability": serialize, then sign (or refuse).
    bool signSerializedBody(plat::Error* error);
    plat::Value carrierRecord(bool underscoreKeys) const;

private:
    bool shouldRetry_ = false;
    uint64_t retries_ = 0;
    plat::Value body_ = plat::Value::object();
    // body_ as last serialized, so a request signed again (every send, every retry) with the
    // same body is not dumped again; reset wherever body_ may change.
    std::optional<std::string> serialized_;
    std::string tag_;
    uint64_t retryCount_ = 0;
    uint64_t currentRetryCount_ = 0;
};

// A copy of a request as the blocks of the network manager receive it.
using RZHTTPAPIRequestPtr = std::shared_ptr<RZHTTPAPIRequest>;

} // namespace ads
