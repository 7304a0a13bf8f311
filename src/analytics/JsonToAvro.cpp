/*
 * Turns a JSON document into Avro binary, led by an Avro schema that is itself JSON text.
 * AVRORepresentationWithJSONSchemaData parses both, makes an empty generic value of the schema's
 * class, has convert fill it, then writes it into a buffer of the measured size. convert walks
 * schema and JSON together and calls itself through the record, map, array and union helpers; 0
 * means converted, and the first 1 ends the walk except inside a union, where the next branch is
 * tried. Refusals go through say, to standard error or to a per-thread buffer while a union tries
 * its branches.
 */
#include "analytics/JsonToAvro.h"
#include "platform/StandardStreams.h"

#include <avro.h>
#include <jansson.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

namespace analytics {

namespace {

constexpr const char* kSchemaDoesNotMatch = "ERROR: Avro schema does not match JSON";
constexpr const char* kExpectingString = "ERROR: Expecting JSON string for Avro string, got something else";
constexpr const char* kExpectingInt = "ERROR: Expecting JSON integer for Avro int, got something else";
constexpr const char* kExpectingLong = "ERROR: Expecting JSON integer for Avro long, got something else";
constexpr const char* kExpectingFloat = "ERROR: Expecting JSON real for Avro float, got something else";
constexpr const char* kExpectingDouble = "ERROR: Expecting JSON real for Avro double, got something else";
constexpr const char* kExpectingBoolean =
    "ERROR: Expecting JSON boolean for Avro boolean, got something else";
constexpr const char* kExpectingNull = "ERROR: Expecting JSON null for Avro null, got something else";
constexpr const char* kExpectingRecord = "ERROR: Expecting JSON object for Avro record, got something else";
constexpr const char* kExpectingEnum =
    "ERROR: Expecting JSON integer os string for Avro enum, got something else";
constexpr const char* kExpectingFixed = "ERROR: Expecting JSON string for Avro fixed, got something else";
constexpr const char* kSettingFixedFailed = "ERROR: Setting Avro fixed value FAILED";
constexpr const char* kExpectingMap = "ERROR: Expecting JSON object for Avro map, got something else";
constexpr const char* kExpectingArray = "ERROR: Expecting JSON array for Avro array, got something else";
constexpr const char* kNoUnionBranch = "ERROR: No type in the Avro union matched the JSON type we got";
constexpr const char* kUnknownType = "ERROR: Unknown type: %d";
// The placeholders must match what failf is given, because the format arrives there as a plain
// pointer. PRId64 takes an int64_t, hence the casts from json_int_t at the calls.
constexpr const char* kIntOutOfRange = "ERROR: JSON integer %" PRId64 " does not fit an Avro int";
constexpr const char* kFloatOutOfRange = "ERROR: JSON real %g does not fit an Avro float";
constexpr const char* kUnknownEnumIndex = "ERROR: Avro enum has no symbol number %" PRId64;
constexpr const char* kUnknownEnumSymbol = "ERROR: Avro enum has no symbol \"%s\"";
constexpr const char* kTooDeep = "ERROR: JSON nested deeper than %d levels";

// While union branches are tried, their refusals are held back: a branch that fits makes them
// noise, and only a union that fits no branch prints why each branch failed.
thread_local std::string* heldMessages = nullptr;

// With nested unions the line goes to the innermost one's buffer, which hands it outwards only if
// that union fits no branch.
void say(const std::string& line) {
    if (heldMessages != nullptr) {
        *heldMessages += line;
        *heldMessages += '\n';
        return;
    }
    plat::writeLine(plat::StandardStream::Error, line);
}

// Returns the failure code so that a converter can report and leave in one statement.
int fail(const char* message) {
    say(message);
    return 1;
}

template <typename... Args> int failf(const char* format, Args... args) {
    // snprintf cuts a longer line to 511 characters and still terminates it, so a very long enum
    // symbol from the JSON cannot overrun the buffer.
    char line[512];
    std::snprintf(line, sizeof line, format, args...);
    say(line);
    return 1;
}

// A link names a schema defined further out (how recursive schemas are written); its value
// behaves as the target's.
avro_schema_t resolved(avro_schema_t schema) {
    // Loops because a link's target may be a link too; a null schema comes back as null.
    while (schema != nullptr && is_avro_link(schema)) {
        schema = avro_schema_link_target(schema);
    }
    return schema;
}

int convert(avro_schema_t schema, json_t* json, avro_value_t* value, int depth);

// Accepts the symbol's position or its name. With three symbols, 0 to 2 are taken and 3 is
// refused.
int convertEnum(avro_schema_t schema, json_t* json, avro_value_t* value) {
    const int symbols = avro_schema_enum_number_of_symbols(schema);
    if (json_is_integer(json)) {
        const json_int_t index = json_integer_value(json);
        // Compared at full width before the cast to int: 4294967296 would otherwise be cut to 0
        // and pass as the first symbol.
        if (index < 0 || index >= symbols) {
            return failf(kUnknownEnumIndex, static_cast<int64_t>(index));
        }
        avro_value_set_enum(value, static_cast<int>(index));
        return 0;
    }
    if (json_is_string(json)) {
        // An unknown symbol must not quietly become the first one.
        const int index = avro_schema_enum_get_by_name(schema, json_string_value(json));
        if (index < 0 || index >= symbols) {
            return failf(kUnknownEnumSymbol, json_string_value(json));
        }
        avro_value_set_enum(value, index);
        return 0;
    }
    return fail(kExpectingEnum);
}

// The schema's fields lead, so members of the object that the schema does not name are ignored. A
// missing member makes json_object_get return a null pointer, which convert refuses: an optional
// field still has to be present as an explicit JSON null.
int convertRecord(avro_schema_t schema, json_t* json, avro_value_t* value, int depth) {
    if (!json_is_object(json)) {
        return fail(kExpectingRecord);
    }
    const size_t fields = avro_schema_record_size(schema);
    for (size_t i = 0; i < fields; ++i) {
        const char* name = avro_schema_record_field_name(schema, static_cast<int>(i));
        avro_schema_t fieldSchema = avro_schema_record_field_get_by_index(schema, static_cast<int>(i));
        avro_value_t field;
        // The field is a view into the record's own storage, so filling it fills the record and it
        // needs no release of its own.
        if (name == nullptr || avro_value_get_by_index(value, i, &field, nullptr) != 0) {
            return fail(kSchemaDoesNotMatch);
        }
        if (convert(fieldSchema, json_object_get(json, name), &field, depth + 1) != 0) {
            return 1;
        }
    }
    return 0;
}

int convertMap(avro_schema_t schema, json_t* json, avro_value_t* value, int depth) {
    if (!json_is_object(json)) {
        return fail(kExpectingMap);
    }
    avro_schema_t values = avro_schema_map_values(schema);
    // An empty object runs no step and leaves an empty map, which is a success.
    for (void* it = json_object_iter(json); it != nullptr; it = json_object_iter_next(json, it)) {
        avro_value_t entry;
        if (avro_value_add(value, json_object_iter_key(it), &entry, nullptr, nullptr) != 0) {
            return fail(kSchemaDoesNotMatch);
        }
        if (convert(values, json_object_iter_value(it), &entry, depth + 1) != 0) {
            return 1;
        }
    }
    return 0;
}

int convertArray(avro_schema_t schema, json_t* json, avro_value_t* value, int depth) {
    if (!json_is_array(json)) {
        return fail(kExpectingArray);
    }
    avro_schema_t items = avro_schema_array_items(schema);
    const size_t count = json_array_size(json);
    for (size_t i = 0; i < count; ++i) {
        avro_value_t item;
        // Append grows the array by one element and hands back that element to be filled by the
        // convert below.
        if (avro_value_append(value, &item, nullptr) != 0) {
            return fail(kSchemaDoesNotMatch);
        }
        if (convert(items, json_array_get(json, i), &item, depth + 1) != 0) {
            return 1;
        }
    }
    return 0;
}

// The first branch in schema order that converts wins. For ["int", "long"], 5 becomes an int,
// while 3000000000 is refused by the int branch and taken by the long one. When no branch fits,
// the value is left on whichever was selected last, so the caller has to discard it.
int tryBranches(avro_schema_t schema, json_t* json, avro_value_t* value, int depth) {
    const size_t branches = avro_schema_union_size(schema);
    for (size_t i = 0; i < branches; ++i) {
        avro_schema_t branch = avro_schema_union_branch(schema, static_cast<int>(i));
        // The link is followed only to learn whether the branch needs unwrapping; convert gets the
        // branch itself and follows the link again.
        avro_schema_t target = resolved(branch);
        avro_value_t branchValue;
        if (target == nullptr || avro_value_set_branch(value, static_cast<int>(i), &branchValue) != 0) {
            continue;
        }
        // Records and maps arrive wrapped in an object naming the branch.
        json_t* given = json;
        // For a record named Foo the JSON is {"Foo": {...}}, for a map {"map": {...}}. Without
        // that member the branch gets a null pointer and is refused. Other branches see the JSON
        // unchanged.
        if (is_avro_record(target) || is_avro_map(target)) {
            given = json_is_object(json) ? json_object_get(json, avro_schema_type_name(target)) : nullptr;
        }
        if (convert(branch, given, &branchValue, depth + 1) == 0) {
            return 0;
        }
    }
    return 1;
}

// Gives this union a buffer of its own for the refusals of its branches. On success the buffer is
// dropped with its text.
int convertUnion(avro_schema_t schema, json_t* json, avro_value_t* value, int depth) {
    std::string held;
    std::string* const outer = heldMessages;
    heldMessages = &held;
    const int result = tryBranches(schema, json, value, depth);
    // Restored before anything is said: the text must reach the enclosing union or standard error,
    // and the pointer must not outlive the local buffer.
    heldMessages = outer;
    if (result == 0) {
        return 0;
    }
    // The buffer can be empty even though every branch failed, since a string branch given an
    // object without its "string" member refuses without a message; pop_back on an empty string is
    // undefined.
    if (!held.empty()) {
        held.pop_back(); // say() ends the line again
        say(held);
    }
    return fail(kNoUnionBranch);
}

int convert(avro_schema_t schema, json_t* json, avro_value_t* value, int depth) {
    // A null pointer means an absent member, not a JSON null, which is a real json_t and reaches
    // the switch.
    if (json == nullptr || schema == nullptr) {
        return fail(kSchemaDoesNotMatch);
    }
    // Bounds the recursion and so the stack. Depth starts at 0 and the limit itself is still
    // allowed; a union uses a level of its own, so a record inside a union field lies two levels
    // below the outer record.
    if (depth > kMaxAvroNesting) {
        return failf(kTooDeep, kMaxAvroNesting);
    }
    switch (avro_typeof(schema)) {
    case AVRO_STRING: {
        json_t* text = json;
        // A string may come bare or wrapped as {"string": "..."}, also outside a union.
        if (json_is_object(json)) {
            text = json_object_get(json, avro_schema_type_name(schema));
            if (text == nullptr) {
                return 1;
            }
        }
        if (!json_is_string(text)) {
            return fail(kExpectingString);
        }
        // avro-c counts the terminating NUL in a string's size, so "ab" is passed as 3. Bytes and
        // fixed values below take the bare length.
        avro_value_set_string_len(value, json_string_value(text), json_string_length(text) + 1);
        return 0;
    }
    // The string's UTF-8 bytes are stored as they stand, so "é" gives two bytes.
    case AVRO_BYTES: {
        if (!json_is_string(json)) {
            return fail(kExpectingString);
        }
        // avro-c copies the bytes; the setter's pointer is not const only by its signature.
        avro_value_set_bytes(value, const_cast<char*>(json_string_value(json)), json_string_length(json));
        return 0;
    }
    case AVRO_INT32: {
        if (!json_is_integer(json)) {
            return fail(kExpectingInt);
        }
        const json_int_t number = json_integer_value(json);
        // Checked before narrowing: 2147483648 would not survive the cast. The refusal also lets a
        // union move on to a long branch.
        if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
            return failf(kIntOutOfRange, static_cast<int64_t>(number));
        }
        avro_value_set_int(value, static_cast<int32_t>(number));
        return 0;
    }
    case AVRO_INT64:
        if (!json_is_integer(json)) {
            return fail(kExpectingLong);
        }
        avro_value_set_long(value, static_cast<int64_t>(json_integer_value(json)));
        return 0;
    case AVRO_FLOAT:
        // Only a JSON real will do: 1.0 is accepted, 1 is an integer to jansson and is refused.
        // The same holds for double.
        if (!json_is_real(json)) {
            return fail(kExpectingFloat);
        }
        // Beyond the float's range the conversion is undefined, and no JSON number means infinity.
        if (std::fabs(json_real_value(json)) > std::numeric_limits<float>::max()) {
            return failf(kFloatOutOfRange, json_real_value(json));
        }
        avro_value_set_float(value, static_cast<float>(json_real_value(json)));
        return 0;
    case AVRO_DOUBLE:
        if (!json_is_real(json)) {
            return fail(kExpectingDouble);
        }
        avro_value_set_double(value, json_real_value(json));
        return 0;
    case AVRO_BOOLEAN:
        if (!json_is_boolean(json)) {
            return fail(kExpectingBoolean);
        }
        avro_value_set_boolean(value, json_is_true(json) ? 1 : 0);
        return 0;
    case AVRO_NULL:
        if (!json_is_null(json)) {
            return fail(kExpectingNull);
        }
        avro_value_set_null(value);
        return 0;
    case AVRO_RECORD:
        return convertRecord(schema, json, value, depth);
    case AVRO_ENUM:
        return convertEnum(schema, json, value);
    case AVRO_FIXED: {
        if (!json_is_string(json)) {
            return fail(kExpectingFixed);
        }
        // avro-c refuses a length other than the schema's fixed size, so this result is the length
        // check: "abc" fails for a size of 4.
        if (avro_value_set_fixed(value, const_cast<char*>(json_string_value(json)),
                                 json_string_length(json)) != 0) {
            return fail(kSettingFixedFailed);
        }
        return 0;
    }
    case AVRO_MAP:
        return convertMap(schema, json, value, depth);
    case AVRO_ARRAY:
        return convertArray(schema, json, value, depth);
    case AVRO_UNION:
        return convertUnion(schema, json, value, depth);
    case AVRO_LINK:
        // The depth stays the same because resolved never returns a link, so this adds just one
        // call.
        return convert(resolved(schema), json, value, depth);
    default:
        return failf(kUnknownType, static_cast<int>(avro_typeof(schema)));
    }
}

struct JsonRelease {
    void operator()(json_t* json) const { json_decref(json); }
};
// avro_schema_t is already a pointer to avro_obj_t, so the unique_ptr is declared on the pointee.
struct SchemaRelease {
    void operator()(avro_obj_t* schema) const { avro_schema_decref(schema); }
};
struct ClassRelease {
    void operator()(avro_value_iface_t* iface) const { avro_value_iface_decref(iface); }
};
// Frees the writer only; the memory it wrote to belongs to the string.
struct WriterRelease {
    void operator()(avro_writer_t writer) const { avro_writer_free(writer); }
};
// A generic value owns its storage; decref frees it.
struct OwnedValue {
    avro_value_t value{};
    // Set once avro_generic_value_new has succeeded. Before that the value has no interface for
    // decref to go through.
    bool live = false;
    ~OwnedValue() {
        if (live) {
            avro_value_decref(&value);
        }
    }
};

} // namespace

// The value must have been made from this same schema, as fields and branches are addressed by the
// schema's indexes. After a failure it may be partly filled.
int json_to_avro_value(avro_obj_t* schema, json_t* json, avro_value* value) {
    return convert(schema, json, value, 0);
}

// Any failure gives nullopt, never partial bytes. The owners are declared in the order they depend
// on each other, so the value is released before its class, and the class before the schema.
std::optional<std::string> AVRORepresentationWithJSONSchemaData(std::string_view json,
                                                                std::string_view schemaJson) {
    json_error_t jsonError;
    // Parsing stops after the first complete value, so text behind it is ignored. The top level
    // must be an object or array; jansson refuses a bare 5 here.
    const std::unique_ptr<json_t, JsonRelease> document(
        json_loadb(json.data(), json.size(), JSON_DISABLE_EOF_CHECK, &jsonError));
    if (!document) {
        return std::nullopt;
    }
    avro_schema_t rawSchema = nullptr;
    if (avro_schema_from_json_length(schemaJson.data(), schemaJson.size(), &rawSchema) != 0 ||
        rawSchema == nullptr) {
        return std::nullopt;
    }
    const std::unique_ptr<avro_obj_t, SchemaRelease> schema(rawSchema);
    const std::unique_ptr<avro_value_iface_t, ClassRelease> valueClass(
        avro_generic_class_from_schema(schema.get()));
    if (!valueClass) {
        return std::nullopt;
    }
    OwnedValue value;
    if (avro_generic_value_new(valueClass.get(), &value.value) != 0) {
        return std::nullopt;
    }
    value.live = true;
    if (json_to_avro_value(schema.get(), document.get(), &value.value) != 0) {
        return std::nullopt;
    }
    // The buffer is sized from the encoding itself: Avro can be longer than the JSON it came from.
    size_t size = 0;
    if (avro_value_sizeof(&value.value, &size) != 0) {
        return std::nullopt;
    }
    std::string bytes(size, '\0');
    const std::unique_ptr<avro_writer_t_, WriterRelease> writer(
        avro_writer_memory(bytes.data(), static_cast<int64_t>(bytes.size())));
    // The position must equal the measured size, or the result would carry leftover zero bytes at
    // its end. As an example, the string "ab" measures 3: one length byte and two characters.
    if (!writer || avro_value_write(writer.get(), &value.value) != 0 ||
        avro_writer_tell(writer.get()) != static_cast<int64_t>(size)) {
        return std::nullopt;
    }
    // These are the bare encoded bytes, without the schema, so a reader needs the schema from
    // elsewhere.
    return bytes;
}

} // namespace analytics
