// Log levels: what standard error gets at each threshold, and what captures keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"

namespace {

using plat::LogLevel;

class LogTest : public testing::Test {
protected:
    void TearDown() override { plat::setLogThreshold(LogLevel::Debug); }
};

TEST_F(LogTest, StandardErrorGetsTheLinesAtOrAboveTheThreshold) {
    struct Case {
        LogLevel threshold;
        const char* written;
    };
    for (const Case& c : {Case{LogLevel::Debug, "note 1\ntiming\nfault x\n"},
                          Case{LogLevel::Info, "timing\nfault x\n"}, Case{LogLevel::Notice, "fault x\n"}}) {
        plat::setLogThreshold(c.threshold);
        EXPECT_EQ(plat::logThreshold(), c.threshold);
        testing::internal::CaptureStderr();
        plat::logf(LogLevel::Debug, "note %d", 1);
        plat::log(LogLevel::Info, "timing");
        plat::logf("fault %s", "x"); // unmarked lines are faults: always written
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.written);
    }
}

// A capture keeps every line whatever the threshold, and tells what each threshold would write.
TEST_F(LogTest, ACaptureKeepsEveryLineWithItsLevel) {
    plat::setLogThreshold(LogLevel::Notice);
    plat::LogCapture capture;
    testing::internal::CaptureStderr();
    plat::log(LogLevel::Debug, "note");
    plat::log(LogLevel::Info, "timing");
    plat::log("fault");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(capture.text(), "note\ntiming\nfault\n");
    EXPECT_EQ(capture.textAtOrAbove(LogLevel::Info), "timing\nfault\n");
    EXPECT_EQ(capture.textAtOrAbove(LogLevel::Notice), "fault\n");
}

// Subsystems log from their own threads while the program sets its threshold.
TEST_F(LogTest, ThreadsLogWhileTheThresholdChanges) {
    plat::LogCapture capture;
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                plat::logf(static_cast<LogLevel>(i % 3), "thread %d line %d", t, i);
        });
    for (int i = 0; i < 100; ++i)
        plat::setLogThreshold(static_cast<LogLevel>(i % 3));
    for (auto& thread : threads)
        thread.join();
    const std::string text = capture.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kLines);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_NE(text.find("thread " + std::to_string(t) + " line " + std::to_string(kLines - 1) + "\n"),
                  std::string::npos);
}

} // namespace
