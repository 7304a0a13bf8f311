#pragma once
// What the agent child and the tests that run it agree on.
#include <memory>

#include "crash/ReduvoCrashReporter.h"

namespace agentchild {

inline constexpr const char* kApiKey = "KILLTESTKEY";

// One reporter identity for both processes, whatever their executables are called.
inline std::shared_ptr<crash::ReduvoCrashReporter> crashReporter() {
    return std::make_shared<crash::ReduvoCrashReporter>(
        "net.pingpong.analytics-agent-child", "1", std::nullopt,
        crash::ReduvoCrashReporterConfig(crash::ReduvoCrashReporterConfig::SignalHandlerTypeBSD,
                                         crash::ReduvoCrashReporterConfig::SymbolicationStrategyAll));
}

} // namespace agentchild
