/*
 * Writes the parts of a session report as bytes appended to a caller's string, and gathers the
 * text facts that go into them. The append functions keep no state here, so the layout is simply
 * the order of the calls, and a list is preceded by its count as an unsigned short. Facts come
 * from the environment, /proc, statvfs and the device helpers; a boot time, disk size, locale or
 * time zone that cannot be read gets a fallback, not an error. The tail must come last, because
 * its checksum covers whatever the string already holds.
 */
#include "analytics/ReportBlocks.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "analytics/ProcessStatistics.h"
#include "analytics/ReduvoEvent.h"
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoiOSUtil.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Value.h"

namespace analytics::report {

namespace {

// The processor architecture the agent was built for.
#if defined(__aarch64__)
constexpr const char* kArchitecture = "arm64";
#elif defined(__x86_64__)
constexpr const char* kArchitecture = "x86_64";
#else
constexpr const char* kArchitecture = "unknown";
#endif

// Scans /proc/stat word by word for the btime entry, whose value is the boot moment in seconds
// since 1970. Gives 0 when the file cannot be opened or has no such entry.
long bootTime() {
    std::ifstream in("/proc/stat");
    std::string word;
    while (in >> word)
        if (word == "btime") {
            long t = 0;
            in >> t;
            return t;
        }
    return 0;
}

} // namespace

std::optional<std::string> plainText(const plat::Value& value) {
    if (value.is_string())
        return value.get<std::string>();
    // Dates are tested ahead of numbers, so a value that passed both tests would be written in
    // milliseconds.
    if (plat::isDate(value))
        return std::to_string(ReduvoProtocolData::milliseconds(plat::dateSeconds(value)));
    if (value.is_number() || value.is_boolean())
        return ReduvoUtil::stringValue(value);
    return std::nullopt;
}

std::string localeIdentifier() {
    const char* lang = std::getenv("LC_ALL");
    // An empty variable counts as unset, so an empty LC_ALL falls through to LANG.
    if (!lang || !*lang)
        lang = std::getenv("LANG");
    std::string text = lang && *lang ? lang : "en_US";
    // Cuts encoding and modifier: "de_DE.UTF-8" becomes "de_DE". With neither present
    // find_first_of gives npos and the whole text stays.
    text = text.substr(0, text.find_first_of(".@"));
    return text == "C" || text == "POSIX" ? "en_US" : text;
}

std::string timeZoneName() {
    // POSIX allows a colon in front of the zone, so ":Europe/Berlin" is returned as
    // "Europe/Berlin".
    if (const char* tz = std::getenv("TZ"); tz && *tz)
        return *tz == ':' ? tz + 1 : tz;
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/etc/localtime", ec).string();
    // 9 is the length of "zoneinfo/": "/usr/share/zoneinfo/Europe/Berlin" yields "Europe/Berlin".
    // If /etc/localtime is not a symlink, ec is set and the result is UTC.
    if (auto at = target.find("zoneinfo/"); !ec && at != std::string::npos)
        return target.substr(at + 9);
    return "UTC";
}

void gatherDeviceFacts(int32_t phase, std::map<std::string, std::string>& params) {
    uint64_t wired = vmWiredBytes(), active = vmActiveBytes(), inactive = vmInactiveBytes(), free = vmFreeBytes();
    params["memory.total"] = std::to_string(wired + active + inactive + free);
    // The suffix keeps start and end readings side by side in one map; the keys without a suffix
    // are overwritten by a later call.
    if (phase == 0 || phase == 1) {
        const char* suffix = phase == 0 ? ".start" : ".end";
        params[std::string("memory.used.wired") + suffix] = std::to_string(wired);
        params[std::string("memory.used.active") + suffix] = std::to_string(active);
        params[std::string("memory.used.inactive") + suffix] = std::to_string(inactive);
        char text[64];
        std::snprintf(text, sizeof text, "%f", double(processCpuLoad()));
        params[std::string("cpu.load") + suffix] = text;
    }
    params["boot.time"] = std::to_string(bootTime());
    struct statvfs fs {};
    uint64_t total = 0, freeBytes = 0;
    if (statvfs(ReduvoUtil::filePathDirectory().c_str(), &fs) == 0) {
        // statvfs counts blocks in units of f_frsize. f_bavail leaves out the blocks reserved for
        // root, so those end up in the used figure.
        total = uint64_t(fs.f_blocks) * fs.f_frsize;
        freeBytes = uint64_t(fs.f_bavail) * fs.f_frsize;
    }
    params["disk.size.total"] = std::to_string(total);
    // std::min keeps the unsigned subtraction from wrapping below zero. After a failed statvfs
    // both figures are 0.
    params["disk.size.used"] = std::to_string(total - std::min(total, freeBytes));
}

void appendPropertyPairs(const std::map<std::string, std::string>& pairs, std::string& out) {
    using P = ReduvoProtocolData;
    P::appendUshort(uint16_t(pairs.size()), out);
    for (const auto& [k, v] : pairs) {
        P::appendString(k, out);
        P::appendString(v, out);
        // The arguments are value first, then key, the reverse of the order in which the pair is
        // written.
        P::appendByte(ReduvoSession::updateIfTrackedAndChangedPropertyValue(v, k), out);
    }
}

void appendEventCounts(const std::map<std::string, int32_t>& counts, std::string& out) {
    ReduvoProtocolData::appendUshort(uint16_t(counts.size()), out);
    for (const auto& [name, count] : counts) {
        ReduvoProtocolData::appendString(name, out);
        ReduvoProtocolData::appendInt(count, out);
    }
}

void appendEventLog(const std::vector<std::shared_ptr<ReduvoEvent>>& log, double startTime, std::string& out) {
    ReduvoProtocolData::appendUshort(uint16_t(log.size()), out);
    for (const auto& e : log)
        e->appendRelativeToSessionStart(startTime, out);
}

void appendEnvelopeHead(uint16_t platformCode, std::string& out) {
    using P = ReduvoProtocolData;
    // The fields carry no tags, so a reader can tell them apart only by width and order; adding or
    // moving one shifts everything behind it.
    P::appendUshort(31, out);
    P::appendUshort(4, out);
    P::appendUshort(1, out);
    P::appendLong(0, out);
    P::appendUshort(0, out);
    P::appendUshort(platformCode, out);
    P::appendUshort(194, out);
    P::appendTimestamp(plat::Clock::wallTime(), out);
}

std::map<std::string, std::string> deviceProperties() {
    // The casts below drop a fraction: a width of 390.5 is written as 390.
    auto bounds = ReduvoiOSUtil::deviceScreenBounds();
    return {
        {"device.model.1", ReduvoiOSUtil::devicePlatform()},
        {"device.os.version", ReduvoiOSUtil::deviceBuild()},
        {"device.arch", kArchitecture},
        {"scr.width", std::to_string(int64_t(bounds.width()))},
        {"scr.height", std::to_string(int64_t(bounds.height()))},
    };
}

void appendCookies(std::string& out) {
    std::vector<std::pair<std::string, std::string>> cookies;
    // The count must precede the pairs, so the cookies are copied to a list first. A value that is
    // neither string nor binary goes out empty, which keeps the count in step with the pairs.
    ReduvoGlobalPersistentManager::sharedInstance()->readSync(
        ReduvoGlobalPersistentManager::Map::Cookies, [&](plat::Value& map) {
            for (const auto& [k, v] : map.items())
                cookies.emplace_back(k, v.is_string() ? v.get<std::string>()
                                        : v.is_binary() ? std::string(v.get_binary().begin(), v.get_binary().end())
                                                        : std::string());
        });
    ReduvoProtocolData::appendUshort(uint16_t(cookies.size()), out);
    for (const auto& [k, v] : cookies) {
        ReduvoProtocolData::appendShortData(k, out);
        ReduvoProtocolData::appendShortData(v, out);
    }
}

void appendIdentifiers(const std::optional<std::string>& advertising, const std::optional<std::string>& vendor,
                       const std::optional<std::string>& installBytes, std::string& out) {
    using P = ReduvoProtocolData;
    // Must match the blocks written below: advertising and install bytes without a vendor give 2.
    P::appendUshort(uint16_t(int(advertising.has_value()) + int(vendor.has_value()) + int(installBytes.has_value())),
                    out);
    if (advertising) {
        P::appendUshort(7, out);
        P::appendString(*advertising, out);
    }
    if (vendor) {
        P::appendUshort(6, out);
        P::appendString(*vendor, out);
    }
    if (installBytes) {
        P::appendUshort(15, out);
        P::appendShortData(*installBytes, out);
    }
    // Written even when no identifier is present, so the block is then a zero count followed by
    // this byte.
    P::appendByte(0, out);
}

void appendEnvelopeTail(const std::vector<std::string>& bodies, std::string& out) {
    ReduvoProtocolData::appendString(plat::Bundle::mainBundle().bundleIdentifier(), out);
    ReduvoProtocolData::appendUshort(uint16_t(bodies.size()), out);
    // Bodies go in as they are, without a length in front, so a body must already be a complete
    // block.
    for (const auto& body : bodies)
        out += body;
    appendCookies(out);
    // The argument is evaluated before the call appends, so the checksum does not cover its own
    // bytes. Anything appended afterwards would fall outside it.
    ReduvoProtocolData::appendInt(ReduvoUtil::dataChecksum(out), out);
}

} // namespace analytics::report
