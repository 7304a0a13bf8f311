// The analytics client's hot paths: writing one event into a session report (the report of a
// full session holds hundreds of them, encoded on the session queue while the application goes
// to the background) and the same event's keyed archive, written with every session save; then the
// facade's logEvent on the caller's thread, a whole session report of 1,000 events, a start of
// the agent up to its first session, and a 10 KB JSON document turned into Avro.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "analytics/JsonToAvro.h"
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

// What the game pays per event: the forecast and the journal record that keeps the event through
// a kill; the recording itself runs on the session queue.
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
