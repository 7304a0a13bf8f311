// The typed reports: each names its event and taxonomy and becomes one record.
#include "ads/client/RZHError.h"
#include "ads/client/RZTrack.h"

namespace ads {

namespace {
using Str = RZTrack::Str;
// Flags pass through here too: a bool converts to int64_t first, so true is reported as "1" and
// false as "0".
std::string num(int64_t v) {
    return std::to_string(v);
}
// Kept apart from num so that an id above the signed range stays positive. The largest uint64_t
// would come out as "-1" if it went through int64_t.
std::string unum(uint64_t v) {
    return std::to_string(v);
}
// Every slot has the same type, so two swapped arguments still compile and simply land in the
// wrong field. Keep the order event, kingdom, phylum, class, family, genus, level.
void rec(Str event, Str kingdom, Str phylum, Str cls, Str family, Str genus, Str level) {
    RZTrack::shared().trackEventInternal(std::move(event), std::move(kingdom), std::move(phylum),
                                         std::move(cls), std::move(family), std::move(genus),
                                         std::move(level));
}
// Same slots as rec, but the metadata goes in between genus and level, so the level stays the last
// argument.
void recMeta(Str event, Str kingdom, Str phylum, Str cls, Str family, Str genus,
             std::optional<plat::Value> meta, Str level) {
    RZTrack::shared().trackEventInternal(std::move(event), std::move(kingdom), std::move(phylum),
                                         std::move(cls), std::move(family), std::move(genus), std::move(meta),
                                         std::move(level));
}
constexpr const char* kSystem = "system";
// Stands for an empty slot. Passing it rather than an empty string keeps "not given" distinct from
// "given but blank", and keeps later values in their own positions.
const std::nullopt_t none = std::nullopt;
} // namespace

void RZTrack::trackSessionStart() {
    trackSessionEvent("start");
}
// Unlike the start, the end does not go through rec: endSession attaches a snapshot of the current
// session and a complete flag, here true.
void RZTrack::trackSessionEnd() {
    shared().endSession(true);
}
void RZTrack::trackSessionEvent(Str kingdom) {
    rec("session", std::move(kingdom), none, none, none, none, "session");
}
// The caching flag fills the class slot and "single" the family. A cached request therefore ends
// in "1", "single" and an uncached one in "0", "single".
void RZTrack::trackAdGet(Str kind, Str location, bool caching) {
    rec("ad-get", kind, location, num(caching), "single", none, kSystem);
}
// Shares the "ad-get" event with trackAdGet; only "batch" in the family slot tells them apart. The
// class is a constant "1", the same text a caching request gives there.
void RZTrack::trackAdGetBatch(Str kind, Str location) {
    rec("ad-get", kind, location, "1", "batch", none, kSystem);
}
void RZTrack::trackAdHas(Str kind, Str location, bool value) {
    rec("ad-has", kind, location, num(value), none, none, kSystem);
}
void RZTrack::trackAdShow(Str kind, Str location, Str adId) {
    rec("ad-show", kind, location, adId, none, none, kSystem);
}
void RZTrack::trackAdClick(Str kind, Str location, Str adId) {
    rec("ad-click", kind, location, adId, none, none, kSystem);
}
// The three click reports share one event and differ in the family slot: empty for a plain click,
// the row number here (row 3 gives "3"), the click type for a video.
void RZTrack::trackAdMoreAppsClick(Str kind, Str location, Str adId, int32_t row) {
    rec("ad-click", kind, location, adId, num(row), none, kSystem);
}
void RZTrack::trackAdVideoClick(Str kind, Str location, Str adId, Str clickType) {
    rec("ad-click", kind, location, adId, clickType, none, kSystem);
}
void RZTrack::trackAdClose(Str kind, Str location, Str adId) {
    rec("ad-close", kind, location, adId, none, none, kSystem);
}
// The ad id sits in the phylum slot, where the other ad reports put the location, so the caching
// flag moves up into the class.
void RZTrack::trackAdLoaded(Str kind, Str adId, bool caching) {
    rec("ad-loaded", kind, adId, num(caching), none, none, kSystem);
}
// The record is made first and the flush asked for after it, so that the flush can take this error
// along.
void RZTrack::trackLoadError(Str kind, Str location, uint64_t errorId) {
    rec("load-error", kind, location, unum(errorId), none, none, "error");
    shared().flush();
}
// The error supplies the event name itself, so these records are not grouped under one fixed
// event. The impression gives kingdom, phylum and family; the error gives class, genus and
// metadata.
void RZTrack::trackErrorWithImpression(const RZImpressionFacts& impression, const RZHError& error) {
    recMeta(error.errorType, RZHConversionHelper::impressionTypeToString(impression.type),
            impression.location, unum(error.id), impression.adId, error.getErrorLocationDetails(),
            error.metaData, "error");
    shared().flush();
}
// For errors where only the impression type is known: the slots match trackErrorWithImpression,
// with the family left empty because there is no ad id.
void RZTrack::trackErrorWithImpressionType(int32_t type, Str location, const RZHError& error) {
    recMeta(error.errorType, RZHConversionHelper::impressionTypeToString(type), location, unum(error.id),
            none, error.getErrorLocationDetails(), error.metaData, "error");
    shared().flush();
}
void RZTrack::trackAppSheetEvent(Str event, Str iTunesId) {
    rec("app-sheet", event, iTunesId, none, none, none, kSystem);
}
// The slots do not follow the parameter order: adUnit goes into the class, ahead of data in the
// family. The critical, warning and event variants below use the same layout.
void RZTrack::trackWebviewError(Str a1, Str event, Str data, std::optional<plat::Value> meta, Str adUnit) {
    recMeta("webview-error", a1, event, adUnit, data, none, std::move(meta), kSystem);
    shared().flush();
}
// Keeps the event name "webview-error"; the level "critical" is what sets it apart from
// trackWebviewError.
void RZTrack::trackWebviewCriticalError(Str a1, Str event, Str data, std::optional<plat::Value> meta,
                                        Str adUnit) {
    recMeta("webview-error", a1, event, adUnit, data, none, std::move(meta), "critical");
    shared().flush();
}
// Warnings and plain events ask for no flush, unlike the two error reports above.
void RZTrack::trackWebviewWarning(Str a1, Str event, Str data, std::optional<plat::Value> meta, Str adUnit) {
    recMeta("webview-warning", a1, event, adUnit, data, none, std::move(meta), kSystem);
}
void RZTrack::trackWebviewEvent(Str a1, Str event, Str data, std::optional<plat::Value> meta, Str adUnit) {
    recMeta("webview-event", a1, event, adUnit, data, none, std::move(meta), kSystem);
}
void RZTrack::trackException(const Exception* exception, Str className, Str method,
                             std::optional<plat::Value> meta) {
    // The exception is dereferenced below, and a record without class or method would not say
    // where it happened, so nothing is recorded or flushed if one of them is absent.
    if (!exception || !className || !method)
        return;
    std::string stack;
    // Each frame is followed by "\r", the last one included: frames "a" and "b" become "a\rb\r".
    // With no frames the genus is an empty string, not an empty slot.
    for (const auto& line : exception->callStackSymbols)
        stack += line + "\r";
    recMeta("exception", className, method, exception->name, exception->reason, stack, std::move(meta),
            "critical");
    shared().flush();
}
void RZTrack::trackVideoPrefetchBegin() {
    rec("video-prefetcher", "begin", none, none, none, none, kSystem);
}
// The caller names the event here, while most prefetch reports use the fixed "video-prefetcher"
// and put the step in the kingdom.
void RZTrack::trackVideoPrefetchCacheEvent(Str event, Str status, Str fileId) {
    rec(event, status, fileId, none, none, none, kSystem);
}
// The counts go into phylum, class and family in parameter order: 5 templates, 2 added and 1
// deleted give "5", "2", "1".
void RZTrack::trackVideoPrefetchSynchronize(int32_t templates, int32_t added, int32_t deleted) {
    rec("video-prefetcher", "synchronize", num(templates), num(added), num(deleted), none, kSystem);
}
void RZTrack::trackVideoPrefetchDownloadStart(Str url, Str filename) {
    rec("video-prefetcher", "start", url, filename, none, none, kSystem);
}
void RZTrack::trackVideoPrefetchDownloadFailure(Str url, Str filename, Str time, Str error) {
    rec("video-prefetcher", "failure", url, filename, time, error, kSystem);
}
void RZTrack::trackVideoPrefetchDownloadSuccess(Str url, Str filename, Str time) {
    rec("success", url, filename, time, none, none, kSystem);
}
void RZTrack::trackVideoPrefetchComplete() {
    rec("video-prefetcher", "complete", none, none, none, none, kSystem);
}
void RZTrack::trackVideoConfirmationShow(Str kind, Str adId) {
    rec("confirmation-show", kind, adId, none, none, none, kSystem);
}
void RZTrack::trackVideoConfirmationDismiss(Str kind, Str adId, bool accept) {
    rec("confirmation-dismiss", kind, adId, num(accept), none, none, kSystem);
}
// Two independent flags in neighbouring slots: accepted without skipping the confirmation gives
// "1" then "0".
void RZTrack::trackVideoPlayAnotherDismiss(Str kind, Str adId, bool accept, bool skipConfirmation) {
    rec("play-another-dismiss", kind, adId, num(accept), num(skipConfirmation), none, kSystem);
}
// The ad id comes before the video, reversing the parameter order, so that it stays in the phylum
// as in the other player reports. The click position takes the last two slots.
void RZTrack::trackVideoInstallClick(Str kind, Str video, Str adId, int32_t x, int32_t y) {
    rec("install-click", kind, adId, video, num(x), num(y), kSystem);
}
void RZTrack::trackVideoPlayerCloseShow(Str kind, Str adId, int32_t delay) {
    rec("close-show", kind, adId, num(delay), none, none, kSystem);
}
void RZTrack::trackVideoPlayerReplay(Str kind, Str adId) {
    rec("replay", kind, adId, none, none, none, kSystem);
}
// The origin becomes the kingdom and the address the phylum, the reverse of the parameters. The
// error variant below keeps that layout and changes the event and level.
void RZTrack::trackOpenExternalUrl(Str url, Str from) {
    rec("open-external-url", from, url, none, none, none, "debug");
}
void RZTrack::trackOpenExternalUrlError(Str url, Str from) {
    rec("open-external-url-error", from, url, none, none, none, "error");
}
void RZTrack::trackVideoPlayerStart(Str kind, Str adId, int32_t playCount) {
    rec("playback-start", kind, adId, num(playCount), none, none, kSystem);
}
void RZTrack::trackVideoPlayerStop(Str kind, Str adId) {
    rec("playback-stop", kind, adId, none, none, none, kSystem);
}
void RZTrack::trackVideoPlayerControlsToggle(Str kind, Str adId, bool value) {
    rec("controls-toggle", kind, adId, num(value), none, none, kSystem);
}
// The caller fills the whole taxonomy; only the level is fixed, at "debug".
void RZTrack::trackRequestEvent(Str event, Str kingdom, Str phylum, Str cls, Str family, Str genus,
                                std::optional<plat::Value> meta) {
    recMeta(event, kingdom, phylum, cls, family, genus, std::move(meta), "debug");
}

} // namespace ads
