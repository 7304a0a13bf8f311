/*
 * Asks uname for the kernel release and splits its text into three numbers from left to right,
 * stopping at the first piece that does not fit; numbers not reached stay 0.
 */
#include "crash/ReduvoCrashHostInfo.h"

#include "platform/Log.h"

#include <sys/utsname.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace crash {

std::optional<ReduvoCrashHostInfo> ReduvoCrashHostInfo::currentHostInfo() {
    utsname name{};
    if (uname(&name) != 0) {
        const int err = errno;
        plat::logf("Failed to fetch kern.osrelease value %d: %s", err, std::strerror(err));
        return std::nullopt;
    }
    return ReduvoCrashHostInfo(name.release);
}

ReduvoCrashHostInfo::ReduvoCrashHostInfo(std::string_view release) {
    const char* p = release.data();
    const char* end = p + release.size();
    uint64_t* fields[] = {&_darwinVersion.major, &_darwinVersion.minor, &_darwinVersion.revision};
    int parsed = 0;
    for (uint64_t* field : fields) {
        if (parsed > 0) {
            // For "6.1-rc2", 6 and 1 are stored, then '-' is not a dot, so the loop ends with two
            // numbers and the text is logged.
            if (p == end || *p != '.')
                break;
            ++p;
        }
        const auto [next, ec] = std::from_chars(p, end, *field);
        if (ec != std::errc()) {
            *field = 0;
            break;
        }
        p = next;
        ++parsed;
    }
    if (parsed < 3)
        plat::logf("Unexpected kern.osrelease string format: %s", std::string(release).c_str());
}

} // namespace crash
