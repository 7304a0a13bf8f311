// The Linux entry of the game: parses the flags, opens the window (or the offscreen surface
// with --headless), starts the application and runs the main run loop until the game quits,
// the time limit passes or Ctrl-C.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <string>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "AnalyticsLink.h"
#include "GameApp.h"
#include "Options.h"
#include "Script.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/InstanceLock.h"
#include "platform/LibraryFolder.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Sanitizers.h"
#include "platform/StandardStreams.h"
#include "platform/gfx/GLSurface.h"
#include "platform/gfx/MessageBox.h"

#if defined(PINGPONG_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZRequestQueueManager.h"
#include "platform/OperationQueue.h"
#include "platform/Random.h"
#include "platform/RunLoop.h"

namespace {

// Lines of ours outside the log (before it is set up, the usage, the end), to standard error
// unless said otherwise. Like every line, they never wait for a reader that stopped reading.
void say(const std::string& text, plat::StandardStream stream = plat::StandardStream::Error) {
    plat::printLine(stream, "%s", text.c_str());
}

// The sound libraries report a machine without a sound card in a dozen lines of their own before
// the game's one line that it plays without sound. OpenAL Soft reads its log level when it first
// opens a device; ALSA takes an error handler, reached through the library OpenAL loads anyway.
void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

void silenceSoundLibraries() {
    setenv("ALSOFT_LOGLEVEL", "0", 0);
    if (void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL)) {
        using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
        using SetHandler = int (*)(Handler);
        if (auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler")))
            set(ignoreAlsaError);
    }
}

constexpr const char* kAlreadyRunningAlert =
    "Ping Pong is already running. Only one copy can play at a time, so that nothing bought or won "
    "is lost; switch to the one already open.";

// The data folder and why it cannot be used fill the places, in that order.
constexpr const char* kDataFolderAlert[] = {"Ping Pong cannot start: it cannot write in its data folder ",
                                            ", so nothing you win or buy could be kept (", ")."};

// How long the end waits, in all, for the answers of uploads still under way, counted from the
// main loop's end: the analytics client's wait comes out of it too, so the two waits never add
// up (what an upload carries is kept, and goes again at the next start when its answer is not
// taken in).
constexpr double kAnswersGraceSeconds = 2.0;

// Exit statuses of a start turned away before the game opens.
constexpr int kExitAlreadyRunning = 3;
constexpr int kExitDataFolderUnusable = 4;

// How long the start tries the lock again while the system is short of what it takes (a
// descriptor, memory, a lock record), and how often. A shortage of the moment is no reason to turn
// the player away; one that lasts is said as the folder's failure, with its cause.
constexpr auto kLockShortageWait = std::chrono::seconds(3);
constexpr auto kLockShortageRetry = std::chrono::milliseconds(100);

bool shortOfTheMoment(int code) {
    return code == EMFILE || code == ENFILE || code == ENOMEM || code == ENOLCK || code == EINTR ||
           code == EAGAIN;
}

// Only one copy may touch the data folder. The lock is held until the process ends. 0 once it is
// held, else the exit status.
int lockDataFolder(bool windowed, std::unique_ptr<plat::InstanceLock>* lock) {
    const std::string folder = plat::Paths::home();
    long holder = 0;
    std::string error;
    // The folder's own failure names the cause (a file in the way, a parent that cannot be
    // written in), not the lock file missing from it.
    auto result = plat::InstanceLock::Result::Failed;
    if (plat::Paths::createDirectories(folder, &error)) {
        const auto giveUp = std::chrono::steady_clock::now() + kLockShortageWait;
        for (;;) {
            int code = 0;
            error.clear();
            result = plat::InstanceLock::acquire(folder, lock, &holder, &error, &code);
            const bool failed = result == plat::InstanceLock::Result::Unopened ||
                                result == plat::InstanceLock::Result::Failed;
            if (!failed || !shortOfTheMoment(code))
                break;
            if (std::chrono::steady_clock::now() >= giveUp) {
                error += ", for " + std::to_string(kLockShortageWait.count()) + " s";
                break;
            }
            std::this_thread::sleep_for(kLockShortageRetry);
        }
    }
    switch (result) {
    case plat::InstanceLock::Result::Acquired:
        // A lock file left by an earlier start opens in a folder made read-only since.
        if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
            return 0;
        error = std::strerror(errno);
        break;
    case plat::InstanceLock::Result::HeldElsewhere: {
        const std::string who = holder > 0 ? " (process " + std::to_string(holder) + ")" : "";
        say("pingpong: another copy of the game is already running" + who + " with the data in " + folder +
            "; this one exits and leaves that data alone");
        if (windowed)
            plat::showMessageBox("Ping Pong", kAlreadyRunningAlert);
        return kExitAlreadyRunning;
    }
    case plat::InstanceLock::Result::Unopened:
        // The lock file is left as it is for the next start: without it no copy can be sure it
        // runs alone, so this one does not start.
    case plat::InstanceLock::Result::Failed:
        break;
    }
    say("pingpong: the data folder " + folder + " cannot be used (" + error + "); the game does not start");
    if (windowed)
        plat::showMessageBox("Ping Pong", kDataFolderAlert[0] + folder + kDataFolderAlert[1] + error +
                                              kDataFolderAlert[2]);
    return kExitDataFolderUnusable;
}

// Mesa's shader cache at most (the game's own shaders take a few hundred KiB), and the room its
// disk must have free for the cache to be on: twice that, so that what the game and others
// write meanwhile does not bring the disk to its last blocks under the cache.
constexpr const char* kShaderCacheMaxSize = "16M";
constexpr unsigned long long kShaderCacheRoom = 32ull << 20;

// The room for new files in the folder `path` (or the nearest folder above it that exists): the
// free space a player may use, held to the file size limit; 0 where no file could be made.
unsigned long long roomFor(std::string path) {
    struct statvfs disk {};
    while (::statvfs(path.c_str(), &disk) != 0) {
        const auto slash = path.find_last_of('/');
        if (errno != ENOENT || slash == std::string::npos || slash == 0)
            return 0;
        path.resize(slash);
    }
    if (disk.f_files != 0 && disk.f_favail == 0)
        return 0;
    unsigned long long room = static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize;
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        room = std::min<unsigned long long>(room, limit.rlim_cur);
    return room;
}

// Mesa's cache index: a file of a fixed size it makes in its folder at the first start, mostly
// holes, mapped into memory and written into as shaders are stored.
std::string shaderCacheIndex() {
    const char* folder = std::getenv("MESA_SHADER_CACHE_DIR");
    return folder ? std::string(folder) + "/mesa_shader_cache/index" : std::string();
}

// What the game makes of the index where Mesa has made none yet: more than Mesa's (1.25 MiB),
// every block taken. Mesa finds it the wrong size and cuts it to its own, which keeps the blocks
// of what stays.
constexpr off_t kShaderCacheIndexBytes = 4 << 20;

// Gives every page of Mesa's cache index a block of the disk now, while there is room: a hole of
// the map that Mesa touches on a disk that filled since (as the index is made, or during play)
// finds none, and the game dies of SIGBUS. Where there is no index yet and `make`, one is made
// with its blocks (kShaderCacheIndexBytes). True when the index has its blocks, or there is none.
bool backShaderCacheIndex(bool make, std::string* why) {
    const std::string index = shaderCacheIndex();
    if (index.empty() || std::getenv("MESA_DISK_CACHE_SINGLE_FILE"))
        return true; // no index of that kind
    int fd = ::open(index.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    bool made = false;
    if (fd < 0 && errno == ENOENT && make) {
        std::string error;
        if (!plat::Paths::createDirectories(index.substr(0, index.rfind('/')), &error)) {
            *why = error;
            return false;
        }
        fd = ::open(index.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        made = fd >= 0;
    }
    if (fd < 0) {
        *why = std::strerror(errno);
        return errno == ENOENT;
    }
    struct stat st {};
    int failed = 0;
    if (::fstat(fd, &st) != 0)
        failed = errno;
    else if (!S_ISREG(st.st_mode))
        failed = EINVAL;
    else if (made || st.st_size > 0) // only the holes take blocks
        failed = ::posix_fallocate(fd, 0, made ? kShaderCacheIndexBytes : st.st_size);
    ::close(fd);
    if (failed != 0 && made)
        ::unlink(index.c_str()); // Mesa makes its own where the cache stays on
    // A file system that cannot allocate ahead (EOPNOTSUPP) has no blocks to run out of in a map.
    if (failed == 0 || failed == EOPNOTSUPP)
        return true;
    *why = std::strerror(failed);
    return false;
}

// Whether MESA_SHADER_CACHE_DISABLE turns the cache off, read as Mesa reads it: "false", "0",
// "no" (or a word it does not know) leave it on, and then the cache needs its room as ever.
bool shaderCacheTurnedOff() {
    const char* value = std::getenv("MESA_SHADER_CACHE_DISABLE");
    if (!value)
        return false;
    for (const char* on : {"1", "true", "y", "yes"})
        if (::strcasecmp(value, on) == 0)
            return true;
    return false;
}

// Mesa keeps its shader cache with the game's caches rather than in the user's cache folder. It
// maps the cache's index into memory and fills it as shaders come: on a disk without room, a page
// of that map has no block behind it and the game dies touching it (SIGBUS, at its first start on
// a full disk, or later when the disk fills). So the cache is held to kShaderCacheMaxSize and
// kept on only where its disk has kShaderCacheRoom free and its index has every block it needs
// (backShaderCacheIndex). Elsewhere it is off, which costs a start its shaders' compilation only.
// A person's own choices (MESA_SHADER_CACHE_DISABLE, _DIR, _MAX_SIZE) are kept.
void placeShaderCache() {
    std::string folder;
    if (const char* chosen = std::getenv("MESA_SHADER_CACHE_DIR")) {
        folder = chosen;
    } else {
        folder = plat::Paths::caches() + "/mesa_shader_cache";
        // Mesa opens whatever it finds there, so what is no file or folder is set aside first (a
        // FIFO would hold the start before its first frame).
        plat::LibraryFolder::setAsideOddThings(folder, "pingpong", "entry of the shader cache");
        setenv("MESA_SHADER_CACHE_DIR", folder.c_str(), 0);
    }
    if (shaderCacheTurnedOff())
        return;
    setenv("MESA_SHADER_CACHE_MAX_SIZE", kShaderCacheMaxSize, 0);
    const unsigned long long room = roomFor(folder);
    std::string why;
    if (room < kShaderCacheRoom)
        plat::logf(plat::LogLevel::Debug, "pingpong: the shader cache is off: %llu KiB free for it in %s",
                   room >> 10, folder.c_str());
    else if (!backShaderCacheIndex(true, &why))
        plat::logf(plat::LogLevel::Debug, "pingpong: the shader cache is off: its index %s has no room (%s)",
                   shaderCacheIndex().c_str(), why.c_str());
    else
        return;
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
}

// Once the graphics have opened the cache: an index that Mesa made larger than the one the game
// made gets the blocks of its new part. The cache is on by now: where the disk filled meanwhile,
// that is said.
void keepShaderCacheBacked() {
    if (shaderCacheTurnedOff())
        return;
    std::string why;
    if (!backShaderCacheIndex(false, &why))
        plat::logf(plat::LogLevel::Info, "pingpong: the shader cache's index %s has no room (%s)",
                   shaderCacheIndex().c_str(), why.c_str());
}

// Everything the game writes is for the player alone, whatever umask it was started with: the
// libraries' files too (its own are made private one by one). Helpers started for the player
// (xdg-open, xdg-email) get the player's umask back.
void keepFilesPrivate() {
    const mode_t mask = ::umask(077);
    ::umask(mask | 077);
}

// SIGUSR1 prints how many frames have been presented so far: a measurement reads it at both
// ends of its window instead of counting start-up and shut-down frames in. Only
// async-signal-safe calls here.
void reportPresents(int) {
    char digits[24];
    int n = 0;
    uint64_t count = plat::GLSurface::processPresentCount();
    do {
        digits[n++] = static_cast<char>('0' + count % 10);
        count /= 10;
    } while (count > 0);
    char line[64] = "pingpong: ";
    size_t at = 10;
    while (n > 0)
        line[at++] = digits[--n];
    for (const char* tail = " frames presented so far\n"; *tail; ++tail)
        line[at++] = *tail;
    const int saved = errno;
    plat::writeFromSignalHandler(plat::StandardStream::Error, line, at);
    errno = saved;
}

void installPresentReport() {
    struct sigaction action = {};
    action.sa_handler = reportPresents;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();
    // The reader of our output may stop reading (a launcher that captures it and no longer
    // drains it) or go (a pager quit, `| head`): a line written then is dropped, and the game plays
    // and ends as it would have. Before any thread starts or any file is opened.
    plat::prepareStandardStreams();
    silenceSoundLibraries();
    std::string error;
    const auto options = app::parseOptions(std::vector<std::string>(argv + 1, argv + argc), &error);
    if (!options) {
        say("pingpong: " + error + "\n" + app::usage());
        return 2;
    }
    if (options->help) {
        say(app::usage(), plat::StandardStream::Output);
        return 0;
    }
    plat::setLogThreshold(app::logThresholdFor(*options));
    std::optional<app::Script> script;
    if (options->script) {
        script = app::loadScript(*options->script, &error);
        if (!script) {
            say("pingpong: " + error);
            return 2;
        }
    }
    installPresentReport();
    std::unique_ptr<plat::InstanceLock> lock;
    if (const int refused = lockDataFolder(!options->headless, &lock))
        return refused;
    keepFilesPrivate();
    placeShaderCache();
    if (options->virtualClock)
        plat::Clock::setVirtual(true);
    if (options->seed)
        plat::Random::seed(*options->seed);

    std::unique_ptr<app::GameApp> game = app::GameApp::create(*options, std::move(script), &error, started);
    if (!game) {
        say("pingpong: " + error);
        return 1;
    }
    keepShaderCacheBacked();
    plat::Application& application = plat::Application::sharedApplication();
    game->attach(application);
    const int status = application.run();
    const auto loopEnded = std::chrono::steady_clock::now();
    plat::log(plat::LogLevel::Debug, "pingpong: main loop ended");
    // Answers posted before the loop ended are taken in: the game service answers the reports of
    // the match the end booked on the main queue, and a report it could not store goes to the
    // list of unsent submissions only there. A few rounds: a block that posts itself again never
    // holds the end.
    int rounds = 0;
    plat::RunLoop::main().servePostedUntil([&rounds] { return ++rounds > 3; }, 0);
    // Before anything is torn down: the analytics client's threads must not outlive main().
    app::AnalyticsLink::finish();
    // The end takes in what it waits for. An upload whose answer removes its record (the ad
    // tracker's batches) holds a background task until that answer has been taken in on the main
    // queue, which no longer runs: it is served here, while the game still stands, until those
    // tasks end or their time is up. A record whose answer never comes goes again at the next
    // start. Answers that came during the analytics client's wait are taken in even when it used
    // up the time. A request still queued, never sent (no network: the ad client's queue waits
    // for it), has no answer to wait for.
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - loopEnded).count();
    const auto nothingToTakeIn = [&] {
        // Offline: the ad client's queue is held, and no request of it is out.
        return application.backgroundTaskCount() == 0 ||
               (ads::RZRequestQueueManager::shared().mainQueue()->isSuspended() &&
                ads::RZNetworkManager::requestsInFlight() == 0);
    };
    if (!plat::RunLoop::main().servePostedUntil(nothingToTakeIn, kAnswersGraceSeconds - waited))
        plat::logf(plat::LogLevel::Info,
                   "pingpong: %zu upload(s) still unanswered at exit; their records go again",
                   application.backgroundTaskCount());
    const bool failed = game->failed();
    game.reset();
    // Let background work (sound loads holding the audio device, music players) finish before the
    // process exits under it: OpenAL's exit-time clean-up aborts if a device is still being used.
    // On a loaded machine that work can take seconds, so the bound is generous. A transfer in
    // flight is no such work (the transport only holds virtual time): beyond the answers awaited
    // above, the network never holds the exit, and what a download leaves is removed as the
    // process ends.
    if (!plat::Clock::drainBusy(60.0))
        say("pingpong: background work still running at exit");
#if defined(PINGPONG_ADDRESS_SANITIZER)
    // Sanitized builds (the tests run this program) check for leaks here, while every thread is
    // idle, rather than at exit, where library threads are being stopped under the check.
    __lsan_do_leak_check();
#endif
    return status != 0 ? status : failed ? 1 : 0;
}
