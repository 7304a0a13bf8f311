#pragma once
// The Avro schemas of the remote configuration, kept as JSON files under schemas/ and compiled
// in as text; avro-c parses them when the request or the response is first handled.
namespace analytics {

const char* configRequestSchemaJson();
const char* configResponseSchemaJson();

} // namespace analytics
