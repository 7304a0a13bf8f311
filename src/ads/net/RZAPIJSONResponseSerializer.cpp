/*
 * Judges an ad API response in stages, cheapest first: the inherited check, the status and body,
 * parsing to an object, the response mask and last the predicate. The mask and the predicate are
 * looked up from RZVPredicate by URL path, so nothing here names an endpoint. The first stage that
 * fails ends the validation with false and, when the caller passed a place for it, an error.
 */
#include "ads/net/RZAPIJSONResponseSerializer.h"

#include "ads/net/RZLog.h"
#include "ads/net/RZValidations.h"
#include "platform/net/URL.h"
#include "platform/net/URLResponse.h"

namespace ads {

namespace {

plat::Error serializerError(long code) {
    return plat::Error(RZResponseSerializationErrorDomain, code);
}

// Prefers the text stored under the predicate key and falls back to the general description, so
// the log line has something to quote either way.
std::string errorText(const plat::Error& error) {
    auto it = error.userInfo.find(RZVPredicateUserInfoKey);
    return it != error.userInfo.end() ? it->second : error.localizedDescription();
}

} // namespace

RZAPIJSONResponseSerializer::RZAPIJSONResponseSerializer() {
    setAcceptableContentTypes(
        std::set<std::string>{"application/json", "text/json", "text/javascript", "text/html"});
}

// The constructor fills in its default content types first; the setters then replace them with
// this object's own settings. A setting added to the class needs a line here, or copies lose it.
std::shared_ptr<NetURLResponseSerialization> RZAPIJSONResponseSerializer::copy() const {
    auto copy = std::make_shared<RZAPIJSONResponseSerializer>();
    copy->setAcceptableStatusCodes(acceptableStatusCodes());
    copy->setAcceptableContentTypes(acceptableContentTypes());
    copy->setReadingOptions(readingOptions());
    copy->setRemovesKeysWithNullValues(removesKeysWithNullValues());
    return copy;
}

bool RZAPIJSONResponseSerializer::validateResponse(const plat::net::URLResponse* response,
                                                   const std::string& data, ResponseError* error) const {
    if (!Roriziviva_NetJSONResponseSerializer::validateResponse(response, data, error))
        return false;
    // An error already present, or a response that is not HTTP, ends the checks here with the
    // inherited verdict, before any format is looked up.
    if ((error && error->has_value()) || !response || !response->isHTTP())
        return true;
    auto reject = [error](long code) {
        if (error)
            *error = serializerError(code);
        return false;
    };
    std::optional<std::string> path;
    if (auto url = plat::net::URL::parse(response->url))
        path = url->path();
    // An empty body is refused even on success, so a 204 without content ends here, and without a
    // log line.
    if (response->statusCode < 200 || response->statusCode > 299 || data.empty())
        return reject(RZResponseSerializationErrorRejected);

    plat::Error parseError;
    // The decoding that follows puts its own error above this one.
    std::optional<plat::Value> object = parseJSON(data, 0, &parseError);
    // Valid JSON is not enough: "[1]" parses but is no object. The parser's own error is dropped
    // in favour of the rejection code.
    if (!object || !object->is_object()) {
        RZLogWarn(kBadResponseLog, RZLog::escapedExcerpt(data).c_str());
        return reject(RZResponseSerializationErrorRejected);
    }

    try {
        // An empty mask means that the path has no format to match. The lookup stays inside the
        // try, so an exception from it also becomes an error with code -1 instead of leaving this
        // method.
        const RZVMask mask = RZVPredicate::responseMaskForPath(path);
        plat::Error maskError;
        if (!mask.empty() && !matchesMask(*object, mask, true, &maskError)) {
            RZLogWarn(kMaskFailedLog, RZLog::escapedExcerpt(errorText(maskError)).c_str());
            return reject(RZResponseSerializationErrorRejected);
        }
    } catch (const std::exception& exception) {
        RZLogWarn(kMaskExceptionLog, RZLog::escapedJSON(*object).c_str());
        if (error)
            *error = plat::Error(RZResponseSerializationErrorDomain, RZResponseSerializationErrorException,
                                 exception.what());
        return false;
    }
    try {
        // A null predicate accepts the object as it stands.
        if (RZVPredicatePtr predicate = RZVPredicate::responsePredicateForPath(path)) {
            plat::Error predicateError;
            if (!matchesCBVPredicate(*object, *predicate, &predicateError)) {
                RZLogWarn(kPredicateFailedLog, RZLog::escapedExcerpt(errorText(predicateError)).c_str());
                return reject(RZResponseSerializationErrorRejected);
            }
        }
    } catch (const std::exception& exception) {
        RZLogWarn(kPredicateExceptionLog, RZLog::escapedJSON(*object).c_str());
        if (error)
            *error = plat::Error(RZResponseSerializationErrorDomain, RZResponseSerializationErrorException,
                                 exception.what());
        return false;
    }
    return true;
}

} // namespace ads
