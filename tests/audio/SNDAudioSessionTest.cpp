#include "audio/SNDAudioSession.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "audio/SNDTools.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/audio/AudioSession.h"

namespace {

using audio::SNDAudioSession;
using audiotest::countLines;
using plat::AudioSession;

// A listener of the session that records every change it is told of, and can raise an audio
// error from inside one.
class RecordingListener : public audio::SNDSuspendListener {
public:
    bool manuallySuspended() const override { return manual; }
    void setManuallySuspended(bool value) override {
        manual = value;
        calls.push_back(value ? "suspend" : "resume");
        if (postErrorOnChange)
            plat::NotificationCenter::defaultCenter().post(audio::SNDAudioErrorNotification, this);
    }
    bool interrupted() const override { return interrupt; }
    void setInterrupted(bool value) override {
        interrupt = value;
        calls.push_back(value ? "interrupt" : "end interrupt");
    }

    bool manual = false;
    bool interrupt = false;
    bool postErrorOnChange = false;
    std::vector<std::string> calls;
};

class RecordingDelegate : public audio::SNDAudioSessionDelegate {
public:
    explicit RecordingDelegate(bool withFlags) : withFlags_(withFlags) {}
    void beginInterruption() override { calls.push_back("begin"); }
    void endInterruption() override { calls.push_back("end"); }
    bool respondsToEndInterruptionWithFlags() const override { return withFlags_; }
    void endInterruptionWithFlags(unsigned flags) override {
        calls.push_back("end " + std::to_string(flags));
    }

    std::vector<std::string> calls;

private:
    bool withFlags_;
};

int32_t platformInt(uint32_t property) {
    int32_t value = -1;
    EXPECT_EQ(AudioSession::sharedInstance().getIntProperty(property, &value), 0);
    return value;
}

constexpr uint32_t kMix = AudioSession::kPropertyOverrideCategoryMixWithOthers;
constexpr uint32_t kDuck = AudioSession::kPropertyOtherMixableAudioShouldDuck;

class SNDAudioSessionTest : public audiotest::AudioTest {
protected:
    void SetUp() override {
        AudioTest::SetUp();
        time = std::make_unique<testsupport::VirtualTime>();
    }
    void TearDown() override {
        time.reset();
        AudioTest::TearDown();
    }
    // Past the first second after creation, in which errors reset nothing.
    void pastFirstSecond() { time->runFor(1.5); }

    std::unique_ptr<testsupport::VirtualTime> time;
};

TEST_F(SNDAudioSessionTest, CreationTakesTheDefaultsAndActivatesTheSession) {
    SNDAudioSession& session = SNDAudioSession::sharedInstance();
    EXPECT_TRUE(session.handleInterruptions());
    EXPECT_TRUE(session.allowIpod());
    EXPECT_FALSE(session.ipodDucking());
    EXPECT_TRUE(session.useHardwareIfAvailable());
    EXPECT_TRUE(session.honorSilentSwitch());
    EXPECT_EQ(session.audioSessionCategory(), AudioSession::kCategoryAmbient);
    EXPECT_TRUE(session.audioSessionActive());
    EXPECT_FALSE(session.suspended());
    // The hardware preference with nothing else playing: no mixing, so solo ambient.
    AudioSession& platform = AudioSession::sharedInstance();
    EXPECT_TRUE(platform.isActive());
    EXPECT_EQ(platform.category(), AudioSession::kCategorySoloAmbient);
    EXPECT_EQ(platformInt(kDuck), 0);
    EXPECT_EQ(platformInt(kMix), 0);
    EXPECT_DOUBLE_EQ(session.lastResetTime(), plat::Clock::now());

    SNDAudioSession::purgeSharedInstance();
    EXPECT_FALSE(platform.isActive());
}

TEST_F(SNDAudioSessionTest, TheCategoryFollowsTheFlags) {
    struct Case {
        bool honorSilentSwitch, allowIpod;
        const char* category;
    };
    SNDAudioSession& session = SNDAudioSession::sharedInstance();
    session.setUseHardwareIfAvailable(false); // mixing follows allowIpod alone
    for (const Case& c : {Case{true, true, AudioSession::kCategoryAmbient},
                          Case{true, false, AudioSession::kCategorySoloAmbient},
                          Case{false, true, AudioSession::kCategoryPlayback},
                          Case{false, false, AudioSession::kCategoryPlayback}}) {
        SCOPED_TRACE(c.category);
        session.setHonorSilentSwitch(c.honorSilentSwitch);
        session.setAllowIpod(c.allowIpod);
        EXPECT_EQ(session.audioSessionCategory(), c.category);
        EXPECT_EQ(AudioSession::sharedInstance().category(), c.category);
        EXPECT_EQ(platformInt(kMix), c.allowIpod ? 1 : 0);
    }
}

TEST_F(SNDAudioSessionTest, TheFlagsFollowADirectlySetCategory) {
    struct Case {
        const char* category;
        bool honorSilentSwitch, allowIpod, ipodDucking;
    };
    SNDAudioSession& session = SNDAudioSession::sharedInstance();
    for (const Case& c : {Case{AudioSession::kCategoryAmbient, true, true, true},
                          Case{AudioSession::kCategorySoloAmbient, true, false, true},
                          Case{AudioSession::kCategoryPlayback, false, true, true}, // allowIpod kept
                          Case{AudioSession::kCategoryRecord, false, false, false},
                          Case{AudioSession::kCategoryPlayAndRecord, false, false, false},
                          Case{AudioSession::kCategoryAudioProcessing, false, false, false}}) {
        SCOPED_TRACE(c.category);
        session.setHonorSilentSwitch(true);
        session.setAllowIpod(true);
        session.setIpodDucking(true);
        session.setAudioSessionCategory(c.category);
        EXPECT_EQ(session.audioSessionCategory(), c.category);
        EXPECT_EQ(session.honorSilentSwitch(), c.honorSilentSwitch);
        EXPECT_EQ(session.allowIpod(), c.allowIpod);
        EXPECT_EQ(session.ipodDucking(), c.ipodDucking);
    }

    // Playback keeps whichever mixing choice was made before it.
    session.setAllowIpod(false);
    session.setAudioSessionCategory(AudioSession::kCategoryPlayback);
    EXPECT_FALSE(session.allowIpod());

    // A flag setter afterwards recomputes the category from the flags.
    session.setAllowIpod(true);
    session.setAudioSessionCategory(AudioSession::kCategoryPlayback);
    session.setHonorSilentSwitch(true);
    EXPECT_EQ(session.audioSessionCategory(), AudioSession::kCategoryAmbient);

    plat::LogCapture log;
    session.setAudioSessionCategory("Loud");
    EXPECT_EQ(countLines(log.text(), "Loud: Unrecognized audio session category"), 1);
    EXPECT_TRUE(session.honorSilentSwitch());
    EXPECT_TRUE(log.contains("Failed to set audio category")); // the platform refuses it too
}

TEST_F(SNDAudioSessionTest, DuckingAndMixingDecideWhichOverridesAreWritten) {
    SNDAudioSession& session = SNDAudioSession::sharedInstance();
    AudioSession& platform = AudioSession::sharedInstance();
    session.setUseHardwareIfAvailable(false);
    ASSERT_EQ(platformInt(kMix), 1);

    // Ducking with mixing on: neither override is touched.
    ASSERT_EQ(platform.setIntProperty(kDuck, 0), 0);
    session.setIpodDucking(true);
    EXPECT_EQ(platformInt(kDuck), 0);
    EXPECT_EQ(platformInt(kMix), 1);

    // Mixing off (the hardware wanted, nothing else playing): ducking is written, the mix
    // override again left alone.
    session.setUseHardwareIfAvailable(true);
    EXPECT_EQ(platform.category(), AudioSession::kCategorySoloAmbient);
    EXPECT_EQ(platformInt(kDuck), 1);

    // With other audio playing the hardware is not taken and the category stays ambient.
    session.setIpodDucking(false);
    platform.setOtherAudioPlaying(true);
    session.setUseHardwareIfAvailable(true);
    EXPECT_EQ(platform.category(), AudioSession::kCategoryAmbient);
    EXPECT_EQ(platformInt(kMix), 1);
    EXPECT_TRUE(session.ipodPlaying());
}

TEST_F(SNDAudioSessionTest, ActivationRetriesEveryFifthOfASecond) {
    AudioSession& platform = AudioSession::sharedInstance();
    platform.refuseActivation(3);
    plat::LogCapture log;
    const double start = plat::Clock::now();
    SNDAudioSession& session = SNDAudioSession::sharedInstance();
    EXPECT_TRUE(session.audioSessionActive());
    EXPECT_NEAR(plat::Clock::now() - start, 0.6, 1e-6);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_EQ(countLines(log.text(),
                             "SND Error: -[SNDAudioSession activateAudioSession]: Could not activate "
                             "audio session after " +
                                 std::to_string(attempt) + " tries: Error Domain=NSOSStatusErrorDomain"),
                  1);
    }
    EXPECT_EQ(countLines(log.text()), 3);
}

TEST_F(SNDAudioSessionTest, ActivationGivesUpAfterFortyTriesAndTriesAgainNextTime) {
    AudioSession& platform = AudioSession::sharedInstance();
    platform.refuseActivation(40);
    plat::LogCapture log;
    const double start = plat::Clock::now();
    SNDAudioSession& session = SNDAudioSession::sharedInstance();
    EXPECT_FALSE(session.audioSessionActive());
    EXPECT_EQ(countLines(log.text(), "Could not activate audio session after"), 40);
    EXPECT_EQ(countLines(log.text(), "SND Error: -[SNDAudioSession activateAudioSession]: Failed to activate "
                                     "the audio session"),
              1);
    EXPECT_NEAR(plat::Clock::now() - start, 39 * 0.2, 1e-6);

    session.setAudioSessionActive(true);
    EXPECT_TRUE(session.audioSessionActive());
    EXPECT_TRUE(platform.isActive());
}

TEST_F(SNDAudioSessionTest, OnlyAChangeOfActivityReachesThePlatform) {
    SNDAudioSession& session = SNDAudioSession::sharedInstance();
    AudioSession& platform = AudioSession::sharedInstance();
    const int calls = platform.setActiveCallCount();
    session.setAudioSessionActive(true);
    EXPECT_EQ(platform.setActiveCallCount(), calls);
    session.setAudioSessionActive(false);
    session.setAudioSessionActive(false);
    EXPECT_EQ(platform.setActiveCallCount(), calls + 1);
    EXPECT_FALSE(platform.isActive());

    platform.refuseDeactivation(1);
    session.setAudioSessionActive(true);
    plat::LogCapture log;
    session.setAudioSessionActive(false);
    EXPECT_TRUE(session.audioSessionActive());
    EXPECT_TRUE(
        log.contains("SND Error: -[SNDAudioSession setAudioSessionActive:]: Could not deactivate audio "
                     "session: Error Domain=NSOSStatusErrorDomain"));
}

TEST_F(SNDAudioSessionTest, AnInterruptionSuspendsTheTreeAndTheSessionUntilItEnds) {
    SNDAudioSession& session = SNDAudioSession::sharedInstance();
    RecordingListener listener;
    session.addSuspendListener(&listener);
    auto delegate = std::make_shared<RecordingDelegate>(true);
    session.setAudioSessionDelegate(delegate);
    AudioSession& platform = AudioSession::sharedInstance();

    platform.injectInterruptionBegan();
    EXPECT_TRUE(session.interrupted());
    EXPECT_TRUE(session.suspended());
    EXPECT_TRUE(listener.interrupt);
    EXPECT_FALSE(session.audioSessionActive());

    platform.injectInterruptionEnded(true);
    EXPECT_FALSE(session.suspended());
    EXPECT_FALSE(listener.interrupt);
    EXPECT_TRUE(session.audioSessionActive());
    EXPECT_TRUE(platform.isActive());
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"interrupt", "end interrupt"}));
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"begin", "end 1"}));
    session.removeSuspendListener(&listener);
}

TEST_F(SNDAudioSessionTest, InterruptionEndsReachTheDelegateOnlyAfterABegin) {
    SNDAudioSession& session = SNDAudioSession::sharedInstance();
    auto delegate = std::make_shared<RecordingDelegate>(false);
    session.setAudioSessionDelegate(delegate);

    session.endInterruptionWithFlags(1); // never began
    session.forceEndInterruption();
    session.endInterruption();
    AudioSession::sharedInstance().injectInterruptionEnded(true);
    EXPECT_TRUE(delegate->calls.empty());

    session.beginInterruption();
    session.endInterruptionWithFlags(1); // no flags form: the plain end
    session.beginInterruption();
    session.forceEndInterruption();
    EXPECT_FALSE(session.interrupted());
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"begin", "end", "begin", "end"}));
}

TEST_F(SNDAudioSessionTest, WithoutInterruptionHandlingOnlyTheDelegateHears) {
    SNDAudioSession& session = SNDAudioSession::sharedInstance();
    session.setHandleInterruptions(false);
    RecordingListener listener;
    session.addSuspendListener(&listener);
    auto delegate = std::make_shared<RecordingDelegate>(true);
    session.setAudioSessionDelegate(delegate);
    AudioSession::sharedInstance().injectInterruptionBegan();
    EXPECT_FALSE(session.suspended());
    EXPECT_FALSE(session.interrupted());
    EXPECT_TRUE(session.audioSessionActive());
    session.endInterruption();
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"begin", "end"}));
    EXPECT_TRUE(listener.calls.empty()); // the tree below kept playing throughout
    session.removeSuspendListener(&listener);
}

TEST_F(SNDAudioSessionTest, AnAudioErrorResetsTheTreeOnTheMainThreadAtMostOnceASecond) {
    SNDAudioSession& session = SNDAudioSession::sharedInstance();
    RecordingListener listener;
    session.addSuspendListener(&listener);
    AudioSession& platform = AudioSession::sharedInstance();
    pastFirstSecond();
    plat::LogCapture log;
    const int activations = platform.setActiveCallCount();

    // From a worker: nothing happens there; the main loop resets.
    std::thread worker(
        [] { plat::NotificationCenter::defaultCenter().post(audio::SNDAudioErrorNotification); });
    worker.join();
    EXPECT_TRUE(listener.calls.empty());
    time->runUntilIdle();
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"suspend", "resume"}));
    EXPECT_EQ(platform.setActiveCallCount(), activations + 2); // off, then on again
    EXPECT_TRUE(session.audioSessionActive());
    EXPECT_DOUBLE_EQ(session.lastResetTime(), plat::Clock::now());
    EXPECT_EQ(countLines(log.text(), "SND Warning: -[SNDAudioSession onAudioError:]: Received audio error "
                                     "notification. Resetting audio session."),
              1);

    time->runFor(0.5);
    plat::NotificationCenter::defaultCenter().post(audio::SNDAudioErrorNotification);
    time->runUntilIdle();
    EXPECT_EQ(listener.calls.size(), 2u);
    EXPECT_EQ(countLines(log.text(), "SND Warning: -[SNDAudioSession onAudioError:]: Received audio error "
                                     "notification, but last reset was 0.500000 seconds ago. Doing nothing."),
              1);
    EXPECT_EQ(countLines(log.text()), 2);
    session.removeSuspendListener(&listener);
}

TEST_F(SNDAudioSessionTest, ErrorsInTheFirstSecondWhileSuspendedOrDuringAResetResetNothing) {
    SNDAudioSession& session = SNDAudioSession::sharedInstance();
    RecordingListener listener;
    session.addSuspendListener(&listener);
    plat::LogCapture log;

    time->runFor(0.25);
    plat::NotificationCenter::defaultCenter().post(audio::SNDAudioErrorNotification);
    time->runUntilIdle();
    EXPECT_TRUE(log.contains("but last reset was 0.250000 seconds ago"));

    pastFirstSecond();
    session.setManuallySuspended(true);
    listener.calls.clear();
    plat::NotificationCenter::defaultCenter().post(audio::SNDAudioErrorNotification);
    time->runUntilIdle();
    EXPECT_TRUE(log.contains("Received audio error notification, but session is suspended. Doing nothing."));
    session.setManuallySuspended(false);
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"resume"}));

    // Errors raised by the reset itself are dropped without a word.
    pastFirstSecond();
    log.clear();
    listener.postErrorOnChange = true;
    plat::NotificationCenter::defaultCenter().post(audio::SNDAudioErrorNotification);
    time->runUntilIdle();
    EXPECT_EQ(countLines(log.text()), 1);
    EXPECT_TRUE(log.contains("Resetting audio session."));
    session.removeSuspendListener(&listener);
}

TEST_F(SNDAudioSessionTest, AnErrorWhileManuallySuspendedOrInterruptedResetsNothing) {
    SNDAudioSession& session = SNDAudioSession::sharedInstance();
    RecordingListener listener;
    session.addSuspendListener(&listener);
    pastFirstSecond();
    for (const bool manual : {true, false}) {
        SCOPED_TRACE(manual ? "manually suspended" : "interrupted");
        if (manual)
            session.setManuallySuspended(true);
        else
            session.beginInterruption();
        ASSERT_TRUE(session.suspended());
        const double lastReset = session.lastResetTime();
        listener.calls.clear();
        plat::LogCapture log;
        plat::NotificationCenter::defaultCenter().post(audio::SNDAudioErrorNotification);
        time->runUntilIdle();
        EXPECT_TRUE(listener.calls.empty());
        EXPECT_FALSE(session.audioSessionActive());
        EXPECT_DOUBLE_EQ(session.lastResetTime(), lastReset);
        EXPECT_EQ(countLines(log.text(),
                             "SND Warning: -[SNDAudioSession onAudioError:]: Received audio error "
                             "notification, but session is suspended. Doing nothing."),
                  1);
        EXPECT_EQ(countLines(log.text()), 1);
        if (manual)
            session.setManuallySuspended(false);
        else
            session.forceEndInterruption();
        EXPECT_FALSE(session.suspended());
        EXPECT_TRUE(session.audioSessionActive());
    }
    session.removeSuspendListener(&listener);
}

TEST_F(SNDAudioSessionTest, PlatformPropertiesReadAndWrite) {
    SNDAudioSession& session = SNDAudioSession::sharedInstance();
    AudioSession& platform = AudioSession::sharedInstance();
    session.setPreferredIOBufferDuration(0.01f);
    EXPECT_FLOAT_EQ(session.preferredIOBufferDuration(), 0.01f);
    platform.setOutputVolume(0.25f);
    EXPECT_FLOAT_EQ(session.hardwareVolume(), 0.25f);
    EXPECT_FALSE(session.ipodPlaying());
    EXPECT_EQ(session.audioRoute(), std::optional<std::string>("Speaker"));
    EXPECT_FALSE(session.hardwareMuted());
    platform.setAudioRoute("");
    EXPECT_TRUE(session.hardwareMuted());

    // An unreadable route is not a muted one; the failure is reported as an audio error.
    audiotest::ErrorNotifications errors;
    platform.failProperty(AudioSession::kPropertyAudioRoute, AudioSession::kStatusBadParam);
    EXPECT_EQ(session.audioRoute(), std::nullopt);
    EXPECT_FALSE(session.hardwareMuted());
    EXPECT_EQ(errors.count(), 2);
    EXPECT_EQ(errors.lastSender(), audio::SNDTools::classObject());
    // Statuses that only say "not here" are not errors.
    platform.failProperty(AudioSession::kPropertyAudioRoute, AudioSession::kStatusUnsupportedProperty);
    EXPECT_EQ(session.audioRoute(), std::nullopt);
    EXPECT_EQ(errors.count(), 2);
}

} // namespace
