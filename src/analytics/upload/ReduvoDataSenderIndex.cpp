/*
 * Keeps payloads on disk until they are acknowledged: each block is a file named by a hash of its
 * bytes, and an archived index lists the blocks per data key. A block's file is written first,
 * then addBlockInfo lists it, notSentBlocksForDataKey hands it out, and removal by identifier or
 * group unlists it. State changes run on one queue, and the Locked methods expect to be on it
 * already. A successful save is what lets removed files and journal records go.
 * setupForCurrentDataKey reconciles the lists with the folder after loading.
 */
#include "analytics/upload/ReduvoDataSenderIndex.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "analytics/ReduvoEventJournal.h"
#include "analytics/ReduvoUtil.h"
#include "platform/Clock.h"
#include "platform/Digest.h"
#include "platform/DispatchQueue.h"
#include "platform/KeyedArchiver.h"
#include "platform/Paths.h"
#include "platform/StoredFile.h"
#include "platform/Value.h"

namespace analytics {

namespace {
// These tags are written into the archive, but decode and initWithCoder read the fields by name
// and do not look at them.
constexpr const char* kBlockClass = "ReduvoDataSenderBlockInfo";
constexpr const char* kIndexClass = "ReduvoDataSenderIndex";
// A journal record: the identifiers of the blocks an upload carried ("blocks") and what they
// carried ("contents").
constexpr const char* kAcknowledgedRecord = "acknowledged";

// The journal at `path`, opened once in the process (its room reserved then) whichever indexes
// of that file use it; null when it cannot be had.
std::shared_ptr<ReduvoEventJournal> journalAt(const std::string& path) {
    // The lock covers opening as well as the map, so two indexes asking for the same path at once
    // end up sharing one journal. The map holds weak pointers: the journal lives as long as some
    // index uses it.
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<ReduvoEventJournal>> opened;
    std::lock_guard lock(mutex);
    // A path asked for the first time gets an empty weak pointer here, whose lock() is null, so
    // control falls through to making the journal.
    if (auto journal = opened[path].lock())
        return journal->open(path) ? journal : nullptr; // the same file still, or the one made since
    auto journal = std::make_shared<ReduvoEventJournal>();
    if (!journal->open(path))
        return nullptr;
    // Recorded only once it is open, so after a failure the next call tries again with a new
    // object.
    opened[path] = journal;
    return journal;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// ReduvoDataSenderBlockInfo

ReduvoDataSenderBlockInfo::ReduvoDataSenderBlockInfo(std::string identifier, uint64_t dataSize,
                                                     double creationDate)
    : identifier_(std::move(identifier)), dataSize_(dataSize), creationDate_(creationDate) {}

// The same bytes under the same index name give the same identifier, which is how a payload handed
// over twice is recognised and how a damaged file is detected. The zero byte keeps name and data
// apart: index "a" with data "bc" hashes differently from index "ab" with data "c". Changing the
// scheme would orphan the files already stored.
std::string ReduvoDataSenderBlockInfo::identifierForData(const std::string& data,
                                                         const std::string& indexFileName) {
    // A name-based UUID (version 5 layout) of the index name and the bytes, upper-case.
    auto digest = plat::Digest::sha1(indexFileName + '\0' + data);
    // The high half of the byte becomes the version, 5, and the low half stays: 0x3A turns into
    // 0x5A.
    digest[6] = uint8_t((digest[6] & 0x0F) | 0x50);
    // The top two bits become the variant, binary 10, and the other six stay: 0xFF turns into
    // 0xBF.
    digest[8] = uint8_t((digest[8] & 0x3F) | 0x80);
    // Only the first 16 of SHA-1's 20 bytes are used, which gives 32 hex digits.
    std::string hex = plat::Digest::hex(digest.data(), 16);
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    // Groups of 8, 4, 4, 4 and 12 digits plus four dashes make the 36 characters isBlockIdentifier
    // expects, with dashes at offsets 8, 13, 18 and 23.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20, 12);
}

// Tests the shape only: lower-case digits pass, and version and variant are not looked at.
// setupLocked still hashes the contents before it takes a file for a block.
bool ReduvoDataSenderBlockInfo::isBlockIdentifier(const std::string& name) {
    if (name.size() != 36)
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters because isxdigit is undefined for a negative char, which a non-ASCII
        // file name can contain.
        if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

// With data given, a non-null result means the file is already written, though no index lists it
// yet; addBlockInfo does that next. Without data the block is made but no file is written.
std::shared_ptr<ReduvoDataSenderBlockInfo>
ReduvoDataSenderBlockInfo::initWithData(const std::optional<std::string>& data,
                                        const std::string& indexFileName) {
    const std::string bytes = data.value_or("");
    // Checked before hashing and writing; a payload of exactly kMaxDataBytes is still accepted.
    if (bytes.size() > kMaxDataBytes) {
        ReduvoUtil::log(1, "Reduvo: a payload of %zu bytes is above the request limit, not stored",
                        bytes.size());
        return nullptr;
    }
    // The size starts at 0 and is filled in by setData once the bytes are on disk.
    auto block = std::make_shared<ReduvoDataSenderBlockInfo>(identifierForData(bytes, indexFileName), 0,
                                                             plat::Clock::wallTime());
    if (data && !block->setData(data)) {
        ReduvoUtil::log(2, "Failed to create ReduvoDataSenderBlockInfo for data size %lu",
                        (unsigned long)bytes.size());
        return nullptr;
    }
    return block;
}

// Built anew on each call from the folder and the identifier, so the path is not archived with the
// block.
std::string ReduvoDataSenderBlockInfo::filePath() const {
    return ReduvoUtil::filePathDirectory() + "/" + identifier_;
}

namespace {

// The block file's bytes, with how the read went (Intact here means read, not yet checked).
std::optional<std::string> readBlockFile(const std::string& path, const std::string& identifier,
                                         ReduvoDataSenderBlockInfo::Read* how) {
    using Read = ReduvoDataSenderBlockInfo::Read;
    *how = Read::Missing;
    // The size is checked before reading so that an oversized file is not loaded into memory. It
    // is reported as Missing, as are an absent file and one that is set aside below; only NotNow
    // tells the caller that the file may still be good.
    if (const auto size = ReduvoUtil::fileSize(path);
        size && *size > ReduvoDataSenderBlockInfo::kMaxDataBytes) {
        ReduvoUtil::log(1, "Reduvo: block %s holds %llu bytes, above the request limit: not sent",
                        identifier.c_str(), static_cast<unsigned long long>(*size));
        return std::nullopt;
    }
    std::string bytes, why;
    switch (plat::StoredFile::read(path, bytes, &why)) {
    case plat::StoredFile::Status::Read:
        *how = Read::Intact;
        return bytes;
    case plat::StoredFile::Status::Unreadable:
    case plat::StoredFile::Status::TooLarge:
        // Never sendable as it stands (a FIFO, a folder, a link to nowhere): set aside once.
        plat::StoredFile::setAside(path, "Reduvo", "stored report", why,
                                   path + ReduvoDataSenderBlockInfo::kSetAsideSuffix);
        return std::nullopt;
    case plat::StoredFile::Status::Failed:
        // No descriptors, an I/O error, no permission just now: the file may be whole, and stays
        // for a later read.
        if (plat::StoredFile::newlyUnread(path))
            ReduvoUtil::log(1,
                            "Reduvo: stored report %s cannot be read just now (%s); it is kept for a later "
                            "read",
                            identifier.c_str(), why.c_str());
        *how = Read::NotNow;
        return std::nullopt;
    case plat::StoredFile::Status::Absent:
        break;
    }
    return std::nullopt;
}

} // namespace

// Returns the bytes as read, without comparing them with the identifier; use intactData where
// damage matters.
std::optional<std::string> ReduvoDataSenderBlockInfo::data() const {
    Read how = Read::Missing;
    return readBlockFile(filePath(), identifier_, &how);
}

// Hashes the bytes again and compares the result with the file's name. The index file name must be
// the one the block was created with, otherwise a sound file counts as Damaged. Bytes come back
// only when the read is Intact; `how` may be null when the reason is of no interest.
std::optional<std::string> ReduvoDataSenderBlockInfo::intactData(const std::string& indexFileName,
                                                                 Read* how) const {
    Read read = Read::Missing;
    auto bytes = readBlockFile(filePath(), identifier_, &read);
    if (bytes && identifierForData(*bytes, indexFileName) != identifier_) {
        read = Read::Damaged;
        bytes.reset();
    }
    if (how)
        *how = read;
    return bytes;
}

// Renames the file within its folder, so the bytes are kept while the identifier's own path
// becomes free. The error code overload does not throw on a failed rename; the file then simply
// stays where it was.
void ReduvoDataSenderBlockInfo::setAside() const {
    std::error_code ec;
    std::filesystem::rename(filePath(), filePath() + kSetAsideSuffix, ec);
    if (!ec)
        ReduvoUtil::addSkipBackupAttributeToItemAtURL(filePath() + kSetAsideSuffix);
}

// The identifier is not recomputed, so the bytes must be those it was derived from, or intactData
// will report them as Damaged. When the write fails, size and date keep their former values.
bool ReduvoDataSenderBlockInfo::setData(const std::optional<std::string>& data) {
    if (!data)
        return false;
    if (identifier_.empty() || !plat::Paths::writeFileAtomically(filePath(), *data)) {
        ReduvoUtil::log(2, "Reduvo: Failed store block with id [%s]", identifier_.c_str());
        return false;
    }
    ReduvoUtil::addSkipBackupAttributeToItemAtURL(filePath());
    // Taken only after the file is written, so readers of the size and date do not wait for the
    // disk.
    std::lock_guard lock(mutex_);
    dataSize_ = data->size();
    creationDate_ = plat::Clock::wallTime();
    return true;
}

uint64_t ReduvoDataSenderBlockInfo::dataSize() const {
    std::lock_guard lock(mutex_);
    return dataSize_;
}

double ReduvoDataSenderBlockInfo::creationDate() const {
    std::lock_guard lock(mutex_);
    return creationDate_;
}

// True only when a file was actually removed; an absent file and a failed removal both give false.
// The index is not touched, so a caller has to unlist the block as well.
bool ReduvoDataSenderBlockInfo::deletePersistentData() const {
    std::error_code ec;
    return std::filesystem::remove(filePath(), ec);
}

std::string ReduvoDataSenderBlockInfo::description() const {
    return "Block [" + identifier_ + ", " + groupIdentifier() + ", " + std::to_string(creationDate()) + "]";
}

std::string ReduvoDataSenderBlockInfo::groupIdentifier() const {
    std::lock_guard lock(mutex_);
    return groupIdentifier_;
}

// One group is shared by the blocks of a batch, so removeBlockInfoWithIdentifier can remove them
// all with a single identifier.
void ReduvoDataSenderBlockInfo::setGroupIdentifier(std::string group) {
    std::lock_guard lock(mutex_);
    groupIdentifier_ = std::move(group);
}

// The group identifier is not archived: it belongs to an upload of this run, and a block loaded
// later starts without one.
plat::Value ReduvoDataSenderBlockInfo::encodeWithCoder() const {
    plat::Value v = plat::Value::object();
    v[plat::kClassTag] = kBlockClass;
    v["identifier"] = identifier_;
    v["dataSize"] = dataSize();
    v["creationDate"] = plat::makeDate(creationDate());
    if (!contents_.empty())
        v["contents"] = contents_;
    return v;
}

// Only the identifier is required, and an entry without one gives null, which decode skips.
// Whether the block's file exists is not checked here but in setupLocked.
std::shared_ptr<ReduvoDataSenderBlockInfo>
ReduvoDataSenderBlockInfo::initWithCoder(const plat::Value& archived) {
    if (!archived.is_object())
        return nullptr;
    auto id = archived.find("identifier");
    if (id == archived.end() || !id->is_string() || id->get<std::string>().empty())
        return nullptr;
    uint64_t size = 0;
    // A number may come back from the archive as signed or unsigned, so both are taken. A
    // negative, missing or non-numeric size becomes 0: -5 gives 0, 120 gives 120.
    if (auto s = archived.find("dataSize"); s != archived.end() && s->is_number_unsigned())
        size = s->get<uint64_t>();
    else if (s != archived.end() && s->is_number_integer() && s->get<int64_t>() > 0)
        size = uint64_t(s->get<int64_t>());
    double date = 0;
    if (auto d = archived.find("creationDate"); d != archived.end())
        date = plat::dateSeconds(*d);
    auto block = std::make_shared<ReduvoDataSenderBlockInfo>(id->get<std::string>(), size, date);
    if (auto c = archived.find("contents"); c != archived.end() && c->is_array()) {
        std::vector<std::string> contents;
        for (const auto& item : *c)
            if (item.is_string())
                contents.push_back(item.get<std::string>());
        block->setContents(std::move(contents));
    }
    return block;
}

// ---------------------------------------------------------------------------------------------
// ReduvoDataSenderIndex

ReduvoDataSenderIndex::ReduvoDataSenderIndex()
    : indexMapQueue_(std::make_unique<plat::DispatchQueue>("net.reduvo.agent.indexMapQueue")) {}

// Nothing is saved on destruction. Changes still marked dirty_ have to be written by flush() or
// another save before the index goes.
ReduvoDataSenderIndex::~ReduvoDataSenderIndex() = default;

std::string ReduvoDataSenderIndex::filePath() const {
    return ReduvoUtil::filePathDirectory() + "/" + fileName_;
}

// Adds to what the index already holds instead of replacing it, and passes over entries of the
// wrong type, so one bad entry does not cost the rest.
void ReduvoDataSenderIndex::decode(const plat::Value& archived) {
    // The archived flag can only raise the one in memory; a stored false does not undo a true.
    if (auto sent = archived.find(kSentReportSuccessfulKey); sent != archived.end() && sent->is_boolean())
        sentReportSuccessfully_ = sentReportSuccessfully_ || sent->get<bool>();
    if (auto map = archived.find(kIndexKey); map != archived.end() && map->is_object())
        for (const auto& [key, list] : map->items()) {
            auto& blocks = indexMap_[key];
            if (list.is_array())
                for (const auto& entry : list)
                    if (auto block = ReduvoDataSenderBlockInfo::initWithCoder(entry))
                        blocks.push_back(std::move(block));
        }
    // The archived order is kept because trimAcknowledged drops from the front, where the oldest
    // are.
    if (auto acks = archived.find(kAcknowledgedKey); acks != archived.end() && acks->is_array())
        for (const auto& id : *acks)
            if (id.is_string())
                acknowledged_.push_back(id.get<std::string>());
    if (auto acks = archived.find(kAcknowledgedContentsKey); acks != archived.end() && acks->is_array())
        for (const auto& item : *acks)
            if (item.is_string())
                acknowledgedContents_.insert(item.get<std::string>());
}

// Each index file has its own journal beside it, with a leading dot: "ReduvoSenderIndex.info"
// gives ".ReduvoSenderIndex.info.journal".
std::string ReduvoDataSenderIndex::journalPath() const {
    return ReduvoUtil::filePathDirectory() + "/." + fileName_ + ".journal";
}

std::unique_ptr<ReduvoDataSenderIndex>
ReduvoDataSenderIndex::instantiatedIndexWithIndexFile(const std::string& fileName,
                                                      bool keepsAcknowledgements) {
    auto index = std::make_unique<ReduvoDataSenderIndex>();
    index->fileName_ = fileName;
    bool unread = false;
    // Three outcomes differ here: an object is decoded, a value of another kind leaves the index
    // empty, and a file that could not be read sets unread_, which keeps saveStateLocked from
    // overwriting it. With neither a value nor `unread`, the index starts empty.
    auto archived = ReduvoUtil::safeUnarchiveObjectWithFile(index->filePath(), &unread);
    if (archived && archived->is_object()) {
        index->decode(*archived);
    } else if (archived) {
        ReduvoUtil::log(2, "ReduvoDataSenderIndex: %s is no index, starting empty", fileName.c_str());
    } else if (unread) {
        index->unread_ = true; // said by the read; read again before the next save
    }
    // Without the journal the index still works, but an acknowledgement whose save fails is then
    // held in memory only until a later save succeeds.
    if (keepsAcknowledgements && !fileName.empty()) {
        // Its room reserved now, while the disk has some: it takes what a save cannot.
        index->journal_ = journalAt(index->journalPath());
        if (index->journal_)
            index->indexMapQueue_->sync([&] { index->takeUpJournalLocked(); });
    }
    return index;
}

// Applies acknowledgements recorded while a save was impossible: the named blocks leave the lists
// and their identifiers are remembered. If the index file is still unread the lists are empty
// here, and rereadLocked later drops the blocks by those remembered identifiers.
void ReduvoDataSenderIndex::takeUpJournalLocked() {
    std::set<std::string> named;
    // A former run's records, and those another index of this process wrote since.
    for (const auto& e : journal_->leftovers(ReduvoEventJournal::Applied{})) {
        // Noted before the record is examined, so records of another name or shape are also handed
        // to compact after the next successful save.
        journalled_.insert(e.seq);
        if (e.name != kAcknowledgedRecord || !e.parameters || !e.parameters->is_object())
            continue;
        if (auto ids = e.parameters->find("blocks"); ids != e.parameters->end() && ids->is_array())
            for (const auto& id : *ids)
                if (id.is_string())
                    named.insert(id.get<std::string>());
        if (auto items = e.parameters->find("contents"); items != e.parameters->end() && items->is_array())
            for (const auto& item : *items)
                if (item.is_string())
                    acknowledgedContents_.insert(item.get<std::string>());
    }
    // Contents without block identifiers stay in memory, and their records stay in the journal
    // until some later save.
    if (named.empty())
        return;
    for (const auto& id : named) {
        if (std::find(acknowledged_.begin(), acknowledged_.end(), id) == acknowledged_.end())
            acknowledged_.push_back(id);
        for (auto& [key, list] : indexMap_)
            std::erase_if(list, [&](const Block& b) {
                if (b->identifier() != id)
                    return false;
                // Its file is deleted only after a save no longer lists the block.
                doomed_.push_back(b);
                return true;
            });
    }
    trimAcknowledged();
    ReduvoUtil::log(2, "ReduvoDataSenderIndex: %zu block(s) acknowledged before taken from %s's journal",
                    named.size(), fileName_.c_str());
    dirty_ = true;
    saveStateLocked();
}

// Writes one record for the whole removed batch, with the identifiers and the contents side by
// side. False means that nothing durable was written and the acknowledgement exists in memory
// only.
bool ReduvoDataSenderIndex::journalAcknowledgementLocked(const std::vector<Block>& removed) {
    if (!journal_ || removed.empty())
        return false;
    plat::Value ids = plat::Value::array(), contents = plat::Value::array();
    for (const auto& b : removed) {
        ids.push_back(b->identifier());
        for (const auto& item : b->contents())
            contents.push_back(item);
    }
    const plat::Value record{{"blocks", std::move(ids)}, {"contents", std::move(contents)}};
    const int64_t seq = journal_->append(kAcknowledgedRecord, &record, false, plat::Clock::wallTime());
    // A sequence number of 0 is append's sign of failure, so it must not enter journalled_.
    if (seq == 0)
        return false;
    journal_->markApplied(seq); // so that every index of the file takes it up
    // The next successful save passes this number to compact, as the index file then holds the
    // same facts.
    journalled_.insert(seq);
    return true;
}

// Loads an index file that could not be read before and merges it with what was recorded
// meanwhile. True means the file's contents are now accounted for and a save may overwrite it;
// false means it is still unreadable and nothing here has changed.
bool ReduvoDataSenderIndex::rereadLocked() {
    if (!unread_)
        return true;
    bool unread = false;
    auto archived = ReduvoUtil::safeUnarchiveObjectWithFile(filePath(), &unread);
    if (unread)
        return false;
    // Cleared before the merge, so a save made by setupLocked below does not come back into this
    // method.
    unread_ = false;
    // What the file held goes first (it is older); what was recorded since follows it.
    ReduvoDataSenderIndex stored;
    // The temporary index has neither a file name nor a journal; it only holds what was decoded.
    // When there is nothing to decode it stays empty and the entries in memory stand alone.
    if (archived && archived->is_object())
        stored.decode(*archived);
    // Blocks are matched by identifier: a file listing A and B, merged with B and C in memory,
    // gives A, B, C.
    for (auto& [key, blocks] : indexMap_)
        for (auto& b : blocks) {
            auto& list = stored.indexMap_[key];
            if (std::none_of(list.begin(), list.end(),
                             [&](const Block& o) { return o->identifier() == b->identifier(); }))
                list.push_back(b);
        }
    for (const auto& id : acknowledged_)
        if (std::find(stored.acknowledged_.begin(), stored.acknowledged_.end(), id) ==
            stored.acknowledged_.end())
            stored.acknowledged_.push_back(id);
    stored.acknowledgedContents_.insert(acknowledgedContents_.begin(), acknowledgedContents_.end());
    // Acknowledged here while the file was unread: not listed again.
    for (auto& [key, list] : stored.indexMap_)
        std::erase_if(list, [&](const Block& b) {
            // This looks at acknowledged_, which still holds only what was recorded in memory, so
            // the filter must come before the merged list replaces it below.
            if (std::find(acknowledged_.begin(), acknowledged_.end(), b->identifier()) == acknowledged_.end())
                return false;
            doomed_.push_back(b);
            return true;
        });
    indexMap_ = std::move(stored.indexMap_);
    acknowledged_ = std::move(stored.acknowledged_);
    acknowledgedContents_ = std::move(stored.acknowledgedContents_);
    if (stored.sentReportSuccessfully_)
        setSentReportSuccessfully(true);
    trimAcknowledged();
    // The merge exists only in memory so far; marking it dirty lets flush() write it if the
    // caller's save fails.
    dirty_ = true;
    // The exchange clears the postponed key first, so the setup runs once. It had to wait for the
    // merge, since it drops and relists blocks by what the index lists.
    if (auto key = std::exchange(deferredSetup_, std::nullopt))
        setupLocked(*key);
    return true;
}

void ReduvoDataSenderIndex::saveState() {
    indexMapQueue_->sync([&] { saveStateLocked(); });
}

// Writes only when an earlier change is still unsaved. With nothing pending it returns true
// without touching the disk.
bool ReduvoDataSenderIndex::flush() {
    bool recorded = true;
    indexMapQueue_->sync([&] {
        if (dirty_)
            recorded = saveStateLocked();
    });
    return recorded;
}

// The order is fixed: merge an unread file, write the index, then compact the journal, then delete
// the files of removed blocks. The last two destroy the only other copies of what the index must
// hold, so they wait for the write.
bool ReduvoDataSenderIndex::saveStateLocked() {
    // An index without a file name lives in memory only, so there is nothing that could fail.
    if (fileName_.empty())
        return true;
    if (unread_ && !rereadLocked()) {
        dirty_ = true; // not overwritten: the read said so, once
        return false;
    }
    plat::Value map = plat::Value::object();
    for (const auto& [key, blocks] : indexMap_) {
        plat::Value list = plat::Value::array();
        for (const auto& b : blocks)
            list.push_back(b->encodeWithCoder());
        map[key] = std::move(list);
    }
    plat::Value acks = plat::Value::array();
    for (const auto& id : acknowledged_)
        acks.push_back(id);
    plat::Value root = plat::Value::object();
    root[plat::kClassTag] = kIndexClass;
    root[kIndexKey] = std::move(map);
    root[kSentReportSuccessfulKey] = sentReportSuccessfully();
    root[kAcknowledgedKey] = std::move(acks);
    if (!acknowledgedContents_.empty()) {
        plat::Value contents = plat::Value::array();
        for (const auto& item : acknowledgedContents_)
            contents.push_back(item);
        root[kAcknowledgedContentsKey] = std::move(contents);
    }
    // On failure doomed_ and journalled_ are left as they are, so the next successful save
    // finishes both the file removal and the journal cleanup.
    if (!ReduvoUtil::archiveObject(root, filePath())) {
        dirty_ = true;
        ReduvoUtil::log(1, "ReduvoDataSenderIndex: could not save %s", fileName_.c_str());
        return false;
    }
    ReduvoUtil::addSkipBackupAttributeToItemAtURL(filePath());
    dirty_ = false;
    // Every acknowledgement this index took up or kept, the file holds now.
    if (journal_ && !journalled_.empty()) {
        ReduvoEventJournal::Applied held;
        // The exchange empties the set while handing it over, so the same numbers are not passed
        // on again after the next save.
        held.beyond = std::exchange(journalled_, {});
        journal_->compact(held);
    }
    // The index no longer lists them: their files may go.
    for (const auto& b : std::exchange(doomed_, {}))
        b->deletePersistentData();
    // True speaks for the index alone: a block file that could not be deleted does not change the
    // result.
    return true;
}

// Lists a block whose file is already written. A duplicate is detected by identifier, so no
// payload is listed twice under a key. NotStored means that the caller must keep the payload
// itself.
ReduvoDataSenderIndex::Added ReduvoDataSenderIndex::addBlockInfo(const Block& block,
                                                                 const std::string& dataKey) {
    if (!block || dataKey.empty())
        return Added::NotStored;
    Added added = Added::Listed;
    indexMapQueue_->sync([&] {
        const auto& carried = block->contents();
        // A block of these bytes removed earlier whose file waits for a save: it stays now.
        std::erase_if(doomed_, [&](const Block& b) { return b->identifier() == block->identifier(); });
        if (std::find(acknowledged_.begin(), acknowledged_.end(), block->identifier()) !=
            acknowledged_.end()) {
            // Creating the block has just written the file again, and the service already has
            // these bytes, so the file goes at once.
            block->deletePersistentData();
            // What it carries went with the bytes acknowledged before.
            const size_t before = acknowledgedContents_.size();
            acknowledgedContents_.insert(carried.begin(), carried.end());
            // A set that did not grow needs no save. If it grew, the save decides, because the
            // caller may give up its own copy only once the new contents are on disk.
            added = acknowledgedContents_.size() == before || saveStateLocked() ? Added::AlreadyAcknowledged
                                                                                : Added::NotStored;
            return;
        }
        auto& list = indexMap_[dataKey];
        for (const auto& b : list)
            if (b->identifier() == block->identifier()) {
                // The same payload handed over again: what it carries goes with the listed one.
                auto contents = b->contents();
                // Items are only appended, so comparing sizes is enough to see a change: {a, b}
                // joined with {b, c} gives {a, b, c}, and 2 becoming 3 calls for a save.
                const size_t before = contents.size();
                for (const auto& item : carried)
                    if (std::find(contents.begin(), contents.end(), item) == contents.end())
                        contents.push_back(item);
                if (contents.size() == before) {
                    // The new block's file is not deleted here: it has the same name as the listed
                    // block's file, so it is the same file.
                    added = Added::AlreadyListed;
                    return;
                }
                // Kept so that a failed save can put the list back to what the disk still says.
                auto kept = b->contents();
                b->setContents(std::move(contents));
                added = Added::AlreadyListed;
                if (!saveStateLocked()) {
                    b->setContents(std::move(kept));
                    added = Added::NotStored;
                }
                return;
            }
        // Appended at the end, which keeps the list oldest first for sending and for
        // discardLocked.
        list.push_back(block);
        if (!saveStateLocked()) {
            // Not listed on disk, so not stored: the caller keeps the payload where it was, and no
            // file is left for a later start to list again beside it.
            list.pop_back();
            block->deletePersistentData();
            added = Added::NotStored;
        }
    });
    return added;
}

// The identifier may be a block's own or that of its group, so one call can remove a whole batch.
// With `acknowledged` false the blocks are dropped without being remembered, and the same payload
// can be stored again later.
void ReduvoDataSenderIndex::removeBlockInfoWithIdentifier(const std::string& identifier,
                                                          const std::string& dataKey, bool acknowledged) {
    if (identifier.empty() || dataKey.empty())
        return;
    indexMapQueue_->sync([&] {
        auto it = indexMap_.find(dataKey);
        if (it != indexMap_.end()) {
            auto& list = it->second;
            std::vector<Block> removed;
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const Block& b) {
                                          if (b->identifier() != identifier &&
                                              b->groupIdentifier() != identifier)
                                              return false;
                                          removed.push_back(b);
                                          return true;
                                      }),
                       list.end());
            for (const auto& b : removed) {
                if (acknowledged) {
                    // From here on addBlockInfo answers AlreadyAcknowledged for the same bytes,
                    // and setupLocked deletes a leftover file of that name instead of listing it.
                    acknowledged_.push_back(b->identifier());
                    acknowledgedContents_.insert(b->contents().begin(), b->contents().end());
                }
                doomed_.push_back(b);
            }
            trimAcknowledged();
            // The index forgets the blocks before their files go (a kill in between leaves a file
            // no index lists, which the next start recognises as acknowledged); a save that fails
            // leaves both for a later one.
            const bool saved = saveStateLocked();
            // Not saved (a full disk), the acknowledgement goes to the journal's reserved room, so
            // that no later start sends the blocks again.
            const bool journalled = acknowledged && !saved && journalAcknowledgementLocked(removed);
            if (acknowledged)
                for (const auto& b : removed)
                    ReduvoUtil::log(saved || journalled ? 2 : 1,
                                    "ReduvoDataSenderIndex: block %s acknowledged%s", b->identifier().c_str(),
                                    saved        ? ""
                                    : journalled ? ", kept in the index's journal until a save records it"
                                                 : ", not yet recorded");
            return;
        }
        saveStateLocked();
    });
}

// Returns a copy of the list, so the caller can walk it while the index changes. The blocks
// themselves are shared: a group set on one of them is seen by the index, which removal by group
// relies on.
std::vector<ReduvoDataSenderIndex::Block>
ReduvoDataSenderIndex::notSentBlocksForDataKey(const std::string& dataKey) {
    std::vector<Block> out;
    indexMapQueue_->sync([&] {
        if (auto it = indexMap_.find(dataKey); it != indexMap_.end())
            out = it->second;
    });
    return out;
}

// Keeps the newest kRememberedAcknowledgements identifiers; with three more than that, the first
// three go. An identifier dropped here is no longer recognised as acknowledged.
void ReduvoDataSenderIndex::trimAcknowledged() {
    if (acknowledged_.size() > kRememberedAcknowledgements)
        acknowledged_.erase(acknowledged_.begin(),
                            acknowledged_.end() - std::ptrdiff_t(kRememberedAcknowledgements));
}

// Drops the oldest blocks above kMaxBlocks; a list of exactly that length is left alone. True
// means that blocks were dropped and a save was attempted here, so the caller need not make one.
// The dropped blocks are not remembered as acknowledged.
bool ReduvoDataSenderIndex::discardLocked(const std::string& dataKey) {
    auto it = indexMap_.find(dataKey);
    if (it == indexMap_.end() || it->second.size() <= kMaxBlocks)
        return false;
    auto& list = it->second;
    // With kMaxBlocks + 2 entries the excess is 2, and the first two, the oldest, are removed.
    const auto excess = std::ptrdiff_t(list.size() - kMaxBlocks);
    // Files first: a kill before the save leaves entries without files, which the next pass
    // drops, rather than files without entries, which would be listed again.
    for (auto b = list.begin(); b != list.begin() + excess; ++b) {
        (*b)->deletePersistentData();
        ReduvoUtil::log(2, "ReduvoDataSenderIndex: block %s discarded, over the limit",
                        (*b)->identifier().c_str());
    }
    list.erase(list.begin(), list.begin() + excess);
    saveStateLocked();
    return true;
}

bool ReduvoDataSenderIndex::discardOutdatedBlocksForDataKey(const std::string& dataKey) {
    if (dataKey.empty())
        return false;
    bool discarded = false;
    indexMapQueue_->sync([&] { discarded = discardLocked(dataKey); });
    return discarded;
}

void ReduvoDataSenderIndex::setupForCurrentDataKey(const std::string& dataKey) {
    indexMapQueue_->sync([&] {
        if (unread_ && !rereadLocked()) {
            // Nothing is dropped or listed again while what the file lists is unknown.
            deferredSetup_ = dataKey;
            return;
        }
        setupLocked(dataKey);
    });
}

// Works in a fixed order: lists of other data keys go, then entries without a file, then unlisted
// files are taken back, and last the limit is applied and the result saved. The limit comes last
// so that it counts the blocks taken back.
void ReduvoDataSenderIndex::setupLocked(const std::string& dataKey) {
    {
        // Despite its name it is also set when entries without a file are dropped; it stands for a
        // change that needs a save.
        bool removedKey = false;
        for (auto it = indexMap_.begin(); it != indexMap_.end();) {
            if (it->first == dataKey) {
                ++it;
                continue;
            }
            for (const auto& b : it->second)
                b->deletePersistentData();
            // erase returns the next entry, which is why the loop header does not advance the
            // iterator.
            it = indexMap_.erase(it);
            removedKey = true;
        }
        // A listed block without its file: a kill came between the index and the file of an
        // owner that lists a block before writing it. It goes, so what it carries is not taken
        // for stored.
        const auto fileless = [](const Block& b) {
            std::error_code missing;
            // Only a definite "not found" drops the entry. Any other result, such as a denied
            // permission, keeps it, as the file may still be there. symlink_status looks at the
            // name itself, so a link with no target also counts as present.
            if (std::filesystem::symlink_status(b->filePath(), missing).type() !=
                std::filesystem::file_type::not_found)
                return false;
            ReduvoUtil::log(1, "Reduvo: stored block %s has no file, dropped", b->identifier().c_str());
            return true;
        };
        if (auto it = indexMap_.find(dataKey);
            it != indexMap_.end() && std::erase_if(it->second, fileless) != 0)
            removedKey = true;
        // Block files of this index that no list names: a kill came between the file and the
        // index (list them again), or between an acknowledgement and the file's removal (delete).
        std::vector<Block> orphans;
        std::error_code ec;
        const std::string folder = ReduvoUtil::filePathDirectory();
        // With the error code overload, a folder that cannot be opened gives an empty loop instead
        // of an exception.
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file(ec) || !ReduvoDataSenderBlockInfo::isBlockIdentifier(name))
                continue;
            bool listed = false;
            for (const auto& [key, list] : indexMap_)
                for (const auto& b : list)
                    listed = listed || b->identifier() == name;
            if (listed)
                continue;
            std::string bytes;
            // The size comes first so that a large file is not read. The hash then covers this
            // index's file name, so blocks of other indexes sharing the folder do not match and
            // are left alone.
            if (const auto size = ReduvoUtil::fileSize(entry.path().string());
                !size || *size > ReduvoDataSenderBlockInfo::kMaxDataBytes ||
                !plat::Paths::readFile(entry.path().string(), bytes) ||
                ReduvoDataSenderBlockInfo::identifierForData(bytes, fileName_) != name)
                continue; // another index's block, or not a block at all
            struct stat st {};
            // The modification time, in whole seconds, stands in for the creation date that only
            // the index had. When it cannot be had the date is 0, which sorts the block first.
            const double written = ::stat(entry.path().c_str(), &st) == 0 ? double(st.st_mtim.tv_sec) : 0;
            // The file holds the payload alone, so a block listed again has no contents recorded
            // with it.
            auto block = std::make_shared<ReduvoDataSenderBlockInfo>(name, bytes.size(), written);
            if (std::find(acknowledged_.begin(), acknowledged_.end(), name) != acknowledged_.end()) {
                ReduvoUtil::log(2, "ReduvoDataSenderIndex: removing acknowledged block file %s",
                                name.c_str());
                block->deletePersistentData();
            } else {
                ReduvoUtil::log(2, "ReduvoDataSenderIndex: listing block file %s again", name.c_str());
                orphans.push_back(std::move(block));
            }
        }
        if (!orphans.empty()) {
            std::sort(orphans.begin(), orphans.end(),
                      [](const Block& a, const Block& b) { return a->creationDate() < b->creationDate(); });
            auto& list = indexMap_[dataKey];
            // Blocks taken back go ahead of those already listed, whatever their dates, so they
            // are handed out first and are also the first to go when discardLocked finds too many.
            list.insert(list.begin(), orphans.begin(), orphans.end());
        }
        if (removedKey || !orphans.empty()) {
            // discardLocked saves when it drops something, so a separate save is needed only when
            // it did not.
            if (!discardLocked(dataKey))
                saveStateLocked();
        }
    }
}

// Knows only the identifiers still remembered; one that trimAcknowledged has dropped gives false.
bool ReduvoDataSenderIndex::wasAcknowledged(const std::string& identifier) {
    bool found = false;
    indexMapQueue_->sync([&] {
        found = std::find(acknowledged_.begin(), acknowledged_.end(), identifier) != acknowledged_.end();
    });
    return found;
}

// Items that are neither stored nor acknowledged are absent from the result. Stored wins over
// Acknowledged: asked for a, b and c, with a in a listed block and both a and b acknowledged, it
// returns a as Stored, b as Acknowledged and nothing for c.
std::map<std::string, ReduvoDataSenderIndex::Held>
ReduvoDataSenderIndex::heldContents(const std::vector<std::string>& contents, const std::string& dataKey) {
    std::map<std::string, Held> out;
    indexMapQueue_->sync([&] {
        std::set<std::string> stored;
        if (auto it = indexMap_.find(dataKey); it != indexMap_.end())
            for (const auto& b : it->second)
                stored.insert(b->contents().begin(), b->contents().end());
        for (const auto& item : contents) {
            if (stored.count(item))
                out[item] = Held::Stored;
            else if (acknowledgedContents_.count(item))
                out[item] = Held::Acknowledged;
        }
    });
    return out;
}

// Drops the remembered contents that are not in `keep`: {a, b, c} with keep {b, d} leaves {b}, and
// d is not added. The set has no size limit of its own, so it shrinks only through this call; an
// empty `keep` clears it.
void ReduvoDataSenderIndex::forgetAcknowledgedContents(const std::vector<std::string>& keep) {
    indexMapQueue_->sync([&] {
        const std::set<std::string> kept(keep.begin(), keep.end());
        const size_t before = acknowledgedContents_.size();
        std::erase_if(acknowledgedContents_, [&](const std::string& item) { return !kept.count(item); });
        if (acknowledgedContents_.size() != before)
            saveStateLocked();
    });
}

// The flag has its own mutex, so reading it does not wait for the queue, which may be busy writing
// the index.
bool ReduvoDataSenderIndex::sentReportSuccessfully() const {
    std::lock_guard lock(flagMutex_);
    return sentReportSuccessfully_;
}

// Changes memory only and does not mark the index dirty; the flag reaches the disk with the next
// save.
void ReduvoDataSenderIndex::setSentReportSuccessfully(bool sent) {
    std::lock_guard lock(flagMutex_);
    sentReportSuccessfully_ = sent;
}

} // namespace analytics
