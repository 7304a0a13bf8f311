// A watch extension for the watch tests: it is copied under ".../Game.app/PlugIns/Watch.appex/"
// and reads its settings from the Info.plist of PINGPONG_BUNDLE.
//   record <envelope file>  logs events and an error through the watch API, waits for them, and
//                           writes the envelope around the stored reports; prints each status
//   settings                prints the current session's event and duration thresholds
//   one <name>              logs one event and prints the current session's item count
#include <cstdio>
#include <fstream>
#include <string>

#include "analytics/ReduvoReportSender.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "analytics/ReduvoWatch.h"
#include "analytics/ReduvoWatchSession.h"
#include "platform/DispatchQueue.h"
#include "platform/Value.h"

using analytics::ReduvoWatch;
using analytics::ReduvoWatchSession;

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    ReduvoWatch::load();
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
    return 2;
}
