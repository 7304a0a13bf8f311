// The tests' loopback ad server and analytics service, started together for long runs of the
// game: prints the two settings that point the game at them, serves until SIGINT or SIGTERM,
// then prints how many requests each took, so a run can tell that both clients were talking, and
// how many ad tracking records came more than once (the same record acknowledged again).
//
//   eval "$(build/test/tools/loopback_servers/loopback_servers | head -n 2)"   # in the background
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <set>
#include <string>

#include "game/MainAppDelegate.h"
#include "support/AdServer.h"
#include "support/AnalyticsService.h"

int main(int argc, char** argv) {
    constexpr const char* kUsage =
        "usage: loopback_servers [--tracking]\n"
        "Starts the tests' ad server and analytics service on loopback ports, prints the two\n"
        "settings that point the game at them, and serves until SIGINT or SIGTERM.\n"
        "--tracking: the ad configuration turns every tracking level on, so the ad client\n"
        "records and uploads its tracking records.\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const bool tracking = argc == 2 && std::strcmp(argv[1], "--tracking") == 0;
    if (argc > 1 && !tracking) {
        std::fprintf(stderr, "loopback_servers: takes no arguments ('%s')\n%s", argv[1], kUsage);
        return 2;
    }
    // Blocked before the servers' threads start, so only sigwait below takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    testsupport::AdServer ads{game::MainAppDelegate::kAppSignature};
    testsupport::AnalyticsService analytics;
    if (tracking) {
        plat::Value levels = plat::Value::object();
        for (const char* level : {"system", "session", "error", "debug", "critical"})
            levels[level] = true;
        ads.scriptBody("/api/config",
                       {{"status", 200}, {"message", "ok"}, {"response", {{"trackingLevels", levels}}}});
    }
    std::printf("export rz_endpoint=%s\nexport PINGPONG_ANALYTICS_URL=%s\n", ads.baseURL().c_str(),
                analytics.baseURL().c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    std::printf("loopback_servers: %zu ad requests, %zu analytics reports, %zu configuration requests\n",
                ads.receivedCount(), analytics.requests(testsupport::AnalyticsService::kReportPath).size(),
                analytics.requests(testsupport::AnalyticsService::kConfigPath).size());
    // A batch is a file the client keeps until its upload is acknowledged: one sent again comes
    // byte for byte as before. (Single records may be alike in two batches, two reports of one
    // second, so records are counted by the batch they came in.)
    std::set<std::string> batches;
    size_t total = 0, again = 0;
    for (const auto& received : ads.receivedAt("/api/track")) {
        const plat::Value& body = received.body;
        if (!body.is_object() || !body.contains("track") || !body["track"].is_object() ||
            !body["track"].contains("events") || !body["track"]["events"].is_array())
            continue;
        const plat::Value& events = body["track"]["events"];
        total += events.size();
        if (!batches.insert(events.dump()).second)
            again += events.size();
    }
    std::printf("loopback_servers: %zu tracking records, %zu of them received again\n", total, again);
    return 0;
}
