// Whatever stands where a stored file should be, no store waits on it: each odd thing is told
// from a file, set aside once with one line, and the good copy (or a fresh start) takes its place.
#include "platform/StoredFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileManager.h"
#include "platform/GameService.h"
#include "platform/Keychain.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Store.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "support/OddThings.h"
#include "support/SelfChild.h"
#include "support/VirtualTime.h"

namespace {

namespace fs = std::filesystem;
using plat::StoredFile;
using testsupport::oddThings;

constexpr double kBound = 5; // seconds; a reader that waits on a FIFO never ends on its own

std::string freshFolder(const std::string& name) {
    static int n = 0;
    const std::string dir = plat::Paths::applicationSupport() + "/stored-" + name + "-" + std::to_string(++n);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// What was set aside in place of `path`.
std::vector<std::string> asideOf(const std::string& path) {
    std::vector<std::string> found;
    const fs::path p(path);
    for (const auto& e : fs::directory_iterator(p.parent_path()))
        if (e.path().filename().string().starts_with(p.filename().string() + ".corrupt-"))
            found.push_back(e.path().string());
    return found;
}

size_t linesNaming(const std::string& text, const std::string& path) {
    size_t n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        n += line.find("'" + path + "'") != std::string::npos ? 1 : 0;
    return n;
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The one odd thing that is a file: its open fails, which says nothing of its bytes.
constexpr const char* kUnopenable = "a file no one may open";

// What a read makes of each odd thing, and what the reason given names.
struct Verdict {
    StoredFile::Status status;
    const char* what;
};
const std::map<std::string, Verdict> kVerdicts = {
    {"a FIFO", {StoredFile::Status::Unreadable, "it is a FIFO, not a file"}},
    {"a link to a FIFO", {StoredFile::Status::Unreadable, "it is a FIFO, not a file"}},
    {"a socket", {StoredFile::Status::Unreadable, "it is a socket, not a file"}},
    {"a link to /dev/zero", {StoredFile::Status::Unreadable, "it is a device, not a file"}},
    {"a link to nowhere", {StoredFile::Status::Unreadable, "it is a link to nowhere"}},
    {"a folder", {StoredFile::Status::Unreadable, "it is a folder, not a file"}},
    {kUnopenable, {StoredFile::Status::Failed, "Permission denied"}},
};

TEST(StoredFileTest, OnlyARegularFileIsReadAndNothingElseHoldsTheReader) {
    const std::string folder = freshFolder("read");
    const std::string path = folder + "/file";
    std::string bytes, why;
    EXPECT_EQ(StoredFile::read(path, bytes, &why), StoredFile::Status::Absent) << why;
    ASSERT_TRUE(plat::Paths::writeFileAtomically(path, "bytes"));
    EXPECT_EQ(StoredFile::read(path, bytes, &why), StoredFile::Status::Read) << why;
    EXPECT_EQ(bytes, "bytes");
    EXPECT_EQ(StoredFile::read(path, bytes, &why, 4), StoredFile::Status::TooLarge);
    for (const auto& thing : oddThings()) {
        SCOPED_TRACE(thing.name);
        thing.put(path);
        StoredFile::Status status = StoredFile::Status::Read;
        std::optional<std::string> managed;
        plat::Error error;
        EXPECT_TRUE(testsupport::endsWithin(kBound, path, [&] {
            status = StoredFile::read(path, bytes, &why);
            managed = plat::FileManager::contentsAtPath(path, &error);
        }));
        EXPECT_EQ(status, kVerdicts.at(thing.name).status) << why;
        EXPECT_NE(why.find(kVerdicts.at(thing.name).what), std::string::npos) << why;
        EXPECT_FALSE(managed);
        EXPECT_NE(error.localizedDescription().find(path), std::string::npos) << error.localizedDescription();
    }
}

// A file kept open and written in place (a journal, the lock): what stands there is set aside
// with one line and a file made anew, never where a link points. A file that only cannot be
// opened (no permission) may hold sound records: it stays as it is, with nothing said.
TEST(StoredFileTest, AFileOpenedForUpdateReplacesAnOddThingAndNeverFollowsALinkToNowhere) {
    for (const auto& thing : oddThings()) {
        SCOPED_TRACE(thing.name);
        const std::string path = freshFolder("update") + "/journal";
        thing.put(path);
        const std::string pointedAt = fs::is_symlink(path) ? fs::read_symlink(path).string() : "";
        plat::LogCapture log;
        int fd = -1;
        std::string why;
        EXPECT_TRUE(testsupport::endsWithin(
            kBound, path, [&] { fd = StoredFile::openForUpdate(path, "Test", "journal", &why); }));
        if (std::string(thing.name) == kUnopenable) {
            EXPECT_LT(fd, 0);
            EXPECT_NE(why.find("Permission denied"), std::string::npos) << why;
            EXPECT_TRUE(isRegularFile(path));
            EXPECT_EQ(fs::file_size(path), 4u) << "its bytes kept";
            EXPECT_TRUE(asideOf(path).empty());
            EXPECT_TRUE(log.text().empty()) << log.text();
            continue;
        }
        ASSERT_GE(fd, 0) << why;
        ::close(fd);
        EXPECT_TRUE(isRegularFile(path));
        EXPECT_EQ(asideOf(path).size(), 1u);
        EXPECT_EQ(linesNaming(log.text(), path), 1u) << log.text();
        if (!pointedAt.empty() && pointedAt != "/dev/zero") {
            struct stat st {};
            EXPECT_TRUE(::lstat(pointedAt.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                << "made through the link";
        }
        log.clear();
        fd = StoredFile::openForUpdate(path, "Test", "journal", &why);
        EXPECT_GE(fd, 0);
        ::close(fd);
        EXPECT_TRUE(log.text().empty()) << log.text();
    }
}

// The bytes of a file, or "" when it cannot be read.
std::string bytesOf(const std::string& path) {
    std::string bytes;
    plat::Paths::readFile(path, bytes);
    return bytes;
}

// A link standing where a file is written in place carries the writes to the file it names,
// outside the folder as easily as inside: whatever kind of link, it is set aside, the file it
// names keeps every byte, and the writes go to a file of the one name made anew.
TEST(StoredFileTest, AFileOpenedForUpdateIsNeverWrittenThroughALink) {
    struct Case {
        const char* name;
        bool outside; // the file named lies outside the folder
        bool hard;    // a hard link rather than a symbolic one
    };
    for (const Case& c : {Case{"a link to a file outside the folder", true, false},
                          Case{"a second name of a file outside the folder", true, true},
                          Case{"a link to another file of the folder", false, false}}) {
        SCOPED_TRACE(c.name);
        const std::string folder = freshFolder("link");
        const std::string other = c.outside ? fs::path(folder).parent_path().string() + "/outside-" +
                                                  fs::path(folder).filename().string()
                                            : folder + "/other";
        const std::string kept(300000, 'k');
        ASSERT_TRUE(plat::Paths::writeFileAtomically(other, kept));
        const std::string path = folder + "/journal";
        if (c.hard)
            fs::create_hard_link(other, path);
        else
            fs::create_symlink(other, path);
        plat::LogCapture log;
        std::string why;
        const int fd = StoredFile::openForUpdate(path, "Test", "journal", &why);
        ASSERT_GE(fd, 0) << why;
        const std::string written = "records\n";
        EXPECT_EQ(::pwrite(fd, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
        ::close(fd);
        EXPECT_TRUE(bytesOf(other) == kept) << "written through the link";
        EXPECT_TRUE(isRegularFile(path));
        EXPECT_EQ(bytesOf(path), written);
        EXPECT_EQ(asideOf(path).size(), 1u);
        EXPECT_EQ(linesNaming(log.text(), path), 1u) << log.text();
        fs::remove(other);
    }
}

// One of the platform's stores on a folder of its own: what a start keeps there, what the next
// start reads back, and what it must still hold after the damage.
using testsupport::VirtualTime;
struct StoreCase {
    const char* name;
    // Keeps something in a fresh folder the way the game does; answers the file to damage.
    std::function<std::string(const std::string& folder, VirtualTime&)> keep;
    // A start reading it back.
    std::function<void(const std::string& folder)> start;
    // What must stand after the damage (the good copy's contents, or a store working afresh).
    std::function<void(const std::string& folder, VirtualTime&)> holds;
};

std::unique_ptr<plat::Store> storeIn(const std::string& folder) {
    auto store = std::make_unique<plat::Store>(folder);
    store->loadCatalogue(plat::Value::array({{{"productIdentifier", "a.pack"},
                                              {"title", "A pack"},
                                              {"description", "*10* Cogs"},
                                              {"price", 0.99},
                                              {"currency", "USD"}}}));
    store->setOutcome(plat::Store::Outcome::Purchase);
    return store;
}

// A purchase the game finishes, as it does once the Cogs are saved; its identifier.
std::string buyAPack(const std::string& folder, VirtualTime& time) {
    auto store = storeIn(folder);
    store->addPayment("a.pack");
    time.runUntilIdle();
    EXPECT_EQ(store->transactions().size(), 1u);
    if (store->transactions().empty())
        return "";
    const auto bought = store->transactions().back();
    store->finishTransaction(bought);
    return bought->transactionIdentifier;
}

const StoreCase kStores[] = {
    {"the preferences",
     [](const std::string& folder, VirtualTime&) {
         const std::string path = folder + "/pingpong.plist";
         plat::UserDefaults d(path);
         d.setInteger("UpgradePoints", 1005);
         EXPECT_TRUE(d.synchronize());
         return path;
     },
     [](const std::string& folder) { plat::UserDefaults(folder + "/pingpong.plist"); },
     [](const std::string& folder, VirtualTime&) {
         EXPECT_EQ(plat::UserDefaults(folder + "/pingpong.plist").integerForKey("UpgradePoints"), 1005);
     }},
    {"the game service's file",
     [](const std::string& folder, VirtualTime& time) {
         const std::string path = folder + "/GameService.plist";
         plat::GameService service(path);
         service.authenticate(nullptr);
         service.reportScore("KELVOR_SCORE", 77, nullptr);
         time.runFor(0.1);
         return path;
     },
     [](const std::string& folder) { plat::GameService service(folder + "/GameService.plist"); },
     [](const std::string& folder, VirtualTime&) {
         plat::GameService service(folder + "/GameService.plist");
         ASSERT_EQ(service.leaderboardEntries().size(), 1u);
         EXPECT_EQ(service.leaderboardEntries()[0].value, 77);
     }},
    {"the store's receipt",
     [](const std::string& folder, VirtualTime& time) {
         buyAPack(folder, time);
         return folder + "/receipt";
     },
     [](const std::string& folder) { plat::Store store(folder); },
     [](const std::string& folder, VirtualTime& time) {
         // Purchases go on being recorded, under identifiers never issued before.
         EXPECT_NE(buyAPack(folder, time), "sandbox-1");
         EXPECT_TRUE(isRegularFile(folder + "/receipt"));
     }},
    {"the store's unfinished purchases",
     [](const std::string& folder, VirtualTime& time) {
         buyAPack(folder, time);
         return folder + "/transactions";
     },
     [](const std::string& folder) { plat::Store store(folder); },
     [](const std::string& folder, VirtualTime&) {
         // The purchase reached the receipt before the damage: it is still on record.
         std::string receipt;
         ASSERT_TRUE(plat::Paths::readFile(folder + "/receipt", receipt));
         EXPECT_NE(receipt.find("sandbox-1"), std::string::npos) << receipt;
     }},
    {"the keychain",
     [](const std::string&, VirtualTime&) {
         EXPECT_TRUE(plat::Keychain::set("svc", "acct", "secret"));
         return plat::Keychain::storePath();
     },
     [](const std::string&) { plat::Keychain::get("svc", "acct"); },
     [](const std::string&, VirtualTime&) {
         EXPECT_TRUE(plat::Keychain::set("svc", "acct", "again"));
         EXPECT_EQ(plat::Keychain::get("svc", "acct"), "again");
     }},
};

TEST(StoredFileTest, EveryStoreSetsAnOddThingAsideOnceWithOneLineAndKeepsWhatItCan) {
    VirtualTime time;
    for (const StoreCase& store : kStores) {
        for (const auto& thing : oddThings()) {
            if (std::string(thing.name) == kUnopenable)
                continue; // a file that only cannot be read: below, with the other failures of the moment
            SCOPED_TRACE(std::string(store.name) + ", " + thing.name);
            fs::remove_all(plat::Paths::keychain());
            const std::string folder = freshFolder("store");
            const std::string path = store.keep(folder, time);
            thing.put(path);
            {
                plat::LogCapture log;
                EXPECT_TRUE(testsupport::endsWithin(kBound, path, [&] { store.start(folder); }));
                EXPECT_EQ(linesNaming(log.text(), path), 1u) << log.text();
                EXPECT_EQ(asideOf(path).size(), 1u);
            }
            plat::LogCapture next;
            EXPECT_TRUE(testsupport::endsWithin(kBound, path, [&] { store.start(folder); }));
            store.holds(folder, time);
            EXPECT_EQ(linesNaming(next.text(), path), 0u) << next.text();
        }
    }
}

// The bytes of every file under a folder.
std::map<std::string, std::string> contentsOf(const std::string& folder) {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            all[e.path().string()] = bytesOf(e.path().string());
    return all;
}

// A store used while the system cannot read its files, then as the next start does once that
// has passed.
struct ShortageCase {
    const char* name;
    std::function<void(const std::string& folder, VirtualTime&)> keep;
    // The store's start during the shortage, and what it is asked meanwhile: nothing it keeps
    // may be set aside, deleted or written over with less. What it answers is run once the
    // shortage has passed, by the same store.
    std::function<std::function<void()>(const std::string& folder, VirtualTime&)> duringShortage;
    std::function<void(const std::string& folder, VirtualTime&)> holds;
};

const ShortageCase kShortages[] = {
    {"the preferences, a change and a save refused",
     [](const std::string& folder, VirtualTime&) {
         plat::UserDefaults d(folder + "/pingpong.plist");
         d.setInteger("UpgradePoints", 1005);
         EXPECT_TRUE(d.synchronize());
         d.setInteger("LifetimePoints", 2000); // a second save: the good copy is a file of its own
         EXPECT_TRUE(d.synchronize());
     },
     [](const std::string& folder, VirtualTime&) {
         plat::UserDefaults d(folder + "/pingpong.plist");
         d.setInteger("Volume", 3);
         EXPECT_FALSE(d.synchronize()) << "a save claimed over a file it could not read";
         return std::function<void()>();
     },
     [](const std::string& folder, VirtualTime&) {
         plat::UserDefaults d(folder + "/pingpong.plist");
         EXPECT_EQ(d.integerForKey("UpgradePoints"), 1005);
         EXPECT_EQ(d.integerForKey("LifetimePoints"), 2000);
     }},
    {"the preferences, read again once the shortage passes",
     [](const std::string& folder, VirtualTime&) {
         plat::UserDefaults d(folder + "/pingpong.plist");
         d.setInteger("UpgradePoints", 1005);
         d.setInteger("Volume", 7);
         d.setInteger("Gone", 1);
         EXPECT_TRUE(d.synchronize());
     },
     [](const std::string& folder, VirtualTime&) {
         auto d = std::make_shared<plat::UserDefaults>(folder + "/pingpong.plist");
         d->setInteger("Volume", 3);    // this run's change
         d->removeObjectForKey("Gone"); // and a removal of what it could not see
         return std::function<void()>([d] {
             // The shortage over: the file's values, with the change laid over them.
             EXPECT_EQ(d->integerForKey("UpgradePoints"), 1005);
             EXPECT_EQ(d->integerForKey("Volume"), 3);
             EXPECT_FALSE(d->hasKey("Gone"));
             EXPECT_TRUE(d->synchronize());
         });
     },
     [](const std::string& folder, VirtualTime&) {
         plat::UserDefaults d(folder + "/pingpong.plist");
         EXPECT_EQ(d.integerForKey("UpgradePoints"), 1005);
         EXPECT_EQ(d.integerForKey("Volume"), 3);
     }},
    {"the preferences, a value read during the shortage and set from what was read",
     [](const std::string& folder, VirtualTime&) {
         plat::UserDefaults d(folder + "/pingpong.plist");
         d.setInteger("UpgradePoints", 1005);
         d.setInteger("LifetimePoints", 2000);
         EXPECT_TRUE(d.synchronize());
     },
     [](const std::string& folder, VirtualTime&) {
         auto d = std::make_shared<plat::UserDefaults>(folder + "/pingpong.plist");
         // Cogs earned as the game adds them: what it holds (it cannot be seen) and ten more.
         d->setInteger("UpgradePoints", d->integerForKey("UpgradePoints") + 10);
         const auto seen = d->integerForKey("LifetimePoints");
         return std::function<void()>([d, seen] {
             plat::LogCapture said;
             // The shortage over, the second is set from what was seen during it: refused, and
             // the change says so.
             EXPECT_FALSE(d->setInteger("LifetimePoints", seen + 10))
                 << "a change made from a value never read";
             d->setInteger("LifetimePoints", seen + 10); // said once for the key
             // Another's save after it answers for its own write.
             EXPECT_TRUE(d->setInteger("Volume", 4));
             EXPECT_TRUE(d->synchronize()) << "a save after a refused change answered false";
             // A batch hears of the refusals made in it, not of another thread's meanwhile.
             {
                 plat::UserDefaults::Batch batch(*d);
                 std::thread([&] { d->setInteger("UpgradePoints", 1); }).join();
                 d->setInteger("Volume", 5);
                 EXPECT_FALSE(batch.refused()) << "another thread's refused change";
                 d->setInteger("LifetimePoints", seen + 20);
                 EXPECT_TRUE(batch.refused());
             }
             EXPECT_TRUE(d->synchronize());
             // One line for the key, however often it is refused (the first key's was said during
             // the shortage).
             EXPECT_EQ(said.text(),
                       "UserDefaults: a change of 'LifetimePoints' is not kept: it may be made from a "
                       "value answered while '" +
                           d->path() + "' could not be read\n");
             EXPECT_EQ(d->integerForKey("UpgradePoints"), 1005);
             EXPECT_EQ(d->integerForKey("LifetimePoints"), 2000);
             // Read since, the value may be set again.
             d->setInteger("LifetimePoints", d->integerForKey("LifetimePoints") + 10);
             EXPECT_TRUE(d->synchronize());
         });
     },
     [](const std::string& folder, VirtualTime&) {
         plat::UserDefaults d(folder + "/pingpong.plist");
         EXPECT_EQ(d.integerForKey("UpgradePoints"), 1005);
         EXPECT_EQ(d.integerForKey("LifetimePoints"), 2010);
     }},
    {"the game service's file",
     [](const std::string& folder, VirtualTime& time) {
         plat::GameService service(folder + "/GameService.plist");
         service.authenticate(nullptr);
         service.reportScore("KELVOR_SCORE", 77, nullptr);
         service.reportScore("KELVOR_SCORE", 78, nullptr); // a second save: the good copy
         time.runFor(0.1);
     },
     [](const std::string& folder, VirtualTime& time) {
         plat::GameService service(folder + "/GameService.plist");
         service.authenticate(nullptr);
         bool refused = false;
         service.reportScore("OTHER_SCORE", 5, [&](const plat::Error* error) { refused = error != nullptr; });
         time.runFor(0.1);
         EXPECT_TRUE(refused) << "a score reported stored over a file that could not be read";
         return std::function<void()>();
     },
     [](const std::string& folder, VirtualTime&) {
         plat::GameService service(folder + "/GameService.plist");
         ASSERT_EQ(service.leaderboardEntries().size(), 1u);
         EXPECT_EQ(service.leaderboardEntries()[0].value, 78);
     }},
    {"the store's unfinished purchase",
     [](const std::string& folder, VirtualTime& time) {
         auto store = storeIn(folder);
         store->addPayment("a.pack");
         time.runUntilIdle(); // taken, never finished: the next start must deliver it
     },
     [](const std::string& folder, VirtualTime& time) {
         auto store = storeIn(folder);
         plat::LogCapture said;
         store->addPayment("a.pack"); // cannot be recorded: it fails, nothing spent
         time.runUntilIdle();
         EXPECT_TRUE(store->transactions().empty() ||
                     store->transactions().back()->state == plat::PaymentTransaction::State::Failed);
         // No identifier was issued: the line names the purchase by its product.
         EXPECT_TRUE(said.contains("Store: a purchase (no identifier issued) of 'a.pack' cannot be recorded"))
             << said.text();
         return std::function<void()>();
     },
     [](const std::string& folder, VirtualTime&) {
         auto store = storeIn(folder);
         const auto pending = store->transactions();
         ASSERT_EQ(pending.size(), 1u);
         EXPECT_EQ(pending[0]->transactionIdentifier, "sandbox-1");
         EXPECT_EQ(pending[0]->state, plat::PaymentTransaction::State::Purchased);
     }},
    {"the keychain",
     [](const std::string&, VirtualTime&) { EXPECT_TRUE(plat::Keychain::set("svc", "acct", "secret")); },
     [](const std::string&, VirtualTime&) {
         plat::Error error;
         EXPECT_FALSE(plat::Keychain::get("svc", "acct", &error));
         EXPECT_EQ(error.code, plat::Keychain::IO) << "taken for an item never stored";
         EXPECT_FALSE(plat::Keychain::set("svc", "other", "new")) << "a store written over one never read";
         return std::function<void()>();
     },
     [](const std::string&, VirtualTime&) {
         EXPECT_EQ(plat::Keychain::get("svc", "acct"), "secret");
         EXPECT_FALSE(plat::Keychain::get("svc", "other"));
     }},
    {"the store's receipt",
     [](const std::string& folder, VirtualTime& time) { EXPECT_EQ(buyAPack(folder, time), "sandbox-1"); },
     [](const std::string& folder, VirtualTime&) {
         plat::Store store(folder);
         return std::function<void()>();
     },
     [](const std::string& folder, VirtualTime& time) {
         EXPECT_EQ(buyAPack(folder, time), "sandbox-2");
         const std::string receipt = bytesOf(folder + "/receipt");
         EXPECT_NE(receipt.find("sandbox-1"), std::string::npos) << receipt;
         EXPECT_NE(receipt.find("sandbox-2"), std::string::npos) << receipt;
     }},
};

// While one lives, no file under `folders` may be opened on this thread: each is made
// unreadable, as a change of modes under the player leaves it, and this thread checks
// permissions as a player's does. Their modes come back with its end.
class NoPermission {
public:
    explicit NoPermission(const std::vector<std::string>& folders) {
        for (const auto& folder : folders)
            for (const auto& e : fs::recursive_directory_iterator(folder))
                if (e.is_regular_file()) {
                    modes_.emplace_back(e.path().string(), e.status().permissions());
                    fs::permissions(e.path(), fs::perms::none);
                }
        player_ = std::make_unique<testsupport::AsAPlayer>();
    }
    ~NoPermission() {
        player_.reset();
        for (const auto& [path, mode] : modes_) {
            std::error_code gone;
            fs::permissions(path, mode, gone);
        }
    }
    NoPermission(const NoPermission&) = delete;
    NoPermission& operator=(const NoPermission&) = delete;

private:
    std::vector<std::pair<std::string, fs::perms>> modes_;
    std::unique_ptr<testsupport::AsAPlayer> player_;
};

// What fails every read of the stores' files for a while, whatever the error: a file is
// damaged only when its bytes say so.
struct Moment {
    const char* name;
    std::function<std::shared_ptr<void>(const std::vector<std::string>& folders)> begin;
};
const Moment kMoments[] = {
    {"no descriptor left (EMFILE)",
     [](const std::vector<std::string>&) {
         auto shortage = std::make_shared<testsupport::NoDescriptorsLeft>();
         EXPECT_TRUE(shortage->active());
         return std::shared_ptr<void>(shortage);
     }},
    {"no permission (EACCES)",
     [](const std::vector<std::string>& folders) {
         return std::shared_ptr<void>(std::make_shared<NoPermission>(folders));
     }},
};

TEST(StoredFileTest, AStoreLeavesWhatItCannotReadJustNowAsItIsAndReadsItOnceItCan) {
    VirtualTime time;
    for (const Moment& moment : kMoments)
        for (const ShortageCase& c : kShortages) {
            SCOPED_TRACE(std::string(c.name) + ", " + moment.name);
            fs::remove_all(plat::Paths::keychain());
            const std::string folder = freshFolder("shortage");
            c.keep(folder, time);
            const std::vector<std::string> folders = {folder, plat::Paths::keychain()};
            fs::create_directories(plat::Paths::keychain());
            const auto before = contentsOf(folder);
            const auto keychainBefore = contentsOf(plat::Paths::keychain());
            plat::LogCapture log;
            std::function<void()> then;
            {
                const auto failing = moment.begin(folders);
                then = c.duringShortage(folder, time);
                time.runFor(1); // coalesced writes, answers: whatever the store does next
            }
            EXPECT_EQ(contentsOf(folder), before) << log.text();
            EXPECT_EQ(contentsOf(plat::Paths::keychain()), keychainBefore) << log.text();
            EXPECT_EQ(log.text().find("corrupt"), std::string::npos) << log.text();
            if (then)
                then();
            then = nullptr; // the store's own end
            c.holds(folder, time);
        }
}

// However often a reader tries a file it cannot read just now, the line is said once; once the
// file has read again, a new failure is said again.
TEST(StoredFileTest, AFileThatCannotBeReadJustNowIsSaidOnceUntilItReadsAgain) {
    const std::string path = freshFolder("said") + "/file";
    ASSERT_TRUE(plat::Paths::writeFileAtomically(path, "kept"));
    const auto tries = [&](int n) {
        plat::LogCapture log;
        NoPermission failing({fs::path(path).parent_path().string()});
        for (int i = 0; i < n; ++i) {
            std::string bytes, why;
            EXPECT_EQ(StoredFile::read(path, bytes, &why), StoredFile::Status::Failed);
            StoredFile::sayUnread(path, "Test", "file", why);
        }
        return linesNaming(log.text(), path);
    };
    EXPECT_EQ(tries(3), 1u);
    EXPECT_EQ(tries(2), 0u) << "said again though it never read since";
    std::string bytes;
    EXPECT_EQ(StoredFile::read(path, bytes), StoredFile::Status::Read);
    EXPECT_EQ(tries(2), 1u);
    EXPECT_EQ(bytesOf(path), "kept");
}

constexpr const char* kReadChildPath = "PINGPONG_TEST_READ_PATH";

// The child's part (this program again, with the fault shim failing the first open of the file
// with one error): two reads, their statuses written to descriptor 3 as two digits.
class ReadChild : public testing::Environment {
public:
    void SetUp() override {
        const char* path = std::getenv(kReadChildPath);
        if (!path)
            return;
        std::string reported;
        for (int i = 0; i < 2; ++i) {
            std::string bytes;
            reported += char('0' + static_cast<int>(StoredFile::read(path, bytes)));
        }
        ::_exit(::write(3, reported.data(), reported.size()) == 2 ? 0 : 4);
    }
};
const auto* const kReadChild = testing::AddGlobalTestEnvironment(new ReadChild);

// Whatever error fails the open or a read of a regular file's bytes (a shortage, an I/O error of
// a failing disk or a soft mount, a permission changed, EFBIG), it is a failure of the moment:
// the file is not taken for damage, and the next read has its bytes.
TEST(StoredFileTest, AReadThatFailsWithAnyErrorIsAFailureOfTheMoment) {
    const std::string path = freshFolder("errors") + "/file";
    ASSERT_TRUE(plat::Paths::writeFileAtomically(path, "kept"));
    for (const char* call : {"read", "data"})
        for (const char* error : {"EMFILE", "ENFILE", "ENOMEM", "EINTR", "EIO", "EACCES", "EFBIG"}) {
            if (std::string(call) == "data" && std::string(error) == "EINTR")
                continue; // an interrupted read of the bytes is made again at once
            SCOPED_TRACE(std::string(call) + " " + error);
            const testsupport::SelfChild child =
                testsupport::spawnSelf({{kReadChildPath, path},
                                        {"LD_PRELOAD", PINGPONG_FAULT_SHIM},
                                        {"PINGPONG_FAULTS", std::string(call) + ":" + path + ":0:1:" + error},
                                        {"ASAN_OPTIONS", "detect_leaks=0"}});
            ASSERT_GT(child.pid, 0);
            int status = 0;
            ::waitpid(child.pid, &status, 0);
            char reported[3] = {};
            const ssize_t n = ::read(child.reports, reported, 2);
            ::close(child.reports);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
            ASSERT_EQ(n, 2);
            EXPECT_EQ(reported[0] - '0', static_cast<int>(StoredFile::Status::Failed));
            EXPECT_EQ(reported[1] - '0', static_cast<int>(StoredFile::Status::Read));
            EXPECT_EQ(bytesOf(path), "kept");
            EXPECT_TRUE(asideOf(path).empty());
        }
}

constexpr const char* kReceiptChildFolder = "PINGPONG_TEST_RECEIPT_FOLDER";

// The child's part (this program again, with the fault shim preloaded): a purchase made and
// finished while every read of the receipt after the store's start fails for want of a
// descriptor, its list of unfinished purchases still written.
class ReceiptChild : public testing::Environment {
public:
    void SetUp() override {
        const char* folder = std::getenv(kReceiptChildFolder);
        if (!folder)
            return;
        VirtualTime time;
        ::_exit(buyAPack(folder, time).empty() ? 4 : 0);
    }
};
const auto* const kReceiptChild = testing::AddGlobalTestEnvironment(new ReceiptChild);

// A purchase whose receipt cannot be read when it is taken, nor when it is finished: the receipt
// is not written over with less (nor set aside), and the purchase, owed to it in the list of
// unfinished ones, reaches it at the next start.
TEST(StoredFileTest, APurchaseTheReceiptCouldNotTakeReachesItLater) {
    VirtualTime time;
    const std::string folder = freshFolder("owed");
    ASSERT_EQ(buyAPack(folder, time), "sandbox-1");
    const testsupport::SelfChild child =
        testsupport::spawnSelf({{kReceiptChildFolder, folder},
                                {"LD_PRELOAD", PINGPONG_FAULT_SHIM},
                                {"PINGPONG_FAULTS", "open:/receipt:1:-1:EMFILE"},
                                {"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_GT(child.pid, 0);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.reports);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_TRUE(asideOf(folder + "/receipt").empty());

    plat::Store next(folder);
    const std::string receipt = bytesOf(folder + "/receipt");
    EXPECT_NE(receipt.find("sandbox-1"), std::string::npos) << receipt;
    EXPECT_NE(receipt.find("sandbox-2"), std::string::npos) << receipt;
    EXPECT_TRUE(next.transactions().empty());
    EXPECT_EQ(bytesOf(folder + "/transactions").find("receiptOwed"), std::string::npos) << "still owed";
}

} // namespace
