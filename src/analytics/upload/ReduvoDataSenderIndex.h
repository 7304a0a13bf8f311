#pragma once
// Upload blocks and their index. An uploader never sends a payload that is only in memory: each
// payload is first written to a block file of its own in the agent folder, and listed in an
// index file that survives restarts, grouped under a data key (API key and agent version) so
// that blocks of another key are recognised and dropped. A block goes when an upload carrying it
// is acknowledged, when its key changes, or when more than 50 pile up.
//
// Crash safety: block files and the index are written atomically, and the index is on disk
// before add and remove return. A block's identifier is a name-based UUID of its bytes, so a
// payload handed over again after a kill (its hand-over was stored, the sender's own record of
// it was not yet cleared) is stored once, and one whose upload was already acknowledged is not
// stored again: the index remembers the identifiers of the latest acknowledged blocks. At start
// a block file that the index does not list (a kill between the file and the index) is listed
// again, oldest first, so it is neither lost nor left on disk forever.
//
// A write of the index that fails keeps what it was to record: an add is undone (its file goes,
// and the caller hears that nothing was stored); a removal keeps the blocks' files until a later
// save has the index without them, so a record is never gone before the note that it went. An
// acknowledgement whose save fails (a full disk) is kept meanwhile in the index's journal of its
// own ("." + index file name + ".journal", a mapped file whose room the uploader reserves when it
// starts, while the disk has some): the next start drops the blocks it names before any is sent,
// and the journal is emptied once a save holds them. An index file that stands there but cannot
// be read just now (any failing call) is never overwritten: it is read again before each save
// and merged with what was recorded since.
//
// A block may name what it carries (its contents: the callback-report uploader lists the attempts
// of its reports), kept with it in the index. The contents of acknowledged blocks are remembered
// until their owner says it holds none of them any more, so the owner can ask at any time whether
// something of its own is stored, acknowledged or neither.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ValueFwd.h"

namespace plat {
class DispatchQueue;
}

namespace analytics {

class ReduvoEventJournal;

class ReduvoDataSenderBlockInfo {
public:
    // No request carries more: a full session report stays far below it, so a larger payload or
    // block file is damage. It is never stored, read or sent.
    static constexpr uint64_t kMaxDataBytes = 32 * 1024 * 1024;
    static constexpr const char* kSetAsideSuffix = ".damaged";

    // Writes the block file of a payload for the index of that file name; null (logged) when it
    // cannot be written.
    static std::shared_ptr<ReduvoDataSenderBlockInfo> initWithData(const std::optional<std::string>& data,
                                                                   const std::string& indexFileName);
    // The identifier a payload of these bytes gets in that index: each index has its own, so a
    // block file names the index it belongs to.
    static std::string identifierForData(const std::string& data, const std::string& indexFileName);
    // Whether a file name has the shape of a block identifier.
    static bool isBlockIdentifier(const std::string& name);

    ReduvoDataSenderBlockInfo(std::string identifier, uint64_t dataSize, double creationDate);

    std::optional<std::string> data() const; // the block file's bytes, nullopt when unreadable or too large
    // How a payload read went: its bytes; no file (or one never readable, set aside); a file that
    // no longer holds the bytes written (cut short, emptied, overwritten); or a file that cannot
    // be read just now (no descriptors, no memory), which stays as it is for a later read.
    enum class Read { Intact, Missing, Damaged, NotNow };
    // The payload as it was written for the index of that file name: its bytes must give the
    // block's identifier back. Otherwise nullopt, with `how` saying why.
    std::optional<std::string> intactData(const std::string& indexFileName, Read* how) const;
    // Moves the block file out of the way, kept as "<identifier>.damaged" for whoever looks into it.
    void setAside() const;
    bool setData(const std::optional<std::string>& data);
    bool deletePersistentData() const;
    std::string description() const;
    std::string filePath() const;

    const std::string& identifier() const { return identifier_; }
    // Set when the file is written, which may be after the block is listed: read under its lock.
    uint64_t dataSize() const;
    double creationDate() const;
    // The upload that currently carries the block; memory only. Set on the uploader's queue and
    // read by the index's removals.
    std::string groupIdentifier() const;
    void setGroupIdentifier(std::string group);
    // What the block carries, as its owner names it; archived with the block.
    const std::vector<std::string>& contents() const { return contents_; }
    void setContents(std::vector<std::string> contents) { contents_ = std::move(contents); }

    plat::Value encodeWithCoder() const;
    static std::shared_ptr<ReduvoDataSenderBlockInfo> initWithCoder(const plat::Value& archived);

private:
    std::string identifier_;
    uint64_t dataSize_ = 0;
    double creationDate_ = 0;
    mutable std::mutex mutex_;
    std::string groupIdentifier_;
    std::vector<std::string> contents_;
};

class ReduvoDataSenderIndex {
public:
    using Block = std::shared_ptr<ReduvoDataSenderBlockInfo>;
    static constexpr size_t kMaxBlocks = 50;
    static constexpr size_t kRememberedAcknowledgements = 512;
    static constexpr const char* kIndexKey = "index";
    static constexpr const char* kSentReportSuccessfulKey = "ReduvoSentReportSuccessfulKey";
    static constexpr const char* kAcknowledgedKey = "ReduvoAcknowledgedBlocksKey";
    static constexpr const char* kAcknowledgedContentsKey = "ReduvoAcknowledgedContentsKey";

    // Reads the index from the agent folder; missing or unreadable: a new empty index. The index
    // of an uploader (`keepsAcknowledgements`) opens its journal, room reserved, and takes in the
    // acknowledgements it holds that no save recorded (a former run's, or another index's).
    static std::unique_ptr<ReduvoDataSenderIndex>
    instantiatedIndexWithIndexFile(const std::string& fileName, bool keepsAcknowledgements = false);

    ReduvoDataSenderIndex();
    ~ReduvoDataSenderIndex();

    void saveState();
    enum class Added { Listed, AlreadyListed, AlreadyAcknowledged, NotStored };
    // Appends the block and saves. A payload listed already stays listed once (what the new block
    // carries is added to the listed one's contents); one acknowledged before has its new file
    // deleted and is not listed (what it carries counts as acknowledged). NotStored: the index
    // could not be saved; nothing changed but the new block's file, which is deleted.
    Added addBlockInfo(const Block& block, const std::string& dataKey);
    // Drops from the list every block whose identifier or group identifier is `identifier`, saves,
    // then deletes their files; with `acknowledged` their identifiers are remembered. When the
    // save fails the files stay until a later save succeeds.
    void removeBlockInfoWithIdentifier(const std::string& identifier, const std::string& dataKey,
                                       bool acknowledged = false);
    // Saves what a failed save left unrecorded; true when nothing is left unrecorded.
    bool flush();
    std::vector<Block> notSentBlocksForDataKey(const std::string& dataKey);
    bool discardOutdatedBlocksForDataKey(const std::string& dataKey);
    // Start-up: drops every other data key, and lists again the block files of the agent
    // folder that no key lists (they belong to the current key).
    void setupForCurrentDataKey(const std::string& dataKey);
    bool wasAcknowledged(const std::string& identifier);
    enum class Held { Stored, Acknowledged };
    // Each of `contents` that a listed block of the key carries, or that an acknowledged block
    // carried; the rest are neither.
    std::map<std::string, Held> heldContents(const std::vector<std::string>& contents,
                                             const std::string& dataKey);
    // Forgets the acknowledged contents but those in `keep`. Saves when something went.
    void forgetAcknowledgedContents(const std::vector<std::string>& keep);

    // The file stood there at the start and could not be read just then, nor since.
    bool unread() const { return unread_; }
    bool sentReportSuccessfully() const;
    void setSentReportSuccessfully(bool sent);
    const std::string& fileName() const { return fileName_; }

private:
    // True when the file holds the index as it stands; false (with a line) when the save failed
    // or the file left unread still cannot be read.
    bool saveStateLocked();
    // The file left unread at the start, read again and merged; false while it still cannot be.
    bool rereadLocked();
    void decode(const plat::Value& archived);
    void setupLocked(const std::string& dataKey);
    bool discardLocked(const std::string& dataKey);
    void trimAcknowledged();
    std::string filePath() const;
    std::string journalPath() const;
    // Drops the blocks the journal's acknowledgements name and remembers them; saves when it did.
    void takeUpJournalLocked();
    // Keeps in the journal the acknowledgement of `removed` that a save could not record.
    bool journalAcknowledgementLocked(const std::vector<Block>& removed);

    std::string fileName_;
    std::unique_ptr<plat::DispatchQueue> indexMapQueue_;
    std::map<std::string, std::vector<Block>> indexMap_; // touched on indexMapQueue_ only
    // Identifiers of the latest acknowledged blocks, oldest first.
    std::vector<std::string> acknowledged_;
    std::set<std::string> acknowledgedContents_;
    bool unread_ = false; // the file stood there at the start and could not be read just then
    bool dirty_ = false;  // the last save failed
    std::optional<std::string> deferredSetup_; // the start-up cleanup waits for the file to read
    std::vector<Block> doomed_; // removed blocks whose files go once the index is saved without them
    // Acknowledgements no save has recorded yet: one journal per file in the process, shared by
    // the indexes of that file; `journalled_` the records this index took up or wrote, which its
    // next successful save holds.
    std::shared_ptr<ReduvoEventJournal> journal_;
    std::set<int64_t> journalled_;
    mutable std::mutex flagMutex_;
    bool sentReportSuccessfully_ = false;
};

} // namespace analytics
