#pragma once
// The queued forms of a track's preload and play: each runs the synchronous call on the track's
// own operation queue (taking the track's lock there) and hands the track to its callback on
// the main thread. An operation keeps its track alive until it has run, and lets go of it on
// the main thread, so a track is never destroyed on its own queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/OperationQueue.h"

namespace audio {

class SNDAudioTrack;

class SND_AsyncAudioTrackOperation : public plat::Operation {
public:
    using Callback = std::function<void(SNDAudioTrack&)>;

    const std::shared_ptr<SNDAudioTrack>& audioTrack() const { return audioTrack_; }
    const std::optional<std::string>& url() const { return url_; }
    double seekTime() const { return seekTime_; }

protected:
    SND_AsyncAudioTrackOperation(std::shared_ptr<SNDAudioTrack> track, std::optional<std::string> url,
                                 double seekTime, Callback callback);
    // Runs `work` on the track, then the callback on the main thread.
    void runOnTrack(const std::function<void(SNDAudioTrack&)>& work);

private:
    std::shared_ptr<SNDAudioTrack> audioTrack_;
    std::optional<std::string> url_;
    double seekTime_;
    Callback target_;
};

class SND_AsyncAudioTrackPreloadOperation final : public SND_AsyncAudioTrackOperation {
public:
    static std::shared_ptr<SND_AsyncAudioTrackPreloadOperation>
    operationWithTrack(std::shared_ptr<SNDAudioTrack> track, std::optional<std::string> url, double seekTime,
                       Callback callback);
    SND_AsyncAudioTrackPreloadOperation(std::shared_ptr<SNDAudioTrack> track, std::optional<std::string> url,
                                        double seekTime, Callback callback);

protected:
    void main() override;
};

class SND_AsyncAudioTrackPlayOperation final : public SND_AsyncAudioTrackOperation {
public:
    static std::shared_ptr<SND_AsyncAudioTrackPlayOperation>
    operationWithTrack(std::shared_ptr<SNDAudioTrack> track, std::optional<std::string> url, int64_t loops,
                       Callback callback);
    SND_AsyncAudioTrackPlayOperation(std::shared_ptr<SNDAudioTrack> track, std::optional<std::string> url,
                                     int64_t loops, Callback callback);

    int64_t loops() const { return loops_; }

protected:
    void main() override;

private:
    int64_t loops_;
};

} // namespace audio
