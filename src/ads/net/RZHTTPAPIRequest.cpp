/*
 * Builds an HTTP request whose JSON body carries facts about the device, the app and the client,
 * signs it, and can archive and restore it. Set-up runs once and fills facts shared by the whole
 * class; initWithPath then resolves the URL, sets the headers and fills the body. Body changes go
 * with dropping the cached serialized text, so that signing works on current bytes. Signing comes
 * last: it hashes the method, the path, the app signature and that text, so a later change to one
 * of them calls for signing again.
 */
#include "ads/net/RZHTTPAPIRequest.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>

#include "ads/net/NetClient.h"
#include "ads/net/RZClientContext.h"
#include "ads/net/RZCrypto.h"
#include "ads/net/RZIdentity.h"
#include "ads/net/RZLog.h"
#include "ads/net/Roriziviva_NetNetworkReachabilityManager.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Device.h"
#include "platform/UserDefaults.h"
#include "platform/net/URL.h"

namespace ads {

const std::string RZHTTPAPIRequestErrorDomain = RZNetName(".RZHTTPAPIRequestErrorDomain");

namespace {

// What the class knows once for all requests. Apart from the two guarded members, the fields are
// written inside initialize() and afterwards read without the lock, so nothing may change them
// later.
struct ClassFacts {
    std::mutex mutex; // guards baseURL and telephony, which tests may replace
    std::optional<std::string> baseURL;
    // Empty means there is no telephony: the radio code is then 0 and the carrier an empty object.
    std::optional<RZTelephonyInfo> telephony;
    std::string deviceType;
    std::optional<std::string> deviceFamily;
    std::optional<std::string> bundleId, bundleVersion;
};

ClassFacts& facts() {
    static auto* const f = new ClassFacts(); // never destroyed: requests are built on worker threads
    return *f;
}

std::once_flag initializeOnce;

// Linux keeps the command line as one block with a zero byte after each argument: "app", 0, "-x",
// 0 gives {"app", "-x"}. Empty arguments are kept, so positions stay right for chooseBaseURL,
// which looks at the argument after the key. If the file cannot be opened, the list is empty.
std::vector<std::string> processArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them this line would
    // declare a function.
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        // The last argument may lack its zero byte; it then runs to the end of the block, and
        // start moves past the end and stops the loop.
        if (end == std::string::npos)
            end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// The locale of the process as "en_US.UTF-8" spells it: language and country.
std::pair<std::string, std::string> localeParts() {
    // The first variable that is set and not empty decides, and the later ones are not asked.
    // LC_ALL=C therefore gives no language and no country even when LANG names some.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value)
            continue;
        std::string text(value);
        // Cuts the encoding and the modifier: "de_AT.UTF-8" and "de_AT@euro" both become "de_AT".
        // With neither present, find_first_of gives npos and the whole text stays.
        text = text.substr(0, text.find_first_of(".@"));
        if (text == "C" || text == "POSIX")
            return {};
        const size_t underscore = text.find('_');
        // A bare language such as "eo" has no country, and getCountry then reports none.
        if (underscore == std::string::npos)
            return {text, {}};
        return {text.substr(0, underscore), text.substr(underscore + 1)};
    }
    return {};
}

// The container of the last key of a key path, or null when a leading component names no
// dictionary.
plat::Value* containerFor(plat::Value& body, const std::string& keyPath, std::string* lastKey) {
    // Walks down one dictionary for each dot. For "device_dimensions.width" it steps into
    // "device_dimensions" and hands back that object with "width" as the last key. Levels that are
    // missing are not created. The result points into the body itself, so use it before the tree
    // changes in any other way.
    plat::Value* node = &body;
    size_t start = 0;
    for (;;) {
        const size_t dot = keyPath.find('.', start);
        if (dot == std::string::npos) {
            *lastKey = keyPath.substr(start);
            // Also covers a path without dots, where the node is still the body.
            return node->is_object() ? node : nullptr;
        }
        const std::string key = keyPath.substr(start, dot - start);
        if (!node->is_object())
            return nullptr;
        auto it = node->find(key);
        if (it == node->end() || !it->is_object())
            return nullptr;
        node = &*it;
        start = dot + 1;
    }
}

// Looks through the whole tree for values JSON cannot spell: binary data, discarded values,
// infinities and NaN. appendBodyArgumentKey turns a bare NaN into 0, but an infinity, or a NaN
// nested in an array or object, gets as far as this check and stops the body from being
// serialized.
bool isValidJSONValue(const plat::Value& v) {
    switch (v.type()) {
    case plat::Value::value_t::binary:
    case plat::Value::value_t::discarded:
        return false;
    case plat::Value::value_t::number_float:
        return std::isfinite(v.get<double>());
    case plat::Value::value_t::object:
    case plat::Value::value_t::array:
        for (const auto& item : v)
            if (!isValidJSONValue(item))
                return false;
        return true;
    default:
        return true;
    }
}

bool hasLineBreak(const std::string& text) {
    // The length 3 is needed: a string built from the literal alone would end at the zero byte and
    // not search for it.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// A missing text becomes JSON null, so its key is still sent. That differs from a Fact of nullopt,
// for which appendBodyArgumentKey leaves the key out.
plat::Value optionalString(const std::optional<std::string>& s) {
    return s ? plat::Value(*s) : plat::Value(nullptr);
}

} // namespace

// ---- Class set-up ----

void RZHTTPAPIRequest::initialize() {
    // Callers arriving during the first run wait for it to finish, so whoever returns from
    // initialize() finds the facts complete.
    std::call_once(initializeOnce, [] {
        ClassFacts& f = facts();
        // No telephony service on this platform: getTelephonyNetworkInfo() stays empty.
        f.deviceType = plat::Device::machine();
        plat::Bundle& bundle = plat::Bundle::mainBundle();
        f.deviceFamily = deviceFamilyFor(bundle.objectForInfoDictionaryKey("UIDeviceFamily"));
        const std::string identifier = bundle.bundleIdentifier();
        // An empty identifier leaves bundleId unset, and the body then has no "bundle_id" key at
        // all.
        if (!identifier.empty())
            f.bundleId = identifier;
        const plat::Value version = bundle.objectForInfoDictionaryKey("CFBundleVersion");
        if (version.is_string())
            f.bundleVersion = version.get<std::string>();
        const char* env = std::getenv(kEndpointOverrideKey);
        // chooseBaseURL runs under this lock and inside the once-call, so it must not call
        // baseURL() or initialize(): either would wait for itself.
        std::lock_guard lock(f.mutex);
        f.baseURL = chooseBaseURL(processArguments(), env);
    });
}

std::optional<std::string> RZHTTPAPIRequest::chooseBaseURL(const std::vector<std::string>& arguments,
                                                           const char* environmentValue) {
    // A server named by hand but mistyped chooses none: falling back to the default would send
    // what was meant for a test server to the real network.
    for (size_t i = 0; i < arguments.size(); ++i) {
        // The first occurrence of the key decides, since both outcomes below return. The command
        // line is asked before the environment, and the environment before the default.
        if (arguments[i] != kEndpointOverrideKey)
            continue;
        if (i + 1 < arguments.size() && plat::net::URL::isServiceBase(arguments[i + 1]))
            return arguments[i + 1];
        RZLogWarn("\"%s\" is not followed by an http(s) URL; no ad server is used", kEndpointOverrideKey);
        return std::nullopt;
    }
    // A variable that is set but empty counts as not set and leads on to the default.
    if (environmentValue && *environmentValue) {
        if (plat::net::URL::isServiceBase(environmentValue))
            return environmentValue;
        RZLogWarn("environment \"%s\" is not an http(s) URL; no ad server is used", kEndpointOverrideKey);
        return std::nullopt;
    }
    return kDefaultBaseURL;
}

void RZHTTPAPIRequest::initEndpointOverride(const std::vector<std::string>& arguments) {
    // The once-only set-up must be over before the choice is stored; if it ran later, it would
    // overwrite the choice.
    initialize();
    std::optional<std::string> chosen = chooseBaseURL(arguments, std::getenv(kEndpointOverrideKey));
    std::lock_guard lock(facts().mutex);
    // Reaches only requests built from now on: initWithPath resolves the address once, and
    // finished requests keep theirs.
    facts().baseURL = std::move(chosen);
}

std::optional<std::string> RZHTTPAPIRequest::baseURL() {
    initialize();
    std::lock_guard lock(facts().mutex);
    return facts().baseURL;
}

// Order and count both matter: [1] is "iPhone", [2] is "iPad", [1, 2] is "Universal", while [2,
// 1], an empty list and three entries are "Unknown". A single entry of another value, such as [3],
// gives nullopt, so "device_family" is left out of the body.
std::optional<std::string> RZHTTPAPIRequest::deviceFamilyFor(const plat::Value& entry) {
    if (!entry.is_array())
        return "Unknown";
    // Brings numbers and strings to one form, so that 1 and "1" compare the same. A value of
    // another kind becomes "", which matches no family.
    auto text = [](const plat::Value& v) {
        if (v.is_string())
            return v.get<std::string>();
        if (v.is_number_integer() || v.is_number_unsigned())
            return std::to_string(v.get<long long>());
        if (v.is_number())
            return v.dump();
        return std::string();
    };
    if (entry.size() == 1) {
        const std::string one = text(entry[0]);
        if (one == "1")
            return "iPhone";
        if (one == "2")
            return "iPad";
        return std::nullopt;
    }
    if (entry.size() == 2)
        return text(entry[0]) == "1" && text(entry[1]) == "2" ? "Universal" : "Unknown";
    return "Unknown";
}

const std::optional<RZTelephonyInfo>& RZHTTPAPIRequest::getTelephonyNetworkInfo() {
    initialize();
    return facts().telephony;
}

void RZHTTPAPIRequest::setTelephonyNetworkInfoForTesting(std::optional<RZTelephonyInfo> info) {
    initialize();
    std::lock_guard lock(facts().mutex);
    facts().telephony = std::move(info);
}

// Translates the reachability manager's codes into the numbers the request body uses. A code not
// listed here counts as unknown, so a new one in the manager needs a case here before it is told
// apart.
int RZHTTPAPIRequest::networkStatusToCBNetworkStatus(int64_t monitorStatus) {
    switch (monitorStatus) {
    case RZNetNetworkReachabilityStatusUnknown:
        return RZNetworkStatusUnknown;
    case RZNetNetworkReachabilityStatusNotReachable:
        return RZNetworkStatusNotReachable;
    case RZNetNetworkReachabilityStatusReachableViaWWAN:
        return RZNetworkStatusReachableViaWWAN;
    case RZNetNetworkReachabilityStatusReachableViaWiFi:
        return RZNetworkStatusReachableViaWiFi;
    default:
        return RZNetworkStatusUnknown;
    }
}

int RZHTTPAPIRequest::getNetworkStatusNow() {
    return networkStatusToCBNetworkStatus(
        Roriziviva_NetNetworkReachabilityManager::sharedManager()->networkReachabilityStatus());
}

// Gives 0 in three cases: no telephony, no technology named, or a name that is not in the table.
// "CTRadioAccessTechnologyLTE" gives 13. The match is exact, including upper and lower case.
int RZHTTPAPIRequest::getRadioAccessTechnology() {
    const auto& telephony = getTelephonyNetworkInfo();
    if (!telephony || !telephony->currentRadioAccessTechnology)
        return 0;
    static const std::pair<const char*, int> kTable[] = {
        {"CTRadioAccessTechnologyGPRS", 1},          {"CTRadioAccessTechnologyEdge", 2},
        {"CTRadioAccessTechnologyWCDMA", 3},         {"CTRadioAccessTechnologyHSDPA", 10},
        {"CTRadioAccessTechnologyHSUPA", 9},         {"CTRadioAccessTechnologyCDMA1x", 7},
        {"CTRadioAccessTechnologyCDMAEVDORev0", 5},  {"CTRadioAccessTechnologyCDMAEVDORevA", 6},
        {"CTRadioAccessTechnologyCDMAEVDORevB", 12}, {"CTRadioAccessTechnologyeHRPD", 14},
        {"CTRadioAccessTechnologyLTE", 13},
    };
    for (const auto& [name, code] : kTable)
        if (*telephony->currentRadioAccessTechnology == name)
            return code;
    return 0;
}

// The sign comes from the offset itself because the minutes are made positive first; otherwise
// both hours and minutes could carry a minus. 19800 seconds are 330 minutes and give "GMT+05:30";
// -12600 are 210 and give "GMT-03:30".
std::string RZHTTPAPIRequest::timezoneText(long gmtOffsetSeconds) {
    if (gmtOffsetSeconds == 0)
        return "GMT";
    const long minutes = std::labs(gmtOffsetSeconds) / 60;
    char text[32];
    std::snprintf(text, sizeof text, "GMT%c%02ld:%02ld", gmtOffsetSeconds < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return text;
}

// Uses the offset in force at this moment, so the text changes with daylight saving time.
std::string RZHTTPAPIRequest::localTimezone() {
    const std::time_t now = static_cast<std::time_t>(plat::Clock::wallTime());
    std::tm local{};
    ::localtime_r(&now, &local);
    return timezoneText(local.tm_gmtoff);
}

// ---- Building ----

std::shared_ptr<RZHTTPAPIRequest> RZHTTPAPIRequest::create(const std::string& path) {
    auto request = std::make_shared<RZHTTPAPIRequest>();
    request->initWithPath(path);
    return request;
}

std::shared_ptr<RZHTTPAPIRequest> RZHTTPAPIRequest::copy() const {
    return std::make_shared<RZHTTPAPIRequest>(*this);
}

void RZHTTPAPIRequest::initWithPath(const std::string& path) {
    // The order of the steps below matters. The set-up comes first because the getters read its
    // facts, the body must be an empty object before keys can go in, and the retry count must be 0
    // before appendDeviceInfoParameters writes it into the body.
    initialize();
    initRequestBody();
    shouldRetry_ = false;
    retries_ = 0;
    retryCount_ = 0;
    currentRetryCount_ = 0;
    httpMethod = kHTTPMethod;
    cachePolicy = plat::net::URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
    httpShouldHandleCookies = true;
    httpShouldUsePipelining = false;
    networkServiceType = plat::net::NetworkServiceType::Default;
    timeoutInterval = kTimeout;
    // Stays empty when no base URL was chosen, or when the base does not parse or the path does
    // not resolve against it. The headers and the body are still built in that case.
    url.clear();
    if (auto base = baseURL())
        if (auto parsedBase = plat::net::URL::parse(*base))
            if (auto resolved = plat::net::URL::resolve(path, *parsedBase))
                url = resolved->absoluteString();

    // A fact that is missing or not a string sets no header; the test header, for one, is absent
    // unless getTestDebugValue has something to say.
    auto header = [this](const char* name, const Fact& value) {
        if (value && value->is_string())
            appendHeaderKey(name, value->get<std::string>());
    };
    header(kHeaderApp, getAppId());
    header(kHeaderAPI, getAPIVersion());
    header(kHeaderAccept, getContentType());
    header(kHeaderContentType, getContentType());
    header(kHeaderClient, getUserAgent());
    header(kHeaderTest, getTestDebugValue());
    appendDeviceInfoParameters();
    tag_ = uniqueTag();
}

void RZHTTPAPIRequest::initRequestBody() {
    body_ = plat::Value::object();
    // The cached text belongs to the old body. Left in place, it would be signed and sent for the
    // new one.
    serialized_.reset();
}

// {"a", "b"} becomes "a.b", which containerFor takes apart again at the dots. A key that holds a
// dot itself would therefore be read as two levels.
std::optional<std::string> RZHTTPAPIRequest::keyPathWithKeys(const std::vector<std::string>& keys) {
    if (keys.empty())
        return std::nullopt;
    std::string path = keys.front();
    for (size_t i = 1; i < keys.size(); ++i)
        path += "." + keys[i];
    return path;
}

// A refused pair changes nothing, so an earlier value of the same header stays. Archived headers
// come through here as well and meet the same test.
void RZHTTPAPIRequest::appendHeaderKey(const std::optional<std::string>& name,
                                       const std::optional<std::string>& value) {
    if (!name || !value)
        return;
    if (hasLineBreak(*name) || hasLineBreak(*value)) {
        RZLogWarn(kRefusedHeaderLog, name->c_str());
        return;
    }
    setValue(*value, *name);
}

// Sets one value in the body by its dotted key path. A Fact of nullopt changes nothing: a key not
// there yet stays absent, and one already there keeps its old value. To send an explicit null,
// pass a JSON null.
void RZHTTPAPIRequest::appendBodyArgumentKey(const std::optional<std::string>& keyPath, const Fact& value) {
    if (!keyPath || !value)
        return;
    plat::Value stored = *value;
    // JSON has no NaN, and one such value would make the whole body fail to serialize, so 0 goes
    // in its place. Infinity is not replaced.
    if (stored.is_number_float() && std::isnan(stored.get<double>())) {
        RZLogInfo(kNaNLog, keyPath->c_str());
        stored = 0;
    }
    std::string last;
    plat::Value* container = containerFor(body_, *keyPath, &last);
    // Happens when a level above the last key is missing or no dictionary; the value is then
    // dropped without a log line.
    if (!container)
        return;
    if (const auto it = container->find(last); it != container->end() && *it == stored)
        return; // as it was: the serialized body still holds
    (*container)[last] = std::move(stored);
    // Needed after each change of the body: serializeBody reuses the cached text for as long as it
    // is there.
    serialized_.reset();
}

void RZHTTPAPIRequest::appendWebUserAgent() {
    appendBodyArgumentKey("user_agent", getWebUserAgent());
}

void RZHTTPAPIRequest::appendShouldCache() {
    appendBodyArgumentKey("cache", plat::Value("1"));
}

void RZHTTPAPIRequest::appendCached() {
    appendBodyArgumentKey("cached", plat::Value("1"));
}

// Fills in the facts that describe device, app and client. Getters that answer nullopt leave their
// key out, so the set of keys differs between devices and with what the client context knows at
// this moment.
void RZHTTPAPIRequest::appendDeviceInfoParameters() {
    appendBodyArgumentKey("retry_count", getRetryCount());
    appendBodyArgumentKey("session", getSessionCount());
    appendBodyArgumentKey("app", getAppId());
    appendBodyArgumentKey("session_ID", getSessionId());
    appendBodyArgumentKey("bundle_id", getBundleId());
    appendBodyArgumentKey("bundle", getBundleVersion());
    appendBodyArgumentKey("ui", getUserInterface());
    appendBodyArgumentKey("custom_id", getCustomId());
    appendBodyArgumentKey("test-mode", getIsTestModeEnabled());
    appendBodyArgumentKey("scale", getScreenScale());
    // The object must exist before the two dotted keys below, because containerFor creates no
    // levels and the sizes would be dropped. A second call keeps the object that is there.
    if (!body_.contains("device_dimensions")) {
        body_["device_dimensions"] = plat::Value::object();
        serialized_.reset();
    }
    appendBodyArgumentKey("device_dimensions.width", getDeviceWidth());
    appendBodyArgumentKey("device_dimensions.height", getDeviceHeight());
    appendBodyArgumentKey("country", getCountry());
    appendBodyArgumentKey("identity", getIdentity());
    appendBodyArgumentKey("model", getDeviceModel());
    appendBodyArgumentKey("os", getSystemVersion());
    appendBodyArgumentKey("limit_ad_tracking", getIsTrackingLimited());
    appendBodyArgumentKey("language", getLanguage());
    appendBodyArgumentKey("timestamp", getTimestamp());
    appendBodyArgumentKey("retina", getIsRetina());
    appendBodyArgumentKey("is_portrait", getIsPortrait());
    appendBodyArgumentKey("timezone", getTimezone());
    appendBodyArgumentKey("mobile_network", getNetworkType());
    appendBodyArgumentKey("commit_hash", plat::Value(kCommitHash));
    appendBodyArgumentKey("bitcode_enabled", plat::Value(true));
    appendBodyArgumentKey("device_type", getDeviceType());
    appendBodyArgumentKey("device_family", getDeviceFamily());
    appendBodyArgumentKey("carrier", getCarrierInfo());
    appendWebUserAgent();
    appendBodyArgumentKey("sdk", getSDKVersion());
    appendBodyArgumentKey("mediation", getMediationLibrary());
    appendBodyArgumentKey("framework_version", getFrameworkVersion());
    appendBodyArgumentKey("wrapper_version", getWrapperVersion());
    appendBodyArgumentKey("config_variant", getConfigVariant());
}

// ---- Signing ----

bool RZHTTPAPIRequest::signRequest(plat::Error* error) {
    // The network status is read at signing and not at building, so a request sent again carries
    // the state of that moment. An unchanged status leaves the cached text in use.
    appendBodyArgumentKey("reachability", getNetworkStatus());
    return signSerializedBody(error);
}

// Signs the body as it stands, without refreshing the network status. Serializing comes first
// because uniqueSignature hashes httpBody, which serializeBody has just set. On failure the caller
// gets false and an error, and httpBody is left empty.
bool RZHTTPAPIRequest::signSerializedBody(plat::Error* error) {
    if (!serializeBody()) {
        plat::setError(error, plat::Error(RZHTTPAPIRequestErrorDomain, RZHTTPAPIRequestErrorBodyNotJSON,
                                          "the request body is not a JSON object"));
        return false;
    }
    setValue(uniqueSignature(), kHeaderSignature);
    return true;
}

bool RZHTTPAPIRequest::serializeBody() {
    // The text is made once and kept until the body changes, so signing an unchanged body again
    // sends the same bytes. A failed attempt leaves nothing cached and is tried anew next time.
    if (!serialized_)
        serialized_ = serializedBody();
    // Assigned even when serializing failed, so that no body from an earlier signing stays behind.
    httpBody = serialized_;
    if (httpBody)
        return true;
    RZLogWarn(kNotJSONLog, url.c_str(), prettyJSONDescription(body_).c_str());
    // Nothing unsigned or half-signed may go out.
    setValue(std::nullopt, kHeaderSignature);
    return false;
}

std::optional<std::string> RZHTTPAPIRequest::serializedBody() const {
    // Checked before dump() so that values without a JSON form end here as nullopt and not as
    // altered text in a signed body.
    if (!body_.is_object() || !isValidJSONValue(body_))
        return std::nullopt;
    try {
        return body_.dump();
    } catch (const plat::Value::exception&) { // text that is not UTF-8
        return std::nullopt;
    }
}

// Empty when the URL is empty or does not parse; the signature is then made over an empty path.
std::string RZHTTPAPIRequest::path() const {
    auto parsed = plat::net::URL::parse(url);
    return parsed ? parsed->path() : std::string();
}

// The layout is method, space, path, line break, app signature, line break, body. With "POST",
// "/a", the signature "s" and the body {} the hashed text is "POST /a", "s" and "{}" on three
// lines. The 20 digest bytes come out as 40 hexadecimal digits. The app signature is read from the
// client context at this moment, not when the request was built.
std::string RZHTTPAPIRequest::uniqueSignature() const {
    const std::string input = httpMethod + " " + path() + "\n" + RZClientContext::shared()->appSignature() +
                              "\n" + httpBody.value_or(std::string());
    return RZCrypto::hexRepresentationOfData(RZCrypto::SHA1DataWithData(input)).value_or(std::string());
}

// Whatever form the identifier has, the tag comes out without slashes, colons and dots: "a:b.c"
// would become "a-b-c".
std::string RZHTTPAPIRequest::uniqueTag() {
    std::string tag = plat::Device::makeUUID();
    for (char& c : tag)
        if (c == '/' || c == ':' || c == '.')
            c = '-';
    return tag;
}

// Counts one more attempt and signs again, because the new "retry_count" changes the body and the
// old signature no longer fits it. After the first retry of a fresh request both counters are 1
// and the body says 1. The counters stay raised even when signing fails.
bool RZHTTPAPIRequest::incrementRetryCount(plat::Error* error) {
    ++retryCount_;
    ++currentRetryCount_;
    appendBodyArgumentKey("retry_count", plat::Value(retryCount_));
    return signRequest(error);
}

// ---- Description and archive ----

std::string RZHTTPAPIRequest::description() const {
    std::string text = "<\n" + httpMethod + ": " + url + "\nTag: " + tag_ +
                       "\nBODY: " + prettyJSONDescription(body_) +
                       "\nCURRENT RETRIES: " + std::to_string(currentRetryCount_) +
                       "\nTOTAL RETRIES: " + std::to_string(retryCount_) + "\n>";
    // Lines after the first are set in by four spaces, so the nested JSON stands inside the angle
    // brackets.
    std::string indented;
    for (char c : text) {
        indented += c;
        if (c == '\n')
            indented += "    ";
    }
    // The loop has pushed the final ">" in as well; this brings it back to the margin, below the
    // opening "<".
    const std::string closing = "\n    >";
    if (indented.size() >= closing.size() &&
        indented.compare(indented.size() - closing.size(), closing.size(), closing) == 0)
        indented.replace(indented.size() - closing.size(), closing.size(), "\n>");
    return indented;
}

// Writes the state under the key names initWithCoder looks up, so a key renamed here must be
// renamed there. The cached serialized text is not stored, since it can be made again from the
// body.
plat::Value RZHTTPAPIRequest::encodeWithCoder() const {
    plat::Value headers = plat::Value::array();
    // Each header becomes a [name, value] pair, the shape initWithCoder insists on.
    for (const auto& [name, value] : allHTTPHeaderFields)
        headers.push_back({name, value});
    plat::Value archive = {
        {"URL", url},
        {"HTTPMethod", httpMethod},
        {"allHTTPHeaderFields", headers},
        {"timeoutInterval", timeoutInterval},
        {"cachePolicy", static_cast<int>(cachePolicy)},
        {"HTTPShouldHandleCookies", httpShouldHandleCookies},
        {"HTTPShouldUsePipelining", httpShouldUsePipelining},
        {"networkServiceType", static_cast<int>(networkServiceType)},
        {"allowsCellularAccess", allowsCellularAccess},
    };
    // Stored beside the body tree because the two serve different ends: these are the bytes the
    // signature header was made for, while the tree can be changed and signed anew.
    if (httpBody)
        archive["HTTPBody"] = plat::makeData(httpBody->data(), httpBody->size());
    archive["shouldRetry"] = shouldRetry_;
    archive["body"] = body_;
    archive["tag"] = tag_;
    archive["retries"] = retries_;
    archive["retryCount"] = retryCount_;
    archive["currentRetryCount"] = currentRetryCount_;
    return archive;
}

// Rebuilds a request from its archive without running initWithPath, so the device facts in the
// body are those of the time it was archived. URL, method, body and tag must be present and of the
// right type. Other fields that are missing or of the wrong type are passed over and keep the
// value of a newly made request.
std::shared_ptr<RZHTTPAPIRequest> RZHTTPAPIRequest::initWithCoder(const plat::Value& archive,
                                                                  plat::Error* error) {
    auto fail = [error](const std::string& why) {
        plat::setError(error, plat::Error(RZHTTPAPIRequestErrorDomain, 2, "request archive: " + why));
        return nullptr;
    };
    if (!archive.is_object())
        return fail("not a dictionary");
    auto request = std::make_shared<RZHTTPAPIRequest>();
    // Treats a value of the wrong type like a missing one. The pointer leads into the archive, so
    // it is good only as long as the archive is.
    auto read = [&](const char* key, auto check) -> const plat::Value* {
        auto it = archive.find(key);
        return it != archive.end() && check(*it) ? &*it : nullptr;
    };
    auto isString = [](const plat::Value& v) { return v.is_string(); };
    auto isBool = [](const plat::Value& v) { return v.is_boolean(); };
    // Negative numbers fail this check, so a count of -1 is passed over and not wrapped into a
    // huge one.
    auto isCount = [](const plat::Value& v) { return v.is_number_unsigned(); };
    auto isNumber = [](const plat::Value& v) { return v.is_number(); };
    auto isInt = [](const plat::Value& v) { return v.is_number_integer(); };
    const plat::Value* urlValue = read("URL", isString);
    const plat::Value* method = read("HTTPMethod", isString);
    const plat::Value* body = read("body", [](const plat::Value& v) { return v.is_object(); });
    const plat::Value* tag = read("tag", isString);
    if (!urlValue || !method || !body || !tag)
        return fail("URL, HTTPMethod, body or tag missing or of the wrong type");
    request->url = urlValue->get<std::string>();
    request->httpMethod = method->get<std::string>();
    if (auto* headers = read("allHTTPHeaderFields", [](const plat::Value& v) { return v.is_array(); }))
        for (const auto& field : *headers) {
            // One malformed field rejects the whole archive. A well-formed field with a line break
            // is merely dropped, with a warning, by appendHeaderKey.
            if (!field.is_array() || field.size() != 2 || !field[0].is_string() || !field[1].is_string())
                return fail("a header field is not a name and a value");
            request->appendHeaderKey(field[0].get<std::string>(), field[1].get<std::string>());
        }
    if (auto* v = read("timeoutInterval", isNumber))
        request->timeoutInterval = v->get<double>();
    // Kept within 0 to 3 before the cast, so a strange number still lands on a value in range: 7
    // becomes 3 and -1 becomes 0.
    if (auto* v = read("cachePolicy", isInt))
        request->cachePolicy = static_cast<plat::net::URLRequestCachePolicy>(std::clamp(v->get<int>(), 0, 3));
    if (auto* v = read("HTTPShouldHandleCookies", isBool))
        request->httpShouldHandleCookies = v->get<bool>();
    if (auto* v = read("HTTPShouldUsePipelining", isBool))
        request->httpShouldUsePipelining = v->get<bool>();
    // The same with the range 0 to 4: 9 becomes 4.
    if (auto* v = read("networkServiceType", isInt))
        request->networkServiceType =
            static_cast<plat::net::NetworkServiceType>(std::clamp(v->get<int>(), 0, 4));
    if (auto* v = read("allowsCellularAccess", isBool))
        request->allowsCellularAccess = v->get<bool>();
    if (auto* v = read("HTTPBody", [](const plat::Value& x) { return plat::isData(x); })) {
        const auto& bytes = v->get_binary();
        request->httpBody = std::string(bytes.begin(), bytes.end());
    }
    if (auto* v = read("shouldRetry", isBool))
        request->shouldRetry_ = v->get<bool>();
    request->body_ = *body;
    // The next signing must make its text from the restored body. Until then httpBody holds the
    // archived bytes.
    request->serialized_.reset();
    request->tag_ = tag->get<std::string>();
    if (auto* v = read("retries", isCount))
        request->retries_ = v->get<uint64_t>();
    if (auto* v = read("retryCount", isCount))
        request->retryCount_ = v->get<uint64_t>();
    if (auto* v = read("currentRetryCount", isCount))
        request->currentRetryCount_ = v->get<uint64_t>();
    return request;
}

// ---- Value getters ----

RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getRetryCount() const {
    return plat::Value(retryCount_);
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getSessionCount() const {
    return plat::Value(plat::UserDefaults::standardUserDefaults().integerForKey(kSessionCountKey));
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getAppId() const {
    if (auto id = RZClientContext::shared()->appId())
        return plat::Value(*id);
    return std::nullopt;
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getSessionId() const {
    if (auto id = RZClientContext::shared()->sessionID())
        return plat::Value(*id);
    return std::nullopt;
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getBundleId() const {
    return facts().bundleId ? Fact(plat::Value(*facts().bundleId)) : std::nullopt;
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getBundleVersion() const {
    return facts().bundleVersion ? Fact(plat::Value(*facts().bundleVersion)) : std::nullopt;
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getUserInterface() const {
    return plat::Value(static_cast<int>(plat::Device::userInterfaceIdiom()));
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getCustomId() const {
    if (auto id = RZClientContext::shared()->customId())
        return plat::Value(*id);
    return std::nullopt;
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getIsTestModeEnabled() const {
    const char* mode = std::getenv(kTestModeVariable);
    // Only the exact text "on" turns the mode on; "ON", "1" and an unset variable all give false.
    return plat::Value(mode && std::string(mode) == "on");
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getScreenScale() const {
    return plat::Value(plat::Device::screenScale());
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getDeviceWidth() const {
    // Size times scale: a width of 400 at scale 2 is sent as 800.
    return plat::Value(plat::Device::screenSize().width * plat::Device::screenScale());
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getDeviceHeight() const {
    return plat::Value(plat::Device::screenSize().height * plat::Device::screenScale());
}
// The application fills the whole screen.
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getApplicationWidth() const {
    return getDeviceWidth();
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getApplicationHeight() const {
    return getDeviceHeight();
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getDeviceDimensions() const {
    // Both getters give a value in every case, so they can be dereferenced without a test.
    return plat::Value{{"width", *getDeviceWidth()}, {"height", *getDeviceHeight()}};
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getCountry() const {
    const std::string country = localeParts().second;
    // A locale without a country, such as "C" or a bare language, leaves the "country" key out.
    return country.empty() ? std::nullopt : Fact(plat::Value(country));
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getIdentity() const {
    return plat::Value(RZIdentity::hexIdentifier());
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getDeviceModel() const {
    return plat::Value(plat::Device::model());
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getSystemVersion() const {
    return plat::Value(plat::Device::systemVersion());
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getIsTrackingLimited() const {
    // The sense is turned round: tracking that is enabled is sent as "limit_ad_tracking" false.
    return plat::Value(!RZIdentity::advertisingTrackingEnabled());
}
// LANGUAGE is a list by preference, and its first entry wins: "en_GB:en" gives "en-GB". When it is
// unset or its first entry is empty, the locale serves: "de_AT.UTF-8" gives "de-AT". With neither,
// the answer is "en", so the body always names a language.
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getLanguage() const {
    const char* list = std::getenv("LANGUAGE");
    std::string first = list ? std::string(list).substr(0, std::string(list).find(':')) : std::string();
    if (first.empty()) {
        auto [language, country] = localeParts();
        first = country.empty() ? language : language + "-" + country;
    }
    for (char& c : first)
        if (c == '_')
            c = '-';
    return first.empty() ? plat::Value("en") : plat::Value(first);
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getTimestamp() const {
    const double now = plat::Clock::wallTime();
    // Whole seconds, sent as text: 1700000000.9 becomes "1700000000". A clock at or before zero
    // gives "0", since casting a negative double to an unsigned type is undefined.
    return plat::Value(std::to_string(now > 0 ? static_cast<unsigned long>(now) : 0ul));
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getIsRetina() const {
    return plat::Value(plat::Device::screenScale() > 1.0);
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getIsPortrait() const {
    const long orientation = RZClientContext::shared()->orientation();
    // Orientations 1 and 2 count as portrait and every other value as not; the default context
    // answers 3, which gives false.
    return plat::Value(orientation == 1 || orientation == 2);
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getTimezone() const {
    return plat::Value(localTimezone());
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getNetworkType() const {
    return plat::Value(getRadioAccessTechnology());
}
plat::Value RZHTTPAPIRequest::carrierRecord(bool underscoreKeys) const {
    std::optional<RZTelephonyInfo> telephony;
    {
        // Copied under the lock so that the record below is built from one consistent state
        // without holding it.
        std::lock_guard lock(facts().mutex);
        telephony = facts().telephony;
    }
    // Null says there is no telephony at all. Telephony without a provider still gives a record
    // with all four keys, each of them null.
    if (!telephony)
        return nullptr;
    const bool known = telephony->hasProvider;
    auto field = [&](const std::optional<std::string>& v) { return known ? optionalString(v) : nullptr; };
    const char* names[4][2] = {{"carrier-name", "carrier_name"},
                               {"iso-country-code", "iso_country_code"},
                               {"mobile-country-code", "mobile_country_code"},
                               {"mobile-network-code", "mobile_network_code"}};
    // Picks the column of the table: 0 for names with hyphens, 1 for names with underscores.
    const int k = underscoreKeys ? 1 : 0;
    return plat::Value{{names[0][k], field(telephony->carrierName)},
                       {names[1][k], field(telephony->isoCountryCode)},
                       {names[2][k], field(telephony->mobileCountryCode)},
                       {names[3][k], field(telephony->mobileNetworkCode)}};
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getCarrierInfo() const {
    plat::Value record = carrierRecord(false);
    // Sends an empty object where there is no telephony, so the "carrier" key is there in either
    // case.
    return record.is_null() ? plat::Value::object() : record;
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getSDKVersion() const {
    return plat::Value(kSDKVersion);
}
namespace {
// The client context uses "" for a text that is not set. Turning it into nullopt keeps the key out
// of the body, where "" would read as a value.
RZHTTPAPIRequest::Fact nonEmpty(const std::string& text) {
    return text.empty() ? std::nullopt : RZHTTPAPIRequest::Fact(plat::Value(text));
}
} // namespace
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getMediationLibrary() const {
    return nonEmpty(RZClientContext::shared()->mediation());
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getFrameworkVersion() const {
    return nonEmpty(RZClientContext::shared()->frameworkVersion());
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getWrapperVersion() const {
    return nonEmpty(RZClientContext::shared()->wrapperVersion());
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getConfigVariant() const {
    // A variant that is missing and one that is empty come out the same: no key.
    return nonEmpty(RZClientContext::shared()->configVariant().value_or(std::string()));
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getAmount() const {
    return plat::Value(1);
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getNetworkStatus() const {
    return plat::Value(getNetworkStatusNow());
}
// Only a sandboxed client with a template id sends this header; for the id "abc" it reads
// {"debugFilterTemplateId":"abc"}. The bytes are looked at as unsigned, so those of non-ASCII
// letters are not taken for control characters. Bytes that are not UTF-8 are replaced in the
// output, where dump() would otherwise throw.
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getTestDebugValue() const {
    // Held for the whole method, so both questions go to the same context even if setShared
    // installs another meanwhile.
    auto context = RZClientContext::shared();
    if (!context->isSandBoxed())
        return std::nullopt;
    auto guid = context->currentTemplateGUID();
    if (!guid || guid->empty())
        return std::nullopt;
    // A line break in a header value would end the header and begin one of the id's choosing.
    for (unsigned char c : *guid)
        if (c < 0x20 || c == 0x7f) {
            RZLogWarn(kRefusedHeaderLog, kHeaderTest);
            return std::nullopt;
        }
    // Built as JSON, so a quote in the id cannot break the text.
    return plat::Value(plat::Value{{"debugFilterTemplateId", *guid}}.dump(
        -1, ' ', false, plat::Value::error_handler_t::replace));
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getUserAgent() const {
    return plat::Value(std::string(kClientName) + " " + RZClientContext::shared()->framework() + " " +
                       kSDKVersion);
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getWebUserAgent() const {
    if (auto agent = RZClientContext::shared()->currentUserAgent())
        return plat::Value(*agent);
    return std::nullopt;
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getContentType() const {
    // Serves as both the Accept and the Content-Type header.
    return plat::Value("application/json; charset=utf-8");
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getAPIVersion() const {
    // The API header carries the same constant as "sdk" in the body, so the two change together.
    return plat::Value(kSDKVersion);
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getDeviceType() const {
    return plat::Value(facts().deviceType);
}
RZHTTPAPIRequest::Fact RZHTTPAPIRequest::getDeviceFamily() const {
    // Without a value here the key stays out of the body, as for a single family that
    // deviceFamilyFor does not know.
    return facts().deviceFamily ? Fact(plat::Value(*facts().deviceFamily)) : std::nullopt;
}

} // namespace ads
