#pragma once
// What the agent child and the tests that run it agree on.
#include <memory>
#include <string>

#include "crash/ReduvoCrashReporter.h"

namespace agentchild {

inline constexpr const char* kApiKey = "KILLTESTKEY";
// A Latin-1 byte and a NUL: text no property list can hold as it is.
inline const std::string kBadText("caf\xE9\0!", 6);
// What the agent keeps of it: each of the two as U+FFFD.
inline const std::string kRepairedText = "caf\xEF\xBF\xBD\xEF\xBF\xBD!";

// One reporter identity for both processes, whatever their executables are called.
inline std::shared_ptr<crash::ReduvoCrashReporter> crashReporter() {
    return std::make_shared<crash::ReduvoCrashReporter>(
        "net.pingpong.analytics-agent-child", "1", std::nullopt,
        crash::ReduvoCrashReporterConfig(crash::ReduvoCrashReporterConfig::SignalHandlerTypeBSD,
                                         crash::ReduvoCrashReporterConfig::SymbolicationStrategyAll));
}

} // namespace agentchild
