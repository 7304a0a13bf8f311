#pragma once
// What the files of ReduvoSession share, and nothing outside them uses:
//   ReduvoSession.cpp           file paths, making a session, a former run's crash report
//   ReduvoSessionRecording.cpp  events, timed events, errors, page views and the user's facts
//   ReduvoSessionLifeCycle.cpp  pause, resume, end, and sending the saved reports
//   ReduvoSessionReport.cpp     the report sent to the service, and the tracked properties' flags
//   ReduvoSessionStorage.cpp    the archive, the event journal and the saved reports
//   ReduvoSessionIdentity.cpp   the first start's timestamp and the installation's identifier
#include <optional>
#include <string>

#include "platform/ValueFwd.h"

namespace analytics {
class ReduvoKeychainWrapper;

namespace session_detail {

inline constexpr const char* kKeychainIdentifier = "net.reduvo.agent";
inline constexpr const char* kTimestampKey = "ReduvoSessionTimestampKey";
inline constexpr const char* kApiKeyKey = "ReduvoAPIKey";
inline constexpr const char* kInstallIdKey = "ReduvoSessionInstallIDKey";

// Partner callbacks hear of the session's life and its events only while remote configuration is
// switched on: off (the default) nothing reaches the controller and nothing is requested.
void sendPulseEvent(const std::string& name, plat::Value params, double start, std::optional<double> end);
std::string pulseEventName(int event);

double now();
// Tells the step observer (tooling) that a step of a report's hand-over was taken.
void stepTaken(const std::string& step);
// The path of one of the agent's own files, named for the API key and the agent's version.
std::string agentFile(const char* stem);
std::optional<ReduvoKeychainWrapper> keychain();

} // namespace session_detail
} // namespace analytics
