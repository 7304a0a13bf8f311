#pragma once
// ConfigResponse bodies for the remote-configuration tests, written as JSON documents and turned
// into Avro by the client's own JSON-to-Avro converter under the schema file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SessionReportDecoder.h"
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
    callbacks.push_back(callbackJson(1, "GET", "https://a.example/cb?e=%{event_name}&u=%{publisher_user_id}",
                                     "", {triggerJson("SMU_PAD", "level", {"7", "8"})}));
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

// One attempt of a callback report, as the service reads it, with its record and invocation.
struct ReportedAttempt {
    int64_t callbackId = 0;
    int attemptNumber = 0;
    bool finalAttempt = false;
    int httpStatus = 0;
    int requestState = 0;
    std::string url;       // the record's substituted URL
    std::string eventName; // the invocation's
    int64_t sessionId = 0, sessionOffset = 0;
    int occurrence = 0; // the invocation's event occurrence (a custom event's log id)
    std::string block;  // the bytes of the invocation's block that carried it
};

// Every attempt a callback report body carries, in order; throws on a body that does not read
// to its checksum.
inline std::vector<ReportedAttempt> reportedAttempts(const std::string& body) {
    FieldReader r(body);
    r.ushort();
    r.ushort();
    r.int64();   // built at
    r.string();  // API key
    r.string();  // application version
    r.ushort();  // agent version
    r.ushort();  // platform
    r.string();  // system version
    r.boolean(); // ad tracking limited
    for (int n = r.ushort(); n > 0; --n) {
        r.ushort();
        r.string();
    }
    r.ushort();
    r.ushort();
    r.string(); // vendor identifier
    std::vector<ReportedAttempt> out;
    for (int triggers = r.ushort(); triggers > 0; --triggers) {
        const size_t blockStart = r.offset();
        const size_t blockFirst = out.size();
        r.ushort(); // trigger type
        const int64_t session = r.int64();
        const int64_t offset = r.int64();
        r.boolean(); // event trigger
        const int occurrence = r.ushort();
        const std::string event = r.string();
        for (int records = r.ushort(); records > 0; --records) {
            const int64_t callbackId = r.int64();
            const std::string url = r.string();
            for (int attempts = r.ushort(); attempts > 0; --attempts) {
                ReportedAttempt a;
                a.callbackId = callbackId;
                a.url = url;
                a.eventName = event;
                a.sessionId = session;
                a.sessionOffset = offset;
                a.occurrence = occurrence;
                a.attemptNumber = r.ushort();
                r.int64();
                r.int64();
                a.finalAttempt = r.boolean();
                a.httpStatus = r.ushort();
                a.requestState = r.ushort();
                if (a.httpStatus < 200 || a.httpStatus >= 400)
                    r.string(); // response body
                r.ushort();     // redirects
                r.int32();      // duration
                out.push_back(a);
            }
        }
        const std::string block = body.substr(blockStart, r.offset() - blockStart);
        for (size_t i = blockFirst; i < out.size(); ++i)
            out[i].block = block;
    }
    r.int32(); // CRC-32
    if (!r.atEnd())
        throw std::runtime_error("bytes after the callback report's checksum");
    return out;
}

inline std::string configResponse(const plat::Value& doc) {
    const auto bytes = AVRORepresentationWithJSONSchemaData(doc.dump(), configResponseSchemaJson());
    if (!bytes)
        ADD_FAILURE() << "the document does not fit the ConfigResponse schema: " << doc.dump();
    return bytes.value_or("");
}

} // namespace analytics::test
