#pragma once
// ConfigResponse bodies for the remote-configuration tests, written as JSON documents and turned
// into Avro by the client's own JSON-to-Avro converter under the schema file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/JsonToAvro.h"
#include "analytics/PulseSchemas.h"
#include "platform/Value.h"

namespace analytics::test {

inline plat::Value triggerJson(const std::string& event, const std::string& param,
                               const std::vector<std::string>& values) {
    return {{"EventParameterCallbackTrigger",
             {{"event_name", event}, {"event_parameter_name", param}, {"event_parameter_values", values}}}};
}

// events: plain names (strings) and triggerJson() objects; an empty body is none (null).
inline plat::Value callbackJson(int64_t id, const std::string& method, const std::string& uri,
                                const std::string& body, const std::vector<plat::Value>& events,
                                int maxRedirects = 5) {
    return {{"partner", "p"},
            {"events", events},
            {"method", method},
            {"uri_template", uri},
            {"body_template", body.empty() ? plat::Value(nullptr) : plat::Value(body)},
            {"max_redirects", maxRedirects},
            {"connect_timeout", 20},
            {"request_timeout", 20},
            {"callback_id", id},
            {"headers", nullptr}};
}

// One callback on "SMU_PAD" with the parameter level 7 or 8.
inline plat::Value configResponseJson(const std::string& reportUrl = "http://127.0.0.1:1/pcr.do") {
    plat::Value callbacks = plat::Value::array();
    callbacks.push_back(callbackJson(1, "GET", "https://a.example/cb?e=%{event_name}&u=%{publisher_user_id}", "",
                                     {triggerJson("SMU_PAD", "level", {"7", "8"})}));
    return {{"issued_at", 1700000000},
            {"refresh_ttl", 3600},
            {"expiration_ttl", 604800},
            {"global_settings", {{"log_level", "WARN"}}},
            {"pulse",
             {{"callbacks", callbacks},
              {"max_callback_retries", 3},
              {"max_callback_attempts_per_report", 15},
              {"max_report_delay_seconds", 600},
              {"agent_report_url", reportUrl}}},
            {"analytics", {{"analytics_enabled", false}, {"max_session_properties", 12}}}};
}

inline std::string configResponse(const plat::Value& doc) {
    const auto bytes = AVRORepresentationWithJSONSchemaData(doc.dump(), configResponseSchemaJson());
    if (!bytes)
        ADD_FAILURE() << "the document does not fit the ConfigResponse schema: " << doc.dump();
    return bytes.value_or("");
}

} // namespace analytics::test
