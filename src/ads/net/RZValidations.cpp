/*
 * Checks decoded server responses against a description of the expected fields and explains what
 * did not match. Small predicates are combined into larger ones, and a mask pairs keys with
 * predicates to describe an object. A predicate receives a pointer to the value, where a null
 * pointer means the key is absent, and writes a tree of failure details if the caller gave it a
 * place for them. The path table picks the mask for a request, and the matches functions run a
 * predicate and pack the details into a platform error.
 */
#include "ads/net/RZValidations.h"

#include <cmath>

#include "ads/net/RZClientContext.h"

namespace ads {

namespace {

// These names appear only in failure messages. The return after the switch is reached only by a
// value outside the four listed kinds.
const char* className(RZVClassKind kind) {
    switch (kind) {
    case RZVClassKind::Number:
        return "NSNumber";
    case RZVClassKind::String:
        return "NSString";
    case RZVClassKind::Dictionary:
        return "NSDictionary";
    case RZVClassKind::Array:
        return "NSArray";
    }
    return "NSObject";
}

// A boolean counts as a number, so a field such as "show_loading" may be true as well as 1. A JSON
// null is of no kind and fails all four tests.
bool isKind(const plat::Value& v, RZVClassKind kind) {
    switch (kind) {
    case RZVClassKind::Number:
        return v.is_number() || v.is_boolean();
    case RZVClassKind::String:
        return v.is_string();
    case RZVClassKind::Dictionary:
        return v.is_object();
    case RZVClassKind::Array:
        return v.is_array();
    }
    return false;
}

// An absent value is shown as the string "null", while a JSON null that is present is copied as it
// is, so the two can be told apart in the details.
plat::Value describe(const plat::Value* value) {
    return value ? *value : plat::Value("null");
}

// The integer value of a number, as a number object reports it: booleans are 0 and 1,
// fractions are cut; only whether it lies in [200, 300) matters.
bool isStatusInRange(const plat::Value& v) {
    // As 0 or 1 a boolean could not reach 200, so it is refused without reading a number.
    if (v.is_boolean())
        return false;
    if (v.is_number_unsigned())
        return v.get<uint64_t>() >= 200 && v.get<uint64_t>() < 300;
    if (v.is_number_integer())
        return v.get<int64_t>() >= 200 && v.get<int64_t>() < 300;
    if (v.is_number_float()) {
        // Cutting happens in floating point, so a huge value is compared as it is and not
        // converted to an integer type it may not fit. 299.9 becomes 299 and passes; 199.9 becomes
        // 199 and fails.
        const double d = std::trunc(v.get<double>());
        return d >= 200 && d < 300;
    }
    return false;
}

RZVPredicatePtr required(RZVClassKind kind) {
    return RZVClass(kind);
}
// The key may be missing, but if it is there its value must have the right kind; a JSON null does
// not count as missing.
RZVPredicatePtr optional(RZVClassKind kind) {
    return RZVOptional(RZVClass(kind));
}
RZVPredicatePtr object(RZVMask mask) {
    return RZVDictionary(std::move(mask));
}
RZVPredicatePtr optionalObject(RZVMask mask) {
    return RZVOptional(RZVDictionary(std::move(mask)));
}
// Gives each key its own predicate of the same kind, in the order listed. Callers append further
// entries to the result when a format mixes kinds.
RZVMask allRequired(std::initializer_list<const char*> keys, RZVClassKind kind) {
    RZVMask mask;
    for (const char* key : keys)
        mask.emplace_back(key, required(kind));
    return mask;
}
RZVMask offsetMask() {
    return allRequired({"x", "y"}, RZVClassKind::Number);
}

} // namespace

// Predicates are shared and const, so one can stand in several masks at once without being copied.
RZVPredicatePtr RZVMakePredicate(RZVPredicate::Block block) {
    return std::make_shared<const RZVPredicate>(std::move(block));
}

// Writes the message only on failure and only if details are wanted; on success errorInfo keeps
// what it held.
bool RZVPredicateResult(bool pass, const std::string& message, plat::Value* errorInfo) {
    if (!pass && errorInfo)
        *errorInfo = plat::Value{{"error", message}};
    return pass;
}

RZVPredicatePtr RZVClass(RZVClassKind kind) {
    return RZVMakePredicate([kind](const plat::Value* value, plat::Value* errorInfo) {
        // The pointer is tested before it is followed, so an absent value fails here with the same
        // message as one of the wrong kind.
        return RZVPredicateResult(value && isKind(*value, kind),
                                  std::string("expecting instance of class ") + className(kind), errorInfo);
    });
}

// Passes for an absent value, not for a JSON null, which arrives as a valid pointer to a null
// value. The single instance is built on first use and is not destroyed, so it stays usable while
// the process shuts down.
RZVPredicatePtr RZVNull() {
    static const RZVPredicatePtr& shared =
        *new RZVPredicatePtr(RZVMakePredicate([](const plat::Value* value, plat::Value* errorInfo) {
            return RZVPredicateResult(value == nullptr, "must be null", errorInfo);
        }));
    return shared;
}

// An absent value fails even when the expected value is JSON null. That makes RZVEqual(nullptr)
// the way to ask for a key that is present and null, the opposite of RZVNull.
RZVPredicatePtr RZVEqual(plat::Value object) {
    return RZVMakePredicate([object = std::move(object)](const plat::Value* value, plat::Value* errorInfo) {
        const bool pass = value && *value == object;
        // With "a" found and "b" expected the text reads: must be equal: "a" != "b". An absent
        // value is written as (null).
        if (!pass && errorInfo)
            *errorInfo = {{"error", "must be equal: " + (value ? value->dump() : std::string("(null)")) +
                                        " != " + object.dump()}};
        return pass;
    });
}

// An absent value matches no option, so a field checked this way is required. An empty set refuses
// everything.
RZVPredicatePtr RZVInSet(std::vector<plat::Value> options) {
    return RZVMakePredicate([options = std::move(options)](const plat::Value* value, plat::Value* errorInfo) {
        for (const auto& option : options)
            if (value && *value == option)
                return true;
        if (errorInfo)
            *errorInfo = {{"error", "must be in set of values provided"},
                          {"options", plat::Value(options)},
                          {"object", describe(value)}};
        return false;
    });
}

// Passes only if all the predicates pass, so it works as a logical "and". It stops at the first
// failure, which means later predicates can rely on what earlier ones checked; an empty list
// passes.
RZVPredicatePtr RZVUnion(std::vector<RZVPredicatePtr> predicates) {
    return RZVMakePredicate(
        [predicates = std::move(predicates)](const plat::Value* value, plat::Value* errorInfo) {
            for (const auto& predicate : predicates) {
                plat::Value inner;
                if (!predicate->test(value, &inner)) {
                    // A predicate may fail without giving details; then errorInfo is left
                    // untouched, though the result is still a failure.
                    if (errorInfo && !inner.is_null())
                        *errorInfo = {{"error", "union predicate failed"}, {"failure", inner}};
                    return false;
                }
            }
            return true;
        });
}

// Passes as soon as one predicate does, so it works as a logical "or"; an empty list fails.
// Failures are gathered along the way and reported only if no predicate passes.
RZVPredicatePtr RZVOption(std::vector<RZVPredicatePtr> predicates) {
    return RZVMakePredicate(
        [predicates = std::move(predicates)](const plat::Value* value, plat::Value* errorInfo) {
            plat::Value failures = plat::Value::array();
            for (const auto& predicate : predicates) {
                plat::Value inner;
                if (predicate->test(value, &inner))
                    return true;
                if (!inner.is_null())
                    failures.push_back(std::move(inner));
            }
            if (errorInfo)
                *errorInfo = {{"error", "option predicate failed"}, {"failures", failures}};
            return false;
        });
}

// Accepts an absent value or one that the predicate accepts. For a string field holding 5, the
// details list two failures: "must be null" and "expecting instance of class NSString". Without a
// predicate, only an absent value passes.
RZVPredicatePtr RZVOptional(RZVPredicatePtr predicate) {
    if (!predicate)
        return RZVOption({RZVNull()});
    return RZVOption({RZVNull(), std::move(predicate)});
}

RZVPredicatePtr RZVStatusCode() {
    auto range = RZVMakePredicate([](const plat::Value* value, plat::Value* errorInfo) {
        return RZVPredicateResult(value && isStatusInRange(*value) && !value->is_boolean(),
                                  "must be a valid status code (>=200 && <300)", errorInfo);
    });
    // The class test comes first, so the string "200" is reported as the wrong class, while 404
    // gets as far as the range message. A boolean passes the class test and is stopped by the
    // range test.
    return RZVUnion({RZVClass(RZVClassKind::Number), range});
}

// The element predicate is called without a null check, so it must not be null. An empty array
// passes.
RZVPredicatePtr RZVArray(RZVPredicatePtr element) {
    return RZVMakePredicate([element = std::move(element)](const plat::Value* value, plat::Value* errorInfo) {
        if (!value || !value->is_array()) {
            if (errorInfo)
                *errorInfo = {{"error", "expecting array"}, {"object", describe(value)}};
            return false;
        }
        bool pass = true;
        plat::Value failures = plat::Value::object();
        // Goes on after a bad element so that the details name each one that explained itself. For
        // ["a", 5] checked against strings, the failures hold the key "1" with the error and the
        // child 5.
        for (size_t i = 0; i < value->size(); ++i) {
            plat::Value inner;
            const plat::Value& child = (*value)[i];
            if (!element->test(&child, &inner)) {
                pass = false;
                if (!inner.is_null())
                    failures[std::to_string(i)] = {{"error", inner}, {"child", child}};
            }
        }
        if (!pass && errorInfo)
            *errorInfo = {{"error", "array children invalid"}, {"failures", failures}};
        return pass;
    });
}

// Keeps its own copy of the mask, so the caller's may go away. Keys of the value that the mask
// does not name are ignored, which lets the server add fields without failing the check.
RZVPredicatePtr RZVDictionary(RZVMask mask) {
    return RZVMakePredicate([mask = std::move(mask)](const plat::Value* value, plat::Value* errorInfo) {
        if (!value) {
            if (errorInfo)
                *errorInfo = {{"error", "nil dictionary"}};
            return false;
        }
        if (!value->is_object()) {
            if (errorInfo)
                *errorInfo = {{"error", "expecting dictionary"}, {"object", *value}};
            return false;
        }
        bool pass = true;
        plat::Value failures = plat::Value::object();
        // Collects instead of stopping, so one run reports problems in several keys. pass is
        // cleared even if the predicate gave no details, because failures alone would then look
        // empty.
        auto check = [&](const std::string& key, const RZVPredicate& predicate, const plat::Value* entry) {
            plat::Value inner;
            if (predicate.test(entry, &inner))
                return;
            pass = false;
            if (!inner.is_null())
                failures[key] = {{"error", inner}, {"key", key}};
        };
        // Entries present in the response first, in its order, then the absent ones.
        for (auto it = value->begin(); it != value->end(); ++it)
            for (const auto& [key, predicate] : mask)
                if (key == it.key())
                    check(key, *predicate, &it.value());
        // A null entry stands for the missing key. Optional predicates accept it through RZVNull,
        // whereas required ones fail and name the key in the details.
        for (const auto& [key, predicate] : mask)
            if (!value->contains(key))
                check(key, *predicate, nullptr);
        if (!pass && errorInfo)
            *errorInfo = {{"error", "dictionary children invalid"}, {"failures", failures}};
        return pass;
    });
}

// Passes whatever it is given, an absent value included.
RZVPredicatePtr RZVAny() {
    return RZVMakePredicate([](const plat::Value*, plat::Value*) { return true; });
}

// Stores the short message on its own and the whole tree as JSON text, from which
// RZVPredicateUserInfo can rebuild it. If the predicate gave no details, the text is "null" and no
// short message is set.
plat::Error RZVPredicateError(const plat::Value& userInfo) {
    plat::Error error(RZVPredicateErrorDomain, RZVPredicateErrorCode);
    if (userInfo.is_object() && userInfo.contains("error") && userInfo["error"].is_string())
        error.userInfo["error"] = userInfo["error"].get<std::string>();
    // The details can quote values from a response, so invalid UTF-8 is replaced during writing;
    // the default handling would throw.
    error.userInfo[RZVPredicateUserInfoKey] =
        userInfo.dump(-1, ' ', false, plat::Value::error_handler_t::replace);
    return error;
}

plat::Value RZVPredicateUserInfo(const plat::Error& error) {
    auto it = error.userInfo.find(RZVPredicateUserInfoKey);
    if (it == error.userInfo.end())
        return nullptr;
    // The last argument turns parse exceptions off, so text that is not valid JSON gives a
    // discarded value and no throw. An error without the key gives JSON null above.
    return plat::Value::parse(it->second, nullptr, false);
}

// Details are collected only if the caller passed an error, which spares building them otherwise.
// On success the error is left as it was, so callers must go by the return value.
bool matchesCBVPredicate(const plat::Value& object, const RZVPredicate& predicate, plat::Error* error) {
    plat::Value info;
    if (predicate.test(&object, error ? &info : nullptr))
        return true;
    if (error)
        *error = RZVPredicateError(info);
    return false;
}

bool matchesPredicate(const plat::Value& dictionary, const RZVPredicate& predicate, plat::Error* error) {
    return matchesCBVPredicate(dictionary, predicate, error);
}

bool matchesMask(const plat::Value& dictionary, const RZVMask& mask, bool /*allowExtraKeys*/,
                 plat::Error* error) {
    // The temporary predicate lives until the end of the whole expression, so the reference passed
    // on stays valid during the test.
    return matchesCBVPredicate(dictionary, *RZVDictionary(mask), error);
}

// ---- Formats ----

RZVMask RZVStatusMask() {
    return {{"status", RZVStatusCode()}};
}

RZVMask RZVCodeMask() {
    return {{"code", RZVStatusCode()}};
}

// The "videos" key must be present, but its list may be empty; each entry needs both strings.
RZVMask RZVVideoPrefetchMask() {
    return {{"status", RZVStatusCode()},
            {"videos", RZVArray(object(allRequired({"video", "id"}, RZVClassKind::String)))}};
}

// Only the url is required. An offset may be left out, but one that gives x without y fails.
RZVMask RZVImageAssetMask() {
    return {{"url", required(RZVClassKind::String)},
            {"scale", optional(RZVClassKind::Number)},
            {"offset", optionalObject(offsetMask())}};
}

// A video needs its url, id and local file name as strings; only the buffer may be left out.
RZVMask RZVVideoAssetMask() {
    return {{"url", required(RZVClassKind::String)},
            {"id", required(RZVClassKind::String)},
            {"local-file", required(RZVClassKind::String)},
            {"buffer", optional(RZVClassKind::Number)}};
}

// No key is required, so an empty object passes. An asset that is present must fit its own mask in
// full: an image without a url makes the whole object fail.
RZVMask RZVNativeAssetsMask() {
    RZVMask mask;
    for (const char* key : {"ad-landscape", "frame-landscape", "close-portrait", "close-landscape",
                            "ad-portrait", "frame-portrait"})
        mask.emplace_back(key, optionalObject(RZVImageAssetMask()));
    for (const char* key : {"video-portrait", "video-landscape"})
        mask.emplace_back(key, optionalObject(RZVVideoAssetMask()));
    for (const char* key : {"replay-portrait", "replay-landscape", "video-click-button", "post-video-icon",
                            "post-video-button", "video-confirmation-icon", "video-confirmation-button",
                            "post-video-reward-icon", "blur-background"})
        mask.emplace_back(key, optionalObject(RZVImageAssetMask()));
    return mask;
}

// Of the top-level entries only "video-controls-background" is required. The other groups may be
// missing, but one that is present needs all its inner fields, such as the five of "progress" or a
// listed "position" for the reward toaster.
RZVMask RZVUXMask() {
    RZVMask progress = allRequired({"delay"}, RZVClassKind::Number);
    for (const char* key : {"background-color", "progress-color", "border-color"})
        progress.emplace_back(key, required(RZVClassKind::String));
    progress.emplace_back("radius", required(RZVClassKind::Number));
    return {
        {"progress", optionalObject(progress)},
        {"video-controls-togglable", optional(RZVClassKind::Number)},
        {"video-controls-background", object(allRequired({"color", "border-color"}, RZVClassKind::String))},
        {"post-video-toaster", optionalObject(allRequired({"title", "tagline"}, RZVClassKind::String))},
        {"pre-popup",
         optionalObject(allRequired({"text", "title", "cancel", "confirm"}, RZVClassKind::String))},
        {"post-popup", optionalObject(allRequired({"text", "title", "confirm"}, RZVClassKind::String))},
        {"cancel-popup",
         optionalObject(allRequired({"text", "title", "cancel", "confirm"}, RZVClassKind::String))},
        {"confirmation", optionalObject(allRequired({"text", "color"}, RZVClassKind::String))},
        {"video-progress-timer-enabled", optional(RZVClassKind::Number)},
        {"post-video-reward-toaster",
         optionalObject({{"text", required(RZVClassKind::String)},
                         {"position", RZVInSet({"inside-top", "outside-bottom"})}})},
    };
}

RZVMask RZVNativeAdGetMask() {
    RZVMask mask = {{"status", RZVStatusCode()}};
    for (const char* key : {"ad_id", "to", "type"})
        mask.emplace_back(key, required(RZVClassKind::String));
    mask.emplace_back("show_loading", optional(RZVClassKind::Number));
    mask.emplace_back("native", optional(RZVClassKind::String));
    for (const char* key : {"message", "link", "cgn", "creative"})
        mask.emplace_back(key, required(RZVClassKind::String));
    // The object itself is required although all its keys are optional, so {} is enough but a
    // missing "assets" fails.
    mask.emplace_back("assets", object(RZVNativeAssetsMask()));
    mask.emplace_back("ux", optionalObject(RZVUXMask()));
    // Places no condition on the reward: it may be absent, null or of any type.
    mask.emplace_back("reward", RZVOptional(RZVAny()));
    return mask;
}

// Describes one entry of a batch. Each entry has its own status, so a single one outside 200 to
// 299 makes the whole response fail.
RZVMask RZVInPlayItemsMask() {
    RZVMask mask = {{"status", RZVStatusCode()}};
    for (const char* key : {"ad_id", "to", "type"})
        mask.emplace_back(key, required(RZVClassKind::String));
    mask.emplace_back("native", optional(RZVClassKind::String));
    for (const char* key : {"message", "link"})
        mask.emplace_back(key, required(RZVClassKind::String));
    mask.emplace_back("deep-link", optional(RZVClassKind::String));
    for (const char* key : {"cgn", "creative", "name"})
        mask.emplace_back(key, required(RZVClassKind::String));
    mask.emplace_back("icons", object(allRequired({"sm", "md", "lg"}, RZVClassKind::String)));
    return mask;
}

// The status is checked inside the items, not at the top level. An empty list passes.
RZVMask RZVInPlayGetMask() {
    return {{"interstitials", RZVArray(object(RZVInPlayItemsMask()))}};
}

// As with the native assets, all keys are optional and an empty object passes.
RZVMask RZVMoreAppsAssetsMask() {
    RZVMask mask;
    for (const char* key : {"close", "header-center", "header-tile"})
        mask.emplace_back(key, optionalObject(RZVImageAssetMask()));
    mask.emplace_back("header-height", optional(RZVClassKind::Number));
    for (const char* key : {"background-color", "header-text", "text-color"})
        mask.emplace_back(key, optional(RZVClassKind::String));
    for (const char* key : {"close-landscape", "header-landscape", "close-portrait", "header-portrait",
                            "install-button", "play-button"})
        mask.emplace_back(key, optionalObject(RZVImageAssetMask()));
    mask.emplace_back("offset", optionalObject(offsetMask()));
    return mask;
}

RZVMask RZVMoreAppsCellsMask() {
    RZVMask mask = allRequired({"type", "name", "cgn", "more_type"}, RZVClassKind::String);
    mask.emplace_back("assets", object({{"icon", optionalObject(RZVImageAssetMask())}}));
    mask.emplace_back("text", optional(RZVClassKind::String));
    // Here the key must be present, and JSON null is allowed. This differs from optional, used for
    // the neighbouring strings, which allows a missing key but not null.
    mask.emplace_back("link", RZVOption({RZVEqual(nullptr), RZVClass(RZVClassKind::String)}));
    for (const char* key : {"itunes_id", "publisher", "description", "border-color"})
        mask.emplace_back(key, optional(RZVClassKind::String));
    return mask;
}

RZVMask RZVMoreAppsGetMask() {
    // With a single choice, RZVOption accepts what its predicate accepts, so "assets" is required;
    // only the failure details gain an outer level.
    return {{"status", RZVStatusCode()},
            {"message", required(RZVClassKind::String)},
            {"type", required(RZVClassKind::String)},
            {"show_loading", optional(RZVClassKind::Number)},
            {"assets", RZVOption({object(RZVMoreAppsAssetsMask())})},
            {"cells", RZVArray(object(RZVMoreAppsCellsMask()))}};
}

RZVMask RZVTemplateElementMask() {
    return {{"name", optional(RZVClassKind::String)},
            {"type", required(RZVClassKind::String)},
            {"value", required(RZVClassKind::String)},
            {"param", optional(RZVClassKind::String)}};
}

RZVMask RZVWebviewAdGetMask() {
    RZVMask mask = {{"status", RZVStatusCode()}};
    for (const char* key : {"message", "ad_id", "media-type", "to", "link", "cgn", "creative"})
        mask.emplace_back(key, required(RZVClassKind::String));
    mask.emplace_back("prefetch_required", optional(RZVClassKind::Number));
    // The inner "elements" list is required but may be empty, while "template" and "events" may be
    // left out.
    mask.emplace_back("webview", object({{"template", optional(RZVClassKind::String)},
                                         {"events", optional(RZVClassKind::Dictionary)},
                                         {"elements", RZVArray(object(RZVTemplateElementMask()))}}));
    return mask;
}

RZVMask RZVWebviewPrefetchMask() {
    // One predicate serves both images and videos below. Since all three lists are optional, an
    // empty "cache_assets" object passes, but leaving out the object itself does not.
    auto namedValues = RZVOptional(RZVArray(object(allRequired({"name", "value"}, RZVClassKind::String))));
    auto templates =
        RZVOptional(RZVArray(object({{"template", required(RZVClassKind::String)},
                                     {"elements", RZVArray(object(RZVTemplateElementMask()))}})));
    return {{"status", RZVStatusCode()},
            {"message", required(RZVClassKind::String)},
            {"cache_assets",
             object({{"templates", templates}, {"images", namedValues}, {"videos", namedValues}})}};
}

// ---- Path table ----

RZVMask RZVPredicate::responseMaskForPath(const std::optional<std::string>& path) {
    if (!path)
        return RZVCodeMask();
    const auto context = RZClientContext::shared();
    const std::string& p = *path;
    if (p == context->getAPIEndpointWebPrefetch())
        return RZVWebviewPrefetchMask();
    if (p == context->getAPIEndpointRewardedWebGet() || p == context->getAPIEndpointInterstitialWebGet())
        return RZVWebviewAdGetMask();
    static const char* const kStatusPaths[] = {"/api/install",
                                               "/api/click",
                                               "/api/video-complete",
                                               "/api/session",
                                               "/api/config",
                                               "/api/track",
                                               "/more/show",
                                               "/inplay/show",
                                               "/reward/show",
                                               "/interstitial/show",
                                               "/post-install-event/iap",
                                               "/post-install-event/misc-revenue",
                                               "/post-install-event/in-game-event",
                                               "/post-install-event/game-score",
                                               "/post-install-event/in-game-currency",
                                               "/post-install-event/tracking"};
    // These paths need only a valid status. "/reward/show" ends here, for example, while
    // "/reward/get" goes on to the full ad format.
    for (const char* statusPath : kStatusPaths)
        if (p == statusPath)
            return RZVStatusMask();
    if (p == "/api/video-prefetch")
        return RZVVideoPrefetchMask();
    if (p == "/more/get")
        return RZVMoreAppsGetMask();
    if (p == "/inplay/get" || p == "/api/get_batch")
        return RZVInPlayGetMask();
    if (p == "/reward/get" || p == "/interstitial/get")
        return RZVNativeAdGetMask();
    // A path the table does not know gets the same check as a missing path: a "code" from 200 to
    // 299.
    return RZVCodeMask();
}

RZVPredicatePtr RZVPredicate::responsePredicateForPath(const std::optional<std::string>&) {
    return nullptr;
}

} // namespace ads
