// The analytics client's hot paths: writing one event into a session report (the report of a
// full session holds hundreds of them, encoded on the session queue while the application goes
// to the background) and the same event's keyed archive, written with every session save; then the
// facade's logEvent on the caller's thread, a whole session report of 1,000 events, a start of
// the agent up to its first session, a 10 KB JSON document turned into Avro, and the remote
// configuration's request encoded and a typical answer decoded.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "analytics/JsonToAvro.h"
#include "analytics/PulseSchemas.h"
#include "analytics/ReduvoPulseRequest.h"
#include "analytics/ReduvoPulseResponse.h"
#include "analytics/ReduvoPulseSettings.h"
#include "analytics/Reduvo.h"
#include "analytics/ReduvoEvent.h"
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoProtocolData.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace {

// A game event as the menus log it: a short name, a few parameters, timed.
std::shared_ptr<analytics::ReduvoEvent> typicalEvent() {
    const plat::Value params{{"mode", "tournament"},
                             {"level", 7},
                             {"opponent", "Computer (hard)"},
                             {"score", "11:9"},
                             {"duration", 183.5}};
    auto event = std::make_shared<analytics::ReduvoEvent>("match_finished", true, &params);
    event->setEnded(*event->started() + 183.5);
    return event;
}

void BM_EncodeConfigRequest(benchmark::State& state) {
    analytics::ReduvoPulseRequest::Fields f;
    f.projectKey = "PINGPONGKEY0123456789";
    f.bundleId = "net.example.pingpong";
    f.appVersion = "1.0";
    f.sdkVersion = 194;
    f.platform = 8;
    f.platformVersion = "9.3.5";
    f.hwMachine = "x86_64";
    f.vendorId = "0E9C1B1E-0000-4000-8000-000000000001";
    f.latitude = 48.1;
    f.longitude = 11.5;
    f.publisherUserId = "player";
    for (auto _ : state) {
        auto body = analytics::ReduvoPulseRequest::encode(f);
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BM_EncodeConfigRequest)->Unit(benchmark::kMicrosecond);

// Five partner callbacks, each on a plain event and a parameter trigger, with headers.
void BM_DecodeConfigResponse(benchmark::State& state) {
    plat::Value callbacks = plat::Value::array();
    for (int i = 0; i < 5; ++i)
        callbacks.push_back(
            {{"partner", "partner" + std::to_string(i)},
             {"events", plat::Value::array({"SMU_PAD", plat::Value{{"EventParameterCallbackTrigger",
                                                                      {{"event_name", "SMU_BAL"},
                                                                       {"event_parameter_name", "level"},
                                                                       {"event_parameter_values", {"1", "2", "3"}}}}}})},
             {"method", i % 2 ? "POST" : "GET"},
             {"uri_template", "https://partner.example/cb?e=%{event_name}&t=%{event_time_millis}&u=%{publisher_user_id}"},
             {"body_template", R"({"session":"%{session_duration_millis}"})"},
             {"max_redirects", 5},
             {"connect_timeout", 20},
             {"request_timeout", 20},
             {"callback_id", 1000 + i},
             {"headers", {{"map", {{"X-Partner-Key", "abcdef"}}}}}});
    const plat::Value doc{{"issued_at", 1700000000},
                          {"refresh_ttl", 3600},
                          {"expiration_ttl", 604800},
                          {"global_settings", {{"log_level", "OFF"}}},
                          {"pulse",
                           {{"callbacks", callbacks},
                            {"max_callback_retries", 3},
                            {"max_callback_attempts_per_report", 15},
                            {"max_report_delay_seconds", 600},
                            {"agent_report_url", "https://data.example/pcr.do"}}},
                          {"analytics", {{"analytics_enabled", true}, {"max_session_properties", 10}}}};
    const auto body = analytics::AVRORepresentationWithJSONSchemaData(doc.dump(), analytics::configResponseSchemaJson());
    if (!body) {
        state.SkipWithError("the typical answer does not fit the schema");
        return;
    }
    analytics::ReduvoPulseResponse parser;
    for (auto _ : state) {
        auto settings = parser.parsePulseResponse(*body, 1'700'000'000'000);
        benchmark::DoNotOptimize(settings);
    }
    state.counters["body_bytes"] = double(body->size());
}
BENCHMARK(BM_DecodeConfigResponse)->Unit(benchmark::kMicrosecond);

void BM_EncodeEventRecord(benchmark::State& state) {
    const auto event = typicalEvent();
    const double sessionStart = *event->started() - 60;
    std::string report;
    for (auto _ : state) {
        report.clear();
        event->appendRelativeToSessionStart(sessionStart, report);
        benchmark::DoNotOptimize(report.data());
    }
    state.counters["bytes"] = static_cast<double>(report.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * report.size()));
}
BENCHMARK(BM_EncodeEventRecord);

void BM_EncodeEventString(benchmark::State& state) {
    const std::string name(state.range(0), 'n');
    std::string data;
    for (auto _ : state) {
        data.clear();
        analytics::ReduvoProtocolData::appendString(name, data);
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(BM_EncodeEventString)->Arg(16)->Arg(300);

void BM_ArchiveEventRecord(benchmark::State& state) {
    const auto event = typicalEvent();
    size_t size = 0;
    for (auto _ : state) {
        const auto bytes = plat::KeyedArchiver::archivedData(event->encodeWithCoder());
        size = bytes->size();
        benchmark::DoNotOptimize(bytes->data());
    }
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ArchiveEventRecord);

// A season of matches: records with a union, an enum, an array and a map each.
const char* const kSeasonSchema = R"({"type":"record","name":"Season","fields":[
    {"name":"player","type":"string"},{"name":"since","type":"long"},
    {"name":"matches","type":{"type":"array","items":{"type":"record","name":"Match","fields":[
        {"name":"opponent","type":["null","string"]},
        {"name":"mode","type":{"type":"enum","name":"Mode","symbols":["PRACTICE","MATCH","TOURNAMENT"]}},
        {"name":"duration","type":"double"},
        {"name":"points","type":{"type":"array","items":"int"}},
        {"name":"extras","type":{"type":"map","values":"string"}}]}}}]})";

std::string seasonJson(size_t targetBytes) {
    std::string json = R"({"player":"Left hand","since":1700000000000,"matches":[)";
    for (int i = 0; json.size() < targetBytes - 200; ++i) {
        json += (i == 0 ? "" : ",");
        json += R"({"opponent":)" +
                (i % 3 == 0 ? std::string("null") : R"("Computer )" + std::to_string(i) + "\"") +
                R"(,"mode":")" + (i % 2 ? "MATCH" : "TOURNAMENT") + R"(","duration":)" +
                std::to_string(120 + i) +
                R"(.5,"points":[11,9,7,11,11],"extras":{"table":"blue","ball":"orange"}})";
    }
    return json + "]}";
}

void BM_JsonToAvro10KB(benchmark::State& state) {
    const std::string json = seasonJson(10 * 1024);
    size_t size = 0;
    for (auto _ : state) {
        const auto bytes = analytics::AVRORepresentationWithJSONSchemaData(json, kSeasonSchema);
        if (!bytes) {
            state.SkipWithError("the document did not convert");
            break;
        }
        size = bytes->size();
        benchmark::DoNotOptimize(bytes->data());
    }
    state.counters["json_bytes"] = static_cast<double>(json.size());
    state.counters["avro_bytes"] = static_cast<double>(size);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_JsonToAvro10KB);

constexpr const char* kKey = "BENCHKEY";

void freshAgent() {
    analytics::Reduvo::shutdown();
    analytics::ReduvoGlobalPersistentManager::purgeSharedInstance();
    std::error_code ec;
    std::filesystem::remove_all(analytics::ReduvoUtil::filePathDirectory(), ec);
}

// What the game pays per event: the forecast, the recording on the session queue and the
// journal write that keeps the event through a kill.
void BM_LogEvent(benchmark::State& state) {
    freshAgent();
    analytics::Reduvo::startSession(kKey);
    const plat::Value params{{"mode", "tournament"}, {"opponent", "7"}};
    for (auto _ : state)
        benchmark::DoNotOptimize(analytics::Reduvo::logEvent("match_finished", &params));
    analytics::Reduvo::endSession();
    freshAgent();
}
BENCHMARK(BM_LogEvent)->Unit(benchmark::kMicrosecond);

void BM_EncodeSessionReport1000(benchmark::State& state) {
    freshAgent();
    analytics::ReduvoGlobalVariableStorage::sharedInstance()->setApiKey(kKey);
    analytics::ReduvoSession session(kKey, std::string("1.0"), 1.7e9);
    const plat::Value params{{"mode", "tournament"}, {"level", "7"}, {"score", "11:9"}};
    for (int i = 0; i < 1000; ++i)
        session.recordEvent("event_" + std::to_string(i % 40), &params, i % 3 == 0);
    size_t size = 0;
    for (auto _ : state) {
        auto body = session.data();
        size = body->size();
        benchmark::DoNotOptimize(body->data());
    }
    state.counters["bytes"] = static_cast<double>(size);
    freshAgent();
}
BENCHMARK(BM_EncodeSessionReport1000)->Unit(benchmark::kMicrosecond);

// From startSession to a session that answers its identifier (the creation has run).
void BM_StartToFirstSession(benchmark::State& state) {
    freshAgent();
    for (auto _ : state) {
        analytics::Reduvo::startSession(kKey);
        benchmark::DoNotOptimize(analytics::Reduvo::getSessionID());
        state.PauseTiming();
        analytics::Reduvo::endSession();
        freshAgent();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartToFirstSession)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    std::string pattern = (std::filesystem::temp_directory_path() / "pingpong-bench-XXXXXX").string();
    const char* home = mkdtemp(pattern.data());
    if (!home)
        return 2;
    setenv("PINGPONG_HOME", home, 1);
    analytics::ReduvoUtil::setLogLevel(0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    freshAgent();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
