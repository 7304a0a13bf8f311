/*
 * Answers questions about the device and the running application through static functions. Idiom,
 * screen, scale, orientation and application state all pass through traits(), so one test override
 * changes every answer derived from them, such as screenBounds() or agentPlatform(). Version,
 * disk, boot time, language and hardware model bypass traits() and ask the platform objects or the
 * operating system directly. The state kept between calls is the override, the version number and
 * the watch extension answer; the first two have a mutex each, the last is a function-local
 * static. A source that cannot answer generally yields an empty string, zero or a default instead
 * of an error.
 */
#include "analytics/ReduvoiOSUtil.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "analytics/ReduvoUtil.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Device.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"

namespace analytics {
namespace {

constexpr const char* kLandscapeRight = "landscapeRight";
constexpr const char* kLandscapeLeft = "landscapeLeft";
constexpr const char* kPortraitUpsideDown = "portraitUpsideDown";
constexpr const char* kPortrait = "portrait";
constexpr const char* kNotActive = "ReduvoSession: The App is not active";
constexpr const char* kDiskFailure = "Error Obtaining System Memory Info: Domain = %s, Code = %ld";
constexpr const char* kBootFailure = "Failed to get last boot time";
constexpr const char* kPosixDomain = "NSPOSIXErrorDomain";
constexpr const char* kDmiVendorPath = "/sys/class/dmi/id/sys_vendor";

// Guards testTraits alone; platform queries are made without it.
std::mutex traitsMutex;
std::optional<ReduvoiOSUtil::Traits> testTraits;

std::mutex versionMutex;
// 0 doubles as "not computed yet", so a version that works out to 0 is read again on each call.
int64_t cachedVersion = 0;

bool equalsIgnoringCase(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    // Equal lengths are settled first, so the loop can index both strings by the same i.
    if (a.size() != n)
        return false;
    // The casts matter: tolower is undefined for a negative char, which a non-ASCII byte may be.
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A file that cannot be opened leaves the line empty, so the caller gets "" with no separate
// error. Trailing white space is trimmed.
std::string firstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    return line;
}

// "en_US.UTF-8@euro" -> "en-US"; "" for the C and POSIX locales.
std::string languageTag(std::string locale) {
    // With neither separator present find_first_of returns npos, and substr then keeps the whole
    // name.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX")
        return {};
    std::replace(locale.begin(), locale.end(), '_', '-');
    return locale;
}

struct DiskFigures {
    uint64_t free = 0, size = 0;
    bool ok = false;
};

DiskFigures diskFigures(const std::string& path) {
    const std::string target = path.empty() ? plat::Paths::documents() : path;
    struct statvfs fs {};
    // errno has to be read straight after this call fails, before another library call can
    // overwrite it.
    if (::statvfs(target.c_str(), &fs) != 0) {
        ReduvoUtil::log(2, kDiskFailure, kPosixDomain, static_cast<long>(errno));
        return {};
    }
    DiskFigures d;
    // f_bavail counts the blocks an unprivileged process may use, so the figure can be lower than
    // the raw free space. Both counts are in units of f_frsize, and widening before the
    // multiplication keeps large disks from overflowing where the block count is a 32-bit type.
    d.free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    d.size = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    d.ok = true;
    return d;
}

} // namespace

// Builds a fresh snapshot on each call. An override replaces it as a whole, with no field merged
// from the platform, and the inner block releases the lock before the platform is queried.
ReduvoiOSUtil::Traits ReduvoiOSUtil::traits() {
    {
        std::lock_guard<std::mutex> lock(traitsMutex);
        if (testTraits)
            return *testTraits;
    }
    Traits t;
    t.idiom = static_cast<int>(plat::Device::userInterfaceIdiom());
    const plat::Device::Size s = plat::Device::screenSize();
    t.screen = {s.width, s.height};
    t.scale = plat::Device::screenScale();
    // The game's window is always landscape, as a tablet held with the home button on the right.
    t.statusBarOrientation = OrientationLandscapeRight;
    t.deviceOrientation = OrientationLandscapeRight;
    // There is no default branch: a state outside these three leaves applicationState at
    // StateUnknown.
    switch (plat::Application::sharedApplication().applicationState()) {
    case plat::Application::State::Active:
        t.applicationState = StateActive;
        break;
    case plat::Application::State::Inactive:
        t.applicationState = StateInactive;
        break;
    case plat::Application::State::Background:
        t.applicationState = StateBackground;
        break;
    }
    return t;
}

// nullopt removes the override and returns to the platform's values.
void ReduvoiOSUtil::setTraitsForTesting(const std::optional<Traits>& traits) {
    std::lock_guard<std::mutex> lock(traitsMutex);
    testTraits = traits;
}

// Weights up to three dotted parts: "12.4.1" gives 120000 + 400 + 1 = 120401. Results order like
// the versions as long as minor and patch stay below 100.
int64_t ReduvoiOSUtil::systemVersionInteger(const std::string& version) {
    std::istringstream parts(version);
    std::string part;
    int64_t sum = 0;
    for (int64_t weight : {10000, 100, 1}) {
        // Missing parts count as zero, so "12" gives 120000; a fourth part is never read.
        if (!std::getline(parts, part, '.'))
            break;
        // Each part counts for its leading number, as the platform's integer conversion reads it.
        sum += std::strtoll(part.c_str(), nullptr, 10) * weight;
    }
    return sum;
}

int64_t ReduvoiOSUtil::getSystemVersionAsAnInteger() {
    // Held across the computation, so threads that arrive together do not compute it twice.
    std::lock_guard<std::mutex> lock(versionMutex);
    if (cachedVersion == 0)
        cachedVersion = systemVersionInteger(deviceBuild());
    return cachedVersion;
}

// Needed when a test changes the version source, since a nonzero cached number would otherwise
// stay for the life of the process.
void ReduvoiOSUtil::resetSystemVersionCacheForTesting() {
    std::lock_guard<std::mutex> lock(versionMutex);
    cachedVersion = 0;
}

std::optional<std::string> ReduvoiOSUtil::osReleaseVersion(const std::string& text) {
    return plat::Device::osReleaseVersion(text);
}

// The crash report tells the same version (the platform's one reading).
std::string ReduvoiOSUtil::deviceBuild() {
    return plat::Device::operatingSystemVersion();
}

std::optional<std::string> ReduvoiOSUtil::getIdentifierForVendor() {
    return plat::Device::identifierForVendor();
}

int ReduvoiOSUtil::agentPlatform() {
    return userDeviceIdiom() == kIdiomTablet ? kPlatformTablet : kPlatformOther;
}

int ReduvoiOSUtil::userDeviceIdiom() {
    return traits().idiom;
}

bool ReduvoiOSUtil::isIPad() {
    return userDeviceIdiom() == kIdiomTablet;
}

bool ReduvoiOSUtil::isRetina() {
    const auto scale = traits().scale;
    // An unknown scale counts as not retina, and only exactly 2.0 qualifies.
    return scale && *scale == 2.0;
}

// Converts each side from points to inches, then takes the diagonal: a 1024 by 768 tablet screen
// gives sqrt(7.76² + 5.82²), about 9.7.
float ReduvoiOSUtil::screenSize() {
    const Traits t = traits();
    const double ppi = t.idiom == kIdiomTablet ? kTabletPointsPerInch : kOtherPointsPerInch;
    const double w = t.screen.width / ppi, h = t.screen.height / ppi;
    return static_cast<float>(std::sqrt(w * w + h * h));
}

plat::Rect ReduvoiOSUtil::screenBounds() {
    return screenBounds(std::nullopt);
}

plat::Rect ReduvoiOSUtil::screenBounds(const std::optional<std::string>& orientationName) {
    const plat::Rect device = deviceScreenBounds();
    const double shorter = std::min(device.width(), device.height());
    const double longer = std::max(device.width(), device.height());
    // A given name decides alone, and any name other than the two landscape ones means portrait.
    // Without a name the device orientation decides, not the status bar's. A 1024 by 768 screen
    // becomes 1024.1 by 768 in landscape and 768 by 1024.1 in portrait.
    const bool landscape = orientationName ? canvasInLandscape(orientationName) : deviceInLandscape();
    if (landscape)
        return {0, 0, longer + 0.1, shorter};
    return {0, 0, shorter, longer + 0.1};
}

bool ReduvoiOSUtil::deviceInLandscape() {
    const int o = traits().deviceOrientation;
    return o == OrientationLandscapeRight || o == OrientationLandscapeLeft;
}

bool ReduvoiOSUtil::canvasInLandscapeRight() {
    return traits().statusBarOrientation == OrientationLandscapeRight;
}
bool ReduvoiOSUtil::canvasInLandscapeLeft() {
    return traits().statusBarOrientation == OrientationLandscapeLeft;
}
bool ReduvoiOSUtil::canvasInPortraitUpsideDown() {
    return traits().statusBarOrientation == OrientationPortraitUpsideDown;
}
bool ReduvoiOSUtil::canvasInLandscape() {
    return canvasInLandscapeRight() || canvasInLandscapeLeft();
}

// Without a name the question falls back to the current status bar orientation; the same holds for
// the two overloads below.
bool ReduvoiOSUtil::canvasInLandscapeRight(const std::optional<std::string>& name) {
    return name ? equalsIgnoringCase(*name, kLandscapeRight) : canvasInLandscapeRight();
}
bool ReduvoiOSUtil::canvasInLandscapeLeft(const std::optional<std::string>& name) {
    return name ? equalsIgnoringCase(*name, kLandscapeLeft) : canvasInLandscapeLeft();
}
bool ReduvoiOSUtil::canvasInLandscape(const std::optional<std::string>& name) {
    if (!name)
        return canvasInLandscape();
    return canvasInLandscapeRight(name) || canvasInLandscapeLeft(name);
}

// The names returned for landscape are the ones the overloads taking a name recognise. Portrait is
// the fallback, so an unknown orientation is reported as portrait too.
std::string ReduvoiOSUtil::getCanvasOrientation() {
    if (canvasInLandscapeRight())
        return kLandscapeRight;
    if (canvasInLandscapeLeft())
        return kLandscapeLeft;
    if (canvasInPortraitUpsideDown())
        return kPortraitUpsideDown;
    return kPortrait;
}

bool ReduvoiOSUtil::isInBackground() {
    return traits().applicationState == StateBackground;
}

// Only the inactive and background states count as not active; StateUnknown passes as active. Each
// negative answer also writes a log line.
bool ReduvoiOSUtil::theAppIsActive() {
    const int state = traits().applicationState;
    if (state == StateInactive || state == StateBackground) {
        ReduvoUtil::log(2, "%s", kNotActive);
        return false;
    }
    return true;
}

std::string ReduvoiOSUtil::appVersion() {
    const plat::Value v = plat::Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleVersion");
    // A missing or non-string entry yields "", so get is never called on another type.
    return v.is_string() ? v.get<std::string>() : std::string();
}

std::string ReduvoiOSUtil::appShortVersion() {
    const plat::Value v = plat::Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleShortVersionString");
    return v.is_string() ? v.get<std::string>() : std::string();
}

std::string ReduvoiOSUtil::deviceModel() {
    return devicePlatform();
}

std::string ReduvoiOSUtil::deviceManufacturer() {
    return firstLine(kDmiVendorPath);
}

std::string ReduvoiOSUtil::partnerCode() {
    return {};
}

bool ReduvoiOSUtil::isInWatchExtension(const std::string& executablePath) {
    return executablePath.find(".appex/") != std::string::npos &&
           executablePath.find(".app") != std::string::npos;
}

bool ReduvoiOSUtil::isInWatchExtension() {
    // The executable does not move while the process runs, and every recording call asks.
    static const bool inExtension = [] {
        std::error_code ec;
        const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        // A link that cannot be read counts as not being in an extension, and that answer is kept
        // for the process as well.
        return !ec && isInWatchExtension(exe);
    }();
    return inExtension;
}

std::string ReduvoiOSUtil::devicePlatform() {
    struct utsname u {};
    if (::uname(&u) != 0)
        return {};
    return u.machine;
}

plat::Rect ReduvoiOSUtil::deviceScreenBounds() {
    const plat::Size s = traits().screen;
    // Sorting the sides makes the result independent of how the screen is held: 1024 by 768 comes
    // back as 768 wide and 1024 high.
    return {0, 0, std::min(s.width, s.height), std::max(s.width, s.height)};
}

uint64_t ReduvoiOSUtil::getFreeDiskspace(const std::string& path) {
    return diskFigures(path).free;
}

uint64_t ReduvoiOSUtil::getDiskSize(const std::string& path) {
    return diskFigures(path).size;
}

int64_t ReduvoiOSUtil::lastBootTime() {
    const double boot = plat::Device::bootTime();
    // Written as a negation so that NaN is caught along with zero and negatives; converting NaN to
    // an integer would be undefined.
    if (!(boot > 0)) {
        ReduvoUtil::log(2, "%s", kBootFailure);
        return 0;
    }
    return static_cast<int64_t>(boot);
}

std::string ReduvoiOSUtil::preferredLanguage() {
    // An unset, empty, "C" or "POSIX" variable does not end the search, the next one is tried.
    // LANGUAGE="de_DE:en" gives "de-DE", while LANG="C.UTF-8" gives no tag.
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value)
            continue;
        // LANGUAGE lists several in preference order, separated by colons.
        std::string first(value);
        first = first.substr(0, first.find(':'));
        const std::string tag = languageTag(first);
        if (!tag.empty())
            return tag;
    }
    // Reached when no variable named a language. The stored entry is returned as it stands,
    // without the conversion applied to locale names.
    const plat::Value languages = plat::UserDefaults::standardUserDefaults().arrayForKey("AppleLanguages");
    if (languages.is_array() && !languages.empty() && languages[0].is_string())
        return languages[0].get<std::string>();
    return "en";
}

} // namespace analytics
