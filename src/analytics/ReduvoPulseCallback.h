#pragma once
// The partner callbacks of the remote configuration: a callback template (where to send, with
// which method, body and headers, and its limits) and the trigger that makes it fire (an event,
// optionally with one of a list of values of one of its parameters). Both are values, read-only
// once the configuration is decoded, and archive themselves inside the stored settings. The app
// template is the second form of a template, carrying its triggers instead of an id and headers;
// the configuration is never read into it. Each also has a dictionary form: the archive's keys
// and values, without the record's class.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/ValueFwd.h"

namespace plat {
struct Error;
}

namespace analytics {

class ReduvoPulseCallback {
public:
    static constexpr const char* kClassName = "ReduvoPulseCallback";
    enum Method : int32_t { kGet = 0, kPut = 1, kPost = 2 };

    static std::string pulseMethodEnumToString(int32_t method); // "GET" outside the table
    static int32_t pulseMethodStringToEnum(const std::optional<std::string>& name); // 0 for unknown

    std::string partner;
    int32_t method = kGet;
    std::optional<std::string> uriTemplate;
    std::optional<std::string> bodyTemplate;
    int32_t maxRedirects = 5;
    int32_t connectTimeout = 20;
    int32_t requestTimeout = 20;
    int64_t callbackId = 0;
    std::vector<std::pair<std::string, std::string>> headers; // empty: none

    plat::Value encodeWithCoder() const;
    static std::shared_ptr<ReduvoPulseCallback> initWithCoder(const plat::Value& archive,
                                                              plat::Error* error = nullptr);
    plat::Value dataDictionary() const;
    static std::shared_ptr<ReduvoPulseCallback> initWithDictionary(const plat::Value& dictionary,
                                                                   plat::Error* error = nullptr);
};

class ReduvoPulseEventTrigger {
public:
    static constexpr const char* kClassName = "ReduvoPulseEventTrigger";

    std::string eventName;
    std::optional<std::string> eventParamName;
    std::optional<std::vector<std::string>> eventParamValues;

    // The event's parameter under `eventParamName` (a string, or a number as its decimal text)
    // is one of `eventParamValues`; a trigger without parameter name and values matches every
    // occurrence of its event.
    bool matches(const std::string& name, const plat::Value* parameters) const;
    // Two triggers are one condition when event, parameter name and values are all equal.
    bool operator==(const ReduvoPulseEventTrigger&) const = default;

    plat::Value encodeWithCoder() const;
    static std::optional<ReduvoPulseEventTrigger> initWithCoder(const plat::Value& archive,
                                                                plat::Error* error = nullptr);
    plat::Value dataDictionary() const;
    static std::optional<ReduvoPulseEventTrigger> initWithDictionary(const plat::Value& dictionary,
                                                                     plat::Error* error = nullptr);
};

class ReduvoPulseAppTemplate {
public:
    static constexpr const char* kClassName = "ReduvoPulseAppTemplate";
    // The same method table as the callback's.
    static std::string pulseMethodEnumToString(int32_t method);
    static int32_t pulseMethodStringToEnum(const std::optional<std::string>& name);

    // A trigger: an event's name, or a condition on one of its parameters.
    using Event = std::variant<std::string, ReduvoPulseEventTrigger>;

    std::string partner;
    std::vector<Event> events;
    int32_t method = ReduvoPulseCallback::kGet;
    std::optional<std::string> uriTemplate;
    std::optional<std::string> bodyTemplate;
    int32_t maxRedirects = 5;
    int32_t connectTimeout = 20;
    int32_t requestTimeout = 20;

    plat::Value encodeWithCoder() const;
    static std::shared_ptr<ReduvoPulseAppTemplate> initWithCoder(const plat::Value& archive,
                                                                 plat::Error* error = nullptr);
    plat::Value dataDictionary() const;
    static std::shared_ptr<ReduvoPulseAppTemplate> initWithDictionary(const plat::Value& dictionary,
                                                                      plat::Error* error = nullptr);
};

} // namespace analytics
