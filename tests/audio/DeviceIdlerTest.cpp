// An output device with nothing to play is paused, so that OpenAL's mixer stops waking up;
// a play resumes it before the sound starts, whichever thread plays and whenever.
#include "audio/DeviceIdler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"

namespace {

using audio::ALWrapper;
using audio::DeviceIdler;

// Generous: only a broken idler waits this long.
constexpr double kPatience = 20.0;

class DeviceIdlerTest : public audiotest::OpenALTest {
protected:
    void SetUp() override {
        OpenALTest::SetUp();
        buffer = ALWrapper::genBuffer();
        ASSERT_NE(buffer, ~ALuint{0});
        const std::vector<int16_t> silence(441, 0); // 10 ms at 44.1 kHz
        ASSERT_TRUE(ALWrapper::bufferData(buffer, AL_FORMAT_MONO16, silence.data(),
                                          static_cast<ALsizei>(silence.size() * sizeof(int16_t)), 44100));
    }
    void TearDown() override {
        for (ALuint s : sources)
            ALWrapper::deleteSource(s);
        ALWrapper::deleteBuffer(buffer);
        OpenALTest::TearDown();
    }

    ALuint newSource() {
        const ALuint source = ALWrapper::genSource();
        EXPECT_NE(source, ~ALuint{0});
        ALWrapper::sourcei(source, AL_BUFFER, static_cast<ALint>(buffer));
        sources.push_back(source);
        return source;
    }

    // A source plays to its end only on a device that mixes.
    static bool playsToItsEnd(ALuint source) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
        while (ALWrapper::getSourcei(source, AL_SOURCE_STATE) == AL_PLAYING) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    ALuint buffer = 0;
    std::vector<ALuint> sources;
};

TEST_F(DeviceIdlerTest, AnIdleDeviceIsPausedAndAPlayWakesItBeforeTheSoundStarts) {
    ALCdevice* handle = device->device();
    const ALuint source = newSource();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(DeviceIdler::waitUntilIdlePaused(handle, kPatience));
        ASSERT_TRUE(ALWrapper::sourcePlay(source));
        EXPECT_FALSE(DeviceIdler::idlePaused(handle));
        EXPECT_TRUE(playsToItsEnd(source));
    }
}

// A sound that loops never ends by itself: the device runs until the sound is stopped, and the
// stop alone (no timer) lets the idler pause it. OpenAL Soft tells when a source stops, so the
// idler never has to look on a period.
TEST_F(DeviceIdlerTest, AStoppedLoopLetsTheDeviceRest) {
    ALCdevice* handle = device->device();
    EXPECT_FALSE(DeviceIdler::polls());
    const ALuint source = newSource();
    ASSERT_TRUE(ALWrapper::sourcei(source, AL_LOOPING, AL_TRUE));
    ASSERT_TRUE(DeviceIdler::waitUntilIdlePaused(handle, kPatience));
    ASSERT_TRUE(ALWrapper::sourcePlay(source));
    EXPECT_FALSE(DeviceIdler::idlePaused(handle));
    EXPECT_EQ(ALWrapper::getSourcei(source, AL_SOURCE_STATE), AL_PLAYING);
    ASSERT_TRUE(ALWrapper::sourceStop(source));
    EXPECT_TRUE(DeviceIdler::waitUntilIdlePaused(handle, kPatience));
}

// Plays from several threads at once, as the game's sound loads and effects do, land while the
// idler looks at the sources and pauses: every sound still plays to its end.
TEST_F(DeviceIdlerTest, PlaysFromManyThreadsNeverLandOnAPausedDevice) {
    constexpr int kThreads = 4, kPlays = 12;
    std::vector<ALuint> own[kThreads];
    for (auto& list : own)
        for (int i = 0; i < kPlays; ++i)
            list.push_back(newSource());
    std::atomic<int> stuck{0};
    std::vector<std::thread> players;
    for (int t = 0; t < kThreads; ++t) {
        players.emplace_back([&, t] {
            for (int i = 0; i < kPlays; ++i) {
                ALWrapper::sourcePlay(own[t][i]);
                if (!playsToItsEnd(own[t][i]))
                    ++stuck;
                // Now and then the device is let go idle, so that plays meet a paused device.
                if (i % 4 == 3)
                    DeviceIdler::waitUntilIdlePaused(device->device(), kPatience);
            }
        });
    }
    for (auto& p : players)
        p.join();
    EXPECT_EQ(stuck.load(), 0);
}

// A source deleted (or stopped) while the device rests asks for a look that finds nothing to
// do; the device that opens next (a reopened one, as after an audio reset) must still rest.
TEST_F(DeviceIdlerTest, ADeviceOpenedAfterALookAskedAtRestStillRests) {
    const ALuint source = newSource();
    ASSERT_TRUE(DeviceIdler::waitUntilIdlePaused(device->device(), kPatience));
    ALWrapper::deleteSource(source);
    sources.clear();
    DeviceIdler::sourcesStopped();
    context.reset();
    device.reset();

    device = audio::ALDevice::deviceWithDeviceSpecifier();
    ASSERT_NE(device, nullptr);
    context = audio::ALContext::contextOnDevice(device);
    ASSERT_NE(context, nullptr);
    audio::OpenALManager::sharedInstance().setCurrentContext(context.get());
    EXPECT_TRUE(DeviceIdler::waitUntilIdlePaused(device->device(), kPatience));
}

// The owner's pause (an interruption) is the owner's: a play does not undo it, and the
// owner's resume lets the sound play out.
TEST_F(DeviceIdlerTest, APlayLeavesADevicePausedByItsOwnerPaused) {
    ALCdevice* handle = device->device();
    const ALuint source = newSource();
    ASSERT_TRUE(DeviceIdler::waitUntilIdlePaused(handle, kPatience));
    ASSERT_TRUE(ALWrapper::devicePause(handle));
    ASSERT_TRUE(ALWrapper::sourcePlay(source));
    EXPECT_EQ(ALWrapper::getSourcei(source, AL_SOURCE_STATE), AL_PLAYING);
    EXPECT_TRUE(DeviceIdler::idlePaused(handle)); // a resume by the play would have cleared it
    ASSERT_TRUE(ALWrapper::deviceResume(handle));
    EXPECT_TRUE(playsToItsEnd(source));
}

TEST(DeviceIdlerLoopbackTest, LoopbackDevicesAreLeftToTheirCaller) {
    auto loopback = audio::ALDevice::loopbackDeviceWithFrequency(44100, ALC_STEREO_SOFT, ALC_FLOAT_SOFT);
    ASSERT_NE(loopback, nullptr);
    EXPECT_FALSE(DeviceIdler::waitUntilIdlePaused(loopback->device(), 0.0));
}

} // namespace
