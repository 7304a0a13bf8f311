// Event journals from anywhere (a damaged disk, another build, a forged file): opening one and
// reading its records back never crashes or reads past the mapping, and the journal goes on
// working on top of what it found: a new event gets a number above every number it read, is
// read back, and survives compaction of the rest. The first input byte chooses whether the
// records' checksums are made right first, so the record decoder itself is reached.
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "analytics/ReduvoEventJournal.h"
#include "platform/Value.h"

namespace {

constexpr size_t kStartAt = 16;
constexpr size_t kHeader = 24;

// Walks the records from the header's start and writes each one's CRC-32 over its payload.
void repairChecksums(std::string& file) {
    if (file.size() < kHeader)
        return;
    uint64_t start = 0;
    std::memcpy(&start, file.data() + kStartAt, sizeof start);
    size_t at = start >= kHeader && start < file.size() ? size_t(start) : kHeader;
    while (at + 8 <= file.size()) {
        uint32_t length = 0;
        std::memcpy(&length, file.data() + at, 4);
        if (length == 0 || length > file.size() - at - 8)
            break;
        const uint32_t sum = uint32_t(
            ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(file.data() + at + 8), length));
        std::memcpy(file.data() + at + 4, &sum, 4);
        at += 8 + length;
    }
}

const std::string& journalPath() {
    static const std::string path = [] {
        char folder[] = "/tmp/fuzz_event_journal.XXXXXX";
        if (!::mkdtemp(folder))
            std::abort();
        return std::string(folder) + "/events.journal";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        repairChecksums(file);
    const std::string& path = journalPath();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file;

    analytics::ReduvoEventJournal journal;
    if (!journal.open(path))
        std::abort();
    int64_t highest = 0;
    for (const auto& e : journal.leftovers(analytics::ReduvoEventJournal::Applied{}))
        highest = std::max(highest, e.seq);
    const plat::Value parameters = {{"level", 3}, {"name", "fuzz"}};
    const int64_t seq = journal.append("after", &parameters, false, 1.5);
    if (seq != 0) {
        if (seq <= highest)
            std::abort();
        journal.markApplied(seq);
        bool found = false;
        for (const auto& e : journal.leftovers(analytics::ReduvoEventJournal::Applied{}))
            found =
                found || (e.seq == seq && e.name == "after" && e.parameters && *e.parameters == parameters);
        if (!found)
            std::abort();
        // The archive holds everything but the new event: compaction must keep it.
        analytics::ReduvoEventJournal::Applied stored;
        stored.upTo = seq - 1;
        journal.compact(stored);
        found = false;
        for (const auto& e : journal.leftovers(analytics::ReduvoEventJournal::Applied{}))
            found = found || e.seq == seq;
        if (!found)
            std::abort();
    }
    journal.close();
    ::unlink(path.c_str());
    return 0;
}
