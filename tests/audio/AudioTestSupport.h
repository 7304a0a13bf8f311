#pragma once
// Shared pieces of the audio tests: an OpenAL device with a current context on the null
// driver or on a loopback device (whose output can be measured), a counter of
// SNDAudioErrorNotification posts, log-line counting, and an inert sound source to build
// fakes on.
#include <gtest/gtest.h>

#include <AL/alext.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "audio/ALContext.h"
#include "audio/ALDevice.h"
#include "audio/ALSoundSource.h"
#include "audio/ALWrapper.h"
#include "audio/OpenALManager.h"
#include "audio/SNDActionManager.h"
#include "audio/SNDAudioSession.h"
#include "audio/SNDAudioTracks.h"
#include "audio/SNDLog.h"
#include "audio/SNDSimpleAudio.h"
#include "audio/SNDTools.h"
#include "platform/NotificationCenter.h"
#include "platform/audio/AudioSession.h"
#include "support/VirtualTime.h"

namespace audiotest {

inline int countLines(const std::string& text, std::string_view fragment) {
    std::istringstream in(text);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(fragment) != std::string::npos)
            ++n;
    }
    return n;
}

inline int countLines(const std::string& text) {
    return countLines(text, "");
}

class ErrorNotifications {
public:
    ErrorNotifications() {
        token_ = plat::NotificationCenter::defaultCenter().addObserver(
            audio::SNDAudioErrorNotification, nullptr, [this](const plat::Notification& n) {
                lastSender_ = n.object;
                ++count_;
            });
    }
    int count() const { return count_.load(); }
    const void* lastSender() const { return lastSender_.load(); }

private:
    std::atomic<int> count_{0};
    std::atomic<const void*> lastSender_{nullptr};
    plat::NotificationCenter::Token token_;
};

// A source that does nothing, for fakes that only care about a few of its answers.
class NullSoundSource : public audio::ALSoundSource {
public:
    std::shared_ptr<audio::ALSource> play(std::shared_ptr<audio::ALBuffer>) override { return nullptr; }
    std::shared_ptr<audio::ALSource> play(std::shared_ptr<audio::ALBuffer>, bool) override { return nullptr; }
    std::shared_ptr<audio::ALSource> play(std::shared_ptr<audio::ALBuffer>, float, float, float,
                                          bool) override {
        return nullptr;
    }
    void stop() override {}
    void rewind() override {}
    void clear() override {}
    void fadeTo(float, float, Completion) override {}
    void stopFade() override {}
    void panTo(float, float, Completion) override {}
    void stopPan() override {}
    void pitchTo(float, float, Completion) override {}
    void stopPitch() override {}
    void stopActions() override {}
    bool playing() const override { return false; }
    bool interruptible() const override { return false; }
    void setInterruptible(bool) override {}
    bool paused() const override { return false; }
    void setPaused(bool) override {}
    bool muted() const override { return false; }
    void setMuted(bool) override {}
    bool looping() const override { return false; }
    void setLooping(bool) override {}
    float gain() const override { return 0; }
    void setGain(float) override {}
    float volume() const override { return 0; }
    void setVolume(float) override {}
    float pitch() const override { return 0; }
    void setPitch(float) override {}
    float pan() const override { return 0; }
    void setPan(float) override {}
    float coneInnerAngle() const override { return 0; }
    void setConeInnerAngle(float) override {}
    float coneOuterAngle() const override { return 0; }
    void setConeOuterAngle(float) override {}
    float coneOuterGain() const override { return 0; }
    void setConeOuterGain(float) override {}
    float maxDistance() const override { return 0; }
    void setMaxDistance(float) override {}
    float maxGain() const override { return 0; }
    void setMaxGain(float) override {}
    float minGain() const override { return 0; }
    void setMinGain(float) override {}
    float referenceDistance() const override { return 0; }
    void setReferenceDistance(float) override {}
    float rolloffFactor() const override { return 0; }
    void setRolloffFactor(float) override {}
    float reverbSendLevel() const override { return 0; }
    void setReverbSendLevel(float) override {}
    float reverbOcclusion() const override { return 0; }
    void setReverbOcclusion(float) override {}
    float reverbObstruction() const override { return 0; }
    void setReverbObstruction(float) override {}
    audio::ALVector position() const override { return {}; }
    void setPosition(audio::ALVector) override {}
    audio::ALVector velocity() const override { return {}; }
    void setVelocity(audio::ALVector) override {}
    audio::ALVector direction() const override { return {}; }
    void setDirection(audio::ALVector) override {}
    int32_t sourceRelative() const override { return 0; }
    void setSourceRelative(int32_t) override {}
    int32_t sourceType() const override { return 0; }
};

// Singletons are purged after every test, so each test starts from a fresh tree over a platform
// audio session as a new process finds it. The OpenAL layer's one start-up warning is written
// before a test captures the log.
class AudioTest : public testing::Test {
protected:
    void SetUp() override {
        audio::ALWrapper::initialize();
        plat::AudioSession::sharedInstance().resetToDefaults();
    }
    void TearDown() override {
        audio::SNDSimpleAudio::purgeSharedInstance();
        audio::SNDActionManager::purgeSharedInstance();
        audio::SNDAudioTracks::purgeSharedInstance();
        audio::OpenALManager::purgeSharedInstance();
        audio::SNDAudioSession::purgeSharedInstance();
        audio::SNDTools::setDefaultBundle(nullptr);
    }
};

// The default device (the null driver under test) with one current context.
class OpenALTest : public AudioTest {
protected:
    void SetUp() override {
        AudioTest::SetUp();
        device = audio::ALDevice::deviceWithDeviceSpecifier();
        ASSERT_NE(device, nullptr);
        context = audio::ALContext::contextOnDevice(device);
        ASSERT_NE(context, nullptr);
        audio::OpenALManager::sharedInstance().setCurrentContext(context.get());
    }
    void TearDown() override {
        context.reset();
        device.reset();
        AudioTest::TearDown();
    }

    std::shared_ptr<audio::ALDevice> device;
    std::shared_ptr<audio::ALContext> context;
};

// A loopback device (44.1 kHz stereo float) with one current context, on the virtual clock:
// nothing plays until the test renders it, so play states hold still, and the mix can be
// measured. Objects a test makes must go before the context: the test declares them in its
// body, which ends first.
class LoopbackAudioTest : public AudioTest {
protected:
    static constexpr int kRate = 44100;

    void SetUp() override {
        AudioTest::SetUp();
        time = std::make_unique<testsupport::VirtualTime>();
        device = audio::ALDevice::loopbackDeviceWithFrequency(kRate, ALC_STEREO_SOFT, ALC_FLOAT_SOFT);
        ASSERT_NE(device, nullptr);
        context = audio::ALContext::contextOnDevice(device);
        ASSERT_NE(context, nullptr);
        audio::OpenALManager::sharedInstance().setCurrentContext(context.get());
    }
    void TearDown() override {
        time.reset(); // drains the main loop: delayed calls of this test run now
        audio::SNDActionManager::purgeSharedInstance();
        context.reset();
        device.reset();
        AudioTest::TearDown();
    }

    // `frames` stereo frames of the mix.
    std::vector<float> render(int frames) {
        std::vector<float> out(static_cast<size_t>(frames) * 2);
        EXPECT_TRUE(device->renderSamples(out.data(), frames));
        return out;
    }
    static float peak(const std::vector<float>& samples, size_t from = 0) {
        float p = 0;
        for (size_t i = from; i < samples.size(); ++i)
            p = std::max(p, std::fabs(samples[i]));
        return p;
    }
    // One past the last stereo frame louder than `threshold`; 0 when all are quieter.
    static size_t soundingFrames(const std::vector<float>& samples, float threshold = 1e-3f) {
        for (size_t i = samples.size(); i > 0; --i) {
            if (std::fabs(samples[i - 1]) > threshold)
                return (i - 1) / 2 + 1;
        }
        return 0;
    }

    std::unique_ptr<testsupport::VirtualTime> time;
    std::shared_ptr<audio::ALDevice> device;
    std::shared_ptr<audio::ALContext> context;
};

} // namespace audiotest
