/*
 * Checks how the log turns messages into lines on standard error: the level mask, the prefix
 * letter, wrapping, colour, queue order, and what happens when nobody reads the other end. It also
 * covers the helper that moves a block to the main thread and the record that keeps a disk failure
 * from being announced twice. The tests change process-wide state (the mask, environment
 * variables, descriptor 2, the failure run), so they have to leave it as later tests expect.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "AdsTestSupport.h"
#include "ads/net/RZDiskFailureLog.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZThreadingHelper.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/SaveFailure.h"
#include "support/VirtualTime.h"

using ads::RZLog;
using adstest::StderrCapture;

namespace {

// Puts the mask back when the test's scope ends, even after a failed ASSERT. The two variables are
// removed rather than restored to earlier values.
struct LevelGuard {
    int saved = ads::RZLogLevel.load();
    ~LevelGuard() {
        ads::RZLogLevel = saved;
        unsetenv("RZ_LOG_LEVEL");
        unsetenv("XcodeColors");
    }
};

} // namespace

TEST(RZLogTest, EnvironmentLevelsMapToMasksAndUnknownValuesLeaveTheMaskAlone) {
    LevelGuard guard;
    struct Case {
        const char* value;
        int before;
        int after;
    };
    // Each louder level keeps the bits of the quieter ones and adds one: error 1, warn 3, info 7,
    // verbose 15. Matching is exact, so WARN keeps the 5 and an empty value keeps the 2.
    for (const Case& c : {Case{"off", 15, 0}, Case{"verbose", 0, 15}, Case{"info", 0, 7}, Case{"error", 0, 1},
                          Case{"warn", 0, 3}, Case{"WARN", 5, 5}, Case{"debug", 0, 0}, Case{"", 2, 2}}) {
        SCOPED_TRACE(c.value);
        ads::RZLogLevel = c.before;
        setenv("RZ_LOG_LEVEL", c.value, 1);
        ads::RZLoadLogLevelFromEnvironment();
        EXPECT_EQ(ads::RZLogLevel.load(), c.after);
    }
    unsetenv("RZ_LOG_LEVEL");
    ads::RZLogLevel = 3;
    ads::RZLoadLogLevelFromEnvironment();
    EXPECT_EQ(ads::RZLogLevel.load(), 3);
}

TEST(RZLogTest, WarnLevelLetsErrorAndWarningCallSitesThroughOnly) {
    LevelGuard guard;
    ads::RZLogLevel = ads::RZLogLevelWarning;
    StderrCapture capture;
    RZLogError("an error %d", 1);
    RZLogWarn("a warning");
    RZLogInfo("some info");
    RZLogVerbose("chatter");
    const std::string text = capture.text();
    EXPECT_EQ(text, "Roriziviva (E) | an error 1\nRoriziviva (W) | a warning\n");
}

TEST(RZLogTest, LinesTakeTheFlagLetterAndContinuationLinesStandUnderTheText) {
    struct Case {
        int flag;
        const char* message;
        const char* expected;
    };
    // Flags 1, 2 and 4 give E, W and I, while 8 and 16 both give V. A \r\n pair counts as one
    // break and a lone \r as another, so a\r\nb\rc makes three lines.
    for (const Case& c :
         {Case{4, "a\nb", "Roriziviva (I) | a\n               | b\n"}, Case{1, "x", "Roriziviva (E) | x\n"},
          Case{2, "x", "Roriziviva (W) | x\n"}, Case{8, "x", "Roriziviva (V) | x\n"},
          Case{16, "x", "Roriziviva (V) | x\n"},
          Case{4, "a\r\nb\rc", "Roriziviva (I) | a\n               | b\n               | c\n"},
          Case{4, "", "Roriziviva (I) | \n"}}) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(RZLog::formatLogMessage(c.message, c.flag), c.expected);
    }
}

TEST(RZLogTest, LongLinesWrapAtTheWidthWithoutAnEmptyLastPiece) {
    const size_t w = static_cast<size_t>(RZLog::wrapWidth());
    const std::string prefix = "Roriziviva (I) | ";
    const std::string cont = RZLog::kContinuation;
    EXPECT_EQ(RZLog::formatLogMessage(std::string(w, 'a'), 4), prefix + std::string(w, 'a') + "\n");
    EXPECT_EQ(RZLog::formatLogMessage(std::string(w + 1, 'a'), 4),
              prefix + std::string(w, 'a') + cont + "a\n");
    // An exact multiple of the width ends with its last full piece; a third, empty line must not
    // follow.
    EXPECT_EQ(RZLog::formatLogMessage(std::string(2 * w, 'b'), 4),
              prefix + std::string(w, 'b') + cont + std::string(w, 'b') + "\n");
    // A character outside the basic plane counts two code units and is never cut in two.
    const std::string emoji = "\xF0\x9F\x8F\x93";
    // After w - 1 letters one unit is left on the line, but the emoji needs two, so it moves whole
    // to the next line.
    const std::string text = std::string(w - 1, 'c') + emoji;
    EXPECT_EQ(RZLog::formatLogMessage(text, 4), prefix + std::string(w - 1, 'c') + cont + emoji + "\n");
}

TEST(RZLogTest, ColoursOnlyWhenXcodeColorsIsExactlyYes) {
    LevelGuard guard;
    setenv("XcodeColors", "YES", 1);
    EXPECT_EQ(RZLog::formatLogMessage("boom", 1), "\x1b[fg219,43,55;Roriziviva (E) | boom\n\x1b[;");
    EXPECT_EQ(RZLog::formatLogMessage("v", 8), "\x1b[fg0,157,190;Roriziviva (V) | v\n\x1b[;");
    setenv("XcodeColors", "yes", 1);
    EXPECT_EQ(RZLog::formatLogMessage("boom", 1), "Roriziviva (E) | boom\n");
}

TEST(RZLogTest, TextsAreWrittenWholeInQueueOrderWithOneTrailingLineBreak) {
    StderrCapture capture;
    const std::string big(5000, 'z');
    RZLog::queueLogMessage(big, true);
    // This synchronous text must not overtake the asynchronous one queued before it. It also lacks
    // a line break and gets one, while the next text brings its own and gets no second.
    RZLog::queueLogMessage("no break", false);
    RZLog::queueLogMessage("with break\n", true);
    RZLog::log(true, 0, 1, 0, __FILE__, __func__, __LINE__, nullptr, nullptr); // a null format writes nothing
    EXPECT_EQ(capture.text(), big + "\nno break\nwith break\n");
}

TEST(RZLogTest, ManyAsynchronousTextsFromManyThreadsAllArrive) {
    StderrCapture capture;
    plat::DispatchQueue queue("log writers", plat::DispatchQueue::Kind::Concurrent);
    for (int i = 0; i < 1500; ++i)
        queue.async([i] { RZLog::queueLogMessage("line " + std::to_string(i), true); });
    // The barrier runs after the writers queued before it have finished, so every line is handed
    // to the log before the capture is read.
    queue.barrierSync([] {});
    const std::string text = capture.text();
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    EXPECT_EQ(lines, 1500);
    EXPECT_NE(text.find("line 1499\n"), std::string::npos);
}

// Standard error read by nobody (a launcher that stopped draining it): a synchronous line and the
// flush the application's end waits for come back at once, the line dropped rather than waited
// for; once the reader takes lines again, the next one comes after the count of those dropped.
TEST(RZLogTest, AStalledStandardErrorHoldsNeitherASynchronousLineNorTheFlush) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(fds[1], 2);
    // Opening the pipe again through /proc makes a separate open file description, so O_NONBLOCK
    // affects the filler only. A dup would share its flags with descriptor 2 and hide a blocking
    // write.
    const int filler =
        open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'f');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    close(filler);
    const auto drain = [&] {
        std::string got;
        char buffer[65536];
        for (pollfd ready{fds[0], POLLIN, 0}; poll(&ready, 1, 0) == 1;) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    };
    auto logged = std::async(std::launch::async, [] {
        RZLog::queueLogMessage("not taken", false);
        RZLog::flushLog();
    });
    const bool inTime = logged.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Should the log be stuck, draining lets it finish; without this the future's destructor would
    // wait for ever.
    while (logged.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        drain();
    EXPECT_TRUE(inTime) << "the log waited for standard error's reader";
    const std::string before = drain();
    EXPECT_EQ(before.find("not taken"), std::string::npos);
    RZLog::queueLogMessage("taken", false);
    const std::string after = drain();
    // Standard error goes back before the pipe closes, or later writes would meet a pipe with no
    // reader.
    dup2(saved, 2);
    close(saved);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(after.find("not taken"), std::string::npos) << after;
    EXPECT_NE(after.find("1 line to standard error dropped"), std::string::npos) << after;
    // The size test comes first because size() - 6 would wrap on a shorter text.
    EXPECT_TRUE(after.size() >= 6 && after.compare(after.size() - 6, 6, "taken\n") == 0) << after;
}

TEST(RZThreadingHelperTest, RunsAtOnceOnTheMainThreadAndQueuesFromOthers) {
    testsupport::VirtualTime time;
    bool ran = false;
    ads::RZThreadingHelper::executeBlockOnMainThread([&] { ran = true; });
    EXPECT_TRUE(ran);
    ads::RZThreadingHelper::executeBlockOnMainThread(nullptr);

    std::atomic<bool> fromWorker{false};
    std::atomic<bool> returned{false};
    plat::DispatchQueue worker("worker");
    // The main thread is held here until the worker's block ends, so a helper that waited for the
    // main loop would deadlock.
    worker.sync([&] {
        ads::RZThreadingHelper::executeBlockOnMainThread([&] { fromWorker = plat::RunLoop::isMainThread(); });
        returned = true;
    });
    EXPECT_TRUE(returned);
    EXPECT_FALSE(fromWorker); // not yet: it waits for the main loop
    time.runUntilIdle();
    EXPECT_TRUE(fromWorker);
}

// A full disk is said once for the whole program: the ad client's own failures start a run of
// their own only while no save of the host's stores (the preferences it shares) is failing, which
// those stores said already; a write that held ends the run.
TEST(RZLogTest, ADiskFailureIsSaidOnceWhateverSaidItFirst) {
    const std::string preferences = "/nowhere/Preferences/pingpong.plist";
    ads::RZDiskWriteHeld();
    plat::reportSaveFailure(preferences, "No space left on device");
    EXPECT_FALSE(ads::RZStartsDiskFailureRun()) << "said by the preferences already";
    plat::reportSaveRecovered(preferences);
    EXPECT_TRUE(ads::RZStartsDiskFailureRun());
    // Asking is not a plain query: the first true opens the run, so the same question now gives
    // false until a write holds.
    EXPECT_FALSE(ads::RZStartsDiskFailureRun());
    ads::RZDiskWriteHeld();
    EXPECT_TRUE(ads::RZStartsDiskFailureRun());
    ads::RZDiskWriteHeld();
    plat::RunLoop::main().runUntilIdle(); // the failure's notification
}
