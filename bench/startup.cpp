// Start-up of the real program, headless on the real clock: the time from starting the
// process to its first presented frame (the title), to the main menu at the end of the title
// animation (2.6 s of it are the game's own delays: half a second before the game is built,
// one second before the animation, 48 ticks of 1/30 s), and, with --match, to the first frame of
// a match straight after the title. Each iteration starts build/app/pingpong afresh with a
// private home, reads its output until the line it waits for (noting its peak resident memory
// then), and interrupts it.
//
// In-process: building the menu controller's view, images and every screen, as start-up does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "game/GameGlobals.h"
#include "menus/MenuViewController.h"
#include "platform/ui/View.h"

namespace {

std::string programPath() {
    if (const char* exe = std::getenv("PINGPONG_EXE"))
        return exe;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "app" / "pingpong").string();
}

// Peak resident memory (VmHWM) of a live process, in MiB; 0 when unknown.
double peakResidentMiB(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1)
            break;
    std::fclose(f);
    return static_cast<double>(kb) / 1024.0;
}

// Seconds from fork until the program writes a line containing `marker`; negative on failure.
// `peakMiB` gets the program's peak resident memory at that line.
double timeToLine(const std::string& exe, const std::string& home, const char* marker, const char* match,
                  double* peakMiB) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        setenv("PINGPONG_HOME", home.c_str(), 1);
        setenv("ALSOFT_DRIVERS", "null", 0);
        if (match)
            execl(exe.c_str(), exe.c_str(), "--headless", "--seconds", "30", "--match", match,
                  static_cast<char*>(nullptr));
        else
            execl(exe.c_str(), exe.c_str(), "--headless", "--seconds", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    double seconds = -1;
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1) {
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        if (line.find(marker) != std::string::npos) {
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            *peakMiB = peakResidentMiB(pid);
            break;
        }
        line.clear();
    }
    kill(pid, SIGINT);
    while (read(fds[0], &c, 1) == 1) {
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return seconds;
}

void runStartup(benchmark::State& state, const char* marker, const char* match = nullptr) {
    const std::string exe = programPath();
    if (access(exe.c_str(), X_OK) != 0) {
        state.SkipWithError(("no program at " + exe + " (build the pingpong target)").c_str());
        return;
    }
    const auto home = std::filesystem::temp_directory_path() / ("pingpong-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    double peak = 0;
    for (auto _ : state) {
        double peakNow = 0;
        const double seconds = timeToLine(exe, home.string(), marker, match, &peakNow);
        peak = std::max(peak, peakNow);
        if (seconds < 0) {
            state.SkipWithError("the program ended before the line came");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["peak_resident_MiB"] = peak;
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

void BM_FirstFrame(benchmark::State& state) {
    runStartup(state, "first frame presented");
}
BENCHMARK(BM_FirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FirstMatchFrame(benchmark::State& state) {
    runStartup(state, "first match frame", "career");
}
BENCHMARK(BM_FirstMatchFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_MainMenuShown(benchmark::State& state) {
    runStartup(state, "main menu shown");
}
BENCHMARK(BM_MainMenuShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BuildEveryScreen(benchmark::State& state) {
    game::Globals& g = game::GameGlobals;
    g.setColdStartValues();
    g.screenWidth = 1024;
    g.screenHeight = 768;
    g.screenCentreX = 512;
    g.screenCentreY = 384;
    g.menuCentreX = 714;
    for (auto _ : state) {
        auto menu = std::make_shared<menus::MenuViewController>(nullptr, nullptr);
        menu->buildScreens();
        benchmark::DoNotOptimize(menu->view().get());
    }
}
BENCHMARK(BM_BuildEveryScreen)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
