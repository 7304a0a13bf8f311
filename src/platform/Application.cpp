#include "platform/Application.h"
#include "platform/Thread.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/QuietSpawn.h"
#include "platform/RunLoop.h"
#include "platform/StandardStreams.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"

namespace plat {

struct Application::Impl {
    std::shared_ptr<ApplicationDelegate> delegate;
    // Changed on the main thread, read from the clients' queues (a session's traits, a start).
    std::atomic<State> state{State::Inactive};
    bool launched = false;
    std::atomic<bool> finishedLaunching{false};
    std::atomic<bool> terminating{false};
    // Main thread: terminate()'s block has run (its will-terminate, its save, the loop's stop).
    bool terminated = false;
    std::atomic<int> exitStatus{0};
    // Readable once the termination has saved what it keeps (run() makes it; -1 without).
    int savedEvent = -1;
    // Background tasks are begun and ended from any thread (uploads end on their own queues).
    mutable std::mutex taskMutex;
    BackgroundTaskIdentifier nextTask = 1;
    std::map<BackgroundTaskIdentifier, std::function<void()>> tasks;
    double backgroundSince = -1;
    std::shared_ptr<Timer> expiryTimer;
    bool focused = true;                 // headless: no window to lose it; a window says so as it opens
    std::shared_ptr<Timer> absenceTimer; // the focus away: resigns active at kLongAbsence
    mutable std::mutex urlMutex;
    std::vector<std::string> urls;
    std::optional<std::string> urlOpener;

    void notify(const char* name) { NotificationCenter::defaultCenter().post(name, nullptr); }
    void endAbsence() {
        if (absenceTimer)
            absenceTimer->invalidate();
        absenceTimer.reset();
    }
    void markSaved() const {
        const uint64_t one = 1;
        if (savedEvent >= 0 && write(savedEvent, &one, sizeof one) != sizeof one)
            log("Application: cannot say that the exit's save is done");
    }

    void expireTasks() {
        // Expiry handlers usually end their own task: iterate over a copy, unlocked.
        std::map<BackgroundTaskIdentifier, std::function<void()>> pending;
        {
            std::lock_guard<std::mutex> lock(taskMutex);
            pending = tasks;
        }
        for (auto& [id, handler] : pending) {
            bool stillHeld;
            {
                std::lock_guard<std::mutex> lock(taskMutex);
                stillHeld = tasks.count(id) > 0;
            }
            if (handler && stillHeld)
                handler();
        }
    }
};

Application& Application::sharedApplication() {
    static Application& app = *new Application(); // lives for the process
    return app;
}

// Every host of the clients has one, made before their files: a closed standard descriptor
// taken by one of those files would take the lines meant for the output too.
Application::Application() : impl_(std::make_unique<Impl>()) {
    fillStandardDescriptors();
}
Application::~Application() {
    if (impl_->expiryTimer)
        impl_->expiryTimer->invalidate();
    impl_->endAbsence();
}

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) {
    impl_->delegate = std::move(delegate);
}
ApplicationDelegate* Application::delegate() const {
    return impl_->delegate.get();
}
Application::State Application::applicationState() const {
    return impl_->state;
}

void Application::launch() {
    if (impl_->launched)
        return;
    impl_->launched = true;
    if (impl_->delegate)
        impl_->delegate->applicationDidFinishLaunching(*this);
    impl_->finishedLaunching = true;
    impl_->notify(DidFinishLaunchingNotification);
    becomeActive();
}

bool Application::hasFinishedLaunching() const {
    return impl_->finishedLaunching;
}

void Application::resignActive() {
    if (impl_->state != State::Active)
        return;
    if (impl_->delegate)
        impl_->delegate->applicationWillResignActive(*this);
    impl_->notify(WillResignActiveNotification);
    impl_->state = State::Inactive;
}

void Application::becomeActive() {
    if (impl_->state == State::Active)
        return;
    if (impl_->state == State::Background)
        enterForeground();
    impl_->state = State::Active;
    // Shown again while the focus stays elsewhere: the absence counts from now.
    if (!impl_->focused && !impl_->absenceTimer)
        armAbsence();
    if (impl_->delegate)
        impl_->delegate->applicationDidBecomeActive(*this);
    impl_->notify(DidBecomeActiveNotification);
}

void Application::enterBackground() {
    if (impl_->state == State::Background)
        return;
    resignActive();
    impl_->state = State::Background;
    impl_->backgroundSince = Clock::now();
    if (impl_->delegate)
        impl_->delegate->applicationDidEnterBackground(*this);
    impl_->notify(DidEnterBackgroundNotification);
    impl_->expiryTimer = Timer::scheduled(
        kBackgroundTimeAllowed, false, [this](Timer&) { impl_->expireTasks(); }, &RunLoop::main());
}

void Application::enterForeground() {
    if (impl_->state != State::Background)
        return;
    impl_->state = State::Inactive;
    impl_->backgroundSince = -1;
    if (impl_->expiryTimer)
        impl_->expiryTimer->invalidate();
    impl_->expiryTimer.reset();
    if (impl_->delegate)
        impl_->delegate->applicationWillEnterForeground(*this);
    impl_->notify(WillEnterForegroundNotification);
}

void Application::windowDidLoseFocus() {
    if (!impl_->focused)
        return;
    impl_->focused = false;
    if (impl_->delegate)
        impl_->delegate->applicationWindowDidLoseFocus(*this);
    impl_->notify(WindowDidLoseFocusNotification);
    armAbsence();
}

void Application::armAbsence() {
    impl_->endAbsence();
    impl_->absenceTimer = Timer::scheduled(
        kLongAbsence, false,
        [this](Timer&) {
            impl_->absenceTimer.reset();
            if (!impl_->focused)
                resignActive(); // nothing in the background: it has resigned already
        },
        &RunLoop::main());
}

void Application::windowDidGainFocus() {
    if (impl_->focused)
        return;
    impl_->focused = true;
    impl_->endAbsence();
    if (impl_->delegate)
        impl_->delegate->applicationWindowDidGainFocus(*this);
    impl_->notify(WindowDidGainFocusNotification);
    // Back after a long absence: the application is in use again.
    if (impl_->launched && impl_->state == State::Inactive)
        becomeActive();
}

void Application::windowDidOpen(bool hasFocus) {
    impl_->focused = hasFocus;
    if (hasFocus)
        impl_->endAbsence();
    else if (impl_->state == State::Active && !impl_->absenceTimer)
        armAbsence();
}

void Application::windowDidClose() {
    windowDidOpen(true);
}

bool Application::windowHasFocus() const {
    return impl_->focused;
}

Application::BackgroundTaskIdentifier
Application::beginBackgroundTask(std::function<void()> expirationHandler) {
    std::lock_guard<std::mutex> lock(impl_->taskMutex);
    const BackgroundTaskIdentifier id = impl_->nextTask++;
    impl_->tasks.emplace(id, std::move(expirationHandler));
    return id;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
    std::function<void()> ended; // destroyed unlocked: it may hold what ends other tasks
    std::lock_guard<std::mutex> lock(impl_->taskMutex);
    auto it = impl_->tasks.find(identifier);
    if (it == impl_->tasks.end())
        return;
    ended = std::move(it->second);
    impl_->tasks.erase(it);
}

size_t Application::backgroundTaskCount() const {
    std::lock_guard<std::mutex> lock(impl_->taskMutex);
    return impl_->tasks.size();
}

double Application::backgroundTimeRemaining() const {
    if (impl_->backgroundSince < 0)
        return 1e9; // in the foreground: no limit
    return std::max(0.0, kBackgroundTimeAllowed - (Clock::now() - impl_->backgroundSince));
}

bool Application::isTerminating() const {
    return impl_->terminating.load();
}

void Application::terminate(int status) {
    if (impl_->terminating.exchange(true))
        return;
    impl_->exitStatus = status;
    RunLoop::main().perform([this] {
        if (impl_->delegate)
            impl_->delegate->applicationWillTerminate(*this);
        impl_->notify(WillTerminateNotification);
        UserDefaults::standardUserDefaults().synchronize();
        impl_->markSaved();
        impl_->terminated = true;
        RunLoop::main().stop();
    });
}

namespace {

// The signals that end a program nobody catches them in and that a person or the system sends to
// end it: the terminal's Ctrl-C, its quit key (SIGQUIT) and its closing (SIGHUP), kill's
// default, the CPU time limit, a power failure, a stray SIGUSR2. Each ends the game as Ctrl-C
// does. Left to their default or their owner: the faults (the crash reporter's), SIGPIPE and
// SIGXFSZ (ignored from the program's start, so that a write that fails is said where it fails:
// prepareStandardStreams), the timers' SIGALRM, SIGVTALRM and
// SIGPROF and SIGIO (a library's own), SIGUSR1 (the frame count) and the real-time signals (the
// web engine's and the crash reporter's).
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR2, SIGXCPU, SIGPWR};

// How long a second ending signal waits for the first one's save before it ends the process
// anyway. The save takes milliseconds (from the first signal to the end, 0.1 to 0.6 s with the
// output blocked on two cores shared with busy loops); one that takes seconds waits on something
// outside (a disk that does not answer), which must not keep a person who asked twice: the
// process ends within 2 s of the second signal, with room for its own teardown on a busy machine.
constexpr std::chrono::milliseconds kSecondSignalGrace{1500};

// Ends the process at once for a repeated `sig`: status 128 + the signal, except for SIGQUIT,
// whose default action (a core dump, where they are enabled) is what a person pressing the quit
// key again at a game that does not end wants. Only async-signal-safe calls, on the signal thread.
[[noreturn]] void endAtOnce(int sig) {
    if (sig == SIGQUIT) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigaction(sig, &fallback, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        raise(sig);
    }
    std::_Exit(128 + sig);
}

// Whether the program's starter set `sig` to be ignored (nohup's SIGHUP, a background job's
// SIGQUIT). Such a signal stays ignored: blocked, the kernel would queue it for the descriptor
// all the same. Ctrl-C and SIGTERM are taken whatever the starter chose, as they always were (a
// script stops the game it started in the background with SIGINT).
bool leftIgnored(int sig) {
    if (sig == SIGINT || sig == SIGTERM)
        return false;
    struct sigaction current {};
    return sigaction(sig, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
           current.sa_handler == SIG_IGN;
}

// Reads one signal from `signals`; 0 when none could be read.
int takeSignal(int signals) {
    signalfd_siginfo info{};
    return read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)
               ? static_cast<int>(info.ssi_signo)
               : 0;
}

} // namespace

int Application::run() {
    // Signals go to one waiting thread, which asks the main loop to terminate cleanly. Blocked
    // here, before other threads start, so every thread inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kEndingSignals)
        if (!leftIgnored(sig))
            sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const int signals = signalfd(-1, &set, SFD_CLOEXEC);
    if (impl_->savedEvent < 0)
        impl_->savedEvent = eventfd(0, EFD_CLOEXEC);
    const int saved = impl_->savedEvent;
    if (signals < 0) {
        logf("Application: no signal descriptor (%s); Ctrl-C ends the game at once", std::strerror(errno));
    } else {
        // The first signal ends the game as a quit does (status 0). A second ends it at once
        // (see endAtOnce), but only once what the first one's end keeps is saved (a match's
        // result, the preferences), or kSecondSignalGrace after it when that save still has not
        // come: whatever holds it, the person asked twice. A third does not wait at all.
        startThread([signals, saved] {
            int received = 0, last = 0;
            std::chrono::steady_clock::time_point deadline;
            for (;;) {
                pollfd fds[2] = {{signals, POLLIN, 0}, {saved, POLLIN, 0}};
                const bool waitingForSave = received >= 2 && saved >= 0;
                int timeout = -1;
                if (waitingForSave) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    if (left.count() <= 0)
                        endAtOnce(last);
                    timeout = static_cast<int>(left.count());
                }
                const int ready = poll(fds, waitingForSave ? 2 : 1, timeout);
                if (ready < 0)
                    continue;
                if (fds[0].revents & POLLIN) {
                    const int sig = takeSignal(signals);
                    if (sig == 0)
                        continue;
                    last = sig;
                    if (++received == 1)
                        sharedApplication().terminate(0);
                    else if (received >= 3 || saved < 0)
                        endAtOnce(last);
                    else
                        deadline = std::chrono::steady_clock::now() + kSecondSignalGrace;
                    continue;
                }
                if (waitingForSave && (fds[1].revents & POLLIN))
                    endAtOnce(last);
            }
        }).detach();
    }

    launch();
    // Until terminate()'s block has run: a terminate() asked for during the launch (a signal) may
    // not have posted it yet, and the block stops the loop it runs in. One that ran already
    // (inside the launch) leaves only what is due.
    if (!impl_->terminated)
        RunLoop::main().run();
    else
        RunLoop::main().runUntilIdle();
    return impl_->exitStatus.load();
}

bool Application::canOpenURL(const std::string& url) const {
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    for (size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
            return false;
    }
    return true;
}

bool Application::openURL(const std::string& url, std::function<void(bool opened)> done) {
    if (!canOpenURL(url)) {
        logf("openURL: refusing malformed URL '%s'", url.c_str());
        return false;
    }
    std::string opener;
    {
        std::lock_guard<std::mutex> lock(impl_->urlMutex);
        impl_->urls.push_back(url);
        const bool underTest = std::getenv("PINGPONG_HOME") != nullptr || Clock::isVirtual();
        opener = impl_->urlOpener.value_or(underTest ? "" : "xdg-open");
    }
    if (opener.empty()) {
        if (done)
            DispatchQueue::main().async([done = std::move(done)] { done(true); });
        return true;
    }
    spawnQuietly(opener, {url}, [url, done = std::move(done)](int status) {
        if (status != 0)
            logf("openURL: nothing on this computer could open '%s'", url.c_str());
        if (done)
            done(status == 0);
    });
    return true;
}

void Application::setURLOpener(std::optional<std::string> program) {
    std::lock_guard<std::mutex> lock(impl_->urlMutex);
    impl_->urlOpener = std::move(program);
}

std::vector<std::string> Application::openedURLs() const {
    std::lock_guard<std::mutex> lock(impl_->urlMutex);
    return impl_->urls;
}

} // namespace plat
