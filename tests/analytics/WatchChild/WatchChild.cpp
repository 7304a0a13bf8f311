// A watch extension for the watch tests: it is copied under ".../Game.app/PlugIns/Watch.appex/"
// and reads its settings from the Info.plist of PINGPONG_BUNDLE.
//   record <envelope file>  logs events and an error through the watch API, waits for them, and
//                           writes the envelope around the stored reports; prints each status
//   settings                prints the current session's event and duration thresholds
//   one <name>              logs one event and prints the current session's item count
//   log <name> <count>      logs the event `count` times and waits for them
//   phone                   prints what the phone's facade answers to an event and a timed event
// Reports go to WATCH_CHILD_SERVER_URL. With WATCH_CHILD_SETTLE set, the extension finally
// waits (at most 20 s) until no upload runs and prints "stored N", the reports left stored.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "analytics/Reduvo.h"
#include "analytics/ReduvoReportSender.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "analytics/ReduvoWatch.h"
#include "analytics/ReduvoWatchSession.h"
#include "platform/DispatchQueue.h"
#include "platform/Value.h"

using analytics::ReduvoWatch;
using analytics::ReduvoWatchSession;

namespace {

int settle(int status) {
    if (status != 0 || !std::getenv("WATCH_CHILD_SETTLE"))
        return status;
    auto sender = analytics::ReduvoDataSender::instance();
    if (!sender)
        return 5;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sender->runningTaskCount() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("stored %zu\n", sender->storedReportCount());
    return sender->runningTaskCount() == 0 ? 0 : 6;
}

int run(int argc, char** argv) {
    const std::string mode = argv[1];
    if (mode == "settings") {
        auto s = ReduvoWatchSession::currentWatchSession();
        if (!s)
            return 3;
        std::printf("%d %d\n", s->watchEventThreshold(), s->watchDurationThreshold());
        return 0;
    }
    if (mode == "one" && argc > 2) {
        if (ReduvoWatch::logWatchEvent(std::string(argv[2])) != 1)
            return 3;
        int count = -1;
        ReduvoWatchSession::queue().sync([&] {
            if (auto s = ReduvoWatchSession::currentWatchSession())
                count = s->totalEventCount();
        });
        std::printf("%d\n", count);
        return 0;
    }
    if (mode == "record" && argc > 2) {
        plat::Value serve = {{"side", "left"}, {"speed", 12}};
        plat::Value tooMany = plat::Value::object();
        for (int i = 0; i < 11; ++i)
            tooMany["p" + std::to_string(i)] = i;
        std::printf("%d\n", ReduvoWatch::logWatchEvent("serve", &serve));
        std::printf("%d\n", ReduvoWatch::logWatchEvent("rally"));
        std::printf("%d\n", ReduvoWatch::logWatchEvent("serve", &tooMany));
        std::printf("%d\n", ReduvoWatch::logWatchEvent(std::string()));
        ReduvoWatch::logWatchError("net", "ball in the net", "Fault: too low");
        std::printf("%d\n", ReduvoWatch::logWatchEvent("serve"));
        // The fifth item ends the session: its report is stored now.
        std::printf("%d\n", ReduvoWatch::logWatchEvent("point"));
        ReduvoWatchSession::queue().sync([] {});
        auto reports = analytics::ReduvoDataSender::storedReports();
        auto s = ReduvoWatchSession::currentWatchSession();
        auto envelope = s ? s->dataForSessions(reports) : std::nullopt;
        if (!envelope)
            return 4;
        std::ofstream(argv[2], std::ios::binary) << *envelope;
        return 0;
    }
    if (mode == "log" && argc > 3) {
        for (int i = std::atoi(argv[3]); i > 0; --i)
            if (ReduvoWatch::logWatchEvent(std::string(argv[2])) != 1)
                return 3;
        ReduvoWatchSession::queue().sync([] {});
        return 0;
    }
    if (mode == "phone") {
        std::printf("%d %d\n", analytics::Reduvo::logEvent("serve"),
                    analytics::Reduvo::logEventTimed("rally", true));
        return 0;
    }
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    if (const char* url = std::getenv("WATCH_CHILD_SERVER_URL"))
        ReduvoWatch::setServerURL(url);
    ReduvoWatch::load();
    int status = run(argc, argv);
    if (status == 0)
        std::fflush(stdout);
    return settle(status);
}
