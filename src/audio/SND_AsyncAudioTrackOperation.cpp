/*
 * Runs a track's preload or play inside a queued operation and reports back on the main thread.
 * Both main() overrides pass a small lambda to runOnTrack(), which takes the track out of the
 * operation, runs the lambda on it and then queues a block that calls the callback and drops the
 * reference.
 */
#include "audio/SND_AsyncAudioTrackOperation.h"

#include "audio/SNDAudioTrack.h"
#include "platform/DispatchQueue.h"

namespace audio {

SND_AsyncAudioTrackOperation::SND_AsyncAudioTrackOperation(std::shared_ptr<SNDAudioTrack> track,
                                                           std::optional<std::string> url, double seekTime,
                                                           Callback callback)
    : audioTrack_(std::move(track)), url_(std::move(url)), seekTime_(seekTime), target_(std::move(callback)) {
}

void SND_AsyncAudioTrackOperation::runOnTrack(const std::function<void(SNDAudioTrack&)>& work) {
    // Moving the pointer out empties the member, so from here audioTrack() returns null and the
    // operation, however long it is kept, no longer holds the track. With a null track neither the
    // work nor the callback runs.
    std::shared_ptr<SNDAudioTrack> track = std::move(audioTrack_);
    if (!track)
        return;
    work(*track);
    // The last reference may be this one: it goes to the main thread with the answer, since a
    // track destroyed here would wait for its own queue.
    plat::DispatchQueue::main().async([track = std::move(track), target = target_]() mutable {
        if (target)
            target(*track);
        // Releasing here, rather than when the queue discards the block, fixes where this
        // reference ends: on the main thread, after the callback has returned.
        track.reset();
    });
}

std::shared_ptr<SND_AsyncAudioTrackPreloadOperation>
SND_AsyncAudioTrackPreloadOperation::operationWithTrack(std::shared_ptr<SNDAudioTrack> track,
                                                        std::optional<std::string> url, double seekTime,
                                                        Callback callback) {
    return std::make_shared<SND_AsyncAudioTrackPreloadOperation>(std::move(track), std::move(url), seekTime,
                                                                 std::move(callback));
}

SND_AsyncAudioTrackPreloadOperation::SND_AsyncAudioTrackPreloadOperation(std::shared_ptr<SNDAudioTrack> track,
                                                                         std::optional<std::string> url,
                                                                         double seekTime, Callback callback)
    : SND_AsyncAudioTrackOperation(std::move(track), std::move(url), seekTime, std::move(callback)) {}

void SND_AsyncAudioTrackPreloadOperation::main() {
    // runOnTrack() calls the lambda before it returns, so the captured this is used only while
    // main() is running.
    runOnTrack([this](SNDAudioTrack& track) { track.preloadUrl(url(), seekTime()); });
}

std::shared_ptr<SND_AsyncAudioTrackPlayOperation> SND_AsyncAudioTrackPlayOperation::operationWithTrack(
    std::shared_ptr<SNDAudioTrack> track, std::optional<std::string> url, int64_t loops, Callback callback) {
    return std::make_shared<SND_AsyncAudioTrackPlayOperation>(std::move(track), std::move(url), loops,
                                                              std::move(callback));
}

// Play takes no seek time, so the base gets 0.0 and seekTime() reports that; main() passes only
// the URL and the loops.
SND_AsyncAudioTrackPlayOperation::SND_AsyncAudioTrackPlayOperation(std::shared_ptr<SNDAudioTrack> track,
                                                                   std::optional<std::string> url,
                                                                   int64_t loops, Callback callback)
    : SND_AsyncAudioTrackOperation(std::move(track), std::move(url), 0.0, std::move(callback)),
      loops_(loops) {}

void SND_AsyncAudioTrackPlayOperation::main() {
    runOnTrack([this](SNDAudioTrack& track) { track.playUrl(url(), loops_); });
}

} // namespace audio
