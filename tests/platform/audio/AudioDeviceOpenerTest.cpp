// An output device whose open never ends (OpenAL's wave writer pointed at a FIFO nobody reads)
// holds its caller only the bounded while, once: a second open of it fails at once while the
// first still hangs; when the device answers after all, the late device is closed, and the next
// open gets the device. OpenAL reads its configuration once per process, so the opens run in a
// child of their own, configured so.
#include "platform/audio/AudioDeviceOpener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/Paths.h"
#include "support/SelfChild.h"

namespace {

using plat::AudioDeviceOpener;

constexpr const char* kOpenerChild = "PINGPONG_TEST_DEVICE_OPENER_CHILD";
constexpr const char* kOpenerFifo = "PINGPONG_TEST_DEVICE_OPENER_FIFO";
constexpr double kShortWait = 0.2; // seconds: the bound the child's opens are given

void say(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = write(3, text.data(), text.size());
}

// The child's part: the opens, each said on descriptor 3 as "<what>: <device or not> <why>".
void openAsTold(const std::string& fifo) {
    auto tell = [](const char* what, ALCdevice* device, const std::string& why) {
        say(std::string(what) + ": " + (device ? "device" : "none") + (why.empty() ? "" : " (" + why + ")"));
    };
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    ALCdevice* first = AudioDeviceOpener::open(nullptr, &why, kShortWait);
    tell("first", first, why);
    why.clear();
    ALCdevice* second = AudioDeviceOpener::open("", &why, kShortWait);
    tell("second", second, why);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    say(took < 10 * kShortWait ? "held briefly" : "held " + std::to_string(took) + " s");
    // A reader comes: the hanging open ends, and its device is closed where it opened.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ALCdevice* third = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!third && std::chrono::steady_clock::now() < deadline) {
        why.clear();
        third = AudioDeviceOpener::open(nullptr, &why, 5);
        std::this_thread::yield(); // the late device is being closed
    }
    tell("after a reader came", third, third ? "" : why);
    if (third)
        alcCloseDevice(third);
    ::close(reader);
}

class OpenerChild : public testing::Environment {
public:
    void SetUp() override {
        if (const char* fifo = std::getenv(kOpenerFifo); fifo && std::getenv(kOpenerChild)) {
            openAsTold(fifo);
            _exit(0);
        }
    }
};
const testing::Environment* const kOpenerChildEnvironment =
    testing::AddGlobalTestEnvironment(new OpenerChild);

TEST(AudioDeviceOpenerTest, ADeviceThatNeverAnswersHoldsTheCallerABoundedWhileOnce) {
    const std::string folder = plat::Paths::tmp() + "/device-opener";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string fifo = folder + "/out.wav", config = folder + "/alsoft.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(config) << "drivers=wave\n[wave]\nfile=" << fifo << "\n";
    testsupport::SelfChild child = testsupport::spawnSelf(
        {{kOpenerChild, "1"}, {kOpenerFifo, fifo}, {"ALSOFT_CONF", config}, {"ALSOFT_DRIVERS", "wave"}});
    ASSERT_GT(child.pid, 0);
    std::string report;
    char buffer[1024];
    for (ssize_t n; (n = read(child.reports, buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<size_t>(n));
    close(child.reports);
    int status = 0;
    waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(report, "first: none (the default output device did not open within 0.2 s)\n"
                      "second: none (the default output device has not answered an earlier open yet)\n"
                      "held briefly\n"
                      "after a reader came: device\n");
}

} // namespace
