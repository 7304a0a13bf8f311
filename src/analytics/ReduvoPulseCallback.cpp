/*
 * Converts callback templates, event triggers and app templates to tagged archives and back, and
 * decides whether an event sets off a trigger. Encoders leave out absent optional fields; decoders
 * read the same keys through a coding::Reader, fill in defaults as they go, and hand the object
 * out only if the reader is still ok at the end. The dictionary forms reuse this code with a
 * conversion of the record on the way out or in. A new field therefore needs its key in both the
 * encoder and the decoder.
 */
#include "analytics/ReduvoPulseCallback.h"

#include <algorithm>
#include <array>
#include <limits>

#include "analytics/RecordCoding.h"
#include "analytics/ReduvoUtil.h"
#include "platform/Error.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace analytics {

namespace {
// The position is the method's number, so the order has to follow kGet 0, kPut 1 and kPost 2; the
// decoders' bounds of 0 to 2 depend on it too.
constexpr std::array<const char*, 3> kMethodNames{"GET", "PUT", "POST"};
constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min(), kMax32 = std::numeric_limits<int32_t>::max();

// An absent key, a null and a malformed list all come back as nullopt; only the reader's state
// tells the last apart, so the caller checks in.ok() afterwards. A present but empty list comes
// back as an empty vector, which matches() treats differently from none.
std::optional<std::vector<std::string>> stringList(const plat::Value& archive, const char* key,
                                                   coding::Reader& in) {
    const auto it = archive.find(key);
    if (!in.ok() || it == archive.end() || it->is_null())
        return std::nullopt;
    std::vector<std::string> out;
    if (!it->is_array()) {
        in.fail(std::string("key '") + key + "' does not hold a list");
        return std::nullopt;
    }
    for (const auto& v : *it) {
        // One entry that is not text refuses the whole list: ["gold", 3] fails instead of
        // shrinking to ["gold"], which would quietly narrow the trigger.
        if (!v.is_string()) {
            in.fail(std::string("key '") + key + "' holds something other than text");
            return std::nullopt;
        }
        out.push_back(v.get<std::string>());
    }
    return out;
}
} // namespace

std::string ReduvoPulseCallback::pulseMethodEnumToString(int32_t method) {
    // The sign is tested before the cast to size_t, which would turn -1 into a huge index; -1 and
    // 3 both give "GET".
    return method >= 0 && method < int32_t(kMethodNames.size()) ? kMethodNames[size_t(method)] : kMethodNames[0];
}

int32_t ReduvoPulseCallback::pulseMethodStringToEnum(const std::optional<std::string>& name) {
    if (!name)
        return kGet;
    for (size_t i = 0; i < kMethodNames.size(); ++i)
        if (*name == kMethodNames[i])
            return int32_t(i);
    return kGet;
}

plat::Value ReduvoPulseCallback::encodeWithCoder() const {
    plat::Value a{{plat::kClassTag, kClassName}, {"partner", partner},           {"method", method},
                  {"callbackId", callbackId},    {"maxRedirects", maxRedirects}, {"connectTimeout", connectTimeout},
                  {"requestTimeout", requestTimeout}};
    if (uriTemplate)
        a["uriTemplate"] = *uriTemplate;
    if (bodyTemplate)
        a["bodyTemplate"] = *bodyTemplate;
    // The pairs become an object keyed by header name, so a repeated name keeps just its last
    // value: ("A", "1") then ("A", "2") is stored as "2" under "A". Without headers the key is
    // left out, and decoding gives an empty list again.
    if (!headers.empty()) {
        plat::Value h = plat::Value::object();
        for (const auto& [k, v] : headers)
            h[k] = v;
        a["headers"] = std::move(h);
    }
    return a;
}

std::shared_ptr<ReduvoPulseCallback> ReduvoPulseCallback::initWithCoder(const plat::Value& archive,
                                                                        plat::Error* error) {
    coding::Reader in(archive, kClassName, error);
    auto c = std::make_shared<ReduvoPulseCallback>();
    c->partner = in.string("partner", false).value_or("");
    c->method = static_cast<int32_t>(in.integer("method", false, 0, 2).value_or(kGet));
    c->callbackId = in.integer("callbackId", true, std::numeric_limits<int64_t>::min(),
                               std::numeric_limits<int64_t>::max())
                        .value_or(0);
    c->uriTemplate = in.string("uriTemplate", false);
    c->bodyTemplate = in.string("bodyTemplate", false);
    // The fallbacks 5, 20 and 20 repeat the member defaults in the header, so a record without
    // these keys reads like a freshly made callback; change both places together.
    c->maxRedirects = static_cast<int32_t>(in.integer("maxRedirects", false, kMin32, kMax32).value_or(5));
    c->connectTimeout = static_cast<int32_t>(in.integer("connectTimeout", false, kMin32, kMax32).value_or(20));
    c->requestTimeout = static_cast<int32_t>(in.integer("requestTimeout", false, kMin32, kMax32).value_or(20));
    if (const plat::Value* h = in.dictionary("headers", false))
        for (const auto& [key, value] : h->items()) {
            if (!value.is_string()) {
                in.fail("header '" + key + "' is not text");
                break;
            }
            c->headers.emplace_back(key, value.get<std::string>());
        }
    return in.ok() ? c : nullptr;
}

plat::Value ReduvoPulseCallback::dataDictionary() const {
    return coding::dictionaryForm(encodeWithCoder());
}

std::shared_ptr<ReduvoPulseCallback> ReduvoPulseCallback::initWithDictionary(const plat::Value& dictionary,
                                                                             plat::Error* error) {
    return initWithCoder(coding::archiveForm(dictionary, kClassName), error);
}

// Works in two steps: the parameter's value is turned into text and looked up in the list, then a
// trigger with no condition at all is accepted. With the name "tier" and the values {"3", "4"}, a
// tier of 3 becomes "3" and matches, while 5 or a missing tier reaches the last line and is
// refused.
bool ReduvoPulseEventTrigger::matches(const std::string& name, const plat::Value* parameters) const {
    if (name != eventName)
        return false;
    std::optional<std::string> value;
    if (eventParamName && parameters && parameters->is_object()) {
        const auto it = parameters->find(*eventParamName);
        // Text as it is, a number (or a flag) as its decimal text; anything else counts as absent.
        if (it != parameters->end() && (it->is_string() || it->is_number() || it->is_boolean()))
            value = ReduvoUtil::stringValue(*it);
    }
    if (value && eventParamValues &&
        std::find(eventParamValues->begin(), eventParamValues->end(), *value) != eventParamValues->end())
        return true;
    // A half-filled condition matches nothing: a parameter name without values, values without a
    // name, and an empty list of values all end up false here.
    return !eventParamName && !eventParamValues;
}

plat::Value ReduvoPulseEventTrigger::encodeWithCoder() const {
    plat::Value a{{plat::kClassTag, kClassName}, {"eventName", eventName}};
    if (eventParamName)
        a["eventParamName"] = *eventParamName;
    // An empty list is written too; dropping it would turn a trigger without a parameter name,
    // which then matches nothing, into one that matches every occurrence.
    if (eventParamValues)
        a["eventParamValues"] = *eventParamValues;
    return a;
}

std::optional<ReduvoPulseEventTrigger> ReduvoPulseEventTrigger::initWithCoder(const plat::Value& archive,
                                                                              plat::Error* error) {
    coding::Reader in(archive, kClassName, error);
    ReduvoPulseEventTrigger t;
    t.eventName = in.string("eventName", true).value_or("");
    t.eventParamName = in.string("eventParamName", false);
    t.eventParamValues = stringList(archive, "eventParamValues", in);
    // Has to come after stringList, which reports a malformed list through the reader alone.
    if (!in.ok())
        return std::nullopt;
    return t;
}

plat::Value ReduvoPulseEventTrigger::dataDictionary() const {
    return coding::dictionaryForm(encodeWithCoder());
}

std::optional<ReduvoPulseEventTrigger> ReduvoPulseEventTrigger::initWithDictionary(const plat::Value& dictionary,
                                                                                   plat::Error* error) {
    return initWithCoder(coding::archiveForm(dictionary, kClassName), error);
}

std::string ReduvoPulseAppTemplate::pulseMethodEnumToString(int32_t method) {
    return ReduvoPulseCallback::pulseMethodEnumToString(method);
}

int32_t ReduvoPulseAppTemplate::pulseMethodStringToEnum(const std::optional<std::string>& name) {
    return ReduvoPulseCallback::pulseMethodStringToEnum(name);
}

namespace {

// The template's fields; its triggers are written by each form in its own way.
plat::Value appTemplateFields(const ReduvoPulseAppTemplate& t, plat::Value events) {
    plat::Value a{{plat::kClassTag, ReduvoPulseAppTemplate::kClassName},
                  {"partner", t.partner},
                  {"events", std::move(events)},
                  {"method", t.method},
                  {"maxRedirects", t.maxRedirects},
                  {"connectTimeout", t.connectTimeout},
                  {"requestTimeout", t.requestTimeout}};
    if (t.uriTemplate)
        a["uriTemplate"] = *t.uriTemplate;
    if (t.bodyTemplate)
        a["bodyTemplate"] = *t.bodyTemplate;
    return a;
}

// Event names stay plain text and conditions become objects, the difference appTemplateFrom goes
// by when reading. `dictionaries` picks the form of the nested triggers and has to agree with the
// form of the template around them.
plat::Value appTemplateEvents(const ReduvoPulseAppTemplate& t, bool dictionaries) {
    plat::Value events = plat::Value::array();
    for (const auto& e : t.events) {
        if (const auto* name = std::get_if<std::string>(&e))
            events.push_back(*name);
        else {
            const auto& trigger = std::get<ReduvoPulseEventTrigger>(e);
            events.push_back(dictionaries ? trigger.dataDictionary() : trigger.encodeWithCoder());
        }
    }
    return events;
}

// The template itself arrives as a tagged record in both cases, since initWithDictionary converts
// it first; `dictionaries` speaks only of the triggers inside, and picks the decoder that fits
// them.
std::shared_ptr<ReduvoPulseAppTemplate> appTemplateFrom(const plat::Value& archive, bool dictionaries,
                                                        plat::Error* error) {
    coding::Reader in(archive, ReduvoPulseAppTemplate::kClassName, error);
    auto t = std::make_shared<ReduvoPulseAppTemplate>();
    t->partner = in.string("partner", false).value_or("");
    t->method = static_cast<int32_t>(in.integer("method", false, 0, 2).value_or(ReduvoPulseCallback::kGet));
    t->uriTemplate = in.string("uriTemplate", false);
    t->bodyTemplate = in.string("bodyTemplate", false);
    t->maxRedirects = static_cast<int32_t>(in.integer("maxRedirects", false, kMin32, kMax32).value_or(5));
    t->connectTimeout = static_cast<int32_t>(in.integer("connectTimeout", false, kMin32, kMax32).value_or(20));
    t->requestTimeout = static_cast<int32_t>(in.integer("requestTimeout", false, kMin32, kMax32).value_or(20));
    // Once the reader has failed the list is passed over, so no trigger is decoded for a template
    // that will be refused. A missing or null list gives a template without events.
    const auto it = in.ok() ? archive.find("events") : archive.end();
    if (it != archive.end() && !it->is_null()) {
        if (!it->is_array())
            in.fail("key 'events' does not hold a list");
        else
            for (const auto& e : *it) {
                if (e.is_string()) {
                    t->events.emplace_back(e.get<std::string>());
                    continue;
                }
                // The trigger's decoder reports into an error of its own, so that its message can
                // be prefixed with "event: " and handed to the outer reader, whose state decides
                // the result.
                plat::Error inner;
                auto trigger = dictionaries ? ReduvoPulseEventTrigger::initWithDictionary(e, &inner)
                                            : ReduvoPulseEventTrigger::initWithCoder(e, &inner);
                if (!trigger) {
                    in.fail("event: " + inner.localizedDescription());
                    break;
                }
                t->events.emplace_back(std::move(*trigger));
            }
    }
    return in.ok() ? t : nullptr;
}

} // namespace

plat::Value ReduvoPulseAppTemplate::encodeWithCoder() const {
    return appTemplateFields(*this, appTemplateEvents(*this, false));
}

std::shared_ptr<ReduvoPulseAppTemplate> ReduvoPulseAppTemplate::initWithCoder(const plat::Value& archive,
                                                                              plat::Error* error) {
    return appTemplateFrom(archive, false, error);
}

plat::Value ReduvoPulseAppTemplate::dataDictionary() const {
    return coding::dictionaryForm(appTemplateFields(*this, appTemplateEvents(*this, true)));
}

std::shared_ptr<ReduvoPulseAppTemplate> ReduvoPulseAppTemplate::initWithDictionary(const plat::Value& dictionary,
                                                                                   plat::Error* error) {
    return appTemplateFrom(coding::archiveForm(dictionary, kClassName), true, error);
}

} // namespace analytics
