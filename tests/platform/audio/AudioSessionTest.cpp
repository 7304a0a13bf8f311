// The audio session stand-in: categories, activation that can be refused, the property codes
// with their statuses, and injected interruptions as notifications.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/NotificationCenter.h"
#include "platform/Value.h"
#include "platform/audio/AudioSession.h"

using plat::AudioSession;
using plat::Error;

namespace {

// The session is one object for the whole process. Resetting it on both sides of a test keeps
// refusals, injected failures and call counts from leaking, either into these tests or into others
// that use the session.
class AudioSessionTest : public testing::Test {
protected:
    void SetUp() override { session.resetToDefaults(); }
    void TearDown() override { session.resetToDefaults(); }
    AudioSession& session = AudioSession::sharedInstance();
};

TEST_F(AudioSessionTest, StartsAsAQuietLinuxMachine) {
    EXPECT_EQ(session.category(), AudioSession::kCategorySoloAmbient);
    EXPECT_FALSE(session.isActive());
    EXPECT_FALSE(session.isOtherAudioPlaying());
    EXPECT_EQ(session.sampleRate(), 44100.0);
    // 1024 frames at 44100 Hz last about 0.0232 s.
    EXPECT_NEAR(session.IOBufferDuration(), 1024.0 / 44100.0, 1e-9);
    EXPECT_GT(session.outputLatency(), 0.0);
    EXPECT_EQ(session.outputVolume(), 1.0f);
    EXPECT_EQ(session.outputNumberOfChannels(), 2);
    EXPECT_EQ(session.audioRoute(), "Speaker");
}

// Settings are changed through the setters first, then read back through the property codes, so a
// code that is wired to the wrong value or to a fixed default would show.
TEST_F(AudioSessionTest, PropertyCodesReadTheSameValuesAsTheAccessors) {
    session.setOtherAudioPlaying(true);
    session.setAudioRoute("");
    session.setOutputVolume(0.25f);
    ASSERT_TRUE(session.setPreferredIOBufferDuration(0.01, nullptr));

    // Each variable starts at a value its property is not expected to have, so a getter that
    // returns 0 without writing anything would be caught.
    int32_t i = -1;
    EXPECT_EQ(session.getIntProperty(AudioSession::kPropertyOtherAudioIsPlaying, &i), 0);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(session.getIntProperty(AudioSession::kPropertyCurrentHardwareOutputNumberChannels, &i), 0);
    EXPECT_EQ(i, 2);
    float f = -1;
    EXPECT_EQ(session.getFloatProperty(AudioSession::kPropertyCurrentHardwareOutputVolume, &f), 0);
    EXPECT_EQ(f, 0.25f);
    EXPECT_EQ(session.getFloatProperty(AudioSession::kPropertyPreferredHardwareIOBufferDuration, &f), 0);
    // 0.01 has no exact float form and was stored through a double interface, hence the tolerance.
    // The volume of 0.25 is exact in a float and can be compared with equality.
    EXPECT_NEAR(f, 0.01, 1e-6);
    EXPECT_EQ(session.getFloatProperty(AudioSession::kPropertyCurrentHardwareIOBufferDuration, &f), 0);
    EXPECT_NEAR(f, session.IOBufferDuration(), 1e-6);
    double d = -1;
    EXPECT_EQ(session.getDoubleProperty(AudioSession::kPropertyCurrentHardwareSampleRate, &d), 0);
    EXPECT_EQ(d, 44100.0);
    std::string route = "unset";
    EXPECT_EQ(session.getStringProperty(AudioSession::kPropertyAudioRoute, &route), 0);
    EXPECT_EQ(route, "");
    EXPECT_EQ(AudioSession::kPropertyAudioRoute, 0x726f7574u); // 'rout', first character high
}

TEST_F(AudioSessionTest, BadPropertyAccessGivesAStatusAndLeavesTheValue) {
    const uint32_t route = AudioSession::kPropertyAudioRoute;
    const uint32_t mix = AudioSession::kPropertyOverrideCategoryMixWithOthers;
    const uint32_t iobd = AudioSession::kPropertyPreferredHardwareIOBufferDuration;
    struct Case {
        const char* what;
        // Reads and writes share one signature so that they fit one table. A case that writes
        // ignores the pointer, so the check that the value is untouched has substance only for the
        // reads.
        std::function<int32_t(int32_t*)> call;
        int32_t status;
    };
    const std::vector<Case> cases = {
        {"unknown code", [&](int32_t* v) { return session.getIntProperty(plat::fourCharCode("zzzz"), v); },
         AudioSession::kStatusUnsupportedProperty},
        {"string read as int", [&](int32_t* v) { return session.getIntProperty(route, v); },
         AudioSession::kStatusBadPropertySize},
        {"read-only written",
         [&](int32_t*) { return session.setIntProperty(AudioSession::kPropertyOtherAudioIsPlaying, 1); },
         AudioSession::kStatusUnsupportedProperty},
        {"duration out of range", [&](int32_t*) { return session.setFloatProperty(iobd, 7.0f); },
         AudioSession::kStatusBadParam},
        {"injected failure",
         [&](int32_t* v) {
             // Set inside the lambda, so the failure begins when this case runs and not while the
             // table is built. The status is passed through as given, and it keeps coming back
             // until it is cleared after the loop.
             session.failProperty(mix, 0x21686177);
             return session.getIntProperty(mix, v);
         },
         0x21686177},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A marker that no case is expected to produce, so any write by a failing read would be
        // noticed.
        int32_t value = 1234;
        EXPECT_EQ(c.call(&value), c.status);
        EXPECT_EQ(value, 1234);
    }
    // A status of 0 takes the injected failure away; the property can then be written and read
    // normally.
    session.failProperty(mix, 0);
    EXPECT_EQ(session.setIntProperty(mix, 1), 0);
    int32_t value = 0;
    EXPECT_EQ(session.getIntProperty(mix, &value), 0);
    EXPECT_EQ(value, 1);
    // The refused 7 s must not have replaced the preferred duration, which is still the initial
    // 1024 / 44100.
    EXPECT_NEAR(session.preferredIOBufferDuration(), 1024.0 / 44100.0, 1e-6);
}

TEST_F(AudioSessionTest, ACategoryChangeTurnsMixingOffAgain) {
    const uint32_t mix = AudioSession::kPropertyOverrideCategoryMixWithOthers;
    Error error;
    ASSERT_TRUE(session.setCategory(AudioSession::kCategoryAmbient, &error));
    ASSERT_EQ(session.setIntProperty(mix, 1), 0);
    // Setting the category that is already in force succeeds but is no change, so the mixing
    // override stays on.
    ASSERT_TRUE(session.setCategory(AudioSession::kCategoryAmbient, &error)); // same category
    int32_t value = 0;
    session.getIntProperty(mix, &value);
    EXPECT_EQ(value, 1);
    // Only a real change of category drops the override, and the caller has to set it again if it
    // is still wanted.
    ASSERT_TRUE(session.setCategory(AudioSession::kCategoryPlayback, &error));
    session.getIntProperty(mix, &value);
    EXPECT_EQ(value, 0);

    EXPECT_FALSE(session.setCategory("AVAudioSessionCategoryLoud", &error));
    EXPECT_EQ(error.code, AudioSession::kErrorCodeBadParam);
    // Refuses one change, even to a valid category. The refused call leaves the old category in
    // place, and the same call succeeds the next time.
    session.refuseCategory(1);
    EXPECT_FALSE(session.setCategory(AudioSession::kCategoryRecord, &error));
    EXPECT_EQ(error.code, AudioSession::kErrorCodeIsBusy);
    EXPECT_EQ(session.category(), AudioSession::kCategoryPlayback);
    EXPECT_TRUE(session.setCategory(AudioSession::kCategoryRecord, &error));
    // Calls are counted whether they succeed or not: Ambient twice, Playback, the unknown name,
    // and Record twice make 6.
    EXPECT_EQ(session.setCategoryCallCount(), 6);
}

TEST_F(AudioSessionTest, RefusedActivationsFailUntilTheCountRunsOut) {
    // The two refusals are used up by the next two activations, one of them made without an error
    // to fill in; the third succeeds.
    session.refuseActivation(2);
    Error error;
    EXPECT_FALSE(session.setActive(true, &error));
    EXPECT_EQ(error.domain, AudioSession::kErrorDomain);
    EXPECT_EQ(error.code, AudioSession::kErrorCodeIsBusy);
    EXPECT_FALSE(session.setActive(true, nullptr));
    EXPECT_FALSE(session.isActive());
    EXPECT_TRUE(session.setActive(true, &error));
    EXPECT_TRUE(session.isActive());

    // A negative count never runs out, so the refusal lasts until it is set to 0 below. The error
    // given here is the one the caller receives, in place of the default busy error.
    session.refuseDeactivation(-1, Error("test", 7, "no"));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(
            session.setActive(false, AudioSession::kSetActiveOptionNotifyOthersOnDeactivation, &error));
    EXPECT_EQ(error.code, 7);
    // A refused deactivation leaves the session as it was, still active.
    EXPECT_TRUE(session.isActive());
    session.refuseDeactivation(0);
    EXPECT_TRUE(session.setActive(false, &error));
    EXPECT_FALSE(session.isActive());
    // Three activations, three refused deactivations and the one that went through make 7; refused
    // calls count too.
    EXPECT_EQ(session.setActiveCallCount(), 7);
}

TEST_F(AudioSessionTest, InjectedInterruptionsArePostedWithTypeAndOption) {
    ASSERT_TRUE(session.setActive(true, nullptr));
    std::vector<std::pair<unsigned, std::optional<unsigned>>> seen;
    // Registered for this session object, and called during the injection itself: the list is
    // compared below without the main loop having run.
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        AudioSession::kInterruptionNotification, &session, [&](const plat::Notification& n) {
            // A failed assertion here leaves only the observer, not the test; the missing entry
            // then shows up in the comparison at the end.
            ASSERT_TRUE(n.userInfo);
            const plat::Value& info = *n.userInfo;
            // Keeps a missing option apart from an option of 0: the beginning carries none, while
            // an end without a resume carries 0.
            std::optional<unsigned> option;
            if (info.contains(AudioSession::kInterruptionOptionKey))
                option = info[AudioSession::kInterruptionOptionKey].get<unsigned>();
            seen.emplace_back(info[AudioSession::kInterruptionTypeKey].get<unsigned>(), option);
        });
    session.injectInterruptionBegan();
    EXPECT_TRUE(session.isInterrupted());
    EXPECT_FALSE(session.isActive()); // the platform takes the session away
    session.injectInterruptionEnded(true);
    // A second end is posted although the interruption is already over, which lets one test see
    // both values of the option.
    session.injectInterruptionEnded(false);
    EXPECT_FALSE(session.isInterrupted());
    using Seen = std::vector<std::pair<unsigned, std::optional<unsigned>>>;
    // Comparing the whole list checks the number and order of the notifications along with their
    // contents.
    EXPECT_EQ(seen,
              (Seen{{AudioSession::kInterruptionTypeBegan, std::nullopt},
                    {AudioSession::kInterruptionTypeEnded, AudioSession::kInterruptionOptionShouldResume},
                    {AudioSession::kInterruptionTypeEnded, 0u}}));
}

} // namespace
