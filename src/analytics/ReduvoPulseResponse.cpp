/*
 * Turns the body of a configuration answer into a ReduvoPulseSettings, or refuses it with a
 * reason. parsePulseResponse has Skimmer walk the raw bytes first and only then lets avro-c decode
 * the same bytes into a record. The field readers copy values out of that record into a fresh
 * settings object, and readCallback adds one callback with its events at a time. A missing
 * required field throws Rejected, which ends the whole parse; a missing optional one keeps its
 * default. The avro-c objects are released by hand, so a new early return must release whatever
 * exists by then.
 */
#include "analytics/ReduvoPulseResponse.h"

#include <avro.h>

#include <cstring>
#include <limits>

#include "analytics/PulseSchemas.h"
#include "analytics/ReduvoPulseSettings.h"
#include "analytics/ReduvoUtil.h"
#include "platform/Plist.h"

namespace analytics {

namespace {

// The root value is at depth 0 and each step into a field, item, branch or link target adds one,
// so depth 64 still passes and 65 is refused. This bounds the recursion when a schema refers to
// itself through a link.
constexpr int kMaxDepth = 64;

// Walks Avro binary data against a schema without building anything, so that avro-c, which
// trusts lengths and counts, only ever sees bytes that fit.
class Skimmer {
public:
    // Borrows the bytes without copying them; they must outlive the walk.
    Skimmer(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
    size_t left() const { return size_t(end_ - p_); }
    std::string why;

    // Moves p_ past exactly one value of schema s. After false the position means nothing and the
    // walk must be given up; why tells the reason.
    bool value(avro_schema_t s, int depth) {
        if (depth > kMaxDepth)
            return fail("nested too deeply");
        switch (avro_typeof(s)) {
        case AVRO_NULL:
            return true;
        case AVRO_BOOLEAN: {
            if (left() < 1)
                return fail("a boolean runs past the end");
            const uint8_t b = *p_++;
            return b <= 1 || fail("a boolean is neither 0 nor 1");
        }
        case AVRO_INT32: {
            int64_t v;
            // Ints and longs share one encoding, so a number too wide for 32 bits only shows once
            // it has been decoded.
            return varint(v) && ((v >= INT32_MIN && v <= INT32_MAX) || fail("an int is out of range"));
        }
        case AVRO_INT64: {
            int64_t v;
            return varint(v);
        }
        case AVRO_FLOAT:
            return skip(4);
        case AVRO_DOUBLE:
            return skip(8);
        case AVRO_STRING:
        case AVRO_BYTES:
            return lengthAndBytes();
        case AVRO_FIXED:
            return skip(size_t(avro_schema_fixed_size(s)));
        case AVRO_ENUM: {
            int64_t i;
            if (!varint(i))
                return false;
            return (i >= 0 && i < avro_schema_enum_number_of_symbols(s)) ||
                   fail("an enum index is out of range");
        }
        case AVRO_RECORD: {
            // Avro writes record fields back to back with no names or lengths, so the schema's
            // field order alone says what the next byte belongs to.
            const size_t n = avro_schema_record_size(s);
            for (size_t i = 0; i < n; ++i)
                if (!value(avro_schema_record_field_get_by_index(s, int(i)), depth + 1))
                    return false;
            return true;
        }
        case AVRO_ARRAY:
            return blocks(avro_schema_array_items(s), false, depth);
        case AVRO_MAP:
            return blocks(avro_schema_map_values(s), true, depth);
        case AVRO_UNION: {
            int64_t i;
            if (!varint(i))
                return false;
            // The negative test comes first: the cast would turn -1 into a huge number, and the
            // later narrowing to int relies on the index being within the union.
            if (i < 0 || uint64_t(i) >= avro_schema_union_size(s))
                return fail("a union branch is out of range");
            return value(avro_schema_union_branch(s, int(i)), depth + 1);
        }
        case AVRO_LINK:
            return value(avro_schema_link_target(s), depth + 1);
        default:
            return fail("the schema holds an unknown type");
        }
    }

private:
    bool fail(const char* reason) {
        // The first reason is the one closest to the bad byte, so a later one does not replace it.
        if (why.empty())
            why = reason;
        return false;
    }
    bool lengthAndBytes() {
        int64_t n;
        if (!varint(n))
            return false;
        // A negative length has to be caught before the cast to an unsigned type.
        if (n < 0 || uint64_t(n) > left())
            return fail("a length runs past the end");
        return skip(size_t(n));
    }
    bool skip(size_t n) {
        // Compared as a count before the pointer moves, since even forming a pointer beyond the
        // end is undefined.
        if (n > left())
            return fail("a value runs past the end");
        p_ += n;
        return true;
    }
    // Decodes a zigzag number sent seven bits at a time, lowest group first, with the high bit set
    // on each byte but the last. Bytes AC 02 give 44 + (2 << 7) = 300, which unfolds to 150; an
    // unfolded 3 would give -2.
    bool varint(int64_t& out) {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ == end_)
                return fail("a number runs past the end");
            const uint8_t b = *p_++;
            // The tenth byte lands at shift 63, where only its lowest bit still fits in 64; any
            // other payload bit would be lost silently.
            if (shift == 63 && (b & 0x7e))
                return fail("a number is too long");
            v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) {
                out = int64_t(v >> 1) ^ -int64_t(v & 1);
                return true;
            }
        }
        return fail("a number is too long");
    }
    // Array and map blocks: every item takes at least one byte here (no schema of ours has an
    // empty item), so a count above the bytes left is a lie.
    bool blocks(avro_schema_t item, bool keyed, int depth) {
        // Items come in blocks, each led by its count, until a count of zero. Each round reads at
        // least one byte or fails, so the loop ends.
        for (;;) {
            int64_t count;
            if (!varint(count))
                return false;
            if (count == 0)
                return true;
            // The smallest int64 has no positive counterpart, so the negation below would
            // overflow.
            if (count == std::numeric_limits<int64_t>::min())
                return fail("a block count is out of range");
            // A negative count means the block also states its size in bytes: -3 announces three
            // items with a size before them. The size is only checked against the bytes left; the
            // items are still walked one by one.
            if (count < 0) {
                count = -count;
                int64_t bytes;
                if (!varint(bytes))
                    return false;
                if (bytes < 0 || uint64_t(bytes) > left())
                    return fail("a block size runs past the end");
            }
            if (uint64_t(count) > left())
                return fail("a block count runs past the end");
            for (int64_t i = 0; i < count; ++i) {
                if (keyed && !lengthAndBytes())
                    return false;
                if (!value(item, depth + 1))
                    return false;
            }
        }
    }

    const uint8_t* p_;
    const uint8_t* end_;
};

// Field readers over a decoded record; each answers false when the field is absent or of
// another type.
bool child(avro_value_t* record, const char* name, avro_value_t* out) {
    // avro-c answers zero for success, hence the comparison.
    return avro_value_get_by_name(record, name, out, nullptr) == 0;
}

// A field that is absent or of another type leaves out untouched. parsePulseResponse relies on
// this when it presets a default and only logs the failure; getInt and getBool behave the same
// way.
bool getLong(avro_value_t* record, const char* name, int64_t& out) {
    avro_value_t v;
    return child(record, name, &v) && avro_value_get_type(&v) == AVRO_INT64 &&
           avro_value_get_long(&v, &out) == 0;
}

bool getInt(avro_value_t* record, const char* name, int32_t& out) {
    avro_value_t v;
    return child(record, name, &v) && avro_value_get_type(&v) == AVRO_INT32 &&
           avro_value_get_int(&v, &out) == 0;
}

bool getBool(avro_value_t* record, const char* name, bool& out) {
    avro_value_t v;
    int b = 0;
    if (!child(record, name, &v) || avro_value_get_type(&v) != AVRO_BOOLEAN || avro_value_get_boolean(&v, &b))
        return false;
    out = b != 0;
    return true;
}

// The pointer avro-c hands out belongs to the value, so the text is copied before the record is
// released.
bool stringOf(avro_value_t* v, std::string& out) {
    const char* s = nullptr;
    size_t n = 0;
    if (avro_value_get_type(v) != AVRO_STRING || avro_value_get_string(v, &s, &n) || !s)
        return false;
    // avro-c counts the terminating zero. The service's text is kept as the stored configuration
    // can hold it: bytes that are not UTF-8 (or NULs) become U+FFFD rather than a map that can no
    // longer be saved.
    out = plat::Plist::validText(std::string_view(s, n ? n - 1 : 0));
    return true;
}

bool getString(avro_value_t* record, const char* name, std::string& out) {
    avro_value_t v;
    return child(record, name, &v) && stringOf(&v, out);
}

bool getEnumName(avro_value_t* record, const char* name, std::string& out) {
    avro_value_t v;
    int i = 0;
    if (!child(record, name, &v) || avro_value_get_type(&v) != AVRO_ENUM || avro_value_get_enum(&v, &i))
        return false;
    // The value holds only the symbol's index; its name has to be looked up in the value's own
    // schema.
    const char* symbol = avro_schema_enum_get(avro_value_get_schema(&v), i);
    if (!symbol)
        return false;
    out = symbol;
    return true;
}

// The branch value of a union field; false when the field is no union.
bool branch(avro_value_t* record, const char* name, int& index, avro_value_t* out) {
    avro_value_t u;
    if (!child(record, name, &u) || avro_value_get_type(&u) != AVRO_UNION)
        return false;
    // A null branch also answers true, so callers must test the type of out before reading it.
    return avro_value_get_discriminant(&u, &index) == 0 && avro_value_get_current_branch(&u, out) == 0;
}

// One unreadable item fails the whole list, and out may then hold the items before it; the caller
// throws in that case and drops them.
bool stringList(avro_value_t* array, std::vector<std::string>& out) {
    size_t n = 0;
    if (avro_value_get_type(array) != AVRO_ARRAY || avro_value_get_size(array, &n))
        return false;
    for (size_t i = 0; i < n; ++i) {
        avro_value_t item;
        std::string s;
        if (avro_value_get_by_index(array, i, &item, nullptr) || !stringOf(&item, s))
            return false;
        out.push_back(std::move(s));
    }
    return true;
}

// Thrown for a missing required field and caught in parsePulseResponse. It carries a bare pointer,
// so throw it with string literals only, which outlive the unwinding.
struct Rejected {
    const char* why;
};

// Reads one callback and enters it, with its triggers, into settings. A throw can leave settings
// half filled, which is harmless only because parsePulseResponse then discards the whole object.
std::shared_ptr<ReduvoPulseCallback> readCallback(avro_value_t* c, ReduvoPulseSettings& settings) {
    auto cb = std::make_shared<ReduvoPulseCallback>();
    if (!getString(c, "partner", cb->partner))
        throw Rejected{"partner is not present"};
    std::string method;
    if (!getEnumName(c, "method", method))
        throw Rejected{"method is not present"};
    cb->method = ReduvoPulseCallback::pulseMethodStringToEnum(method);
    std::string uri;
    if (!getString(c, "uri_template", uri))
        throw Rejected{"uri_template is not present"};
    // The field must be present, but an empty template is accepted and leaves uriTemplate as
    // constructed.
    if (!uri.empty())
        cb->uriTemplate = uri;
    int index = 0;
    avro_value_t b;
    if (branch(c, "body_template", index, &b)) {
        std::string body;
        // A null branch and an empty string both leave bodyTemplate as constructed.
        if (avro_value_get_type(&b) == AVRO_STRING && stringOf(&b, body) && !body.empty())
            cb->bodyTemplate = body;
    } else {
        ReduvoUtil::log(2, "body_template is not present");
    }
    if (!getLong(c, "callback_id", cb->callbackId))
        throw Rejected{"callback_id is not present"};
    // These three limits are optional: a missing one is logged and the callback keeps its
    // constructed value.
    if (!getInt(c, "max_redirects", cb->maxRedirects))
        ReduvoUtil::log(2, "max_redirects is not present");
    if (!getInt(c, "connect_timeout", cb->connectTimeout))
        ReduvoUtil::log(2, "connect_timeout is not present");
    if (!getInt(c, "request_timeout", cb->requestTimeout))
        ReduvoUtil::log(2, "request_timeout is not present");
    avro_value_t h;
    if (branch(c, "headers", index, &h)) {
        size_t n = 0;
        // A null branch is no map and adds no headers; an entry whose value is not a string is
        // passed over alone.
        if (avro_value_get_type(&h) == AVRO_MAP && avro_value_get_size(&h, &n) == 0)
            for (size_t i = 0; i < n; ++i) {
                avro_value_t v;
                const char* key = nullptr;
                std::string text;
                if (avro_value_get_by_index(&h, i, &v, &key) == 0 && key && stringOf(&v, text))
                    cb->headers.emplace_back(plat::Plist::validText(key), std::move(text));
            }
    } else {
        ReduvoUtil::log(2, "headers is null");
    }
    avro_value_t events;
    size_t count = 0;
    // An empty events array is accepted, and the callback is then stored without a trigger.
    if (!child(c, "events", &events) || avro_value_get_type(&events) != AVRO_ARRAY ||
        avro_value_get_size(&events, &count))
        throw Rejected{"events datum not present"};
    // A later callback with the same id takes over this entry.
    settings.callbacks[cb->callbackId] = cb;
    for (size_t i = 0; i < count; ++i) {
        avro_value_t u, e;
        int which = 0;
        if (avro_value_get_by_index(&events, i, &u, nullptr) || avro_value_get_type(&u) != AVRO_UNION ||
            avro_value_get_discriminant(&u, &which) || avro_value_get_current_branch(&u, &e)) {
            ReduvoUtil::log(2, "event is not present in the event array at index: %d", int(i));
            // An event that cannot be read costs only itself; the callback and its other events
            // stay.
            continue;
        }
        ReduvoPulseSettings::EventKey key;
        // An event is either a bare name or a record that also names a parameter and the values to
        // match. In the record form a missing field refuses the whole configuration.
        if (avro_value_get_type(&e) == AVRO_STRING) {
            if (!stringOf(&e, key.trigger.eventName))
                continue;
        } else if (avro_value_get_type(&e) == AVRO_RECORD &&
                   std::strcmp(avro_schema_name(avro_value_get_schema(&e)),
                               "EventParameterCallbackTrigger") == 0) {
            key.plainName = false;
            std::string paramName;
            std::vector<std::string> values;
            avro_value_t list;
            if (!getString(&e, "event_name", key.trigger.eventName))
                throw Rejected{"event_name is not present"};
            if (!getString(&e, "event_parameter_name", paramName))
                throw Rejected{"event_parameter_name is not present"};
            if (!child(&e, "event_parameter_values", &list) || !stringList(&list, values))
                throw Rejected{"event_parameter_values is not present"};
            key.trigger.eventParamName = std::move(paramName);
            key.trigger.eventParamValues = std::move(values);
        } else {
            continue;
        }
        // Events refer to callbacks by id, not by pointer, so the id must match the key used in
        // settings.callbacks.
        settings.addEventCallback(key, cb->callbackId);
    }
    return cb;
}

} // namespace

// Owns one reference to the parsed schema; null means it has not been parsed, or that parsing
// failed.
struct ReduvoPulseResponse::Impl {
    avro_schema_t schema = nullptr;
    ~Impl() {
        if (schema)
            avro_schema_decref(schema);
    }
};

ReduvoPulseResponse::ReduvoPulseResponse() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
ReduvoPulseResponse::~ReduvoPulseResponse() = default;

bool ReduvoPulseResponse::initSchema() {
    if (impl_->schema)
        return true;
    const char* text = configResponseSchemaJson();
    if (avro_schema_from_json_length(text, std::strlen(text), &impl_->schema)) {
        // Reset so that the destructor releases nothing and the next call tries the parse again.
        impl_->schema = nullptr;
        ReduvoUtil::log(2, "Unable to parse pulse response schema");
        return false;
    }
    ReduvoUtil::log(2, "Successfully parsed a pulse response schema");
    return true;
}

// Returns new settings, or null with the reason logged and, if asked for, copied to why; on
// success why is not written. nowMillis is the moment the two lifetimes are counted from.
std::shared_ptr<ReduvoPulseSettings>
ReduvoPulseResponse::parsePulseResponse(std::string_view body, int64_t nowMillis, std::string* why) {
    auto refuse = [&](const std::string& reason) -> std::shared_ptr<ReduvoPulseSettings> {
        ReduvoUtil::log(2, "The remote configuration was refused: %s", reason.c_str());
        if (why)
            *why = reason;
        return nullptr;
    };
    if (body.size() > kMaxBodyBytes)
        return refuse("the body is larger than 1 MiB");
    if (body.empty())
        return refuse("the body is empty");
    if (!initSchema())
        return refuse("the schema does not parse");
    Skimmer skim(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    // Must come before avro_value_read, which is not to see bytes that failed this walk.
    if (!skim.value(impl_->schema, 0))
        return refuse(skim.why);
    // The walk stops where the record ends, so without this test any extra bytes would go
    // unnoticed.
    if (skim.left() != 0)
        return refuse("bytes follow the record");

    avro_value_iface_t* iface = avro_generic_class_from_schema(impl_->schema);
    if (!iface)
        return refuse("no value class for the schema");
    avro_value_t record;
    if (avro_generic_value_new(iface, &record)) {
        avro_value_iface_decref(iface);
        return refuse("no value for the schema");
    }
    avro_reader_t reader = avro_reader_memory(body.data(), int64_t(body.size()));
    const int rc = avro_value_read(reader, &record);
    // The reader can go before rc is looked at: the decoded record holds its own copies.
    avro_reader_free(reader);

    std::shared_ptr<ReduvoPulseSettings> settings;
    std::string reason;
    if (rc) {
        reason = std::string("avro-c cannot read it: ") + avro_strerror();
    } else {
        try {
            auto s = std::make_shared<ReduvoPulseSettings>();
            // Stored as the service sent it, whereas the two deadlines below are counted from
            // nowMillis.
            if (!getLong(&record, "issued_at", s->lastResponseTime))
                throw Rejected{"issued_at is not present"};
            // Only the refresh time has a fallback; without an expiration the configuration is
            // refused.
            int64_t refresh = ReduvoPulseSettings::kDefaultRefreshSeconds, expiry = 0;
            if (!getLong(&record, "refresh_ttl", refresh))
                ReduvoUtil::log(2, "refresh_ttl is not present. Using default");
            if (!getLong(&record, "expiration_ttl", expiry))
                throw Rejected{"expiration_ttl is not present"};
            // Seconds from the service are clamped so that a huge value cannot overflow.
            auto later = [&](int64_t seconds) {
                // With nowMillis at 1,000,000 and 3600 seconds this gives 4,600,000. Working in
                // double lets even the largest int64 be multiplied without overflow, and the tests
                // below keep the cast back in range, since casting a double that does not fit is
                // undefined.
                const double ms = double(nowMillis) + double(seconds) * 1000.0;
                if (ms >= 9.2e18)
                    return std::numeric_limits<int64_t>::max();
                if (ms <= -9.2e18)
                    return std::numeric_limits<int64_t>::min();
                return int64_t(ms);
            };
            s->nextRefreshTTL = later(refresh);
            s->expirationTTL = later(expiry);
            avro_value_t global, pulse, analytics, list;
            std::string level;
            if (child(&record, "global_settings", &global) && getEnumName(&global, "log_level", level))
                s->logLevel = level;
            else
                ReduvoUtil::log(2, "log_level is not present");
            if (!child(&record, "pulse", &pulse))
                throw Rejected{"pulse is not present"};
            size_t n = 0;
            // A missing list just means no callbacks, but a Rejected thrown by readCallback leaves
            // this loop and refuses everything, including callbacks already read.
            if (child(&pulse, "callbacks", &list) && avro_value_get_type(&list) == AVRO_ARRAY &&
                avro_value_get_size(&list, &n) == 0)
                for (size_t i = 0; i < n; ++i) {
                    avro_value_t c;
                    if (avro_value_get_by_index(&list, i, &c, nullptr) == 0)
                        readCallback(&c, *s);
                }
            if (!getInt(&pulse, "max_callback_retries", s->maxCallbackRetries))
                ReduvoUtil::log(2, "max_callbacks is not present");
            if (!getInt(&pulse, "max_callback_attempts_per_report", s->maxCallbackAttemptsPerReport))
                ReduvoUtil::log(2, "max_callback_attempts_per_report is not present");
            if (!getLong(&pulse, "max_report_delay_seconds", s->maxReportDelaySecs))
                ReduvoUtil::log(2, "max_report_delay_seconds is not present");
            std::string url;
            // Required like the callback's uri_template, and likewise allowed to be empty.
            if (!getString(&pulse, "agent_report_url", url))
                throw Rejected{"agent_report_url is not present"};
            if (!url.empty())
                s->agentReportUrl = url;
            if (child(&record, "analytics", &analytics)) {
                if (!getBool(&analytics, "analytics_enabled", s->analyticsEnabled))
                    ReduvoUtil::log(2, "analytics_enabled is not present");
                if (!getInt(&analytics, "max_session_properties", s->maxSessionProperties))
                    ReduvoUtil::log(2, "max_session_properties is not present");
            }
            // Handed over only once everything has been read, so a throw at any point above leaves
            // settings null.
            settings = std::move(s);
        } catch (const Rejected& r) {
            reason = r.why;
        }
    }
    // Reached after a failed read, a rejection and a success alike, because Rejected is caught
    // above; both releases therefore stand once, here.
    avro_value_decref(&record);
    avro_value_iface_decref(iface);
    if (!settings)
        return refuse(reason);
    return settings;
}

} // namespace analytics
