// The analytics client's hot paths: writing one event into a session report (the report of a
// full session holds hundreds of them, encoded on the session queue while the application goes
// to the background) and the same event's keyed archive, written with every session save; then the
// facade's logEvent on the caller's thread, a whole session report of 1,000 events, a start of
// the agent up to its first session, a 10 KB JSON document turned into Avro, 1,000 stored
// reports uploaded to a loopback service, and the remote configuration's request encoded and a
// typical answer decoded.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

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
#include "analytics/upload/ReduvoDataSender.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/Application.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace {

// A game event as the menus log it: a short name, a few parameters, timed.
std::shared_ptr<analytics::ReduvoEvent> typicalEvent() {
    // The duration of 183.5 matches the gap between start and end set below, so the parameter and
    // the event's own timing agree.
    const plat::Value params{{"mode", "tournament"},
                             {"level", 7},
                             {"opponent", "Computer (hard)"},
                             {"score", "11:9"},
                             {"duration", 183.5}};
    auto event = std::make_shared<analytics::ReduvoEvent>("match_finished", true, &params);
    // Needs a start time already set by the constructor, since the optional-like result is
    // dereferenced unchecked. Ending it at start + 183.5 gives the encoders a finished timed event
    // without the benchmark waiting for one.
    event->setEnded(*event->started() + 183.5);
    return event;
}

// The fields are filled once before the loop, so an iteration pays for encoding the body and
// releasing it, not for assembling the input.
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
    // The index varies the entries: 0, 2 and 4 use GET, 1 and 3 use POST, and the callback ids run
    // from 1000 to 1004. Each events array mixes a bare string with an object, so both branches of
    // that union are met in every callback.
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
    // The JSON is turned into the binary answer once, ahead of the loop, so the timing covers the
    // parser alone and not the schema conversion.
    const auto body = analytics::AVRORepresentationWithJSONSchemaData(doc.dump(), analytics::configResponseSchemaJson());
    // An empty result means the document and the schema no longer match, for example after a field
    // was renamed in one of them. Returning here keeps the loop from dereferencing it.
    if (!body) {
        state.SkipWithError("the typical answer does not fit the schema");
        return;
    }
    // One parser serves every iteration, so its construction is not timed, and whatever it may
    // keep between calls carries over.
    analytics::ReduvoPulseResponse parser;
    for (auto _ : state) {
        // The second argument is the answer's issued_at of 1700000000 times 1000, the same instant
        // in milliseconds, so the answer is read as if it had just been issued.
        auto settings = parser.parsePulseResponse(*body, 1'700'000'000'000);
        benchmark::DoNotOptimize(settings);
    }
    state.counters["body_bytes"] = double(body->size());
}
BENCHMARK(BM_DecodeConfigResponse)->Unit(benchmark::kMicrosecond);

void BM_EncodeEventRecord(benchmark::State& state) {
    const auto event = typicalEvent();
    // Places the event 60 seconds into its session. With the duration of 183.5 it ends at 243.5 on
    // the session's clock.
    const double sessionStart = *event->started() - 60;
    std::string report;
    for (auto _ : state) {
        // The append call adds to the string, so without the clear the report would grow by one
        // record per iteration. Clearing normally keeps the capacity, so after the first pass the
        // buffer's growth drops out of the measurement.
        report.clear();
        event->appendRelativeToSessionStart(sessionStart, report);
        benchmark::DoNotOptimize(report.data());
    }
    // The buffer still holds the last iteration's record, so its size is that of exactly one
    // event. The throughput below multiplies it by the iteration count, which holds because every
    // pass encodes the same event.
    state.counters["bytes"] = static_cast<double>(report.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * report.size()));
}
BENCHMARK(BM_EncodeEventRecord);

void BM_EncodeEventString(benchmark::State& state) {
    // Parentheses choose the constructor taking a count and a character: an argument of 16 gives
    // sixteen n's. Braces would ask for a list of characters instead.
    const std::string name(state.range(0), 'n');
    std::string data;
    for (auto _ : state) {
        data.clear();
        analytics::ReduvoProtocolData::appendString(name, data);
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(BM_EncodeEventString)->Arg(16)->Arg(300);

// Both steps are timed: the event's conversion into a coder value and the archiving of that value
// into bytes. The event itself is made once, outside the loop.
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

// Builds a document for kSeasonSchema that ends just below targetBytes, which must be at least 200
// because the subtraction is unsigned. For 10,240 the loop adds matches until the text reaches
// 10,040 characters; a match takes well under 200, so the last one and the closing brackets still
// fit.
std::string seasonJson(size_t targetBytes) {
    std::string json = R"({"player":"Left hand","since":1700000000000,"matches":[)";
    for (int i = 0; json.size() < targetBytes - 200; ++i) {
        json += (i == 0 ? "" : ",");
        // The index varies the branches: match 0 has a null opponent, TOURNAMENT and a duration of
        // 120.5, match 1 has "Computer 1", MATCH and 121.5. Every third opponent is null, so both
        // sides of the union are exercised.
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
            // SkipWithError only marks the run as failed and does not leave the loop, hence the
            // break before the empty result is dereferenced.
            state.SkipWithError("the document did not convert");
            break;
        }
        size = bytes->size();
        benchmark::DoNotOptimize(bytes->data());
    }
    state.counters["json_bytes"] = static_cast<double>(json.size());
    state.counters["avro_bytes"] = static_cast<double>(size);
    // Throughput counts the JSON read, not the Avro written, so it stays comparable if the encoded
    // size changes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_JsonToAvro10KB);

// Used both for starting the agent and for the sessions built directly, so all the agent
// benchmarks run under one key.
constexpr const char* kKey = "BENCHKEY";

// Brings the agent back to a state with nothing in memory or on disk. The order matters: the agent
// is shut down and the persistent manager dropped before the directory goes, so files are not
// removed under a running agent. The error code keeps a failed removal from throwing. Benchmarks
// call it before and after their work so that stored sessions do not leak from one into the next.
void freshAgent() {
    analytics::Reduvo::shutdown();
    analytics::ReduvoGlobalPersistentManager::purgeSharedInstance();
    std::error_code ec;
    std::filesystem::remove_all(analytics::ReduvoUtil::filePathDirectory(), ec);
}

// What the game pays per event: the forecast and the journal record that keeps the event through
// a kill; the recording itself runs on the session queue.
void BM_LogEvent(benchmark::State& state) {
    // All iterations log into a single session, started and ended off the clock, so the cost of a
    // start is not spread over the events.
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
    // The session below is constructed directly, without Reduvo::startSession, so the key is put
    // into the global storage by hand.
    analytics::ReduvoGlobalVariableStorage::sharedInstance()->setApiKey(kKey);
    analytics::ReduvoSession session(kKey, std::string("1.0"), 1.7e9);
    const plat::Value params{{"mode", "tournament"}, {"level", "7"}, {"score", "11:9"}};
    // Forty names recur 25 times each, event_0 to event_39, so the report holds repeated names as
    // a long session would. The last argument is true for every third event, 334 of the 1,000.
    for (int i = 0; i < 1000; ++i)
        session.recordEvent("event_" + std::to_string(i % 40), &params, i % 3 == 0);
    size_t size = 0;
    for (auto _ : state) {
        // No events are recorded inside the loop, so each pass encodes the same 1,000 from
        // scratch.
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
        // Ending the session and wiping its files stay off the clock, yet must happen every time:
        // otherwise the next start would find the previous session's leftovers and no longer be a
        // first one.
        state.PauseTiming();
        analytics::Reduvo::endSession();
        freshAgent();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartToFirstSession)->Unit(benchmark::kMicrosecond);

// 1,000 stored session reports of 20 events each, from the first pass to the last
// acknowledgement by a loopback service that answers at once: reports per second, and the
// process's peak resident memory (the payloads are read from their files batch by batch).
void BM_Upload1000StoredReports(benchmark::State& state) {
    httplib::Server server;
    server.Post("/aas.do", [&](const httplib::Request&, httplib::Response& res) {
        // The length of 12 is given explicitly because the answer contains zero bytes; built from
        // the literal alone, the string would stop after the first two.
        res.set_content(std::string("\x01\x1e\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00", 12),
                        "application/octet-stream");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    // The server's stop() has an effect only once it is running, so waiting here makes sure the
    // stop and join at the end cannot miss it.
    while (!server.is_running())
        std::this_thread::yield();

    std::vector<std::string> reports;
    const plat::Value params{{"mode", "tournament"}, {"level", "7"}, {"score", "11:9"}};
    // The reports are encoded once and reused by every iteration. Start times one second apart,
    // from 1.7e9 to 1.7e9 + 999, make each a session of its own.
    for (int i = 0; i < 1000; ++i) {
        analytics::ReduvoSession s(kKey, std::string("1.0"), 1.7e9 + i);
        for (int e = 0; e < 20; ++e)
            s.recordEvent("event_" + std::to_string(e), &params, false);
        reports.push_back(*s.data());
    }
    size_t bytes = 0;
    for (const auto& r : reports)
        bytes += r.size();
    for (auto _ : state) {
        // Everything up to the resume is preparation: an empty agent directory, a new sender on
        // its own queue, and the 1,000 reports put in its store. The delegate comes last, because
        // the reports are only stored while it is absent; set earlier, uploads could begin before
        // the clock runs.
        state.PauseTiming();
        freshAgent();
        analytics::ReduvoGlobalVariableStorage::sharedInstance()->setApiKey(kKey);
        analytics::ReduvoNetworkUtil::setServerURL("http://127.0.0.1:" + std::to_string(port) + "/aas.do");
        auto queue = std::make_shared<plat::DispatchQueue>("bench uploader");
        analytics::ReduvoDataSender::setupInstanceWithQueue(queue, nullptr);
        auto sender = analytics::ReduvoDataSender::instance();
        for (const auto& r : reports)
            sender->sendSessionsData(r); // no session yet: stored only
        // This pointer lives to the end of the iteration, so the session outlasts the upload
        // however the sender refers to it.
        auto envelopes = std::make_shared<analytics::ReduvoSession>(kKey, std::string("1.0"), 1.7e9);
        sender->setDataSenderDelegate(envelopes);
        state.ResumeTiming();
        // The announced network change is what sets the sender going on its stored reports, so the
        // clock starts right before it.
        plat::NotificationCenter::defaultCenter().post(analytics::ReduvoNetworkUtil::kNetworkStatusChangedNotification);
        // Both counts have to reach zero: between batches no task may be running while reports
        // remain, and the store alone does not speak for requests under way. Polling adds about a
        // millisecond at most to a run of 1,000 uploads.
        while (sender->runningTaskCount() > 0 || sender->storedReportCount() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.PauseTiming();
        analytics::ReduvoDataSender::cleanup();
        // Dropping the local handle here keeps the sender's destruction, if this is the last
        // reference, inside the pause.
        sender.reset();
        state.ResumeTiming();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // A rate counter is divided by the measured time: two iterations lasting one second together
    // give 2,000 reports per second.
    state.counters["reports_per_s"] =
        benchmark::Counter(double(reports.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["report_bytes"] = double(bytes) / double(reports.size());
    // Linux reports ru_maxrss in kilobytes, hence the division. It is the peak of the whole
    // process, so it includes the reports held in memory here and any benchmark that ran earlier.
    state.counters["peak_rss_MB"] = double(usage.ru_maxrss) / 1024.0;
    // The serving thread returns from listening only after the stop, so joining first would block
    // forever. The address then goes back to the refused port set in main, as this server is gone.
    server.stop();
    serving.join();
    analytics::ReduvoNetworkUtil::setServerURL("http://127.0.0.1:1/aas.do");
    freshAgent();
}
// The uploading happens on other threads while this one sleeps, so its CPU time would say little;
// wall-clock time decides the iteration count and the rate.
BENCHMARK(BM_Upload1000StoredReports)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// A main of its own replaces the library's, because the scratch home, the launched application and
// the server address must be in place before the first benchmark runs.
int main(int argc, char** argv) {
    std::string pattern = (std::filesystem::temp_directory_path() / "pingpong-bench-XXXXXX").string();
    // The X's are replaced inside pattern and the returned pointer refers to that same buffer, so
    // pattern has to live until the removal at the end. Without a folder the program exits with 2
    // rather than run elsewhere.
    const char* home = mkdtemp(pattern.data());
    if (!home)
        return 2;
    // The final 1 overwrites an inherited value, so a run started from a configured shell still
    // uses the scratch folder.
    setenv("PINGPONG_HOME", home, 1);
    analytics::ReduvoUtil::setLogLevel(0);
    // A launched application in front: the agent starts at once.
    plat::Application::sharedApplication().launch();
    // Nothing leaves the machine: the agent's own reports meet a refused port.
    analytics::ReduvoNetworkUtil::setServerURL("http://127.0.0.1:1/aas.do");
    // Initialize takes the library's own flags out of argv; whatever remains is unknown, is
    // reported and ends the program with 1 before anything is measured.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The agent is shut down before its home is deleted, so it does not lose the folder while
    // still running.
    freshAgent();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
