#include "platform/Device.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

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
    if (v && *v && std::string(v).find_first_not_of("0123456789.") == std::string::npos)
        return v;
    return kDefaultSystemVersion;
}

std::string Device::name() {
    char host[256] = {};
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
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

std::optional<std::string> Device::identifierForVendor() {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (auto stored = Keychain::get(kVendorService, kVendorAccount)) {
        uuid_t check;
        if (stored->size() == 36 && uuid_parse(stored->c_str(), check) == 0)
            return stored;
    }
    const std::string made = makeUUID();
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
    while (in >> key >> kib >> unit)
        if (key == "MemTotal:")
            return kib * 1024;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

int Device::processorCount() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0)
        return static_cast<int>(n);
    const unsigned h = std::thread::hardware_concurrency();
    return h ? static_cast<int>(h) : 1;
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
        const long na = ha ? std::strtol(pa.c_str(), nullptr, 10) : 0;
        const long nb = hb ? std::strtol(pb.c_str(), nullptr, 10) : 0;
        if (na != nb)
            return na < nb ? -1 : 1;
    }
}

} // namespace plat
