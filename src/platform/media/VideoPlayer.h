#pragma once
// A video player for one clip: GStreamer decodes on its own threads into a queue of RGBA frames,
// and the player presents them on plat::Clock's time. The playing position is the clock's time
// since play (plus where it was paused), so on virtual time a test knows exactly which frame is
// shown and when the end comes. A frame clock (a timer on the main run loop, at 60 per second
// while playing) takes the due frames and notices the end; on virtual time the player waits for
// the decoder to deliver a frame that is due, so no frame is skipped for slowness.
//
// Audio goes to the desktop's default sink on the real clock; on virtual time, or with
// PINGPONG_VIDEO_AUDIO=none, it is decoded and dropped.
//
// Status starts unknown and turns ready once the clip is opened and its first frame decoded, or
// failed with the decoder's error (a missing file, a clip that cannot be decoded). Callbacks run
// on the main run loop. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace plat::media {

class VideoPlayer {
public:
    enum class Status { Unknown = 0, ReadyToPlay = 1, Failed = 2 };
    static constexpr double kFrameInterval = 1.0 / 60;
    static constexpr const char* kErrorDomain = "plat.media.VideoPlayer";

    struct Frame {
        std::shared_ptr<const std::vector<uint8_t>> pixels; // RGBA rows, width * 4 bytes apart
        int width = 0, height = 0;
        double time = 0;     // seconds into the clip
        uint64_t serial = 0; // grows with every new frame; 0: no frame yet
    };

    // A file path or a file:// URI.
    explicit VideoPlayer(const std::string& pathOrURI);
    ~VideoPlayer();
    VideoPlayer(const VideoPlayer&) = delete;
    VideoPlayer& operator=(const VideoPlayer&) = delete;

    Status status() const;
    const Error& error() const; // meaningful once failed

    void setStatusCallback(std::function<void(Status)> callback);
    void setEndCallback(std::function<void()> callback);   // the clip played to its end
    void setFrameCallback(std::function<void()> callback); // a new frame is there to draw

    void play();
    void pause();
    void seekToStart();
    double rate() const; // 1 while playing, else 0

    // Seconds; not a number while the clip is not ready (the duration also when the clip does
    // not say it).
    double currentTime() const;
    double duration() const;
    bool ended() const;

    Frame currentFrame() const;
    // Presents what is due at plat::Clock::now(); the frame clock calls it.
    void tick();

    // Tests: `busMessage` runs on GStreamer's streaming thread while the bus handler holds the
    // player (so a test can let its player go meanwhile); `teardown` runs where the pipeline is
    // torn down. Empty functions remove them.
    static void setTestHooks(std::function<void()> busMessage, std::function<void()> teardown);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace plat::media
