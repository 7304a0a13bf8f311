/*
 * Answers from fixed values, the environment, the keychain and the kernel's text files, with
 * system calls or defaults behind some of them. Readings are taken anew on each call, and a source
 * that cannot be read yields a fallback, zero or nullopt. The vendor identifier is the one value
 * created here and stored, under a lock of its own.
 */
#include "platform/Device.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/Keychain.h"

namespace plat {

std::string Device::model() {
    return "iPad";
}
std::string Device::machine() {
    return "iPad3,4";
}
std::string Device::systemName() {
    return "iOS";
}

std::string Device::systemVersion() {
    const char* v = std::getenv(kSystemVersionVariable);
    // "10.3" is taken; an empty value or "10.3b" falls through to the default.
    if (v && *v && std::string(v).find_first_not_of("0123456789.") == std::string::npos)
        return v;
    return kDefaultSystemVersion;
}

std::optional<std::string> Device::osReleaseVersion(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Matches only at the start of the line, so a longer key that merely ends in VERSION_ID is
        // passed over.
        if (line.rfind("VERSION_ID=", 0) != 0)
            continue;
        std::string value = line.substr(std::strlen("VERSION_ID="));
        // Strips only a matching pair: "12" in quotes becomes 12. The size test keeps a lone quote
        // from pairing with itself.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // "12.04" passes, "rolling" and ".5" do not. The cast matters because isdigit is undefined
        // for negative char values.
        const bool dotted = !value.empty() && value.find_first_not_of("0123456789.") == std::string::npos &&
                            std::isdigit(static_cast<unsigned char>(value[0]));
        if (dotted)
            return value;
        // The first VERSION_ID line decides, even when its value is unusable.
        return std::nullopt;
    }
    return std::nullopt;
}

std::string Device::operatingSystemVersion() {
    const char* configured = std::getenv(kSystemVersionVariable);
    // A variable that is set but malformed leads to the default version, not to the os-release
    // file.
    if (configured && *configured)
        return systemVersion(); // which checks the variable's form
    std::ifstream in(kOsReleasePath);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        if (auto version = osReleaseVersion(text.str()))
            return *version;
    }
    return systemVersion();
}

std::string Device::name() {
    char host[256] = {};
    // One byte is held back so that a truncated name still ends in the zero from the initializer.
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0])
        return "iPad";
    return host;
}

Device::UserInterfaceIdiom Device::userInterfaceIdiom() {
    return UserInterfaceIdiom::Pad;
}
Device::Size Device::screenSize() {
    return {1024, 768};
}
double Device::screenScale() {
    return 1.0;
}

std::string Device::makeUUID() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters and the terminating zero.
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

std::optional<std::string> Device::identifierForVendor() {
    static std::mutex mutex;
    // Held across the read, the making and the storing: otherwise two first calls could each make
    // an identifier and return different ones.
    std::lock_guard<std::mutex> lock(mutex);
    if (auto stored = Keychain::get(kVendorService, kVendorAccount)) {
        uuid_t check;
        // A stored value that does not parse as a UUID is replaced below by a new one.
        if (stored->size() == 36 && uuid_parse(stored->c_str(), check) == 0)
            return stored;
    }
    const std::string made = makeUUID();
    // An identifier that could not be stored is withheld, since the next call would make a
    // different one.
    if (!Keychain::set(kVendorService, kVendorAccount, made))
        return std::nullopt;
    return made;
}

std::optional<std::string> Device::advertisingIdentifier() {
    return std::nullopt;
}
bool Device::isAdvertisingTrackingEnabled() {
    return false;
}
std::optional<std::string> Device::carrierName() {
    return std::nullopt;
}
std::optional<std::string> Device::radioAccessTechnology() {
    return std::nullopt;
}

uint64_t Device::physicalMemory() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    std::string unit;
    // Reads lines of the form "MemTotal: 2048 kB", which gives 2097152 bytes. The loop ends at the
    // first line that breaks the three-part form, and the page count below takes over.
    while (in >> key >> kib >> unit)
        if (key == "MemTotal:")
            return kib * 1024;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, so both factors are checked before the unsigned casts; 0
    // means unknown.
    return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

int Device::processorCount() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0)
        return static_cast<int>(n);
    const unsigned h = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0, so callers get at least 1.
    return h ? static_cast<int>(h) : 1;
}

int Device::physicalProcessorCount(const std::string& cpuFolder) {
    // Hardware threads of one core share a pair and collapse: (0,0), (0,0), (0,1), (0,1) count as
    // 2. The package is part of the pair because core ids can repeat between packages.
    std::set<std::pair<long, long>> cores;
    std::error_code ec;
    // With the error code a missing folder gives an empty loop instead of an exception, hence a
    // result of 0.
    for (const auto& entry : std::filesystem::directory_iterator(cpuFolder, ec)) {
        const std::string name = entry.path().filename();
        // Keeps "cpu0" and "cpu12"; drops a bare "cpu" and names such as "cpufreq".
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
            name.find_first_not_of("0123456789", 3) != std::string::npos)
            continue;
        // An offline processor has no topology: it is not counted.
        long package = 0, core = 0;
        std::ifstream packageFile(entry.path() / "topology" / "physical_package_id");
        std::ifstream coreFile(entry.path() / "topology" / "core_id");
        if (packageFile >> package && coreFile >> core)
            cores.emplace(package, core);
    }
    return static_cast<int>(cores.size());
}

double Device::bootTime() {
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("btime ", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr);
    return 0;
}

double Device::systemUptime() {
    std::ifstream in("/proc/uptime");
    double up = 0;
    in >> up;
    return up;
}

int Device::compareVersions(const std::string& a, const std::string& b) {
    std::istringstream sa(a), sb(b);
    std::string pa, pb;
    for (;;) {
        const bool ha = static_cast<bool>(std::getline(sa, pa, '.'));
        const bool hb = static_cast<bool>(std::getline(sb, pb, '.'));
        if (!ha && !hb)
            return 0;
        // A part that has run out counts as 0, so "6" equals "6.0", while "6.0" against "10.1"
        // compares 6 with 10 and gives -1.
        const long na = ha ? std::strtol(pa.c_str(), nullptr, 10) : 0;
        const long nb = hb ? std::strtol(pb.c_str(), nullptr, 10) : 0;
        if (na != nb)
            return na < nb ? -1 : 1;
    }
}

} // namespace plat
