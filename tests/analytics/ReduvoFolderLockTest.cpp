// The agent folder's lock beside another process: the host's start never waits for the holder
// (its calls wait in memory and run once, in order, when the folder is let go, or are said lost
// at an exit that comes first), and a lock file that cannot be opened (for want of descriptors, an
// I/O error, no permission) is tried again, never taken for a folder that cannot be used or for
// damage, and never tried in a loop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FacadeFixture.h"
#include "SessionReportDecoder.h"
#include "analytics/Reduvo.h"
#include "analytics/ReduvoFolderLock.h"
#include "analytics/ReduvoFolderLockWaiter.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoRecordTransactionRequestManager.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/InstanceLock.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/Store.h"
#include "platform/Value.h"
#include "platform/ui/NavigationController.h"
#include "support/AnalyticsService.h"
#include "support/RunMainUntil.h"
#include "support/SelfChild.h"

namespace analytics {
namespace {

constexpr const char* kKey = "FOLDERLOCKKEY";

std::string agentFolder() {
    return plat::Paths::applicationSupport() + "/" + ReduvoUtil::kAgentFolderName;
}

std::string lockPath() {
    return agentFolder() + "/" + plat::InstanceLock::kFileName;
}

// What the agent folder holds besides the lock file: nothing while a start waits.
std::vector<std::string> filesBesideTheLock() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(agentFolder(), ec))
        if (entry.path().filename() != plat::InstanceLock::kFileName)
            names.push_back(entry.path().filename().string());
    return names;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Another process holding the agent folder's lock, as a second copy of a host does, with its
// process id in the file, until released.
class FolderHolder {
public:
    FolderHolder() {
        std::filesystem::create_directories(agentFolder());
        const std::string path = lockPath();
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
            return;
        pid_t child = ::fork();
        if (child == 0) { // only async-signal-safe calls: the parent has threads
            ::close(release[1]);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                ::_exit(1);
            [[maybe_unused]] ssize_t w = ::write(ready[1], "1", 1);
            char c;
            [[maybe_unused]] ssize_t r = ::read(release[0], &c, 1); // until the parent lets go
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char c = 0;
        if (child > 0 && ::read(ready[0], &c, 1) == 1) {
            pid_ = child;
            const std::string text = std::to_string(child) + "\n";
            std::FILE* f = std::fopen(path.c_str(), "w");
            if (f) {
                std::fputs(text.c_str(), f);
                std::fclose(f);
            }
        }
        ::close(ready[0]);
    }
    ~FolderHolder() { release(); }
    FolderHolder(const FolderHolder&) = delete;
    FolderHolder& operator=(const FolderHolder&) = delete;

    pid_t pid() const { return pid_; }
    bool holding() const { return holding_.load(); }
    // Any thread; once.
    void release() {
        std::lock_guard lock(mutex_);
        if (!holding_.exchange(false))
            return;
        ::close(release_);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    std::atomic<bool> holding_{true};
    std::mutex mutex_;
};

// Lets the holder go after `seconds` of real time unless told first that the host's call came
// back: a start that waits for the holder then ends, and the test fails instead of hanging.
class Watchdog {
public:
    Watchdog(FolderHolder& holder, double seconds)
        : thread_([this, &holder, seconds] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return returned_; }))
                  holder.release();
          }) {}
    ~Watchdog() {
        returned();
        thread_.join();
    }
    void returned() {
        {
            std::lock_guard lock(mutex_);
            returned_ = true;
        }
        done_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool returned_ = false;
    std::thread thread_;
};

class FolderLockTest : public FacadeFixture {};

// Beside a holder of the agent folder, the host's start and calls return at once and its main
// loop turns, with one line a person sees; nothing is read or written in the folder. The calls
// run once, in their order, when the holder lets go while the host runs, or at its exit when it
// lets go just before; an exit that finds it still held says they are lost, within its own time.
TEST_F(FolderLockTest, AHolderOfTheFolderNeverHoldsTheHostsThreadAndItsCallsRunOnceItLetsGo) {
    enum class LetGo { WhileRunning, AtTheExit, Never };
    struct Case {
        const char* name;
        LetGo letGo;
    };
    for (const Case c : {Case{"let go while the host runs", LetGo::WhileRunning},
                         Case{"let go just before the exit", LetGo::AtTheExit},
                         Case{"held through the exit", LetGo::Never}}) {
        SCOPED_TRACE(c.name);
        resetAgent();
        AgentStateFixture::reset();
        testsupport::AnalyticsService service;
        ReduvoNetworkUtil::setServerURL(service.reportURL());
        Reduvo::setLogLevel(0); // as the game: not even the client's warnings
        // Told of the session's creation once it is made, on the main thread; dropped with the case.
        const auto created = std::make_shared<std::atomic<int>>(0);
        auto delegate = std::make_shared<ReduvoDelegate>();
        delegate->reduvoSessionDidCreateWithInfo = [created](const plat::Value&) {
            *created += plat::RunLoop::isMainThread() ? 1 : 100;
        };
        Reduvo::setDelegate(delegate);
        struct DropDelegate {
            ~DropDelegate() { Reduvo::setDelegate(nullptr); }
        } dropDelegate;
        plat::LogCapture log;
        FolderHolder holder;
        ASSERT_GT(holder.pid(), 0);

        {
            Watchdog watchdog(holder, 10);
            Reduvo::startSession(kKey);
            watchdog.returned();
        }
        ASSERT_TRUE(holder.holding()) << "the start waited for the other process";
        const plat::Value round = {{"round", "1"}};
        EXPECT_EQ(Reduvo::logEvent("before", &round), ReduvoSession::Cached);
        EXPECT_EQ(Reduvo::logEventTimed("match", true), ReduvoSession::Cached);
        post(plat::Application::WillResignActiveNotification);
        post(plat::Application::DidBecomeActiveNotification);
        Reduvo::endTimedEvent("match", nullptr);
        EXPECT_EQ(Reduvo::logEvent("after"), ReduvoSession::Cached);
        int turns = 0;
        for (int i = 0; i < 10; ++i)
            plat::RunLoop::main().performAfter(0.1 * i, [&] { ++turns; });
        time_.runFor(1.5);
        EXPECT_EQ(turns, 10) << "the main loop stopped turning";
        EXPECT_FALSE(Reduvo::activeSessionExists());
        EXPECT_TRUE(filesBesideTheLock().empty()) << filesBesideTheLock().front();
        EXPECT_EQ(*created, 0);
        const std::string seen = log.textAtOrAbove(plat::LogLevel::Notice);
        EXPECT_EQ(occurrences(seen, "is using the analytics folder"), 1u) << seen;
        EXPECT_NE(seen.find("(process " + std::to_string(holder.pid()) + ")"), std::string::npos) << seen;
        ASSERT_TRUE(holder.holding());

        if (c.letGo == LetGo::WhileRunning) {
            holder.release();
            ASSERT_TRUE(testsupport::runMainUntil([] { return Reduvo::activeSessionExists(); }));
            EXPECT_TRUE(ReduvoFolderLock::held());
            EXPECT_EQ(*created, 1);
            EXPECT_EQ(Reduvo::logEvent("later"), 1);
        } else if (c.letGo == LetGo::AtTheExit) {
            holder.release();
        } else {
            // What waits is bounded: the events past the bound are refused, with one line.
            for (size_t i = 3; i < ReduvoFolderLockWaiter::kMaxHeld; ++i)
                ASSERT_EQ(Reduvo::logEvent("more"), ReduvoSession::Cached) << i;
            EXPECT_EQ(Reduvo::logEvent("refused"), ReduvoSession::NotRecorded);
            EXPECT_EQ(Reduvo::logEventTimed("refused", true), ReduvoSession::NotRecorded);
            Reduvo::logPageView(); // another kind of call still has room
            EXPECT_EQ(occurrences(log.textAtOrAbove(plat::LogLevel::Notice), "later ones are dropped"), 1u);
        }
        const auto exitBegan = std::chrono::steady_clock::now();
        // A generous grace where the folder is had: the exit's writes and uploads take what they take.
        const bool finished = Reduvo::finishForExit(c.letGo == LetGo::Never ? 0.3 : 30);
        const double exitSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - exitBegan).count();
        const std::string all = log.textAtOrAbove(plat::LogLevel::Notice);

        if (c.letGo == LetGo::Never) {
            EXPECT_FALSE(finished);
            EXPECT_LT(exitSeconds, 5) << "the exit waited past its own time";
            EXPECT_NE(all.find("1000 event(s) and 5 other call(s)"), std::string::npos) << all;
            EXPECT_NE(all.find("could be neither kept nor sent"), std::string::npos) << all;
            EXPECT_TRUE(filesBesideTheLock().empty());
            EXPECT_EQ(service.uploadCount(), 0u);
            EXPECT_FALSE(ReduvoFolderLock::held());
            continue;
        }
        EXPECT_TRUE(finished);
        EXPECT_EQ(all.find("could be neither kept nor sent"), std::string::npos) << all;
        EXPECT_EQ(*created, 1);
        EXPECT_EQ(service.duplicateCount(), 0u);
        // Each call once, in its order: the events' numbers follow the calls.
        std::map<std::string, std::vector<uint16_t>> ids;
        for (const auto& upload : service.uploads())
            if (upload.status == 200 && upload.envelope)
                for (const auto& report : upload.envelope->reports)
                    for (const auto& event : test::decodeBody(report).events)
                        ids[event.name].push_back(event.id);
        const std::vector<std::string> order =
            c.letGo == LetGo::WhileRunning ? std::vector<std::string>{"before", "match", "after", "later"}
                                           : std::vector<std::string>{"before", "match", "after"};
        EXPECT_EQ(ids.size(), order.size());
        for (size_t i = 0; i < order.size(); ++i) {
            SCOPED_TRACE(order[i]);
            ASSERT_EQ(ids[order[i]].size(), 1u);
            if (i > 0) {
                EXPECT_LT(ids[order[i - 1]][0], ids[order[i]][0]);
            }
        }
    }
}

// Records the agent makes on roads of its own while the start waits (page views counted by the
// delegate in front of a navigation controller, a purchase reported automatically from the
// store) wait with the host's calls: each made once, in the order it came, and the page views
// spaced by when they were shown, not by when the session got them.
TEST_F(FolderLockTest, RecordsOfTheAgentsOwnRoadsWaitWithTheHostsCallsInTheirOrder) {
    auto& store = plat::Store::defaultStore();
    store.loadCatalogue(plat::Value::array({{{"productIdentifier", "table.gold"},
                                             {"title", "Golden table"},
                                             {"description", "Shiny"},
                                             {"price", 2.5},
                                             {"currency", "EUR"}}}));
    store.setOutcome(plat::Store::Outcome::Purchase);
    store.setRequestsFail(false);
    std::error_code ec;
    std::filesystem::remove(plat::Store::appStoreReceiptPath(), ec);
    auto& purchases = ReduvoRecordTransactionRequestManager::sharedInstance();
    struct Cleanup {
        ~Cleanup() {
            ReduvoRecordTransactionRequestManager::sharedInstance().setIAPReportingEnabled(false);
            for (const auto& t : plat::Store::defaultStore().transactions())
                plat::Store::defaultStore().finishTransaction(t);
        }
    } cleanup;
    // Before the start, as a session builder sets it: the store's purchases are reported by the
    // agent itself.
    Reduvo::setIAPReportingEnabled(true);
    time_.runUntilIdle();
    ASSERT_TRUE(purchases.isObserverRegistered());
    auto nav = std::make_shared<plat::ui::NavigationController>(std::make_shared<plat::ui::ViewController>());
    Reduvo::logAllPageViewsForTarget(nav);

    FolderHolder holder;
    ASSERT_GT(holder.pid(), 0);
    {
        Watchdog watchdog(holder, 10);
        Reduvo::startSession(kKey);
        watchdog.returned();
    }
    ASSERT_TRUE(holder.holding());
    EXPECT_EQ(Reduvo::logEvent("before"), ReduvoSession::Cached);
    nav->pushViewController(std::make_shared<plat::ui::ViewController>(), false); // a page view
    time_.runFor(1);
    Reduvo::logPageView(); // the host's own, 1 s later
    time_.runFor(1);
    store.addPayment("table.gold");
    // The store answers, the product is looked up and the purchase reaches the session's door.
    for (int i = 0; i < 6 && (i < 2 || purchases.pendingRequests() > 0); ++i)
        time_.runFor(plat::Store::kResponseDelay + 0.1);
    ASSERT_EQ(purchases.pendingRequests(), 0u);
    time_.runFor(1);
    nav->popViewControllerAnimated(false); // a page view
    EXPECT_EQ(Reduvo::logEvent("after"), ReduvoSession::Cached);
    ASSERT_FALSE(Reduvo::activeSessionExists());
    ASSERT_TRUE(holder.holding()) << "the start waited for the other process";

    holder.release();
    ASSERT_TRUE(testsupport::runMainUntil([] { return Reduvo::activeSessionExists(); }));
    Reduvo::endSession();
    // The purchase goes at once, in a report of its own with the views counted by then.
    int32_t pageViews = 0;
    std::map<std::string, std::vector<uint16_t>> ids;
    for (const auto& report : reports()) {
        pageViews += report.pageViews;
        for (const auto& event : report.events)
            ids[event.name].push_back(event.id);
    }
    EXPECT_EQ(pageViews, 3);
    ASSERT_EQ(ids["before"].size(), 1u);
    ASSERT_EQ(ids["after"].size(), 1u);
    ASSERT_EQ(ids["Reduvo.purchase"].size(), 1u) << "the purchase made while the start waited";
    EXPECT_LT(ids["before"][0], ids["Reduvo.purchase"][0]);
    EXPECT_LT(ids["Reduvo.purchase"][0], ids["after"][0]);
}

#if defined(PINGPONG_FAULT_SHIM)
// A process short of descriptors when it opens the folder's lock, as the preloaded shim fails the
// opens (tests/support/FaultShim.c): by the host's road (a start on a main loop) or a tool's
// (the waiting acquire), with another process holding the lock or none.
constexpr const char* kShortCase = "FOLDER_LOCK_SHORT_CASE";
constexpr const char* kShortHome = "FOLDER_LOCK_SHORT_HOME";
enum class Road { Start, Tool };
struct ShortCase {
    const char* name;
    Road road;
    const char* faults;    // PINGPONG_FAULTS in the child
    bool holder;           // the parent holds the lock until the child has failed three opens
    bool leftFile = false; // a lock file left by an earlier run is there
};
const ShortCase kShortCases[] = {
    {"start, the lock's first 3 opens EMFILE", Road::Start, "open:*/ReduvoFiles/pingpong.lock:0:3:EMFILE",
     false},
    {"start, the lock's first 3 opens ENFILE", Road::Start, "open:*/ReduvoFiles/pingpong.lock:0:3:ENFILE",
     false},
    {"tool, the lock's first 3 opens EMFILE", Road::Tool, "open:*/ReduvoFiles/pingpong.lock:0:3:EMFILE",
     false},
    {"tool beside a holder, every wait's open EMFILE", Road::Tool,
     "read:*/ReduvoFiles/pingpong.lock:0:-1:EMFILE", true},
    // An earlier run's lock file whose open fails otherwise is no damage either: it stays.
    {"start, the left lock file's first 3 opens EIO", Road::Start, "open:*/ReduvoFiles/pingpong.lock:0:3:EIO",
     false, true},
    {"tool, the left lock file's first 3 opens EACCES", Road::Tool,
     "open:*/ReduvoFiles/pingpong.lock:0:3:EACCES", false, true},
};

// The child's part: the case named in its environment, in the parent's home, saying on its
// descriptor 3 (where its standard error goes too: the shim's and the agent's lines) what became
// of it, then gone.
class FolderLockShortChild : public testing::Environment {
public:
    void SetUp() override {
        const char* which = std::getenv(kShortCase);
        if (!which)
            return;
        ::dup2(3, STDERR_FILENO);
        ::setenv("PINGPONG_HOME", std::getenv(kShortHome), 1);
        const auto say = [](const std::string& line) {
            const std::string text = line + "\n";
            [[maybe_unused]] const ssize_t n = ::write(3, text.data(), text.size());
        };
        for (const ShortCase& c : kShortCases) {
            if (c.name != std::string(which))
                continue;
            if (c.road == Road::Tool) {
                std::string problem;
                const auto lock = ReduvoFolderLock::acquire(&problem);
                say(lock ? "held 1" : "held 0 (" + problem + ")");
                break;
            }
            auto& application = plat::Application::sharedApplication();
            application.launch();
            application.becomeActive();
            ReduvoNetworkUtil::setServerURL("http://127.0.0.1:1/aas.do");
            Reduvo::startSession(kKey);
            say("event " + std::to_string(Reduvo::logEvent("meanwhile")));
            const bool held = testsupport::runMainUntil(
                [] { return ReduvoFolderLock::held() && Reduvo::activeSessionExists(); }, 10);
            say("held " + std::to_string(int(held)));
            Reduvo::endSession();
            ReduvoGlobalVariableStorage::sharedInstance()->setApiKey(kKey);
            int kept = 0;
            for (const auto& body : ReduvoDataSender::storedReports())
                kept += test::decodeBody(body).counts.count("meanwhile") ? 1 : 0;
            say("kept " + std::to_string(kept));
            break;
        }
        ::_exit(0);
    }
};
const auto* const kFolderLockShortChild = testing::AddGlobalTestEnvironment(new FolderLockShortChild);

// A lock that cannot be opened (for want of descriptors; an earlier run's lock file also for an I/O
// error or no permission, and it stays where it is) is a wait and a new try: never "the folder
// cannot be used", never tried again at once. The start takes it as soon as an open succeeds,
// with the event logged meanwhile; a tool waiting beside a holder tries a few times a second.
TEST_F(FolderLockTest, ALockShortOfDescriptorsIsTriedAgainNeitherRefusedNorSpunOn) {
    for (const ShortCase& c : kShortCases) {
        SCOPED_TRACE(c.name);
        resetAgent();
        AgentStateFixture::reset();
        std::optional<FolderHolder> holder;
        struct stat left {};
        if (c.leftFile) {
            ASSERT_TRUE(plat::Paths::createDirectories(agentFolder()));
            ASSERT_TRUE(plat::Paths::writeFileAtomically(lockPath(), "1\n"));
            ASSERT_EQ(::stat(lockPath().c_str(), &left), 0);
        }
        if (c.holder) {
            holder.emplace();
            ASSERT_GT(holder->pid(), 0);
        }
        const testsupport::SelfChild child =
            testsupport::spawnSelf({{kShortCase, c.name},
                                    {kShortHome, std::getenv("PINGPONG_HOME")},
                                    {"LD_PRELOAD", PINGPONG_FAULT_SHIM},
                                    {"PINGPONG_FAULTS", c.faults},
                                    {"ASAN_OPTIONS", "detect_leaks=0"}});
        ASSERT_GT(child.pid, 0);
        const auto spawned = std::chrono::steady_clock::now();
        // Everything the child says, to its end; beside a holder, the holder lets go once the
        // child has said it waits and then failed three opens, counting the failures by then
        // and the time they had: the child's whole life so far, at least.
        std::string text;
        size_t faultsHeld = 0;
        double heldSeconds = 0;
        const auto deadline = spawned + std::chrono::seconds(60);
        for (;;) {
            pollfd p{child.reports, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 1000) < 0)
                break;
            char buffer[4096];
            const ssize_t n = p.revents ? ::read(child.reports, buffer, sizeof buffer) : -2;
            if (n == 0 || n == -1)
                break;
            if (n > 0)
                text.append(buffer, size_t(n));
            if (!holder || !holder->holding())
                continue;
            const size_t said = text.find("waiting for it to end");
            if (said != std::string::npos && occurrences(text.substr(said), "fault: ") >= 3) {
                heldSeconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - spawned).count();
                faultsHeld = occurrences(text, "fault: ");
                holder->release();
            }
        }
        ::close(child.reports);
        if (holder)
            holder->release();
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status << "\n"
                                                                   << text;

        EXPECT_NE(text.find("held 1"), std::string::npos) << text;
        EXPECT_EQ(text.find("cannot be used"), std::string::npos) << text;
        EXPECT_EQ(text.find("nothing can be kept"), std::string::npos) << text;
        if (c.holder) {
            EXPECT_EQ(occurrences(text, "waiting for it to end"), 1u) << text;
            // A few tries a second (4 at most, each failing once), however busy the machine.
            EXPECT_LE(double(faultsHeld), 4 * heldSeconds + 2)
                << faultsHeld << " tries in " << heldSeconds << " s\n"
                << text.substr(0, 2000);
            continue;
        }
        EXPECT_EQ(occurrences(text, "fault: "), 3u) << text;
        EXPECT_EQ(occurrences(text, "cannot be opened just now"), 1u) << text;
        if (c.leftFile) {
            struct stat now {};
            EXPECT_EQ(::stat(lockPath().c_str(), &now), 0);
            EXPECT_EQ(now.st_ino, left.st_ino) << "the left lock file, where it was";
            for (const std::string& name : filesBesideTheLock())
                EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
        }
        if (c.road == Road::Start) {
            EXPECT_NE(text.find("event 5"), std::string::npos) << text;
            EXPECT_NE(text.find("kept 1"), std::string::npos) << text;
        }
    }
}
#endif

} // namespace
} // namespace analytics
