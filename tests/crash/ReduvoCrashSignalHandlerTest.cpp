/*
 * Runs the signal handler chain in forked children, because a test of a crash has to end a
 * process. A child starts with default actions, installs a "previous" handler, registers callbacks
 * and then raises SIGSEGV or overflows a stack. The handlers note what they saw in a shared
 * Record, and the parent reads it together with the wait status once the child is gone. By exit
 * code, 42 means the three-argument previous handler ran, 7 that raise returned, and 3 that
 * registering failed. Tests with several cases renew the record before each fork.
 */
#include "crash/ReduvoCrashSignalHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/Thread.h"

namespace crash {
namespace {

// What the handlers of a child process saw, in memory shared with the test.
struct Record {
    std::atomic<int> steps; // incremented by every handler, in order
    std::atomic<int> callbackRuns;
    std::atomic<int> callbackStep; // the step at which our callback ran
    std::atomic<int> onHandlerStack;
    // Starts at 0, which is also a possible step. A test that must tell "did not run" from "ran
    // first" sets it to -1 beforehand.
    std::atomic<int> previousStep;
    std::atomic<int> previousSigno;
    std::atomic<int> previousHadContext;
    // Holds the context tag of the callback that ran at each step, so it shows the order in which
    // the chain was walked.
    std::atomic<int> order[4];
};

// A global, because a plain signal handler takes no argument that could carry it. The mapping
// keeps its address across fork, so the pointer is valid in the child too.
Record* g_record = nullptr;

// Set by a child in its own copy of memory, so the parent and later children still see true.
bool g_passOn = true;

// Notes where and when it ran, then either hands the signal to the rest of the chain and returns
// that result, or returns false without calling next.
bool recordingCallback(int signo, siginfo_t* info, ucontext_t* uap, void* context,
                       rvcrash_signal_handler_callback* next) {
    g_record->onHandlerStack = rvcrash_on_handler_stack();
    g_record->callbackRuns.fetch_add(1);
    int step = g_record->steps.fetch_add(1);
    g_record->callbackStep = step;
    // The mask keeps the index within the four slots even if a handler loops: step 5 would land in
    // slot 1.
    g_record->order[step & 3] = static_cast<int>(reinterpret_cast<intptr_t>(context));
    return g_passOn && rvcrash_signal_handler_callback_next(next, signo, info, uap);
}

// Records only its tag and passes the signal on in all cases; used to see the order of two
// callbacks.
bool passingCallback(int signo, siginfo_t* info, ucontext_t* uap, void* context,
                     rvcrash_signal_handler_callback* next) {
    int step = g_record->steps.fetch_add(1);
    g_record->order[step & 3] = static_cast<int>(reinterpret_cast<intptr_t>(context));
    return rvcrash_signal_handler_callback_next(next, signo, info, uap);
}

// Ends the child itself. After a real stack overflow it could not simply return, since the
// faulting instruction would run again and fault again.
void previousSigInfoHandler(int signo, siginfo_t* info, void* uap) {
    g_record->previousStep = g_record->steps.fetch_add(1);
    g_record->previousSigno = signo;
    g_record->previousHadContext = info != nullptr && uap != nullptr && info->si_signo == signo;
    _exit(42);
}

// Returns normally, so after a raise the child goes on to its own exit code of 7.
void previousPlainHandler(int signo) {
    g_record->previousStep = g_record->steps.fetch_add(1);
    g_record->previousSigno = signo;
}

// SA_SIGINFO marks the action as the three-argument form, which is how the code under test can
// tell it from a plain one.
void installPrevious(int signo, void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
}

// Without SA_SIGINFO this is the one-argument form. It also takes SIG_DFL and SIG_IGN, which are
// values in the place of a handler.
void installPlain(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
}

// The tag travels as the callback's context and comes back in the record's order. The error is
// dropped; callers turn false into exit code 3.
bool registerRecording(int signo, intptr_t tag = 1) {
    ReporterError error;
    return ReduvoCrashSignalHandler::sharedHandler().registerHandlerForSignal(
        signo, recordingCallback, reinterpret_cast<void*>(tag), &error);
}

// Runs body in a forked child (which ends by a signal or _exit) and returns its wait status.
int inChild(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20); // a handler loop ends the child by SIGALRM instead of hanging the test
        // The child starts with no handlers, whatever earlier tests of this process registered.
        ReduvoCrashSignalHandler::resetHandlers();
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        // The results are ignored on purpose: SIGKILL and SIGSTOP cannot be changed and sigaction
        // refuses them.
        for (int signo = 1; signo < NSIG; ++signo)
            if (signo != SIGALRM)
                sigaction(signo, &action, nullptr);
        body();
        // Reached when the body did not end the process. The tests that expect 42 or a signal then
        // fail on the 0.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Volatile, so the compiler cannot assume the recursion goes on for ever or remove the test.
volatile bool g_keepGoing = true;

// The volatile buffer and the addition after the call keep this from becoming a loop. Each frame
// takes at least 512 bytes, so a 256 KiB stack is used up within 512 calls.
[[gnu::noinline]] int recurseForever(volatile char* previous) {
    volatile char pad[512];
    pad[0] = previous != nullptr ? previous[0] : 1;
    if (g_keepGoing)
        return recurseForever(pad) + pad[0];
    return pad[0];
}

// Lowest address of the small thread's stack. The stack grows down towards it, so the distance
// from a local variable to it is the space left.
char* g_stackLow = nullptr;

// Stops just short of a fault: with 3584 bytes left it goes one deeper, with 3000 left it raises.
// The signal then arrives with hardly any stack remaining, though no memory access has failed.
[[gnu::noinline]] void recurseUntilNearlyExhausted(volatile char* previous) {
    volatile char pad[512];
    pad[0] = previous != nullptr ? previous[0] : 1;
    if (reinterpret_cast<char*>(const_cast<char*>(pad)) - g_stackLow > 3 * 1024)
        recurseUntilNearlyExhausted(pad);
    else
        raise(SIGSEGV);
}

// Runs body on a thread with a small stack, which registers first.
void onSmallThread(void (*body)()) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            // Registers on this thread and not on the one that created it, because an alternate
            // signal stack belongs to a single thread.
            if (!registerRecording(SIGSEGV))
                _exit(3);
            pthread_attr_t self;
            // Asks for the attributes of the running thread, which hold the real address of its
            // stack; the attributes passed at creation give only the size.
            pthread_getattr_np(pthread_self(), &self);
            void* low = nullptr;
            size_t size = 0;
            pthread_attr_getstack(&self, &low, &size);
            g_stackLow = static_cast<char*>(low);
            reinterpret_cast<void (*)()>(arg)();
            return nullptr;
        },
        reinterpret_cast<void*>(body));
    // Returns only if the body failed to end the process; the child then exits with 0 and the test
    // fails.
    pthread_join(thread, nullptr);
}

class ReduvoCrashSignalHandlerTest : public testing::Test {
protected:
    void SetUp() override {
        // The mapping is shared, so what a child writes is seen by the parent. Ordinary memory is
        // copied on write after a fork, and the counts would be lost with the child.
        void* shared =
            mmap(nullptr, sizeof(Record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        record = new (shared) Record{};
        g_record = record;
    }
    void TearDown() override { munmap(record, sizeof(Record)); }
    // Builds a zeroed record in the same mapping. Call it before the fork, so that counts of the
    // previous case are not added to.
    void fresh() { g_record = record = new (record) Record{}; }
    Record* record = nullptr;
};

TEST_F(ReduvoCrashSignalHandlerTest,
       AFaultOnAnExhaustedStackReachesTheCallbackOnTheHandlerStackThenThePreviousHandler) {
    struct Case {
        const char* what;
        void (*body)();
    };
    // Two ways to run out of stack: a real fault at its end, and a raised signal with almost
    // nothing left. Both must give the same record.
    for (const Case& c :
         {Case{"stack overflow", [] { recurseForever(nullptr); }},
          Case{"raise with the stack nearly exhausted", [] { recurseUntilNearlyExhausted(nullptr); }}}) {
        SCOPED_TRACE(c.what);
        fresh();
        int status = inChild([&c] {
            installPrevious(SIGSEGV, previousSigInfoHandler);
            onSmallThread(c.body);
        });
        ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 42);
        EXPECT_EQ(record->callbackRuns, 1);
        EXPECT_EQ(record->onHandlerStack, 1);
        // Step 0 for the callback and step 1 for the previous handler prove the order, not just
        // that both ran.
        EXPECT_EQ(record->callbackStep, 0);
        EXPECT_EQ(record->previousStep, 1);
        EXPECT_EQ(record->previousSigno, SIGSEGV);
        EXPECT_EQ(record->previousHadContext, 1);
    }
}

// A thread the program starts through the platform has never registered anything, and still its
// stack overflow reaches the callback (on the handler stack) through the landing stack its start
// gave it.
TEST_F(ReduvoCrashSignalHandlerTest, AStackOverflowOnAThreadWeStartedIsReported) {
    int status = inChild([] {
        installPrevious(SIGSEGV, previousSigInfoHandler);
        // Registration happens on the child's first thread only; the overflow below is on another
        // one.
        if (!registerRecording(SIGSEGV))
            _exit(3);
        plat::startThread([] { recurseForever(nullptr); }).join();
    });
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 42);
    EXPECT_EQ(record->callbackRuns, 1);
    EXPECT_EQ(record->onHandlerStack, 1);
}

TEST_F(ReduvoCrashSignalHandlerTest, ThePreviousActionDecidesWhatHappensAfterTheChain) {
    struct Case {
        const char* what;
        // Installs the action that is in place before our handler is registered, and so the one
        // that handler finds and saves.
        std::function<void()> previous;
        bool exits; // else ends by SIGSEGV
        int exitCode;
        int previousStep;
        bool passOn = true;
    };
    for (const Case& c :
         {Case{"a callback that does not pass the signal on ends the process",
               [] { installPrevious(SIGSEGV, previousSigInfoHandler); }, false, 0, -1, false},
          Case{"default action ends the process", [] { installPlain(SIGSEGV, SIG_DFL); }, false, 0, -1},
          Case{"ignored signal is swallowed", [] { installPlain(SIGSEGV, SIG_IGN); }, true, 7, -1},
          Case{"one-argument handler runs", [] { installPlain(SIGSEGV, previousPlainHandler); }, true, 7, 1},
          Case{"three-argument handler runs", [] { installPrevious(SIGSEGV, previousSigInfoHandler); }, true,
               42, 1}}) {
        SCOPED_TRACE(c.what);
        fresh();
        // The callback takes step 0, so a previous handler that runs must show 1. The -1 stays
        // where none runs.
        record->previousStep = -1;
        int status = inChild([&c] {
            g_passOn = c.passOn;
            c.previous();
            if (!registerRecording(SIGSEGV))
                _exit(3);
            // Raised and not caused by a bad access, so that a handler which returns lets the
            // child reach the exit code 7 below. That separates the swallowed signal from the
            // default action.
            raise(SIGSEGV);
            _exit(7);
        });
        if (c.exits) {
            ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), SIGSEGV);
        }
        EXPECT_EQ(record->callbackRuns, 1);
        EXPECT_EQ(record->previousStep, c.previousStep);
    }
}

TEST_F(ReduvoCrashSignalHandlerTest, NewestCallbackRunsFirstAndTheFirstPreviousActionIsKept) {
    int status = inChild([] {
        installPrevious(SIGSEGV, previousSigInfoHandler);
        ReporterError error;
        ReduvoCrashSignalHandler& handler = ReduvoCrashSignalHandler::sharedHandler();
        if (!handler.registerHandlerForSignal(SIGSEGV, passingCallback, reinterpret_cast<void*>(1), &error))
            _exit(3);
        // A second registration must not record the trampoline as the previous action.
        if (!handler.registerHandlerForSignal(SIGSEGV, passingCallback, reinterpret_cast<void*>(2), &error))
            _exit(3);
        // With a null new action, sigaction only reads the current one. Both flags must be there:
        // without SA_ONSTACK an overflow could not be handled, and without SA_SIGINFO there would
        // be no context.
        struct sigaction installed {};
        sigaction(SIGSEGV, nullptr, &installed);
        if ((installed.sa_flags & (SA_SIGINFO | SA_ONSTACK)) != (SA_SIGINFO | SA_ONSTACK))
            _exit(4);
        raise(SIGSEGV);
        _exit(7);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
    // The callback registered last ran first. The previous handler comes after both, at step 2, so
    // the second registration left the saved action intact; a trampoline saved there would have
    // called itself.
    EXPECT_EQ(record->order[0], 2);
    EXPECT_EQ(record->order[1], 1);
    EXPECT_EQ(record->previousStep, 2);
}

TEST_F(ReduvoCrashSignalHandlerTest, AfterAResetASignalGetsItsDefaultActionAndReRegisteringDoesNotLoop) {
    struct Case {
        const char* what;
        bool registerAgain;
        int callbackRuns;
    };
    for (const Case& c : {Case{"empty chain", false, 0}, Case{"registered again after the reset", true, 1}}) {
        SCOPED_TRACE(c.what);
        fresh();
        int status = inChild([&c] {
            installPrevious(SIGSEGV, previousSigInfoHandler);
            if (!registerRecording(SIGSEGV))
                _exit(3);
            // Drops the callbacks and the saved previous action, so previousSigInfoHandler must
            // not run in either case; if it did, the child would exit with 42.
            ReduvoCrashSignalHandler::resetHandlers();
            if (c.registerAgain && !registerRecording(SIGSEGV))
                _exit(3);
            raise(SIGSEGV);
            _exit(7);
        });
        // The handler that was replaced is gone with the reset: the default action ends the child.
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
        EXPECT_EQ(record->callbackRuns, c.callbackRuns);
    }
}

TEST_F(ReduvoCrashSignalHandlerTest, RegisteringAnInvalidSignalFailsWithTheSystemError) {
    ReporterError error;
    // SIGKILL cannot have a handler, so sigaction refuses it with EINVAL. This can run in the test
    // process itself, as no signal is raised.
    EXPECT_FALSE(ReduvoCrashSignalHandler::sharedHandler().registerHandlerWithSignal(SIGKILL, &error));
    EXPECT_EQ(error.domain, "RVCrashReporterErrorDomain");
    EXPECT_EQ(error.code, RVCrashReporterErrorOperatingSystem);
    EXPECT_EQ(error.description, "Failed to register signal handler");
    EXPECT_EQ(error.underlyingDomain, "NSPOSIXErrorDomain");
    EXPECT_EQ(error.underlyingCode, EINVAL);
    // The shared handler outlives this test, so its state is cleared for those that follow.
    ReduvoCrashSignalHandler::resetHandlers();
}

TEST(ReduvoCrashSignalHandlerStackTest, TheMainThreadAndRegisteringThreadsHaveALargeEnoughAlternateStack) {
    // With a null first argument, sigaltstack only reports the current stack. A clear SS_DISABLE
    // bit means that one is in place.
    stack_t stack{};
    ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
    EXPECT_EQ(stack.ss_flags & SS_DISABLE, 0);
    EXPECT_GE(stack.ss_size, ReduvoCrashSignalHandler::kAlternateStackSize);

    std::thread([] {
        stack_t none{};
        // Disabling first makes sure that any stack found afterwards comes from
        // installAlternateStack and was not there already.
        none.ss_flags = SS_DISABLE;
        ASSERT_EQ(sigaltstack(&none, nullptr), 0);
        ASSERT_TRUE(ReduvoCrashSignalHandler::installAlternateStack());
        stack_t ours{};
        ASSERT_EQ(sigaltstack(nullptr, &ours), 0);
        EXPECT_EQ(ours.ss_flags & SS_DISABLE, 0);
        EXPECT_GE(ours.ss_size, ReduvoCrashSignalHandler::kAlternateStackSize);
        // Taken away later, it comes back on the next call.
        ASSERT_EQ(sigaltstack(&none, nullptr), 0);
        ASSERT_TRUE(ReduvoCrashSignalHandler::installAlternateStack());
        stack_t again{};
        ASSERT_EQ(sigaltstack(nullptr, &again), 0);
        EXPECT_EQ(again.ss_flags & SS_DISABLE, 0);
        // The same address as before: the thread's stack is kept and put in place again, not
        // allocated anew on each call.
        EXPECT_EQ(again.ss_sp, ours.ss_sp);
    }).join();
}

} // namespace
} // namespace crash
