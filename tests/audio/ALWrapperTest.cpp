/*
 * Checks what a caller of ALWrapper sees besides the sound: the return value, the text written to
 * the log and the error notification posted. The device tests set up a log capture, mostly with a
 * notification counter, before the call under test, since both see only what happens while they
 * exist. A failure with an OpenAL error code is expected to give one log line and one
 * notification, while failures without a code and missing extensions only log. The string list
 * decoders and the four-character codes are pure functions, so their tests run without a device.
 */
#include "audio/ALWrapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "platform/Log.h"

namespace {

using audio::ALWrapper;
using audiotest::countLines;
using audiotest::ErrorNotifications;

// Adds nothing to the fixture but a suite name. Each test starts with `device` open and `context`
// current, and a test that clears the current context needs no repair, because the fixture builds
// a new pair for the next one.
class ALWrapperTest : public audiotest::OpenALTest {};

TEST_F(ALWrapperTest, SourcePlayOnAnInvalidSourceLogsOneLineAndPostsOneNotification) {
    ErrorNotifications notifications;
    plat::LogCapture log;

    // 0xBAD was never generated as a source, so OpenAL answers with its invalid name error,
    // 0xa001.
    EXPECT_FALSE(ALWrapper::sourcePlay(0xBAD));

    // The two counts work together: the total proves that nothing else was logged, and the count
    // by text proves that the one line is the right one.
    EXPECT_EQ(countLines(log.text()), 1) << log.text();
    EXPECT_EQ(
        countLines(log.text(), "SND Error: +[ALWrapper sourcePlay:]: Invalid Name (error code 0x0000a001)"),
        1)
        << log.text();
    EXPECT_EQ(notifications.count(), 1);
    EXPECT_EQ(notifications.lastSender(), ALWrapper::classObject());
}

TEST_F(ALWrapperTest, EveryFailingMemberReportsItsOwnNameAndCode) {
    // The Invalid Value case needs a live source: with a made-up name the call would fail on the
    // name before its value was looked at.
    const ALuint source = ALWrapper::genSource();
    ASSERT_NE(source, ~ALuint{0});
    struct Case {
        const char* line;
        std::function<void()> call;
    };
    // The name in the line is that of the member which makes the OpenAL call: deleteSource reports
    // under deleteSources:numSources:. Failed getters return 0 and failed setters false, so a
    // caller can't tell a failed getSourcei from a true 0 by the result alone.
    const std::vector<Case> cases = {
        {"+[ALWrapper sourcef:parameter:value:]: Invalid Name (error code 0x0000a001)",
         [] { EXPECT_FALSE(ALWrapper::sourcef(0xBAD, AL_GAIN, 1.0f)); }},
        {"+[ALWrapper sourcef:parameter:value:]: Invalid Value (error code 0x0000a003)",
         [&] { EXPECT_FALSE(ALWrapper::sourcef(source, AL_GAIN, -1.0f)); }},
        {"+[ALWrapper getSourcei:parameter:]: Invalid Name (error code 0x0000a001)",
         [] { EXPECT_EQ(ALWrapper::getSourcei(0xBAD, AL_SOURCE_STATE), 0); }},
        {"+[ALWrapper getBufferi:parameter:]: Invalid Name (error code 0x0000a001)",
         [] { EXPECT_EQ(ALWrapper::getBufferi(0xBAD, AL_SIZE), 0); }},
        {"+[ALWrapper distanceModel:]: Invalid Value (error code 0x0000a003)",
         [] { EXPECT_FALSE(ALWrapper::distanceModel(0x7777)); }},
        {"+[ALWrapper deleteSources:numSources:]: Invalid Name (error code 0x0000a001)",
         [] { EXPECT_FALSE(ALWrapper::deleteSource(0xBAD)); }},
        {"+[ALWrapper getListenerf:]: Invalid Enum (error code 0x0000a002)",
         [] { EXPECT_EQ(ALWrapper::getListenerf(0x7777), 0.0f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Both are created anew for each case, so a count of 1 belongs to this call and not to an
        // earlier row.
        ErrorNotifications notifications;
        plat::LogCapture log;
        c.call();
        EXPECT_EQ(countLines(log.text()), 1) << log.text();
        EXPECT_EQ(countLines(log.text(), std::string("SND Error: ") + c.line), 1) << log.text();
        EXPECT_EQ(notifications.count(), 1);
    }
    // The rejected gain must leave the source itself valid and deletable.
    EXPECT_TRUE(ALWrapper::deleteSource(source));
}

TEST_F(ALWrapperTest, SucceedingCallsLogAndPostNothing) {
    // Set up before genSource, so that creating the source is held to the same silence as using
    // it.
    ErrorNotifications notifications;
    plat::LogCapture log;
    const ALuint source = ALWrapper::genSource();
    ASSERT_NE(source, ~ALuint{0});
    EXPECT_TRUE(ALWrapper::isSource(source));
    EXPECT_TRUE(ALWrapper::sourcef(source, AL_PITCH, 1.5f));
    EXPECT_FLOAT_EQ(ALWrapper::getSourcef(source, AL_PITCH), 1.5f);
    EXPECT_TRUE(ALWrapper::source3f(source, AL_POSITION, 1, 2, 3));
    float x = 0, y = 0, z = 0;
    EXPECT_TRUE(ALWrapper::getSource3f(source, AL_POSITION, &x, &y, &z));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. Exact comparison is fine because 1, 2 and 3 have exact float values.
    EXPECT_EQ((std::vector<float>{x, y, z}), (std::vector<float>{1, 2, 3}));
    EXPECT_TRUE(ALWrapper::deleteSource(source));
    // Asking about a deleted name is a normal question with the answer false, not an error; the
    // empty log below holds it to that.
    EXPECT_FALSE(ALWrapper::isSource(source));
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(notifications.count(), 0);
}

TEST_F(ALWrapperTest, GenSourceWithoutACurrentContextReturnsAllBitsSetAndLogsOnceUnderGenSources) {
    // Done before the capture starts, so that only genSource can account for what is counted
    // below.
    ASSERT_TRUE(ALWrapper::makeContextCurrent(nullptr));
    ErrorNotifications notifications;
    plat::LogCapture log;

    EXPECT_EQ(ALWrapper::genSource(), ~ALuint{0});

    EXPECT_EQ(countLines(log.text()), 1) << log.text();
    // The expected text stops after the member name, leaving open which error is reported when no
    // context is current.
    EXPECT_EQ(countLines(log.text(), "SND Error: +[ALWrapper genSources:numSources:]: "), 1) << log.text();
    EXPECT_EQ(notifications.count(), 1);
}

TEST_F(ALWrapperTest, GetIntegerOfARejectedQueryReturnsZeroAfterOneAlcError) {
    ErrorNotifications notifications;
    plat::LogCapture log;

    EXPECT_EQ(ALWrapper::getInteger(device->device(), 0x7777), 0);

    EXPECT_EQ(countLines(log.text()), 1) << log.text();
    // ALC numbers its errors differently from AL: 0xa003 is Invalid Enum here but Invalid Value
    // for an AL call, so the wrapper must pick the text from the right set.
    EXPECT_EQ(countLines(log.text(), "SND Error: +[ALWrapper getIntegerv:attribute:size:data:]: Invalid Enum "
                                     "(error code 0x0000a003)"),
              1)
        << log.text();
    EXPECT_EQ(notifications.count(), 1);
}

TEST_F(ALWrapperTest, MakeContextCurrentWithNullClearsTheCurrentContext) {
    // Without a context current at the start, the null check below would pass even if the call did
    // nothing.
    ASSERT_EQ(ALWrapper::getCurrentContext(), context->context());
    plat::LogCapture log;
    EXPECT_TRUE(ALWrapper::makeContextCurrent(nullptr));
    EXPECT_EQ(ALWrapper::getCurrentContext(), nullptr);
    EXPECT_EQ(log.text(), "");
}

TEST_F(ALWrapperTest, FailuresWithoutADeviceReferenceLogOnlyTheirOwnLineAndLeaveNoStaleError) {
    ErrorNotifications notifications;
    plat::LogCapture log;
    // Serves only as a handle value that matches no context; the log lines below print it as 0x10.
    auto* bogus = reinterpret_cast<ALCcontext*>(0x10);

    EXPECT_FALSE(ALWrapper::makeContextCurrent(bogus));
    EXPECT_EQ(ALWrapper::getContextsDevice(bogus), nullptr);
    EXPECT_EQ(ALWrapper::openDevice("no such device"), nullptr);

    EXPECT_EQ(countLines(log.text(),
                         "SND Error: +[ALWrapper makeContextCurrent:deviceReference:]: Could not make "
                         "context 0x10 current.  Pass in a device reference for better diagnostic info."),
              1)
        << log.text();
    EXPECT_EQ(countLines(log.text(),
                         "SND Error: +[ALWrapper getContextsDevice:deviceReference:]: Could not get "
                         "device for context 0x10.  Pass in a device reference for better diagnostic "
                         "info."),
              1)
        << log.text();
    EXPECT_EQ(
        countLines(log.text(), "SND Error: +[ALWrapper openDevice:]: Could not open device no such device"),
        1)
        << log.text();
    // One line for each of the three failing calls, with no second line from a general error
    // check.
    EXPECT_EQ(countLines(log.text()), 3) << log.text();
    // Unlike failures that carry an error code, these stay in the log and notify nobody.
    EXPECT_EQ(notifications.count(), 0);

    // The next test of the null device's error state belongs to its own call only.
    log.clear();
    // ALC keeps an error until it is read, so one left behind by the failures above could be
    // blamed on this unrelated query. The notification count still runs from the top of the test.
    EXPECT_FALSE(audio::OpenALManager::sharedInstance().availableDevices().empty());
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(notifications.count(), 0);
}

TEST_F(ALWrapperTest, MakeContextCurrentWithADeviceReferenceReportsTheFailureAsAnAlcError) {
    ErrorNotifications notifications;
    plat::LogCapture log;
    // The same bad handle as in the test above, but the device argument turns the plain message
    // into a coded error, which is also posted.
    EXPECT_FALSE(ALWrapper::makeContextCurrent(reinterpret_cast<ALCcontext*>(0x10), device->device()));
    EXPECT_EQ(countLines(log.text(),
                         "SND Error: +[ALWrapper makeContextCurrent:deviceReference:]: Invalid Context "
                         "(error code 0x0000a002)"),
              1)
        << log.text();
    EXPECT_EQ(countLines(log.text()), 1) << log.text();
    EXPECT_EQ(notifications.count(), 1);
}

TEST(ALWrapperDecoderTest, NullSeparatedListsEndAtTheEmptyString) {
    struct Case {
        const char* input;
        size_t size;
        std::vector<std::string> expected;
    };
    // The second of the two nulls after Headphones reads as an empty string and ends the list, so
    // "ignored" must not show up.
    const char two[] = "Speakers\0Headphones\0\0ignored\0";
    const char empty[] = "\0\0";
    for (const Case& c : {Case{two, sizeof two, {"Speakers", "Headphones"}}, Case{empty, sizeof empty, {}}}) {
        // The explicit size keeps the embedded nulls in the trace. The decoder gets no size and
        // relies on the empty string to stop.
        SCOPED_TRACE(std::string(c.input, c.size));
        EXPECT_EQ(ALWrapper::decodeNullSeparatedStringList(c.input), c.expected);
    }
    EXPECT_TRUE(ALWrapper::decodeNullSeparatedStringList(nullptr).empty());
}

TEST(ALWrapperDecoderTest, SpaceSeparatedListsKeepEmptyTokensAndCutLongOnesAt199Bytes) {
    const std::string longWord(250, 'x');
    struct Case {
        std::string input;
        std::vector<std::string> expected;
    };
    // Every space ends a token, so "a  b" has an empty one in the middle and "a " one at the end.
    // In the cut case one byte is consumed as if it were the separator: 250 = 199 kept + 1 dropped
    // + 50 in the next token. With 199 letters and a real space, that byte is the space, so
    // nothing is lost and no empty token appears.
    const std::vector<Case> cases = {
        {"ALC_EXT_EFX ALC_SOFT_loopback", {"ALC_EXT_EFX", "ALC_SOFT_loopback"}},
        {"a  b", {"a", "", "b"}},
        {"", {""}},
        {"a ", {"a", ""}},
        {longWord, {std::string(199, 'x'), std::string(50, 'x')}},
        {std::string(199, 'y') + " z", {std::string(199, 'y'), "z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40));
        EXPECT_EQ(ALWrapper::decodeSpaceSeparatedStringList(c.input.c_str()), c.expected);
    }
    // Null means no list at all, whereas "" above gives one empty token.
    EXPECT_TRUE(ALWrapper::decodeSpaceSeparatedStringList(nullptr).empty());
}

TEST_F(ALWrapperTest, MissingPlatformExtensionsWarnAndReturnTheirFallbacksWithoutNotifying) {
    struct Case {
        const char* line;
        std::function<void()> call;
    };
    // The fallback depends on the member: -1 for the integer ASA getters, 0 for rates, quality and
    // occlusion, false for the boolean getter and the setters. Source 1 need not exist, since a
    // missing function pointer has to end the call before the source matters.
    const std::vector<Case> cases = {
        {"SND Warning: +[ALWrapper getMixerOutputDataRate]: No proc ptr for alcGetMacOSXMixerOutputRate. "
         "Returning 0",
         [] { EXPECT_EQ(ALWrapper::getMixerOutputDataRate(), 0.0); }},
        {"SND Warning: +[ALWrapper setMixerOutputDataRate:]: No proc ptr for alcMacOSXMixerOutputRate",
         [] { EXPECT_FALSE(ALWrapper::setMixerOutputDataRate(44100.0)); }},
        {"SND Warning: +[ALWrapper getRenderingQuality]: No proc ptr for alcMacOSXGetRenderingQuality. "
         "Returning 0",
         [] { EXPECT_EQ(ALWrapper::getRenderingQuality(), 0); }},
        {"SND Warning: +[ALWrapper asaGetListeneri:]: No proc ptr for alcASAGetListener. Returning -1",
         [] { EXPECT_EQ(ALWrapper::asaGetListeneri(audio::fourCharCode("rvrt")), -1); }},
        {"SND Warning: +[ALWrapper asaGetListenerb:]: No proc ptr for alcASAGetListener. Returning false",
         [] { EXPECT_FALSE(ALWrapper::asaGetListenerb(audio::fourCharCode("rvon"))); }},
        {"SND Warning: +[ALWrapper asaListenerf:value:]: No proc ptr for alcASASetListener",
         [] { EXPECT_FALSE(ALWrapper::asaListenerf(audio::fourCharCode("rvgl"), 1.0f)); }},
        {"SND Warning: +[ALWrapper setReverbSendLevel:onSource:]: No proc ptr for alcASASetSource",
         [] { EXPECT_FALSE(ALWrapper::setReverbSendLevel(0.5f, 1)); }},
        {"SND Warning: +[ALWrapper getSourceOcclusion:]: No proc ptr for alcASAGetSource. Returning 0",
         [] { EXPECT_EQ(ALWrapper::getSourceOcclusion(1), 0.0f); }},
        {"SND Warning: +[ALWrapper asaGetSourcei:property:]: No proc ptr for alcASAGetSource. Returning -1",
         [] { EXPECT_EQ(ALWrapper::asaGetSourcei(1, audio::fourCharCode("rvsl")), -1); }},
        {"SND Warning: +[ALWrapper addNotification:onSource:callback:userData:]: No proc ptr for "
         "alSourceAddNotification",
         [] { EXPECT_FALSE(ALWrapper::addNotification(1, 1, nullptr, nullptr)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ErrorNotifications notifications;
        plat::LogCapture log;
        c.call();
        // Compares the whole log instead of counting lines, so any extra output fails the case;
        // the newline is the one that ends the logged line.
        EXPECT_EQ(log.text(), std::string(c.line) + "\n");
        // A posted error can make the audio session reset itself, which a merely absent extension
        // must not cause.
        EXPECT_EQ(notifications.count(), 0);
    }
}

TEST_F(ALWrapperTest, BufferDataStaticFillsTheBufferAndLeavesThePcmToItsOwner) {
    ErrorNotifications notifications;
    plat::LogCapture log;
    const ALuint buffer = ALWrapper::genBuffer();
    ASSERT_NE(buffer, ~ALuint{0});
    {
        std::vector<int16_t> pcm(441, 1000);
        // The length is in bytes, not samples: 441 samples of 2 bytes make 882, the size read back
        // below.
        EXPECT_TRUE(ALWrapper::bufferDataStatic(static_cast<ALint>(buffer), AL_FORMAT_MONO16, pcm.data(),
                                                static_cast<ALsizei>(pcm.size() * sizeof(int16_t)), 44100));
    } // the owner frees its PCM; the buffer must not depend on it any more
    EXPECT_EQ(ALWrapper::getBufferi(buffer, AL_SIZE), 882);
    EXPECT_EQ(ALWrapper::getBufferi(buffer, AL_FREQUENCY), 44100);
    EXPECT_TRUE(ALWrapper::deleteBuffer(buffer));
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(notifications.count(), 0);
}

TEST(ALWrapperCodeTest, FourCharacterCodesPutTheFirstLetterHighest) {
    // One byte per letter: r = 0x72 goes to the top 8 bits, then v = 0x76, s = 0x73 and l = 0x6C
    // at the bottom.
    EXPECT_EQ(audio::fourCharCode("rvsl"), 0x7276736Cu);
    EXPECT_EQ(audio::fourCharCode("obst"), 0x6F627374u);
}

} // namespace
