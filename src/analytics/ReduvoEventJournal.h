#pragma once
// The write-ahead journal of logged events: a file of the agent folder mapped into memory, so
// that appending one event is a copy into the page cache that survives a kill of the process
// the moment the call returns, without a system call on the caller's thread. Every record
// carries a sequence number; the session queue marks each record applied once the session holds
// it, and the session's archive stores how far that went, so that a former session taken up at
// the next start replays exactly the records it does not hold yet. The callback report manager
// keeps a journal of its own in this form, for what its archive cannot take.
// Thread-safe: callers append from any thread; applying and compacting run on the session queue.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ValueFwd.h"

namespace analytics {

class ReduvoEventJournal {
public:
    struct Entry {
        int64_t seq = 0;
        std::string name;
        std::shared_ptr<const plat::Value> parameters;
        bool timed = false;
        double time = 0;           // seconds since 1970, when it was logged
        bool forecastKept = false; // answered 1 to its caller (not stored)
    };
    // What a session's archive holds: every record up to `upTo`, and these beyond it.
    struct Applied {
        int64_t upTo = 0;
        std::set<int64_t> beyond;
        bool contains(int64_t seq) const { return seq <= upTo || beyond.count(seq) > 0; }
    };

    static ReduvoEventJournal& shared();

    // Maps `path` (again after another path or close()); the records found there were left by a
    // former process: they count as applied here and are read through leftovers().
    bool open(const std::string& path);
    void close();
    bool isOpen() const;
    const std::string& path() const { return path_; }

    // Appends one event; answers its sequence number, or 0 when nothing could be written.
    int64_t append(const std::string& name, const plat::Value* parameters, bool timed, double time);
    // The records that `applied` (a session archive's) does not hold, in order: those of the
    // former process and those applied here since.
    std::vector<Entry> leftovers(const Applied& applied);
    // The records a former process left, in order (none once they are compacted away).
    std::vector<Entry> formerProcessRecords();
    void markApplied(int64_t seq);
    Applied applied() const;
    // Drops the records `stored` (an archive just written) holds: none of them is read again. The
    // rest move to the front when that is worth a copy.
    void compact(const Applied& stored);
    size_t bytesInUse() const;

    ReduvoEventJournal();
    ~ReduvoEventJournal();

private:
    bool mapLocked(size_t capacity);
    void unmapLocked();
    std::vector<Entry> readLocked(size_t* end) const;
    size_t startLocked() const;
    void setStartLocked(size_t start);
    void compactLocked(const Applied& stored, size_t minRelocation); // sound records; *end after the last

    mutable std::mutex mutex_;
    std::string path_;
    int fd_ = -1;
    unsigned char* map_ = nullptr;
    size_t capacity_ = 0;
    size_t end_ = 0; // where the next record goes
    int64_t nextSeq_ = 1;
    int64_t leftoverEnd_ = 0; // the last record of the former process
    Applied applied_;
    std::string payload_;
    std::vector<uint8_t> packed_;
};

} // namespace analytics
