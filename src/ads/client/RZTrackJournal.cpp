// The open batch's journal (one JSON line a record, appended as each is stored), its sealing into
// the batch file, and the journals a killed process left behind.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "ads/client/RZTrack.h"
#include "ads/client/RZTrackInternal.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZPersistenceStore.h"
#include "platform/Error.h"
#include "platform/FileManager.h"
#include "platform/KeyedArchiver.h"
#include "platform/Log.h"
#include "platform/StoredFile.h"

namespace ads {

using track::ageKey;
using track::nowSeconds;

void RZTrack::writeJournalLocked() {
    if (unwritten_.empty())
        return;
    const size_t count = static_cast<size_t>(std::count(unwritten_.begin(), unwritten_.end(), '\n'));
    const size_t first = events_.size() - std::min(count, events_.size());
    const size_t reached = appendToJournalLocked(unwritten_);
    inJournal_.resize(events_.size(), false);
    for (size_t i = first; i < first + reached && i < inJournal_.size(); ++i)
        inJournal_[i] = true;
    unwritten_.clear(); // its room stays for the next pass
}

size_t RZTrack::appendToJournalLocked(const std::string& lines) {
    if (journalTorn_) {
        journalIncomplete_ = true; // the records go with the batch written whole
        return 0;
    }
    if (journalFd_ < 0) {
        // The name is new, yet anything may stand there by now: it is set aside with one line,
        // never waited on (a FIFO) nor written through (a link).
        const std::string name = currentFileCacheName_ + kJournalSuffix;
        const std::string path = folder_ + "/" + name;
        std::string why;
        journalFd_ = plat::StoredFile::openForUpdate(path, "RZTrack", "batch journal", &why);
        if (journalFd_ < 0 && !plat::StoredFile::standsThere(folder_) && // made once, when missing
            RZPersistenceStore::createFileInDirectory(kTrackDirectory, name))
            journalFd_ = plat::StoredFile::openForUpdate(path, "RZTrack", "batch journal", &why);
        if (journalFd_ >= 0 && ::fcntl(journalFd_, F_SETFL, ::fcntl(journalFd_, F_GETFL) | O_APPEND) != 0) {
            why = std::strerror(errno);
            closeJournalLocked(false);
        }
        if (journalFd_ < 0) {
            // The record stays in memory and goes with the sealed batch.
            RZLogError("RZTrack could not open the batch journal: %s", why.c_str());
            journalIncomplete_ = true;
            return 0;
        }
    }
    // One write for the records of a pass: what the page cache holds survives a kill.
    const char* data = lines.data();
    size_t left = lines.size();
    while (left > 0) {
        const ssize_t n = ::write(journalFd_, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int code = errno;
            RZLogError("RZTrack could not append to the batch journal: %s", std::strerror(code));
            journalIncomplete_ = true;
            // A full disk may have taken part of the pass: cut back to the whole records, or a
            // line written after it, once there is room, would be glued to the part and lost
            // to a start that seals this journal. Where it cannot be cut, nothing more goes in
            // (a last line without its end is never read).
            const size_t written = lines.size() - left;
            if (written > 0 && ::ftruncate(journalFd_, static_cast<off_t>(journalBytes_)) != 0) {
                journalTorn_ = true;
                // The whole records of the part stay in it, and a start that seals it reads them.
                return static_cast<size_t>(
                    std::count(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(written), '\n'));
            }
            return 0;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    journalBytes_ += static_cast<int64_t>(lines.size());
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
}

void RZTrack::closeJournalLocked(bool sync) {
    if (journalFd_ < 0)
        return;
    if (sync)
        ::fdatasync(journalFd_);
    ::close(journalFd_);
    journalFd_ = -1;
}
namespace {

std::string decimal(int64_t v) {
    return std::to_string(v);
}

// Makes a rename or removal in the track folder durable.
void syncTrackFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The journal, made durable, becomes the batch file under one rename: the records are never
// written twice, and one of the two names always holds them (a kill at any point leaves one).
// The new name is durable once the folder is synced; until then a power loss leaves the
// journal, which the next start seals again.
bool renameJournal(const std::string& folder, const std::string& name) {
    const std::string from = folder + "/" + name + RZTrack::kJournalSuffix;
    const std::string to = folder + "/" + name;
    if (::rename(from.c_str(), to.c_str()) != 0) {
        RZLogError("RZTrack could not seal the batch %s: %s", name.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

int64_t sizeOf(const std::string& path) {
    const auto attributes = plat::FileManager::attributesOfItem(path);
    return attributes ? attributes->size : 0;
}

} // namespace

void RZTrack::syncFolderIfOwedLocked() {
    if (!folderSyncOwed_)
        return;
    folderSyncOwed_ = false;
    syncTrackFolder(folder_);
}

bool RZTrack::sealLocked(bool groupFolderSync) {
    if (events_.empty())
        return false;
    keepHeldLocked(); // older batches first, where the disk takes them again
    writeJournalLocked();
    const std::string name = currentFileCacheName_;
    currentFileCacheName_ = generateFileCacheName();
    bool sealed = false;
    if (journalFd_ >= 0 && !journalIncomplete_) {
        const bool durable = ::fdatasync(journalFd_) == 0;
        closeJournalLocked(false);
        sealed = durable && renameJournal(folder_, name);
        if (sealed) {
            folderSyncOwed_ = true;
            keepLocked(name, journalBytes_);
        }
    } else {
        closeJournalLocked(true);
    }
    if (!sealed) {
        // Some record never reached the journal: the batch is written whole from memory, durably,
        // before the journal goes. When that fails too, no file holds it all: it stays in memory
        // and is written once a write succeeds; what its journal lacks is sent from memory, what
        // the journal holds goes with it (a stop loses what only memory holds).
        std::string why;
        if (!writeWholeLocked(name, events_, &why)) {
            RZLogError("RZTrack keeps the %zu records of batch %s in memory: no file could take them (%s)",
                       events_.size(), name.c_str(), why.c_str());
            heldWhy_ = why;
            for (const auto& line : events_)
                heldBytes_ += static_cast<int64_t>(line.size());
            inJournal_.resize(events_.size(), false);
            held_[name] = Held{std::move(events_), std::move(inJournal_)};
        }
    }
    events_.clear();
    inJournal_.clear();
    journalBytes_ = 0;
    journalIncomplete_ = false;
    journalTorn_ = false;
    unsent_ = true;
    capKeptBatchesLocked();
    if (!groupFolderSync)
        syncFolderIfOwedLocked();
    return true;
}

plat::Value RZTrack::dictionaryRepresentation() const {
    plat::Value events = plat::Value::array();
    for (auto& e : this->events())
        events.push_back(std::move(e));
    return {{"events", std::move(events)}};
}

plat::Value RZTrack::batchOf(const std::vector<std::string>& records) {
    plat::Value events = plat::Value::array();
    for (const auto& line : records)
        if (auto record = plat::Value::parse(line, nullptr, false); !record.is_discarded())
            events.push_back(std::move(record));
    return {{"events", std::move(events)}};
}

bool RZTrack::writeWholeLocked(const std::string& name, const std::vector<std::string>& records,
                               std::string* why) {
    if (!RZPersistenceStore::createFileInDirectory(kTrackDirectory, name)) {
        *why = "the track folder cannot be made";
        return false;
    }
    plat::Error error;
    // Atomic: a failed write leaves nothing half written under the name.
    if (!plat::KeyedArchiver::archiveRootObject(batchOf(records), folder_ + "/" + name, &error)) {
        *why = error.localizedDescription();
        return false;
    }
    RZPersistenceStore::deleteFileInDirectory(kTrackDirectory, name + kJournalSuffix);
    keepLocked(name, sizeOf(folder_ + "/" + name));
    return true;
}

void RZTrack::keepHeldLocked(bool evenUploading) {
    for (auto it = held_.begin(); it != held_.end();) {
        // An upload of part of it (what its journal lacks) is never replaced by the whole: its
        // answer would remove what was not sent.
        if (uploading_.count(it->first) && (!evenUploading || it->second.anyInJournal())) {
            ++it;
            continue;
        }
        std::string why;
        if (!writeWholeLocked(it->first, it->second.records, &why)) {
            heldWhy_ = why;
            return; // the disk still says no: the newer ones wait too
        }
        RZLogInfo("RZTrack wrote batch %s, kept in memory until now", it->first.c_str());
        for (const auto& line : it->second.records)
            heldBytes_ -= static_cast<int64_t>(line.size());
        unsent_ = true;
        it = held_.erase(it);
    }
}

void RZTrack::applicationWillTerminate() {
    if (retired_.load())
        return;
    std::lock_guard lock(lock_);
    writeJournalLocked();
    // Records the open batch's journal lacks: only memory holds them, so the batch is sealed now
    // (written whole, or held).
    if (journalIncomplete_)
        sealLocked(false);
    // Those under way too: an answer that comes before the end removes the file as it would
    // have dropped the records.
    keepHeldLocked(true);
    if (held_.empty())
        return;
    size_t left = 0, journaled = 0;
    for (const auto& [name, held] : held_) {
        left += held.records.size();
        journaled += static_cast<size_t>(std::count(held.inJournal.begin(), held.inJournal.end(), true));
        retries_.erase(name); // the last chance: no back-off
        sendHeldLocked(name);
    }
    plat::logf("ad tracking: %zu record(s) could not be written in %s (%s); %zu are sent now, and those the "
               "server has not answered when the program ends are lost; %zu wait in a journal for the next "
               "start",
               left, folder_.c_str(), heldWhy_.c_str(), left - journaled, journaled);
}

std::vector<plat::Value> RZTrack::events() const {
    std::lock_guard lock(lock_);
    std::vector<plat::Value> out;
    out.reserve(events_.size());
    for (const auto& line : events_)
        if (auto record = plat::Value::parse(line, nullptr, false); !record.is_discarded())
            out.push_back(std::move(record));
    return out;
}

std::string RZTrack::currentFileCacheName() const {
    std::lock_guard lock(lock_);
    return currentFileCacheName_;
}

std::string RZTrack::generateFileCacheName() {
    // The second the batch opened, then what keeps two batches of one second apart (in this
    // process and in another run of the same second).
    static std::atomic<uint64_t> counter{0};
    return decimal(nowSeconds()) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

void RZTrack::sealLeftOverJournals() {
    const auto names = RZPersistenceStore::namesOfFilesInDirectory(kTrackDirectory);
    if (!names)
        return;
    std::lock_guard lock(lock_);
    for (const std::string& journal : *names) {
        if (!isJournal(journal) || journal[0] == '.')
            continue;
        const std::string name =
            journal.substr(0, journal.size() - std::char_traits<char>::length(kJournalSuffix));
        if (name == currentFileCacheName_)
            continue;
        // Another live process's open batch is its own (the name's second part is its id).
        const auto key = ageKey(name);
        if (key.size() >= 2 && key[1] != ::getpid() && key[1] > 0 &&
            ::kill(static_cast<pid_t>(key[1]), 0) == 0)
            continue;
        bool readLater = false;
        const auto batch = loadBatch(journal, &readLater);
        if (readLater)
            continue; // it could not be read just now: the next start seals it
        const bool sealed =
            plat::FileManager::fileExists(RZPersistenceStore::cachePathInDirectory(kTrackDirectory, name));
        // A batch file already there was written whole before its journal was to go.
        if (sealed || !batch || (*batch)["events"].empty()) {
            RZPersistenceStore::deleteFileInDirectory(kTrackDirectory, journal);
            continue;
        }
        // Durable first: the dead process's last lines may still be only in the page cache.
        const int fd = ::open((folder_ + "/" + journal).c_str(),
                              O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        const bool durable = fd >= 0 && ::fdatasync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        if (durable && renameJournal(folder_, name)) {
            folderSyncOwed_ = true;
        } else if (RZPersistenceStore::writeObjectToFile(&*batch, kTrackDirectory, name)) {
            // Written whole instead; the journal goes once the batch is on disk.
            RZPersistenceStore::deleteFileInDirectory(kTrackDirectory, journal);
        }
    }
    syncFolderIfOwedLocked();
    indexKeptLocked(true);
    capKeptBatchesLocked();
}

} // namespace ads
