#pragma once
// The analytics client's five small key-value stores that outlive the process: agent-wide
// settings and state (globals), server cookies, URLs, and the partner-callback requests waiting
// to be fired and being prepared. Each map is a dictionary in memory behind a concurrent queue
// of its own: readers run side by side, writers run alone as barriers, after the work submitted
// before them and before the work submitted after them. The maps are read from their archive
// files when the manager is first used and written back by save(), which archives the map as it
// stands after the work submitted before it, through a temporary file and a rename, so a file
// always holds some saved state. A file that reads but is not an archive is deleted (the map
// starts empty); a file that cannot be read at all is kept, never overwritten by an empty map:
// the next save reads it again and keeps its entries under those written since.
//
// Blocks receive the live dictionary and must not call a synchronous operation of the same map.
// An exception leaving an asynchronous block goes to the agent's catch-all; one leaving a
// synchronous block reaches its caller. Any thread.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/ValueFwd.h"

namespace plat {
class DispatchQueue;
}

namespace analytics {

class ReduvoGlobalPersistentManager {
public:
    enum class Map { Globals, Cookies, Urls, PulseUrls, PulsePrepUrls };
    static constexpr size_t kMapCount = 5;
    using Block = std::function<void(plat::Value& map)>;

    // The manager of the API key stored when it was first asked for.
    static std::shared_ptr<ReduvoGlobalPersistentManager> sharedInstance();
    // Drops the shared manager after its queued work; the next sharedInstance() reads the files
    // again, as a new process would (tests, and the agent's shutdown).
    static void purgeSharedInstance();

    ReduvoGlobalPersistentManager();
    ~ReduvoGlobalPersistentManager(); // waits for queued work
    ReduvoGlobalPersistentManager(const ReduvoGlobalPersistentManager&) = delete;
    ReduvoGlobalPersistentManager& operator=(const ReduvoGlobalPersistentManager&) = delete;

    void read(Map map, Block block);             // runs beside other readers, returns at once
    void readSync(Map map, const Block& block);  // ... and waits
    void write(Map map, Block block);            // runs alone, returns at once
    void writeSync(Map map, const Block& block); // ... and waits
    void save(Map map);                          // archives the map's file, returns at once
    // ... and waits; true when the file holds the map as it stood after the work before it.
    bool saveSync(Map map);
    // Moves after every write of any map and with every new manager: a cheap "has anything
    // changed since" for readers on hot paths.
    static uint64_t changeCount();
    const std::string& filePath(Map map) const; // "" when the map has no file
    bool isLoaded(Map map) const;               // false while its file could not be read
    // Reads a file left unread at the start again (merged under what was written since); false
    // while it still cannot be read.
    bool ensureLoaded(Map map);

    void processReadOperationForPersistentGlobalsMapWithBlock(Block b) { read(Map::Globals, std::move(b)); }
    void processReadOperationForPersistentGlobalsMapSyncWithBlock(const Block& b) {
        readSync(Map::Globals, b);
    }
    void processWriteOperationForPersistentGlobalsMapWithBlock(Block b) { write(Map::Globals, std::move(b)); }
    void processReadOperationForPersistentCookiesMapWithBlock(Block b) { read(Map::Cookies, std::move(b)); }
    void processReadOperationForPersistentCookiesMapSyncWithBlock(const Block& b) {
        readSync(Map::Cookies, b);
    }
    void processWriteOperationForPersistentCookiesMapWithBlock(Block b) { write(Map::Cookies, std::move(b)); }
    void processWriteOperationForPersistentCookiesMapSyncWithBlock(const Block& b) {
        writeSync(Map::Cookies, b);
    }
    void processReadOperationForPersistentUrlMapWithBlock(Block b) { read(Map::Urls, std::move(b)); }
    void processWriteOperationForPersistentUrlMapWithBlock(Block b) { write(Map::Urls, std::move(b)); }
    void processReadOperationForPersistentPulseUrlMapWithBlock(Block b) {
        read(Map::PulseUrls, std::move(b));
    }
    void processWriteOperationForPersistentPulseUrlMapWithBlock(Block b) {
        write(Map::PulseUrls, std::move(b));
    }
    void processWriteOperationForPersistentPulseUrlMapSyncWithBlock(const Block& b) {
        writeSync(Map::PulseUrls, b);
    }
    void processReadOperationForPersistentPulsePrepUrlMapWithBlock(Block b) {
        read(Map::PulsePrepUrls, std::move(b));
    }
    void processWriteOperationForPersistentPulsePrepUrlMapWithBlock(Block b) {
        write(Map::PulsePrepUrls, std::move(b));
    }

private:
    struct Slot;
    Slot& slot(Map map) const;
    void load(Slot& slot);
    bool reload(Slot& slot); // on the map's queue, as a barrier
    static bool archive(Slot& slot);

    std::array<std::unique_ptr<Slot>, kMapCount> slots_;
};

} // namespace analytics
