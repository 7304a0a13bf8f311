// The host's settings on the facade, the process-wide framework, mediation and wrapper texts
// the requests carry, and the orientations the views are shown in.
#include <mutex>

#include "ads/client/RZConfig.h"
#include "ads/client/RorizivivaInternal.h"
#include "ads/net/RZIdentity.h"
#include "ads/net/RZVideoPrefetcher.h"

namespace ads {

namespace {

// Guards the four texts below. It is not recursive, so a function holding it must not call another
// one that takes it.
std::mutex textsMutex;
struct ProcessTexts {
    std::string framework, frameworkVersion, wrapperVersion, mediation;
};
// Allocated once and not freed, so the texts stay usable even by code that runs during static
// destruction. The reference is returned without locking: callers hold textsMutex while they use
// it.
ProcessTexts& texts() {
    static auto* t = new ProcessTexts();
    return *t;
}

// Keeps at most the first 20 bytes: a version of 20 passes whole, one of 21 loses its last byte.
std::string cut(const std::string& version) {
    return version.size() > 20 ? version.substr(0, 20) : version;
}

// Runs the setter only when a shared facade exists. A setting made before that is dropped, not
// remembered, and the matching getters return false or nullopt.
template <typename F> void withFacade(F&& f) {
    if (auto* facade = Roriziviva::sharedRoriziviva())
        f(*facade);
}

} // namespace

namespace roriziviva {

void resetProcessTexts() {
    std::lock_guard lock(textsMutex);
    texts() = {};
}

} // namespace roriziviva

void Roriziviva::setAutoCacheAds(bool on) {
    withFacade([on](Roriziviva& f) { f.autoCacheAds_ = on; });
}
bool Roriziviva::getAutoCacheAds() {
    auto* f = sharedRoriziviva();
    return f && f->autoCacheAds_.load();
}
void Roriziviva::setShouldRequestInterstitialsInFirstSession(bool on) {
    withFacade([on](Roriziviva& f) { f.shouldRequestInterstitialsInFirstSession_ = on; });
}
bool Roriziviva::getShouldRequestInterstitialsInFirstSession() {
    auto* f = sharedRoriziviva();
    return f && f->shouldRequestInterstitialsInFirstSession_.load();
}
void Roriziviva::setShouldPauseClickForConfirmation(bool on) {
    withFacade([on](Roriziviva& f) { f.shouldPauseClickForConfirmation_ = on; });
}
bool Roriziviva::getShouldPauseClickForConfirmation() {
    auto* f = sharedRoriziviva();
    return f && f->shouldPauseClickForConfirmation_.load();
}
void Roriziviva::setShouldDisplayLoadingViewForMoreApps(bool on) {
    withFacade([on](Roriziviva& f) { f.shouldDisplayLoadingViewForMoreApps_ = on; });
}
bool Roriziviva::getShouldDisplayLoadingViewForMoreApps() {
    auto* f = sharedRoriziviva();
    return f && f->shouldDisplayLoadingViewForMoreApps_.load();
}
// The flag is stored before the prefetch starts, so whatever reads it during the prefetch sees the
// new value. Switching on before the session has started only stores it, and so does switching
// off: nothing here stops a prefetch already under way.
void Roriziviva::setShouldPrefetchVideoContent(bool on) {
    auto* f = sharedRoriziviva();
    if (!f)
        return;
    f->shouldPrefetchVideoContent_ = on;
    if (on && isSessionStarted() && isPublisherCallAllowed("+[Roriziviva setShouldPrefetchVideoContent:]"))
        f->prefetchVideos();
}
void Roriziviva::setStatusBarBehavior(unsigned long behavior) {
    withFacade([behavior](Roriziviva& f) { f.statusBarBehavior_ = behavior; });
}
// An optional string can't be read and written at once from two threads, hence the mutex where the
// boolean settings need none. Passing nullopt clears the id.
void Roriziviva::setCustomId(const Str& customId) {
    withFacade([&customId](Roriziviva& f) {
        std::lock_guard lock(f.identityMutex_);
        f.customIdentifier_ = customId;
    });
}
Roriziviva::Str Roriziviva::getCustomId() {
    auto* f = sharedRoriziviva();
    if (!f)
        return std::nullopt;
    std::lock_guard lock(f->identityMutex_);
    return f->customIdentifier_;
}

// Entry 9 must stay: setFramework falls back to it with at(), which throws if the key is missing.
// Entry 0 of the mediation names has the same role for setMediation.
std::map<unsigned long, std::string> Roriziviva::RZFrameworkNames() {
    return {{0, "Unity"},    {1, "Corona"},   {2, "AIR"},           {3, "GameSalad"}, {4, "Cordova"},
            {5, "CocoonJS"}, {6, "Cocos2dx"}, {7, "Prime31Unreal"}, {8, "Weeby"},     {9, "Other"}};
}
std::map<unsigned long, std::string> Roriziviva::RZMediationLibraryNames() {
    return {{0, "Other"}, {1, "AdMarvel"},   {2, "Fuse"},  {3, "Fyber"},  {4, "HeyZap"},
            {5, "MoPub"}, {6, "Supersonic"}, {7, "AdMob"}, {8, "HyprMX"}, {9, "AerServ"}};
}

// An unknown library number is named "Other". The name and the shortened version are joined by a
// space, so library 7 with version "7.8" gives "AdMob 7.8"; an empty version leaves the space at
// the end.
void Roriziviva::setMediation(unsigned long library, const std::string& version) {
    const auto names = RZMediationLibraryNames();
    auto it = names.find(library);
    const std::string name = it != names.end() ? it->second : names.at(0);
    std::lock_guard lock(textsMutex);
    texts().mediation = name + " " + cut(version);
}
// Without a version the bare name serves as both texts, which also discards a version set by an
// earlier call.
void Roriziviva::setFramework(unsigned long framework) {
    const auto names = RZFrameworkNames();
    auto it = names.find(framework);
    const std::string name = it != names.end() ? it->second : names.at(9);
    std::lock_guard lock(textsMutex);
    texts().framework = name;
    texts().frameworkVersion = name;
}
void Roriziviva::setFramework(unsigned long framework, const std::string& version) {
    // Must run before the lock below is taken, because it locks textsMutex itself and would
    // deadlock otherwise. It leaves the name that the version text is then built on: 0 with "5.3"
    // gives "Unity 5.3".
    setFramework(framework);
    std::lock_guard lock(textsMutex);
    texts().frameworkVersion = texts().framework + " " + cut(version);
}
// Writes the wrapper text, at full length, and leaves the text returned by frameworkVersion() as
// setFramework stored it.
void Roriziviva::setFrameworkVersion(const std::string& version) {
    std::lock_guard lock(textsMutex);
    texts().wrapperVersion = version;
}
void Roriziviva::setRorizivivaWrapperVersion(const std::string& version) {
    setFrameworkVersion(version);
}
std::string Roriziviva::getFramework() {
    std::lock_guard lock(textsMutex);
    return texts().framework;
}
std::string Roriziviva::mediation() {
    std::lock_guard lock(textsMutex);
    return texts().mediation;
}
std::string Roriziviva::frameworkVersion() {
    std::lock_guard lock(textsMutex);
    return texts().frameworkVersion;
}
std::string Roriziviva::wrapperVersion() {
    std::lock_guard lock(textsMutex);
    return texts().wrapperVersion;
}
std::string Roriziviva::getDeviceIdentifier() {
    return RZIdentity::hexIdentifier();
}
bool Roriziviva::isViewVisible() {
    auto* f = sharedRoriziviva();
    return f && f->viewIsVisible_.load();
}
void Roriziviva::setViewIsVisible(bool visible) {
    withFacade([visible](Roriziviva& f) { f.viewIsVisible_ = visible; });
}
// Unlike isViewVisible(), this goes through the session check first and is false until that check
// passes.
bool Roriziviva::isAnyViewVisible() {
    if (!RZCheckSessionStarted("+[Roriziviva isAnyViewVisible]"))
        return false;
    return isViewVisible();
}

// Both sides must agree: the host's switch is on and the configuration has not disabled
// prefetching. The configuration is asked on each call, so a later change takes effect without
// touching the switch.
bool Roriziviva::shouldPrefetchVideoContent() const {
    return shouldPrefetchVideoContent_.load() && !RZConfig::prefetchDisabled();
}
void Roriziviva::prefetchVideos() {
    RZVideoPrefetcher::shared().prefetchVideos();
}
void Roriziviva::enableWebView() {
    RZConfig::changeWebviewEnabling(true);
}
void Roriziviva::disableWebView() {
    RZConfig::changeWebviewEnabling(false);
}
bool Roriziviva::isWebViewEnabled() const {
    return RZConfig::webviewEnabled();
}
Roriziviva::Str Roriziviva::currentTemplateGUID() const {
    std::lock_guard lock(identityMutex_);
    return templateGuid_;
}
void Roriziviva::setCurrentTemplateGUID(const Str& guid) {
    std::lock_guard lock(identityMutex_);
    templateGuid_ = guid;
}

long Roriziviva::orientation() const {
    // Without an explicit orientation, the status bar's: this device is held landscape right.
    return orientationOverriden_.load() ? orientation_.load() : 3;
}
void Roriziviva::setOrientation(long orientation) {
    // The value is stored before the flag, so a thread that sees the flag set also finds the new
    // orientation and not the initial one.
    orientation_ = orientation;
    orientationOverriden_ = true;
}
unsigned long Roriziviva::orientationMaskForUIInterfaceOrientation(long orientation) {
    // Orientations 1 to 4 give 2, 4, 8 and 16. The range check also keeps a negative or oversized
    // number away from the shift, where it would be undefined.
    return orientation >= 1 && orientation <= 4 ? 1ul << orientation : 0;
}
Roriziviva::Str Roriziviva::deviceOrientationString(long orientation) {
    switch (orientation) {
    case 1:
        return "UIInterfaceOrientationPortrait";
    case 2:
        return "UIInterfaceOrientationPortraitUpsideDown";
    case 3:
        return "UIInterfaceOrientationLandscapeLeft";
    case 4:
        return "UIInterfaceOrientationLandscapeRight";
    default:
        return std::nullopt;
    }
}
// The results are UIKit's mask bits, one shifted by the interface orientation. There landscape
// left is 4 and landscape right is 3, which is why left gives 16 and right gives 8.
unsigned long Roriziviva::interfaceOrientationStringToInterfaceOrientation(const std::string& text) {
    if (text == "UIInterfaceOrientationPortrait")
        return 2;
    if (text == "UIInterfaceOrientationPortraitUpsideDown")
        return 4;
    if (text == "UIInterfaceOrientationLandscapeLeft")
        return 16;
    if (text == "UIInterfaceOrientationLandscapeRight")
        return 8;
    return 0;
}
unsigned long Roriziviva::supportedOrientationsMask() {
    auto* f = sharedRoriziviva();
    return f ? orientationsMask(f->supportedOrientations_) : 0;
}
// Combines the names with OR, so duplicates and order don't matter: portrait and landscape left
// give 2 | 16 = 18. Items that aren't strings and unknown names add nothing, and a value that
// isn't an array gives 0.
unsigned long Roriziviva::orientationsMask(const plat::Value& orientationNames) {
    unsigned long mask = 0;
    if (orientationNames.is_array())
        for (const auto& item : orientationNames)
            if (item.is_string())
                mask |= interfaceOrientationStringToInterfaceOrientation(item.get<std::string>());
    return mask;
}
unsigned long Roriziviva::customSupportedInterfaceOrientations() const {
    const unsigned long mask = supportedOrientationsMask();
    // A mask of 0 means no usable orientation was named, or there is no facade. It is replaced by
    // 30 = 2 + 4 + 8 + 16, all four orientations, so the views are not left without one.
    return mask ? mask : 30;
}

} // namespace ads
