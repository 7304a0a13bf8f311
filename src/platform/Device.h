#pragma once
// Facts about the device, as the clients report them: a tablet with a 1024 x 768 point
// landscape screen at scale 1, a configured system version (not the kernel's), a per-
// installation vendor identifier kept in the keychain, no advertising identifier (so tracking
// is limited), no carrier or radio; memory, processors and boot time from /proc. Any thread.
#include <cstdint>
#include <optional>
#include <string>

namespace plat {

class Device {
public:
    enum class UserInterfaceIdiom : int { Unspecified = -1, Phone = 0, Pad = 1 };
    struct Size {
        double width = 0, height = 0;
    };

    static constexpr const char* kDefaultSystemVersion = "9.3.5";
    static constexpr const char* kSystemVersionVariable = "PINGPONG_SYSTEM_VERSION";
    static constexpr const char* kVendorService = "plat.device";
    static constexpr const char* kVendorAccount = "identifierForVendor";

    static std::string model();         // "iPad"
    static std::string machine();       // hardware string, "iPad3,4"
    static std::string systemName();    // "iOS"
    static std::string systemVersion(); // PINGPONG_SYSTEM_VERSION, else kDefaultSystemVersion
    // The system's version as the analytics session and the crash report tell it:
    // PINGPONG_SYSTEM_VERSION when set, else the distribution's release (VERSION_ID of
    // /etc/os-release, "12"), else kDefaultSystemVersion. Reads a file.
    static std::string operatingSystemVersion();
    static constexpr const char* kOsReleasePath = "/etc/os-release";
    // VERSION_ID of an os-release text; nullopt when it has none or it is not a dotted number.
    static std::optional<std::string> osReleaseVersion(const std::string& osReleaseText);
    static std::string name(); // the host name
    static UserInterfaceIdiom userInterfaceIdiom();
    static Size screenSize(); // points, landscape
    static double screenScale();
    // An uppercase UUID made on first use and kept in the keychain; nullopt when the keychain
    // can neither give nor keep one.
    static std::optional<std::string> identifierForVendor();
    static std::optional<std::string> advertisingIdentifier(); // never one here
    static bool isAdvertisingTrackingEnabled();                // false: tracking is limited
    static std::optional<std::string> carrierName();           // none on a desktop
    static std::optional<std::string> radioAccessTechnology(); // none on a desktop
    static uint64_t physicalMemory();                          // bytes, /proc/meminfo
    static int processorCount();
    // Cores, not hardware threads: the distinct (package, core) pairs of the processors' topology
    // under `cpuFolder`; 0 when it cannot be read.
    static int physicalProcessorCount(const std::string& cpuFolder = "/sys/devices/system/cpu");
    static double bootTime();     // seconds since 1970, /proc/stat
    static double systemUptime(); // seconds, /proc/uptime

    // Compares dotted versions numerically ("6.0" < "10.1"): <0, 0 or >0.
    static int compareVersions(const std::string& a, const std::string& b);
    static std::string makeUUID(); // uppercase, random
};

} // namespace plat
