// JSON from anywhere under a handful of schemas: the converter answers bytes or nothing, never
// crashes, leaks or recurses without end, and whatever it answers reads back under the same
// schema (avro-c's own reader) to the last byte.
#include <avro.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "analytics/JsonToAvro.h"

namespace {

// The first input byte picks one; the rest is the JSON text.
constexpr const char* kSchemas[] = {
    R"({"type":"record","name":"P","fields":[{"name":"s","type":"string"},{"name":"b","type":"bytes"},
        {"name":"i","type":"int"},{"name":"l","type":"long"},{"name":"f","type":"float"},
        {"name":"d","type":"double"},{"name":"t","type":"boolean"},{"name":"n","type":"null"}]})",
    R"({"type":"array","items":{"type":"record","name":"Match","fields":[
        {"name":"who","type":["null","string",{"type":"record","name":"Player","fields":[{"name":"id","type":"long"}]}]},
        {"name":"hand","type":{"type":"enum","name":"Hand","symbols":["FOREHAND","BACKHAND","SMASH"]}},
        {"name":"id","type":{"type":"fixed","name":"Id","size":4}},
        {"name":"points","type":{"type":"array","items":["int","double"]}},
        {"name":"tags","type":{"type":"map","values":["null",{"type":"map","values":"string"}]}}]}})",
    R"({"type":"record","name":"Node","fields":[{"name":"v","type":"int"},
        {"name":"kids","type":{"type":"array","items":"Node"}},{"name":"next","type":["null","Node"]}]})",
    R"({"type":"map","values":{"type":"array","items":["null","boolean","long","float","bytes"]}})",
};
constexpr size_t kSchemaCount = sizeof(kSchemas) / sizeof(kSchemas[0]);

void readsBack(const char* schemaText, const std::string& bytes) {
    avro_schema_t schema = nullptr;
    if (avro_schema_from_json_length(schemaText, std::string_view(schemaText).size(), &schema) != 0) {
        std::abort();
    }
    avro_value_iface_t* iface = avro_generic_class_from_schema(schema);
    avro_value_t value;
    avro_generic_value_new(iface, &value);
    avro_reader_t reader = avro_reader_memory(bytes.data(), static_cast<int64_t>(bytes.size()));
    const int read = avro_value_read(reader, &value);
    // A reader has no position of its own; an empty tail is what the last byte leaves.
    char extra = 0;
    const bool whole = read == 0 && avro_read(reader, &extra, 1) != 0;
    avro_reader_free(reader);
    avro_value_decref(&value);
    avro_value_iface_decref(iface);
    avro_schema_decref(schema);
    if (!whole) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const char* schema = kSchemas[data[0] % kSchemaCount];
    const std::string_view json(reinterpret_cast<const char*>(data + 1), size - 1);
    if (const auto bytes = analytics::AVRORepresentationWithJSONSchemaData(json, schema)) {
        readsBack(schema, *bytes);
    }
    return 0;
}
