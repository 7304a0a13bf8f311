#pragma once
// Turns a JSON document into the Avro binary encoding of a given schema. The JSON walks the
// schema: records by field name, arrays and maps member by member, unions by trying their
// branches in the schema's order (a record or map branch takes the JSON object's member named
// after the branch). Nothing of the client calls it; it serves integrators who keep their data
// as JSON. Callable from any thread.
#include <optional>
#include <string>
#include <string_view>

struct avro_obj_t;
struct avro_value;
struct json_t;

namespace analytics {

// The Avro binary encoding of `json` (an object or array; text after the first complete value is
// ignored) under the schema whose JSON text is `schemaJson`, or nullopt when either text does not
// parse or the document does not fit the schema.
std::optional<std::string> AVRORepresentationWithJSONSchemaData(std::string_view json,
                                                                std::string_view schemaJson);

// Nesting deeper than this (records, arrays, maps and unions inside each other) is refused, so a
// recursive schema fed a hostile document cannot exhaust the stack.
inline constexpr int kMaxAvroNesting = 100;

// Fills `value` (a generic value of `schema`) from `json`; answers 0 on success and 1 on failure,
// having written the reason to the standard error stream.
int json_to_avro_value(avro_obj_t* schema, json_t* json, avro_value* value);

} // namespace analytics
