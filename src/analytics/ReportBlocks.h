#pragma once
// The blocks of a session report that the phone session and the watch-extension session write
// alike: device facts gathered into the session parameters, property pairs with their changed
// flags, the event counts and log, the head of the envelope, the device properties and the
// server's cookies. Called on the queue of the session that writes.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ValueFwd.h"

namespace analytics {

class ReduvoEvent;

namespace report {

// The text a report carries for a plain value: a string as it is, a number or a flag as its
// decimal text, a date as its milliseconds since 1970; nullopt for a list, a dictionary or null.
std::optional<std::string> plainText(const plat::Value& value);
// The current locale ("en_US") and time zone ("Europe/Berlin").
std::string localeIdentifier();
std::string timeZoneName();
// Memory, CPU load, boot time and disk figures for phase 0 (start) or 1 (end); another phase
// writes only the figures that carry no phase.
void gatherDeviceFacts(int32_t phase, std::map<std::string, std::string>& params);
// A count, then key, value and changed flag of each pair.
void appendPropertyPairs(const std::map<std::string, std::string>& pairs, std::string& out);
void appendEventCounts(const std::map<std::string, int32_t>& counts, std::string& out);
void appendEventLog(const std::vector<std::shared_ptr<ReduvoEvent>>& log, double startTime, std::string& out);
// The fixed fields, the platform code, the agent version and the build time.
void appendEnvelopeHead(uint16_t platformCode, std::string& out);
// System version, hardware model, architecture and screen size.
std::map<std::string, std::string> deviceProperties();
void appendCookies(std::string& out);
// The identifiers present, each with its type: advertising (7), vendor (6), install bytes (15).
void appendIdentifiers(const std::optional<std::string>& advertising, const std::optional<std::string>& vendor,
                       const std::optional<std::string>& installBytes, std::string& out);
// The bundle identifier, the stored bodies, the cookies and the checksum of all before it.
void appendEnvelopeTail(const std::vector<std::string>& bodies, std::string& out);

} // namespace report
} // namespace analytics
