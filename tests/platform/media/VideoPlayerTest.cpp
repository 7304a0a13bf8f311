#include "platform/media/VideoPlayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "support/VirtualTime.h"

using plat::media::VideoPlayer;

namespace {

const std::string kClips = PINGPONG_TEST_CLIPS;

// Runs the main loop until the player leaves the unknown status (the clip opens on GStreamer's
// threads, which keep virtual time still while they work).
VideoPlayer::Status waitForStatus(VideoPlayer& player) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (player.status() == VideoPlayer::Status::Unknown && std::chrono::steady_clock::now() < limit)
        plat::RunLoop::main().runOnce(0.05);
    return player.status();
}

// The mean colour of a frame's top-left 8x8 pixels.
std::vector<int> cornerColour(const VideoPlayer::Frame& f) {
    long r = 0, g = 0, b = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const uint8_t* p = f.pixels->data() + (static_cast<size_t>(y) * f.width + x) * 4;
            r += p[0];
            g += p[1];
            b += p[2];
        }
    return {static_cast<int>(r / 64), static_cast<int>(g / 64), static_cast<int>(b / 64)};
}

} // namespace

TEST(VideoPlayerTest, OpensAClipAndShowsItsFirstFrameBeforePlay) {
    testsupport::VirtualTime time;
    VideoPlayer player(kClips + "/two_seconds.webm");
    std::vector<VideoPlayer::Status> reported;
    player.setStatusCallback([&](VideoPlayer::Status s) { reported.push_back(s); });
    EXPECT_TRUE(std::isnan(player.currentTime()));
    ASSERT_EQ(waitForStatus(player), VideoPlayer::Status::ReadyToPlay)
        << player.error().localizedDescription();
    EXPECT_EQ(reported, std::vector<VideoPlayer::Status>{VideoPlayer::Status::ReadyToPlay});
    EXPECT_NEAR(player.duration(), 2.0, 0.05);
    EXPECT_EQ(player.currentTime(), 0.0);
    EXPECT_EQ(player.rate(), 0.0);
    const VideoPlayer::Frame first = player.currentFrame();
    ASSERT_NE(first.serial, 0u);
    EXPECT_EQ(first.width, 320);
    EXPECT_EQ(first.height, 240);
    // The colour bars start with light grey at the left: a decoded picture, not an empty buffer.
    const std::vector<int> c = cornerColour(first);
    EXPECT_GT(c[0], 150);
    EXPECT_GT(c[1], 150);
    EXPECT_GT(c[2], 150);
}

TEST(VideoPlayerTest, PlaysOnTheVirtualClockAndEndsAtItsDuration) {
    testsupport::VirtualTime time;
    VideoPlayer player(kClips + "/two_seconds.webm");
    ASSERT_EQ(waitForStatus(player), VideoPlayer::Status::ReadyToPlay);
    int ends = 0;
    double endedAt = -1;
    player.setEndCallback([&] {
        ++ends;
        endedAt = plat::Clock::now() - time.start();
    });
    const double startedAt = time.now();
    player.play();
    EXPECT_EQ(player.rate(), 1.0);
    time.runFor(1.0);
    EXPECT_NEAR(player.currentTime(), 1.0, 1e-9);
    // The frame shown is the one due at one second (30 fps), within a frame interval.
    EXPECT_NEAR(player.currentFrame().time, 1.0, 1.0 / 30 + VideoPlayer::kFrameInterval);
    EXPECT_FALSE(player.ended());

    player.pause();
    time.runFor(5.0);
    EXPECT_NEAR(player.currentTime(), 1.0, 1e-9) << "paused time does not move";
    EXPECT_EQ(ends, 0);

    player.play();
    time.runFor(1.5);
    EXPECT_TRUE(player.ended());
    EXPECT_EQ(ends, 1);
    EXPECT_NEAR(player.currentTime(), player.duration(), 1e-9);
    EXPECT_EQ(player.rate(), 0.0);
    // 1 s, then 5 s paused, then the rest: the end came within a frame tick of it. The clip's
    // duration is its longest stream's, which for the build's clip may be its audio, a little
    // past two seconds.
    EXPECT_NEAR(endedAt - (startedAt - time.start()), 5.0 + player.duration(),
                2 * VideoPlayer::kFrameInterval);
    EXPECT_GT(player.currentFrame().time, 1.9);
}

TEST(VideoPlayerTest, SeekToStartPlaysTheClipAgain) {
    testsupport::VirtualTime time;
    VideoPlayer player(kClips + "/two_seconds.webm");
    ASSERT_EQ(waitForStatus(player), VideoPlayer::Status::ReadyToPlay);
    int ends = 0;
    player.setEndCallback([&] { ++ends; });
    player.play();
    time.runFor(2.5);
    ASSERT_EQ(ends, 1);
    player.seekToStart();
    EXPECT_FALSE(player.ended());
    EXPECT_EQ(player.currentTime(), 0.0);
    player.play();
    time.runFor(0.5);
    EXPECT_NEAR(player.currentTime(), 0.5, 1e-9);
    EXPECT_LT(player.currentFrame().time, 0.6) << "frames come from the start again";
    time.runFor(2.0);
    EXPECT_EQ(ends, 2);
}

TEST(VideoPlayerTest, ClipsThatCannotPlayFailWithTheDecodersError) {
    struct Case {
        const char* file;
    };
    for (const Case& c : {Case{"broken.webm"}, Case{"no_such_clip.webm"}}) {
        SCOPED_TRACE(c.file);
        testsupport::VirtualTime time;
        VideoPlayer player(kClips + "/" + c.file);
        int failures = 0;
        player.setStatusCallback(
            [&](VideoPlayer::Status s) { failures += s == VideoPlayer::Status::Failed; });
        ASSERT_EQ(waitForStatus(player), VideoPlayer::Status::Failed);
        EXPECT_EQ(failures, 1);
        EXPECT_FALSE(player.error().localizedDescription().empty());
        EXPECT_TRUE(std::isnan(player.currentTime()));
        EXPECT_TRUE(std::isnan(player.duration()));
        player.play(); // nothing to play: no crash, no time
        time.runFor(1.0);
        EXPECT_EQ(player.rate(), 0.0);
    }
}

// The owner lets its player go while GStreamer's bus handler still holds it: the handler must not
// end the pipeline on its own streaming thread (that deadlocks); the main thread does.
TEST(VideoPlayerTest, APlayerLetGoDuringItsBusHandlerIsTornDownOnTheMainThread) {
    for (const char* clip : {"two_seconds.webm", "broken.webm"}) {
        SCOPED_TRACE(clip);
        testsupport::VirtualTime time;
        std::promise<void> inHandler, letGo;
        std::shared_future<void> letGoDone = letGo.get_future().share();
        std::atomic<bool> first{true}, tornDown{false};
        std::thread::id teardownThread;
        VideoPlayer::setTestHooks(
            [&] {
                if (first.exchange(false)) {
                    inHandler.set_value();
                    letGoDone.wait();
                }
            },
            [&] {
                teardownThread = std::this_thread::get_id();
                tornDown = true;
            });
        auto player = std::make_unique<VideoPlayer>(kClips + "/" + clip);
        inHandler.get_future().wait();
        player.reset();
        EXPECT_FALSE(tornDown.load()) << "the handler still holds the player";
        letGo.set_value();
        while (!tornDown.load())
            plat::RunLoop::main().runOnce(0.05);
        EXPECT_EQ(teardownThread, std::this_thread::get_id());
        VideoPlayer::setTestHooks({}, {});
    }
}
