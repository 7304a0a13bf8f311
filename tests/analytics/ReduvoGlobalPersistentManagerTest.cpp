#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AgentStateFixture.h"
#include "SaveLoopState.h"
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoUtil.h"
#include "platform/FileManager.h"
#include "platform/KeyedArchiver.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Value.h"
#include "support/ChildEnvironment.h"
#include "support/KillRounds.h"
#include "support/OddThings.h"

namespace analytics {
namespace {

using Map = ReduvoGlobalPersistentManager::Map;
using plat::Value;
namespace fs = std::filesystem;

constexpr Map kAllMaps[] = {Map::Globals, Map::Cookies, Map::Urls, Map::PulseUrls, Map::PulsePrepUrls};

class ReduvoGlobalPersistentManagerTest : public AgentStateFixture {
protected:
    static Value contents(Map map) {
        Value out;
        maps()->readSync(map, [&](Value& m) { out = m; });
        return out;
    }
    static void saveAll() {
        store()->savePersistentGlobalsToDisk();
        for (Map map : kAllMaps)
            drain(map);
    }
    static std::optional<Value> fileContents(const std::string& path) {
        return plat::KeyedUnarchiver::unarchiveObjectWithFile(path);
    }
};

TEST_F(ReduvoGlobalPersistentManagerTest, AFirstStartCreatesFiveHiddenEmptyArchives) {
    store()->setApiKey("FIRST");
    const auto m = maps();
    const std::string hash = std::to_string(ReduvoGlobalVariableStorage::apiKeyHash("FIRST"));
    const std::string folder = ReduvoUtil::filePathDirectory();
    const char* stems[] = {"reduvoPropertiesData", "reduvoCkData", "reduvoPersistentUrlsData",
                           "reduvoPersistenPulseUrlsData", "reduvoPersistenPulsePrepUrlsData"};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(stems[i]);
        const std::string path = folder + "/." + stems[i] + hash + "_194.archive";
        EXPECT_EQ(m->filePath(kAllMaps[i]), path);
        EXPECT_EQ(fileContents(path), Value::object());
        EXPECT_EQ(contents(kAllMaps[i]), Value::object());
        EXPECT_TRUE(m->isLoaded(kAllMaps[i]));
    }
}

TEST_F(ReduvoGlobalPersistentManagerTest, EachMapSeesItsOwnWritesInOrder) {
    const auto m = maps();
    for (Map map : kAllMaps) {
        m->write(map, [](Value& d) { d["k"] = 1; });
        m->write(map, [](Value& d) { d["k"] = d["k"].get<int>() + 1; });
        m->read(map, [](Value& d) { EXPECT_EQ(d["k"], 2); }); // a read queued behind writes sees them
    }
    m->processWriteOperationForPersistentCookiesMapSyncWithBlock([](Value& d) { d["sync"] = "yes"; });
    for (Map map : kAllMaps) {
        const Value d = contents(map);
        EXPECT_EQ(d["k"], 2);
    }
    EXPECT_EQ(contents(Map::Cookies)["sync"], "yes");
    EXPECT_FALSE(contents(Map::Globals).contains("sync"));
}

TEST_F(ReduvoGlobalPersistentManagerTest, SavedMapsComeBackForTheSameKeyOnly) {
    store()->setApiKey("KEY-ONE");
    for (Map map : kAllMaps)
        maps()->write(map, [map](Value& d) { d["map"] = static_cast<int>(map); });
    maps()->write(Map::Cookies, [](Value& d) { d["cookie"] = plat::makeData("\x01\x02", 2); });
    saveAll();

    restart("KEY-ONE");
    for (Map map : kAllMaps)
        EXPECT_EQ(contents(map)["map"], static_cast<int>(map));
    EXPECT_EQ(contents(Map::Cookies)["cookie"], plat::makeData("\x01\x02", 2));

    restart("KEY-TWO");
    for (Map map : kAllMaps)
        EXPECT_EQ(contents(map), Value::object());
}

TEST_F(ReduvoGlobalPersistentManagerTest, AFileThatIsNoArchiveIsDeletedAndTheMapStartsEmpty) {
    const std::string path = *ReduvoGlobalVariableStorage::persistentGlobalsFilePath();
    ASSERT_TRUE(plat::FileManager::writeAtomically(path, "not an archive at all"));
    EXPECT_EQ(contents(Map::Globals), Value::object());
    EXPECT_TRUE(maps()->isLoaded(Map::Globals));
    EXPECT_FALSE(fs::exists(path));
    maps()->write(Map::Globals, [](Value& d) { d["after"] = 1; });
    saveAll();
    EXPECT_EQ(fileContents(path), Value({{"after", 1}}));
}

TEST_F(ReduvoGlobalPersistentManagerTest, AFileThatCannotBeReadIsNeverOverwrittenWithLess) {
    store()->setApiKey("K");
    maps()->write(Map::Globals, [](Value& d) { d["old"] = "kept"; });
    saveAll();
    const std::string path = maps()->filePath(Map::Globals);
    ReduvoGlobalPersistentManager::purgeSharedInstance();

    // The file is there but cannot be read just now (no descriptor left): it is no damage, so it
    // stays, and the maps start without it.
    {
        testsupport::NoDescriptorsLeft none;
        ASSERT_TRUE(none.active());
        restart("K");
        maps();
    }
    EXPECT_FALSE(maps()->isLoaded(Map::Globals));
    maps()->write(Map::Globals, [](Value& d) { d["new"] = "written"; });
    plat::LogCapture capture;
    {
        testsupport::NoDescriptorsLeft none;
        saveAll();
    }
    EXPECT_EQ(fileContents(path), Value({{"old", "kept"}}));
    EXPECT_TRUE(capture.contains("still cannot be read; not overwritten")) << capture.text();

    // Readable again: the next save keeps what the file held and adds what was written since.
    saveAll();
    EXPECT_TRUE(maps()->isLoaded(Map::Globals));
    EXPECT_EQ(fileContents(path), Value({{"new", "written"}, {"old", "kept"}}));
    EXPECT_EQ(contents(Map::Globals)["old"], "kept");
}

// The stored configuration and "install done" are asked for before anything is saved: a file
// unread at the start answers them from its next read, not an empty map until the next save.
TEST_F(ReduvoGlobalPersistentManagerTest, AFileUnreadAtTheStartIsReadAgainAtItsNextUse) {
    for (const bool wait : {true, false}) {
        SCOPED_TRACE(wait ? "readSync" : "read");
        restart("K");
        maps()->write(Map::Globals, [](Value& d) { d["old"] = "kept"; });
        saveAll();
        ReduvoGlobalPersistentManager::purgeSharedInstance();
        {
            testsupport::NoDescriptorsLeft none;
            ASSERT_TRUE(none.active());
            maps();
        }
        ASSERT_FALSE(maps()->isLoaded(Map::Globals));
        Value seen;
        if (wait) {
            maps()->readSync(Map::Globals, [&](Value& m) { seen = m; });
        } else {
            maps()->read(Map::Globals, [&](Value& m) { seen = m; });
            drain(Map::Globals);
        }
        EXPECT_EQ(seen, Value({{"old", "kept"}}));
        EXPECT_TRUE(maps()->isLoaded(Map::Globals));
        ReduvoGlobalPersistentManager::purgeSharedInstance();
    }
}

TEST_F(ReduvoGlobalPersistentManagerTest, LeftoverTemporariesOfAKilledWriterAreRemovedAtStart) {
    const std::string path = *ReduvoGlobalVariableStorage::persistentGlobalsFilePath();
    const fs::path folder = fs::path(path).parent_path();
    const std::string name = fs::path(path).filename().string();
    std::ofstream(folder / ("." + name + ".tmp-Ab12Cd")) << "half";
    std::ofstream(folder / "unrelated.tmp-Ab12Cd") << "other";
    maps();
    EXPECT_FALSE(fs::exists(folder / ("." + name + ".tmp-Ab12Cd")));
    EXPECT_TRUE(fs::exists(folder / "unrelated.tmp-Ab12Cd"));
}

TEST_F(ReduvoGlobalPersistentManagerTest, AnExceptionInAnAsynchronousBlockIsContained) {
    ReduvoUtil::setShowErrorInLogEnabled(true);
    ReduvoUtil::setLogLevel(2);
    plat::LogCapture capture;
    maps()->write(Map::Urls, [](Value&) { throw std::runtime_error("block failed"); });
    maps()->read(Map::Urls, [](Value&) { throw std::runtime_error("reader failed"); });
    maps()->write(Map::Urls, [](Value& d) { d["later"] = 1; });
    EXPECT_EQ(contents(Map::Urls)["later"], 1);
    EXPECT_TRUE(capture.contains("block failed"));
    EXPECT_TRUE(capture.contains("reader failed"));
    // A synchronous block's exception is its caller's.
    EXPECT_THROW(maps()->writeSync(Map::Urls, [](Value&) { throw std::runtime_error("sync"); }),
                 std::runtime_error);
    ReduvoUtil::setShowErrorInLogEnabled(false);
}

TEST_F(ReduvoGlobalPersistentManagerTest, ReadersRunSideBySide) {
    const auto m = maps();
    std::mutex mutex;
    std::condition_variable cv;
    int inside = 0;
    bool bothInside = false;
    auto reader = [&](Value&) {
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        cv.notify_all();
        // Each reader waits for the other: two readers of one map must be able to overlap.
        bothInside = cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 2; });
    };
    m->read(Map::Globals, reader);
    m->readSync(Map::Globals, reader);
    drain(Map::Globals);
    EXPECT_TRUE(bothInside);
}

// Eight threads read, write and save all five maps for a few seconds. Each writer moves its own
// counter and the map's total in one block, so a reader running beside a writer would see a
// total that is not the sum; at the end no write may be missing, in memory or on disk.
TEST_F(ReduvoGlobalPersistentManagerTest, EightThreadsReadAndWriteWithoutLosingAnything) {
    constexpr int kThreads = 8;
    store()->setApiKey("CONCURRENT");
    const auto m = maps();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, backwards{0};
    std::vector<long> written(kThreads, 0);

    auto consistent = [&](const Value& d, int thread, long& lastSeen) {
        long sum = 0;
        for (int t = 0; t < kThreads; ++t)
            sum += d.value("t" + std::to_string(t), 0L);
        if (sum != d.value("total", 0L))
            ++torn;
        const long own = d.value("t" + std::to_string(thread), 0L);
        if (own < lastSeen)
            ++backwards;
        lastSeen = own;
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            const std::string key = "t" + std::to_string(t);
            const Map map = kAllMaps[t % 5];
            auto increment = [key](Value& d) {
                d[key] = d.value(key, 0L) + 1;
                d["total"] = d.value("total", 0L) + 1;
            };
            long lastSeen = 0;
            long ops = 0;
            while (!stop.load()) {
                switch (random() % 5) {
                case 0:
                    m->write(map, increment);
                    ++written[t];
                    break;
                case 1:
                    m->writeSync(map, increment);
                    ++written[t];
                    break;
                case 2:
                    m->readSync(map, [&](Value& d) { consistent(d, t, lastSeen); });
                    break;
                case 3:
                    m->read(kAllMaps[random() % 5], [&torn](Value& d) {
                        long sum = 0;
                        for (int u = 0; u < kThreads; ++u)
                            sum += d.value("t" + std::to_string(u), 0L);
                        if (sum != d.value("total", 0L))
                            ++torn;
                    });
                    break;
                case 4:
                    if (++ops % 50 == 0)
                        m->save(kAllMaps[random() % 5]);
                    break;
                }
            }
        });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    stop = true;
    for (auto& thread : threads)
        thread.join();
    for (Map map : kAllMaps)
        drain(map);

    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    std::vector<Value> before;
    for (Map map : kAllMaps)
        before.push_back(contents(map));
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_GT(written[t], 0);
        EXPECT_EQ(before[t % 5].value("t" + std::to_string(t), 0L), written[t]);
    }
    saveAll();
    restart("CONCURRENT");
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(contents(kAllMaps[i]), before[i]);
}

// Runs the save-loop child in its own home `kills` times, killing it at a random point each time,
// and checks the archives after every kill: each must read back as a state that was saved, never
// older than the last save the child reported finished.
void killSaveLoopRepeatedly(const std::string& home, const std::vector<std::string>& relativePaths,
                            unsigned seed, int kills) {
    testsupport::ChildEnvironment environment;
    environment.set("PINGPONG_HOME", home);
    char** envp = environment.envp();

    std::mt19937 random(seed);
    long lastFinished = 0;
    for (int kill = 0; kill < kills; ++kill) {
        SCOPED_TRACE(home + " kill " + std::to_string(kill));
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execle(ANALYTICS_SAVE_LOOP, ANALYTICS_SAVE_LOOP, static_cast<char*>(nullptr), envp);
            ::_exit(127);
        }
        ::close(out[1]);
        // Wait until the child has finished a save, then let it run a random while longer, up to
        // about the time of one more round of saves.
        const int saves = 1;
        std::string received;
        int finished = 0;
        while (finished < saves) {
            pollfd p{out[0], POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the saving child went silent";
            char buffer[256];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            ASSERT_GT(n, 0) << "the saving child ended on its own";
            received.append(buffer, static_cast<size_t>(n));
            finished = static_cast<int>(std::count(received.begin(), received.end(), '\n'));
        }
        // The kill lands at a random moment of the next round: the child's output is only a
        // way to wait, never a condition of the kill.
        pollfd next{out[0], POLLIN, 0};
        ::poll(&next, 1, static_cast<int>(random() % 40));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(out[0]);
        ASSERT_TRUE(WIFSIGNALED(status));
        // Whole lines are counters of finished saves.
        size_t start = 0;
        for (size_t nl; (nl = received.find('\n', start)) != std::string::npos; start = nl + 1)
            lastFinished = std::max(lastFinished, std::stol(received.substr(start, nl - start)));

        for (const std::string& relative : relativePaths) {
            SCOPED_TRACE(relative);
            const auto stored = plat::KeyedUnarchiver::unarchiveObjectWithFile(home + relative);
            ASSERT_TRUE(stored.has_value()) << "an archive no longer reads after a kill";
            EXPECT_TRUE(savelooptest::isSavedState(*stored)) << stored->dump().substr(0, 200);
            EXPECT_GE(stored->value("counter", -1L), lastFinished);
        }
        // Each start removes the temporaries the kill before left: at most one per map remains.
        int temporaries = 0;
        for (const auto& entry : fs::directory_iterator(fs::path(home + relativePaths[0]).parent_path()))
            temporaries += entry.path().filename().string().find(".tmp-") != std::string::npos;
        EXPECT_LE(temporaries, static_cast<int>(relativePaths.size()));
    }
}

// Kills at random points of a save loop (40, or PINGPONG_KILL_ROUNDS), in five homes side by side
// to keep the test short.
TEST_F(ReduvoGlobalPersistentManagerTest, KillsAtRandomPointsOfSavingLeaveOnlySavedStates) {
    constexpr int kLanes = 5;
    const int kKillsPerLane = (testsupport::killRounds(40) + kLanes - 1) / kLanes;
    store()->setApiKey(savelooptest::kApiKey);
    const std::string home = plat::Paths::home();
    std::vector<std::string> relativePaths;
    for (Map map : kAllMaps) {
        const std::string& path = maps()->filePath(map);
        ASSERT_EQ(path.rfind(home, 0), 0u);
        relativePaths.push_back(path.substr(home.size()));
    }
    ReduvoGlobalPersistentManager::purgeSharedInstance();

    std::vector<std::string> homes;
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
        homes.push_back(home + "/save-loop-" + std::to_string(lane));
        fs::create_directories(homes.back());
    }
    for (int lane = 0; lane < kLanes; ++lane)
        lanes.emplace_back([&, lane] {
            killSaveLoopRepeatedly(homes[lane], relativePaths, 20261213u + static_cast<unsigned>(lane),
                                   kKillsPerLane);
        });
    for (auto& lane : lanes)
        lane.join();
}

} // namespace
} // namespace analytics
