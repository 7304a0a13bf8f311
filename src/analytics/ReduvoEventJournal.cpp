#include "analytics/ReduvoEventJournal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "analytics/ReduvoUtil.h"
#include "platform/Paths.h"
#include "platform/StoredFile.h"
#include "platform/Value.h"

namespace analytics {

namespace {

// File: the magic, the first sequence number of the records (so numbers go on rising after the
// file was emptied), the offset where the records start (moved only while they are compacted),
// then records. A record: payload length, CRC-32 of the payload, payload. The length is stored
// last, so a record whose copy a kill cut short reads as the end of the file.
constexpr char kMagic[8] = {'R', 'V', 'J', 'R', 'N', 'L', '0', '2'};
constexpr size_t kBaseAt = 8;
constexpr size_t kStartAt = 16;
constexpr size_t kHeader = 24;
constexpr size_t kRecordHeader = 8;
constexpr size_t kInitialCapacity = 64 * 1024;
constexpr uint32_t kMaxPayload = 16 * 1024 * 1024;
// The session takes the journal in every 256 KiB, so a larger file is outside damage: it is
// emptied rather than mapped (and zero-filled) whole at every start. Appends never grow past it.
constexpr size_t kMaxJournalBytes = 64 * 1024 * 1024;
constexpr size_t kMinRelocation = 16 * 1024; // held records worth dropping from a busy journal
// Sequence numbers start at 1 (0 means "not written") and stay far from overflowing: a file
// that says otherwise is damaged.
constexpr int64_t kMaxSeq = int64_t(1) << 62;

template <typename T> void put(std::string& out, T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <typename T> bool get(const unsigned char*& at, const unsigned char* end, T& v) {
    if (size_t(end - at) < sizeof v)
        return false;
    std::memcpy(&v, at, sizeof v);
    at += sizeof v;
    return true;
}

uint32_t crc(const unsigned char* data, size_t size) {
    return uint32_t(::crc32(::crc32(0L, Z_NULL, 0), data, uInt(size)));
}

bool soundSeq(int64_t seq) {
    return seq >= 1 && seq <= kMaxSeq;
}

bool decode(const unsigned char* at, const unsigned char* end, ReduvoEventJournal::Entry& e) {
    uint8_t timed = 0;
    uint32_t nameLength = 0, paramsLength = 0;
    if (!get(at, end, e.seq) || !soundSeq(e.seq) || !get(at, end, e.time) || !get(at, end, timed) ||
        !get(at, end, nameLength) || size_t(end - at) < nameLength)
        return false;
    e.timed = timed != 0;
    e.name.assign(reinterpret_cast<const char*>(at), nameLength);
    at += nameLength;
    if (!get(at, end, paramsLength) || size_t(end - at) != paramsLength)
        return false;
    if (paramsLength > 0) {
        auto params = plat::Value::from_msgpack(at, end, true, false);
        if (!params.is_object())
            return false;
        e.parameters = std::make_shared<const plat::Value>(std::move(params));
    }
    return true;
}

} // namespace

ReduvoEventJournal& ReduvoEventJournal::shared() {
    // Never destroyed: the session queue may still append while the process exits.
    static auto* journal = new ReduvoEventJournal();
    return *journal;
}

ReduvoEventJournal::ReduvoEventJournal() = default;

ReduvoEventJournal::~ReduvoEventJournal() {
    close();
}

bool ReduvoEventJournal::isOpen() const {
    std::lock_guard lock(mutex_);
    return map_ != nullptr;
}

void ReduvoEventJournal::unmapLocked() {
    if (map_)
        ::munmap(map_, capacity_);
    map_ = nullptr;
    capacity_ = 0;
}

bool ReduvoEventJournal::mapLocked(size_t capacity) {
    unmapLocked();
    // Blocks are reserved before they are mapped: a full disk must fail here, not as a bus
    // error in the middle of an append.
    int rc = ::posix_fallocate(fd_, 0, off_t(capacity));
    if (rc == EOPNOTSUPP || rc == EINVAL)
        rc = ::ftruncate(fd_, off_t(capacity)) == 0 ? 0 : errno;
    if (rc != 0) {
        ReduvoUtil::log(1, "Reduvo: event journal [%s] not grown (%s)", path_.c_str(), std::strerror(rc));
        return false;
    }
    void* m = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED) {
        ReduvoUtil::log(1, "Reduvo: event journal [%s] not mapped (%s)", path_.c_str(), std::strerror(errno));
        return false;
    }
    map_ = static_cast<unsigned char*>(m);
    capacity_ = capacity;
    return true;
}

bool ReduvoEventJournal::open(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (map_ && path == path_) {
        // Still the file at that path (a folder wiped under us leaves the mapping on a file
        // nobody will read again).
        struct stat onDisk {
        }, mapped{};
        if (::stat(path.c_str(), &onDisk) == 0 && ::fstat(fd_, &mapped) == 0 &&
            onDisk.st_ino == mapped.st_ino && onDisk.st_dev == mapped.st_dev)
            return true;
    }
    unmapLocked();
    if (fd_ >= 0)
        ::close(fd_);
    path_ = path;
    applied_ = Applied{};
    // Private like every folder of the game's data, whatever the umask.
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0)
        plat::Paths::createDirectories(path.substr(0, slash));
    // Whatever stands there that is no file this process can map (a FIFO, a device, a file no
    // one may open) is set aside once and a new journal made in its place.
    std::string why;
    fd_ = plat::StoredFile::openForUpdate(path, "Reduvo", "event journal", &why);
    if (fd_ < 0) {
        ReduvoUtil::log(1, "Reduvo: event journal [%s] not opened (%s)", path.c_str(), why.c_str());
        return false;
    }
    struct stat st {};
    size_t size = ::fstat(fd_, &st) == 0 ? size_t(st.st_size) : 0;
    if (size > kMaxJournalBytes) {
        ReduvoUtil::log(1, "Reduvo: event journal [%s] holds %zu bytes, more than %zu: emptied unread",
                        path.c_str(), size, kMaxJournalBytes);
        if (::ftruncate(fd_, 0) != 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        size = 0;
    }
    if (!mapLocked(std::max(kInitialCapacity, size)))
        return false;
    int64_t base = 1;
    if (size < kHeader || std::memcmp(map_, kMagic, sizeof kMagic) != 0) {
        // Not ours (or new): start it afresh.
        std::memset(map_, 0, capacity_);
        std::memcpy(map_, kMagic, sizeof kMagic);
        std::memcpy(map_ + kBaseAt, &base, sizeof base);
        setStartLocked(kHeader);
    } else {
        std::memcpy(&base, map_ + kBaseAt, sizeof base);
        if (!soundSeq(base)) {
            // A damaged first number (0 would read as "not written", a huge one overflow):
            // numbering starts again above the records found.
            base = 1;
            std::memcpy(map_ + kBaseAt, &base, sizeof base);
        }
    }
    int64_t last = base - 1;
    for (const Entry& e : readLocked(&end_))
        last = std::max(last, e.seq);
    // Whatever follows the last sound record is a cut-short copy or garbage: cleared, so that
    // no old bytes ever read as part of a new record.
    std::memset(map_ + end_, 0, capacity_ - end_);
    leftoverEnd_ = last;
    nextSeq_ = std::max(base, last + 1);
    applied_.upTo = nextSeq_ - 1;
    return true;
}

void ReduvoEventJournal::close() {
    std::lock_guard lock(mutex_);
    unmapLocked();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    path_.clear();
    end_ = 0;
    nextSeq_ = 1;
    leftoverEnd_ = 0;
    applied_ = Applied{};
}

std::vector<ReduvoEventJournal::Entry> ReduvoEventJournal::readLocked(size_t* end) const {
    std::vector<Entry> out;
    size_t at = startLocked();
    while (map_ && at + kRecordHeader <= capacity_) {
        uint32_t length = 0, sum = 0;
        std::memcpy(&length, map_ + at, 4);
        std::memcpy(&sum, map_ + at + 4, 4);
        if (length == 0 || length > kMaxPayload || length > capacity_ - at - kRecordHeader)
            break;
        const unsigned char* payload = map_ + at + kRecordHeader;
        Entry e;
        if (crc(payload, length) != sum || !decode(payload, payload + length, e))
            break;
        out.push_back(std::move(e));
        at += kRecordHeader + length;
    }
    if (end)
        *end = at;
    return out;
}

int64_t ReduvoEventJournal::append(const std::string& name, const plat::Value* parameters, bool timed,
                                   double time) {
    std::lock_guard lock(mutex_);
    if (!map_)
        return 0;
    // Buffers kept between calls (under the lock): no allocation on the caller's path once warm.
    std::string& payload = payload_;
    std::vector<uint8_t>& packed = packed_;
    packed.clear();
    if (parameters && parameters->is_object() && !parameters->empty())
        plat::Value::to_msgpack(*parameters, packed);
    const int64_t seq = nextSeq_;
    payload.clear();
    put(payload, seq);
    put(payload, time);
    put(payload, uint8_t(timed ? 1 : 0));
    put(payload, uint32_t(name.size()));
    payload += name;
    put(payload, uint32_t(packed.size()));
    payload.append(reinterpret_cast<const char*>(packed.data()), packed.size());
    if (payload.size() > kMaxPayload)
        return 0;
    const size_t need = end_ + kRecordHeader + payload.size() + kRecordHeader; // room for the end mark
    if (need > capacity_) {
        size_t grown = capacity_;
        while (grown < need)
            grown *= 2;
        if (need > kMaxJournalBytes || !mapLocked(std::min(grown, kMaxJournalBytes)))
            return 0;
    }
    unsigned char* at = map_ + end_;
    uint32_t sum = crc(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    std::memcpy(at + 4, &sum, 4);
    std::memcpy(at + kRecordHeader, payload.data(), payload.size());
    uint32_t length = uint32_t(payload.size());
    __atomic_store_n(reinterpret_cast<uint32_t*>(at), length, __ATOMIC_RELEASE);
    end_ += kRecordHeader + payload.size();
    ++nextSeq_;
    return seq;
}

std::vector<ReduvoEventJournal::Entry> ReduvoEventJournal::leftovers(const Applied& applied) {
    std::lock_guard lock(mutex_);
    if (!map_)
        return {};
    size_t end = 0;
    std::vector<Entry> records = readLocked(&end);
    // Records this process did not write (another run of the agent on the same folder since the
    // mapping was made) are a former process's too, once nothing of ours is on its way.
    const bool idle = applied_.upTo == nextSeq_ - 1 && applied_.beyond.empty();
    if (idle && !records.empty() && records.back().seq >= nextSeq_) {
        leftoverEnd_ = records.back().seq;
        nextSeq_ = leftoverEnd_ + 1;
        applied_.upTo = leftoverEnd_;
        end_ = end;
    }
    std::vector<Entry> out;
    for (Entry& e : records)
        // Left by a former process, or applied to a session of this one; never a record still
        // on its way to the session being created.
        if (!applied.contains(e.seq) && (e.seq <= leftoverEnd_ || applied_.contains(e.seq)))
            out.push_back(std::move(e));
    return out;
}

std::vector<ReduvoEventJournal::Entry> ReduvoEventJournal::formerProcessRecords() {
    std::lock_guard lock(mutex_);
    if (!map_)
        return {};
    std::vector<Entry> records = readLocked(nullptr);
    std::erase_if(records, [&](const Entry& e) { return e.seq > leftoverEnd_; });
    return records;
}

void ReduvoEventJournal::markApplied(int64_t seq) {
    std::lock_guard lock(mutex_);
    if (seq <= applied_.upTo)
        return;
    if (seq != applied_.upTo + 1) {
        applied_.beyond.insert(seq);
        return;
    }
    applied_.upTo = seq;
    while (!applied_.beyond.empty() && *applied_.beyond.begin() == applied_.upTo + 1) {
        applied_.beyond.erase(applied_.beyond.begin());
        ++applied_.upTo;
    }
}

ReduvoEventJournal::Applied ReduvoEventJournal::applied() const {
    std::lock_guard lock(mutex_);
    return applied_;
}

size_t ReduvoEventJournal::startLocked() const {
    uint64_t start = 0;
    std::memcpy(&start, map_ + kStartAt, sizeof start);
    return start >= kHeader && start < capacity_ ? size_t(start) : kHeader;
}

void ReduvoEventJournal::setStartLocked(size_t start) {
    __atomic_store_n(reinterpret_cast<uint64_t*>(map_ + kStartAt), uint64_t(start), __ATOMIC_RELEASE);
}

size_t ReduvoEventJournal::bytesInUse() const {
    std::lock_guard lock(mutex_);
    return map_ ? end_ - kHeader : 0;
}

void ReduvoEventJournal::compact(const Applied& stored) {
    std::lock_guard lock(mutex_);
    compactLocked(stored, kMinRelocation);
}

void ReduvoEventJournal::compactLocked(const Applied& stored, size_t minRelocation) {
    if (!map_)
        return;
    // The first record the archive does not hold: everything before it can go.
    size_t at = startLocked(), tail = end_;
    while (at + kRecordHeader <= end_) {
        uint32_t length = 0;
        int64_t seq = 0;
        std::memcpy(&length, map_ + at, 4);
        if (length < sizeof seq || length > end_ - at - kRecordHeader)
            break;
        std::memcpy(&seq, map_ + at + kRecordHeader, sizeof seq);
        if (!stored.contains(seq)) {
            tail = at;
            break;
        }
        at += kRecordHeader + length;
    }
    if (tail == end_) {
        if (end_ == kHeader && startLocked() == kHeader)
            return;
        std::memcpy(map_ + kBaseAt, &nextSeq_, sizeof nextSeq_);
        std::memset(map_ + kHeader, 0, end_ - kHeader);
        setStartLocked(kHeader);
        end_ = kHeader;
        return;
    }
    const size_t tailLength = end_ - tail;
    if (tail - kHeader < std::max(tailLength + kRecordHeader, minRelocation)) {
        // Would overlap, or not worth the copy: the held records are dropped where they lie, so
        // that none reads as a leftover once the archive holding them is gone.
        setStartLocked(tail);
        return;
    }
    // The records start at the tail while it is copied to the front, so a kill at any moment
    // leaves one sound copy to read.
    setStartLocked(tail);
    std::memcpy(map_ + kHeader, map_ + tail, tailLength);
    std::memset(map_ + kHeader + tailLength, 0, kRecordHeader);
    setStartLocked(kHeader);
    std::memset(map_ + kHeader + tailLength, 0, end_ - kHeader - tailLength);
    end_ = kHeader + tailLength;
}

} // namespace analytics
