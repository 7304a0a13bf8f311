#pragma once
// Facts about the device and the application that the analytics reports carry: model, system
// version, screen, orientation, idiom, identifiers, disk, boot time, language. On Linux they come
// from uname, /etc/os-release, statvfs, /proc and the platform's device and application objects:
// the game's window is a tablet-sized landscape screen held in landscape right, at scale 1.
// What Linux cannot tell takes the neutral answer (no advertising identifier, no watch).
// Any thread, except that the application's state belongs to the main thread.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/gfx/Geometry.h"

namespace analytics {

class ReduvoiOSUtil {
public:
    // The platform's codes, as the reports and the decisions below use them.
    enum ApplicationState : int {
        StateUnknown = -1,
        StateActive = 0,
        StateInactive = 1,
        StateBackground = 2
    };
    enum Orientation : int {
        OrientationUnknown = 0,
        OrientationPortrait = 1,
        OrientationPortraitUpsideDown = 2,
        OrientationLandscapeRight = 3,
        OrientationLandscapeLeft = 4,
    };
    static constexpr int kIdiomUnknown = -1, kIdiomPhone = 0, kIdiomTablet = 1;
    static constexpr int kPlatformTablet = 8, kPlatformOther = 2;
    static constexpr double kTabletPointsPerInch = 132, kOtherPointsPerInch = 163;
    static constexpr const char* kOsReleasePath = "/etc/os-release";

    // What the device reports about itself. Read from the platform unless a test put its own.
    struct Traits {
        int idiom = kIdiomTablet;
        plat::Size screen;           // the main screen's bounds, points
        std::optional<double> scale; // none: the screen cannot tell
        int statusBarOrientation = OrientationLandscapeRight;
        int deviceOrientation = OrientationLandscapeRight;
        int applicationState = StateUnknown;
    };
    static Traits traits();
    static void setTraitsForTesting(const std::optional<Traits>& traits);

    // major * 10000 + minor * 100 + patch of deviceBuild(), computed once.
    static int64_t getSystemVersionAsAnInteger();
    static int64_t systemVersionInteger(const std::string& version); // the computation itself
    static void resetSystemVersionCacheForTesting();
    // The system's version: PINGPONG_SYSTEM_VERSION when set (the platform's override), else
    // VERSION_ID of /etc/os-release (the distribution's release, "12"), else the platform default.
    static std::string deviceBuild();
    // VERSION_ID of an os-release text; nullopt when it has none or it is not a dotted number.
    static std::optional<std::string> osReleaseVersion(const std::string& osReleaseText);

    static std::optional<std::string> getIdentifierForVendor();
    static int agentPlatform(); // 8 on a tablet, else 2
    static int userDeviceIdiom();
    static bool isIPad();
    static bool isRetina();
    static float screenSize(); // the diagonal in inches
    // The screen rectangle for the canvas, the long side 0.1 point longer.
    static plat::Rect screenBounds();
    static plat::Rect screenBounds(const std::optional<std::string>& orientationName);
    static bool deviceInLandscape();
    static bool canvasInLandscapeRight();
    static bool canvasInLandscapeLeft();
    static bool canvasInPortraitUpsideDown();
    static bool canvasInLandscape();
    static bool canvasInLandscapeRight(const std::optional<std::string>& name); // case-insensitive
    static bool canvasInLandscapeLeft(const std::optional<std::string>& name);
    static bool canvasInLandscape(const std::optional<std::string>& name);
    static std::string getCanvasOrientation(); // "landscapeRight", "landscapeLeft", ...
    static bool isInBackground();
    static bool theAppIsActive();
    static std::string appVersion();         // the bundle's "CFBundleVersion"
    static std::string appShortVersion();    // "CFBundleShortVersionString"
    static std::string deviceModel();        // uname's machine field
    static std::string deviceManufacturer(); // the firmware's vendor (DMI), "" when unknown
    static std::string partnerCode();        // ""

    // Device facts the agent utilities hand out.
    static bool isInWatchExtension(); // never on Linux: the executable is no ".appex"
    static bool isInWatchExtension(const std::string& executablePath);
    static std::string devicePlatform(); // the hardware model string: uname's machine field
    // The main screen normalised to origin 0,0, width the shorter side.
    static plat::Rect deviceScreenBounds();
    // Bytes of the file system holding `path` (the Documents folder when empty); 0 when it
    // cannot be asked, with a line at log level 2.
    static uint64_t getFreeDiskspace(const std::string& path = {});
    static uint64_t getDiskSize(const std::string& path = {});
    // Whole seconds since 1970; 0 (and a line at log level 2) when /proc does not say.
    static int64_t lastBootTime();
    // The first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG as a language tag ("en-US"), else the
    // first of the user-defaults key "AppleLanguages", else "en".
    static std::string preferredLanguage();
};

} // namespace analytics
