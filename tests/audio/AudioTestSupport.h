#pragma once
// Shared pieces of the audio tests: an OpenAL device with a current context on the null
// driver, a counter of SNDAudioErrorNotification posts, and log-line counting.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "audio/ALContext.h"
#include "audio/ALDevice.h"
#include "audio/ALWrapper.h"
#include "audio/OpenALManager.h"
#include "audio/SNDAudioSession.h"
#include "audio/SNDLog.h"
#include "platform/NotificationCenter.h"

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

// Singletons are purged after every test, so each test starts from a fresh tree. The OpenAL
// layer's one start-up warning is written before a test captures the log.
class AudioTest : public testing::Test {
protected:
    void SetUp() override { audio::ALWrapper::initialize(); }
    void TearDown() override {
        audio::OpenALManager::purgeSharedInstance();
        audio::SNDAudioSession::purgeSharedInstance();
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

} // namespace audiotest
