// The tests' loopback ad server and analytics service, started together for long runs of the
// game: prints the two settings that point the game at them, serves until SIGINT or SIGTERM,
// then prints how many requests each took, so a run can tell that both clients were talking.
//
//   eval "$(build/test/tools/loopback_servers/loopback_servers | head -n 2)"   # in the background
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "game/MainAppDelegate.h"
#include "support/AdServer.h"
#include "support/AnalyticsService.h"

int main(int argc, char** argv) {
    constexpr const char* kUsage =
        "usage: loopback_servers\n"
        "Starts the tests' ad server and analytics service on loopback ports, prints the two\n"
        "settings that point the game at them, and serves until SIGINT or SIGTERM.\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 1) {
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
    std::printf("export rz_endpoint=%s\nexport PINGPONG_ANALYTICS_URL=%s\n", ads.baseURL().c_str(),
                analytics.baseURL().c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    std::printf("loopback_servers: %zu ad requests, %zu analytics reports, %zu configuration requests\n",
                ads.receivedCount(), analytics.requests(testsupport::AnalyticsService::kReportPath).size(),
                analytics.requests(testsupport::AnalyticsService::kConfigPath).size());
    return 0;
}
