#include "analytics/ReduvoGlobalPersistentManager.h"

#include <mutex>
#include <utility>

#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoUtil.h"
#include "platform/DispatchQueue.h"
#include "platform/FileManager.h"
#include "platform/Value.h"

namespace analytics {
namespace {

constexpr const char* kStillUnreadable =
    "ReduvoGlobalPersistentManager: [%s] still cannot be read; not overwritten";

struct MapInfo {
    const char* stem;
    const char* label;
};
// In the order the maps are loaded.
constexpr MapInfo kMaps[ReduvoGlobalPersistentManager::kMapCount] = {
    {ReduvoGlobalVariableStorage::kGlobalsStem, "net.reduvo.agent.persistentGlobalsMap"},
    {ReduvoGlobalVariableStorage::kCookiesStem, "net.reduvo.agent.persistentCookiesMap"},
    {ReduvoGlobalVariableStorage::kUrlsStem, "net.reduvo.agent.persistentUrlsMap"},
    {ReduvoGlobalVariableStorage::kPulseUrlsStem, "net.reduvo.agent.persistentPulseUrlsMap"},
    {ReduvoGlobalVariableStorage::kPulsePrepUrlsStem, "net.reduvo.agent.persistentPulsePrepUrlsMap"},
};

std::mutex managerMutex;
std::shared_ptr<ReduvoGlobalPersistentManager> sharedManager;

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A writer killed between its temporary file and the rename leaves the temporary behind.
void removeLeftoverTemporaries(const std::string& path) {
    const std::string folder = folderOf(path);
    const std::string prefix = "." + path.substr(folder.size() + 1) + ".tmp-";
    const auto names = plat::FileManager::contentsOfDirectory(folder);
    if (!names)
        return;
    for (const std::string& name : *names)
        if (name.rfind(prefix, 0) == 0)
            plat::FileManager::removeItem(folder + "/" + name);
}

} // namespace

namespace {
// Every write of any manager moves it, and so does a new manager: readers that cache what they
// derived from a map know when to look again.
std::atomic<uint64_t> gChanges{1};
} // namespace

struct ReduvoGlobalPersistentManager::Slot {
    std::string path;
    plat::Value map = plat::Value::object();
    std::atomic<bool> loaded{true};
    bool saidStillUnread = false; // a save refused for it was said (once until it reads)
    std::unique_ptr<plat::DispatchQueue> queue;
};

std::shared_ptr<ReduvoGlobalPersistentManager> ReduvoGlobalPersistentManager::sharedInstance() {
    std::lock_guard<std::mutex> lock(managerMutex);
    if (!sharedManager)
        sharedManager = std::make_shared<ReduvoGlobalPersistentManager>();
    return sharedManager;
}

void ReduvoGlobalPersistentManager::purgeSharedInstance() {
    std::shared_ptr<ReduvoGlobalPersistentManager> dropped;
    {
        std::lock_guard<std::mutex> lock(managerMutex);
        dropped.swap(sharedManager);
    }
}

ReduvoGlobalPersistentManager::ReduvoGlobalPersistentManager() {
    ++gChanges;
    for (size_t i = 0; i < kMapCount; ++i) {
        slots_[i] = std::make_unique<Slot>();
        Slot& s = *slots_[i];
        s.path = ReduvoGlobalVariableStorage::getPersistentFilePath(kMaps[i].stem).value_or("");
        if (!s.path.empty())
            removeLeftoverTemporaries(s.path);
        load(s);
    }
    for (size_t i = 0; i < kMapCount; ++i)
        slots_[i]->queue =
            std::make_unique<plat::DispatchQueue>(kMaps[i].label, plat::DispatchQueue::Kind::Concurrent);
}

ReduvoGlobalPersistentManager::~ReduvoGlobalPersistentManager() {
    // The queues first: their work still uses the maps.
    for (auto& s : slots_)
        s->queue.reset();
}

ReduvoGlobalPersistentManager::Slot& ReduvoGlobalPersistentManager::slot(Map map) const {
    return *slots_[static_cast<size_t>(map)];
}

void ReduvoGlobalPersistentManager::load(Slot& s) {
    s.map = plat::Value::object();
    s.loaded = true;
    if (s.path.empty())
        return;
    bool unread = false;
    if (auto stored = ReduvoUtil::safeUnarchiveObjectWithFile(s.path, &unread)) {
        if (ReduvoUtil::isDictionary(*stored))
            s.map = std::move(*stored);
        return;
    }
    if (unread)
        s.loaded = false; // said by the read; read again before the next save
}

bool ReduvoGlobalPersistentManager::reload(Slot& s) {
    if (s.loaded)
        return true;
    bool unread = false;
    auto stored = ReduvoUtil::safeUnarchiveObjectWithFile(s.path, &unread);
    if (unread)
        return false;
    // What was written since the start wins over what the file held.
    if (stored && ReduvoUtil::isDictionary(*stored) && s.map.is_object())
        for (auto& [key, value] : stored->items())
            if (!s.map.contains(key))
                s.map[key] = std::move(value);
    s.loaded = true;
    s.saidStillUnread = false;
    ++gChanges;
    return true;
}

bool ReduvoGlobalPersistentManager::archive(Slot& s) {
    return ReduvoUtil::archiveDictionary(s.map, s.path);
}

void ReduvoGlobalPersistentManager::read(Map map, Block block) {
    Slot& s = slot(map);
    // A file unread at the start (a failed read of any kind) is read again at its next use, so
    // that what it holds (the stored configuration, "install done") is answered from it as soon
    // as it reads, not only once something is saved. Alone, as a save's read is.
    if (!s.loaded && !s.path.empty())
        s.queue->barrierAsync([this, &s] { ReduvoUtil::guarded([&] { reload(s); }); });
    s.queue->async([&s, block = std::move(block)] { ReduvoUtil::guarded([&] { block(s.map); }); });
}

void ReduvoGlobalPersistentManager::readSync(Map map, const Block& block) {
    Slot& s = slot(map);
    // As read() does; never from the map's own work, which it would wait on.
    if (!s.loaded && !s.path.empty() && plat::DispatchQueue::current() != s.queue.get())
        s.queue->barrierSync([this, &s] { ReduvoUtil::guarded([&] { reload(s); }); });
    s.queue->sync([&] { block(s.map); });
}

void ReduvoGlobalPersistentManager::write(Map map, Block block) {
    Slot& s = slot(map);
    // Counted when queued as well: a reader that sees the new count reads behind this write.
    ++gChanges;
    s.queue->barrierAsync([&s, block = std::move(block)] {
        ReduvoUtil::guarded([&] { block(s.map); });
        ++gChanges;
    });
}

void ReduvoGlobalPersistentManager::writeSync(Map map, const Block& block) {
    Slot& s = slot(map);
    s.queue->barrierSync([&] {
        try {
            block(s.map);
        } catch (...) {
            ++gChanges;
            throw;
        }
        ++gChanges;
    });
}

uint64_t ReduvoGlobalPersistentManager::changeCount() {
    return gChanges.load();
}

void ReduvoGlobalPersistentManager::save(Map map) {
    Slot& s = slot(map);
    if (s.path.empty())
        return;
    if (s.loaded) {
        s.queue->async([&s] { ReduvoUtil::guarded([&] { archive(s); }); });
        return;
    }
    // The file could not be read at the start: read it again first, alone, so that its entries
    // are not replaced by a map that never held them.
    s.queue->barrierAsync([this, &s] {
        ReduvoUtil::guarded([&] {
            if (reload(s))
                archive(s);
            else if (!std::exchange(s.saidStillUnread, true))
                ReduvoUtil::log(1, kStillUnreadable, s.path.c_str());
        });
    });
}

bool ReduvoGlobalPersistentManager::saveSync(Map map) {
    Slot& s = slot(map);
    if (s.path.empty())
        return false;
    bool saved = false;
    // Alone, so that it follows every write submitted before it.
    s.queue->barrierSync([&] {
        ReduvoUtil::guarded([&] {
            if (reload(s))
                saved = archive(s);
            else if (!std::exchange(s.saidStillUnread, true))
                ReduvoUtil::log(1, kStillUnreadable, s.path.c_str());
        });
    });
    return saved;
}

const std::string& ReduvoGlobalPersistentManager::filePath(Map map) const {
    return slot(map).path;
}

bool ReduvoGlobalPersistentManager::ensureLoaded(Map map) {
    Slot& s = slot(map);
    if (s.loaded || s.path.empty())
        return true;
    bool loaded = false;
    s.queue->barrierSync([&] { loaded = reload(s); });
    return loaded;
}

bool ReduvoGlobalPersistentManager::isLoaded(Map map) const {
    return slot(map).loaded;
}

} // namespace analytics
