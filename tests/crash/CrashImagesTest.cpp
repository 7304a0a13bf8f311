// Whole crashes in child processes, in libraries opened after the image list was made: the report
// names the library the crash happened in, with its build-id, and the frames in it and below it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "BuildId.h"
#include "crash/AsyncImageList.h"
#include "crash/CrashHandler.h"
#include "crash/ReduvoCrashReport.h"
#include "crash/ReduvoCrashSignalHandler.h"
#include "crash/ThreadList.h"
#include "platform/Paths.h"
#include "support/ChildEnvironment.h"

using namespace crash;

namespace {

using ImagesOuter = int (*)(void (*)(void*), void*);

extern "C" __attribute__((noinline)) int images_crash_call(ImagesOuter outer) {
    const int result = outer(nullptr, nullptr);
    asm volatile("" ::: "memory");
    return result;
}

// Child exit statuses that say why it did not crash.
constexpr int kImagesSetUpFailed = 2;
constexpr int kImagesNoLibrary = 3;
constexpr int kImagesReturned = 4;
constexpr int kImagesElsewhere = 5;

// Names the folder of the report in the child run of a test.
constexpr const char* kImagesChildFolder = "CRASH_IMAGES_CHILD_FOLDER";

struct ImagesChildCrash {
    int termsig = 0;
    int status = 0;
    std::unique_ptr<ReduvoCrashReport> report;
    ReporterError error;
};

std::string imagesReportPath(const std::string& folder) {
    return folder + "/report.rvcrash";
}

// The child run: sets the crash handler up as enabling the reporter does (the image list made,
// the handler registered), then `scenario` opens libraries and answers the function to crash in.
[[noreturn]] void crashHere(const std::string& folder, const std::function<ImagesOuter()>& scenario) {
    const std::string reportPath = imagesReportPath(folder);
    rvcrash_handler_context* context = rvcrash_handler_context_shared();
    strncpy(context->report_path, reportPath.c_str(), sizeof(context->report_path) - 1);
    strncpy(context->temp_path, (reportPath + ".tmp").c_str(), sizeof(context->temp_path) - 1);
    rvcrash_log_writer_init(&context->writer, "net.pingpong.images", "1", nullptr, 1, false);
    rvcrash_async_image_list_refresh(rvcrash_async_image_list_shared());
    rvcrash_async_thread_list_install_handler();
    ReporterError error;
    if (!ReduvoCrashSignalHandler::sharedHandler().registerHandlerForSignal(SIGSEGV, rvcrash_signal_callback,
                                                                            context, &error))
        _exit(kImagesSetUpFailed);
    const ImagesOuter outer = scenario();
    if (outer == nullptr)
        _exit(kImagesNoLibrary);
    images_crash_call(outer);
    _exit(kImagesReturned);
}

// Runs the current test again in a new process, as the child that crashes, and reads its report.
// `folder` is shared with the child: its report goes there.
ImagesChildCrash crashInChild(const std::string& folder) {
    const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test.test_suite_name() + "." + test.name();
    testsupport::ChildEnvironment environment;
    environment.set(kImagesChildFolder, folder);
    char** envp = environment.envp();
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        execle("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr), envp);
        _exit(127);
    }
    ImagesChildCrash crash;
    waitpid(pid, &crash.status, 0);
    crash.termsig = WIFSIGNALED(crash.status) ? WTERMSIG(crash.status) : 0;
    std::string bytes;
    plat::Paths::readFile(imagesReportPath(folder), bytes);
    crash.report = ReduvoCrashReport::initWithData(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), &crash.error);
    return crash;
}

std::string imagesFolder() {
    std::string pattern = std::string(getenv("PINGPONG_HOME")) + "/images-XXXXXX";
    return mkdtemp(pattern.data());
}

ImagesOuter openLibrary(const std::string& path, const std::string& prefix) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return library ? reinterpret_cast<ImagesOuter>(dlsym(library, (prefix + "outer").c_str())) : nullptr;
}

uint64_t libraryBase(ImagesOuter function) {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(function), &info) != 0 ? reinterpret_cast<uint64_t>(info.dli_fbase)
                                                                 : 0;
}

// The crashed thread's first frames are named, and the image holding the first is `library`.
void expectCrashIn(const ImagesChildCrash& crash, const std::string& library, const std::string& prefix) {
    EXPECT_EQ(crash.termsig, SIGSEGV) << "status " << crash.status;
    ASSERT_NE(crash.report, nullptr) << crash.error.description;
    const ReduvoCrashReportThreadInfo* crashed = nullptr;
    for (const auto& thread : crash.report->threads())
        if (thread.crashed())
            crashed = &thread;
    ASSERT_NE(crashed, nullptr);
    std::vector<std::string> names;
    for (const auto& frame : crashed->stackFrames())
        names.push_back(frame.symbolInfo() ? frame.symbolInfo()->symbolName() : "?");
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{prefix + "inner", prefix + "outer", "images_crash_call"}));

    const uint64_t pc = crashed->stackFrames()[0].instructionPointer();
    const ReduvoCrashReportBinaryImageInfo* holder = nullptr;
    for (const auto& image : crash.report->images())
        if (pc - image.imageBaseAddress() < image.imageSize())
            holder = &image;
    ASSERT_NE(holder, nullptr) << "no image holds the crash";
    EXPECT_EQ(holder->imageName(), library);
    ASSERT_TRUE(holder->imageUUID());
    EXPECT_EQ(*holder->imageUUID(), crashtest::buildIdOfFile(library));
}

} // namespace

std::string libraryCopy(const std::string& folder, int index) {
    return folder + "/library" + std::to_string(index) + ".so";
}

TEST(CrashImagesTest, ACrashInTheSeventiethLibraryOpenedAfterEnablingNamesItAndItsFrames) {
    constexpr int kLibraries = 70;
    if (const char* folder = getenv(kImagesChildFolder)) {
        crashHere(folder, [&] {
            ImagesOuter outer = nullptr;
            for (int i = 0; i < kLibraries; ++i)
                outer = openLibrary(libraryCopy(folder, i), "images_a_");
            return outer;
        });
    }
    const std::string folder = imagesFolder();
    for (int i = 0; i < kLibraries; ++i)
        std::filesystem::copy_file(CRASH_IMAGES_A, libraryCopy(folder, i));
    const ImagesChildCrash crash = crashInChild(folder);
    expectCrashIn(crash, libraryCopy(folder, kLibraries - 1), "images_a_");
}

TEST(CrashImagesTest, ACrashInALibraryLoadedWhereAnotherWasUnloadedNamesItAndItsFrames) {
    if (const char* folder = getenv(kImagesChildFolder)) {
        // The first library is open when the list is made; the crash comes after it was closed and
        // another took its place.
        crashHere(folder, []() -> ImagesOuter {
            ImagesOuter outer = openLibrary(CRASH_IMAGES_A, "images_a_");
            const uint64_t firstBase = libraryBase(outer);
            void* first = dlopen(CRASH_IMAGES_A, RTLD_NOW | RTLD_NOLOAD);
            rvcrash_async_image_list_refresh(rvcrash_async_image_list_shared());
            if (first == nullptr || dlclose(first) != 0 || dlclose(first) != 0)
                _exit(kImagesSetUpFailed);
            outer = openLibrary(CRASH_IMAGES_B, "images_b_");
            if (outer != nullptr && libraryBase(outer) != firstBase)
                _exit(kImagesElsewhere);
            return outer;
        });
    }
    const ImagesChildCrash crash = crashInChild(imagesFolder());
    ASSERT_FALSE(WIFEXITED(crash.status) && WEXITSTATUS(crash.status) == kImagesElsewhere)
        << "the loader put the second library elsewhere";
    expectCrashIn(crash, CRASH_IMAGES_B, "images_b_");
    ASSERT_NE(crash.report, nullptr);
    for (const auto& image : crash.report->images())
        EXPECT_NE(image.imageName(), CRASH_IMAGES_A) << "the unloaded library is listed";
}

namespace {

// Ends this process as the child `pid` ended: by the same signal, or with the same status.
[[noreturn]] void endAsChild(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        _exit(kImagesSetUpFailed);
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : kImagesSetUpFailed);
}

} // namespace

TEST(CrashImagesTest, ACrashInAForkedCopyNamesTheLibraryOnlyTheCopyOpened) {
    if (const char* folder = getenv(kImagesChildFolder)) {
        // The list is made here; the crash comes in a copy of this process forked without exec,
        // in a library that only the copy opened, while this process lives on unchanged.
        rvcrash_async_image_list_refresh(rvcrash_async_image_list_shared());
        const pid_t pid = fork();
        if (pid == 0)
            crashHere(folder, [] { return openLibrary(CRASH_IMAGES_A, "images_a_"); });
        endAsChild(pid);
    }
    const ImagesChildCrash crash = crashInChild(imagesFolder());
    expectCrashIn(crash, CRASH_IMAGES_A, "images_a_");
}
