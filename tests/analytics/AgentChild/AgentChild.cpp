// A process running the agent, for the kill and crash tests.
//   burst <count>  starts the agent and logs events "burst" numbered 0.. (all of them when count
//                  is 0), printing each number once logEvent has answered; then waits to be killed.
//   crash          with crash reporting on, starts the agent, logs three events, prints "ready"
//                  and aborts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../AgentChildShared.h"
#include "analytics/Reduvo.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "crash/ReduvoCrashReporter.h"
#include "platform/Value.h"

int main(int argc, char** argv) {
    using analytics::Reduvo;
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    if (mode == "crash") {
        auto reporter = agentchild::crashReporter();
        if (!reporter->enableCrashReporter())
            return 3;
        auto store = analytics::ReduvoGlobalVariableStorage::sharedInstance();
        store->setReduvoCrashReporter(reporter);
        Reduvo::setCrashReportingEnabled(true);
    }
    // The tests' service, or a refused port: never the real one.
    const char* service = std::getenv("AGENT_CHILD_SERVER_URL");
    Reduvo::setServerURL(service ? service : "http://127.0.0.1:1/aas.do");
    Reduvo::startSession(agentchild::kApiKey);
    if (mode == "burst") {
        const long count = argc > 2 ? std::atol(argv[2]) : 0;
        for (long i = 0; count == 0 || i < count; ++i) {
            plat::Value p = {{"i", std::to_string(i)}};
            if (Reduvo::logEvent("burst", &p) != 1)
                return 4;
            std::printf("%ld\n", i);
            std::fflush(stdout);
        }
        for (;;)
            ::pause();
    }
    if (mode == "crash") {
        for (int i = 0; i < 3; ++i)
            Reduvo::logEvent("before-crash");
        std::printf("ready\n");
        std::fflush(stdout);
        std::abort();
    }
    return 2;
}
