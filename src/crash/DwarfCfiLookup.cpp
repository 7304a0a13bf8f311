// Finding a pc's FDE through the binary search table of .eh_frame_hdr, or by walking .eh_frame, with
// the entry copied out of the task. While a report is written, copies and searches are remembered.
#include "crash/DwarfCfiInternal.h"

#include <atomic>
#include <cstring>

#include "crash/AsyncMemory.h"

namespace crash {

namespace {

// A slot of a cache that several threads may read while one of them rewrites it. Its sequence
// count is odd while a writer is inside; a reader keeps what it copied only when the count was
// even and the same before and after the copy. The words themselves are relaxed atomics, so a
// copy that overlaps a rewrite is discarded, never a data race.
template <size_t Words> class SharedSlot {
public:
    // Copies the slot's words to `out`. False while a writer is inside, or when one came and went
    // during the copy.
    bool load(uint64_t* out) const {
        const uint32_t before = sequence_.load(std::memory_order_acquire);
        if (before & 1)
            return false;
        for (size_t i = 0; i < Words; ++i)
            out[i] = words_[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        return sequence_.load(std::memory_order_relaxed) == before;
    }
    // Writes the first `count` words. Never waits: a slot another writer holds is left to it.
    bool store(const uint64_t* in, size_t count) {
        uint32_t sequence = sequence_.load(std::memory_order_relaxed);
        if ((sequence & 1) ||
            !sequence_.compare_exchange_strong(sequence, sequence + 1, std::memory_order_relaxed))
            return false;
        std::atomic_thread_fence(std::memory_order_release);
        for (size_t i = 0; i < count && i < Words; ++i)
            words_[i].store(in[i], std::memory_order_relaxed);
        sequence_.store(sequence + 2, std::memory_order_release);
        return true;
    }

private:
    std::atomic<uint32_t> sequence_{0};
    std::atomic<uint64_t> words_[Words] = {};
};

// Copies one CIE or FDE (length field included) into `buffer`. One read of what may be the whole
// entry (never past `limit`, the end of the image), a second only for a longer entry.
int copy_entry(rvcrash_async_task_t task, uint64_t address, uint64_t limit, uint8_t* buffer, size_t capacity,
               rvcrash_async_dwarf_view* view) {
    if (address >= limit)
        return RVCRASH_EINVAL;
    constexpr size_t kFirstRead = 256;
    const size_t first = limit - address < kFirstRead ? static_cast<size_t>(limit - address) : kFirstRead;
    if (first < 4 || rvcrash_async_task_memcpy(task, address, 0, buffer, first) != RVCRASH_ESUCCESS)
        return RVCRASH_EINVAL;
    uint64_t total;
    if (const int err = entry_total_size(buffer, first, capacity, &total))
        return err;
    if (total > limit - address)
        return RVCRASH_EINVAL;
    if (total > first && rvcrash_async_task_memcpy(task, address, static_cast<int64_t>(first), buffer + first,
                                                   total - first) != RVCRASH_ESUCCESS)
        return RVCRASH_EINVAL;
    *view = rvcrash_async_dwarf_view{address, buffer, total};
    return RVCRASH_ESUCCESS;
}

// The FDEs and CIEs of one report already copied out of the task, by address: short ones only
// (most are), kept while table searches are remembered (rvcrash_async_dwarf_lookups_begin). A
// slot's words: the address, the limit, the length (0: free) and the bytes.
constexpr size_t kCopiedBytes = 256;
constexpr size_t kCopiedWords = 3 + kCopiedBytes / 8;
constexpr size_t kCopiedEntries = 64;
SharedSlot<kCopiedWords> g_copied_entries[kCopiedEntries];
std::atomic<bool> g_copied_entries_on{false};

// copy_entry, through the entries already copied this report.
int copy_entry_once(rvcrash_async_task_t task, uint64_t address, uint64_t limit, uint8_t* buffer,
                    size_t capacity, rvcrash_async_dwarf_view* view) {
    SharedSlot<kCopiedWords>* slot = nullptr;
    if (g_copied_entries_on.load(std::memory_order_acquire)) {
        slot = &g_copied_entries[(address >> 3) % kCopiedEntries];
        uint64_t words[kCopiedWords];
        if (slot->load(words) && words[2] != 0 && words[0] == address && words[1] == limit &&
            words[2] <= capacity) {
            rvcrash_async_memcpy(buffer, words + 3, words[2]);
            *view = rvcrash_async_dwarf_view{address, buffer, words[2]};
            return RVCRASH_ESUCCESS;
        }
    }
    const int err = copy_entry(task, address, limit, buffer, capacity, view);
    if (slot && err == RVCRASH_ESUCCESS && view->length <= kCopiedBytes) {
        uint64_t words[kCopiedWords] = {address, limit, view->length};
        rvcrash_async_memcpy(words + 3, buffer, view->length);
        slot->store(words, 3 + (view->length + 7) / 8);
    }
    return err;
}

} // namespace

int rvcrash_async_dwarf_entry_load(rvcrash_async_dwarf_entry* entry, uint64_t fde_address, uint64_t limit) {
    const rvcrash_async_task_t task = rvcrash_async_task_self();
    const gnu_ehptr_reader reader;
    int err = copy_entry_once(task, fde_address, limit, entry->fde_bytes, sizeof(entry->fde_bytes),
                              &entry->fde_view);
    if (err != RVCRASH_ESUCCESS)
        return err;
    uint64_t cie_address;
    if ((err = rvcrash_async_dwarf_fde_cie_address(&entry->fde_view, 0, false, &cie_address)))
        return err;
    if ((err = copy_entry_once(task, cie_address, limit, entry->cie_bytes, sizeof(entry->cie_bytes),
                               &entry->cie_view)))
        return err;
    if ((err = rvcrash_async_dwarf_cie_info_init(&entry->cie, &entry->cie_view, &reader, 0, false)))
        return err;
    return rvcrash_async_dwarf_fde_info_init(&entry->fde, &entry->cie, &entry->fde_view, &reader, 0, false);
}

namespace {

// What the searches of one report found, by section and pc: a report's threads mostly wait in
// the same few functions, and each search costs a dozen checked reads (a walk of a section, many
// more). Only while a report is written, since only then can no image come or go. A slot's words:
// the section (its header's or its own address), the pc, the FDE's address (0: none covers pc),
// and 1 when the slot holds a search.
constexpr size_t kFdeLookupWords = 4;
constexpr size_t kFdeLookups = 256;
SharedSlot<kFdeLookupWords> g_fde_lookups[kFdeLookups];
std::atomic<bool> g_fde_lookups_on{false};

int find_fde_in_table(uint64_t hdr_address, uint64_t limit, uint64_t pc, rvcrash_async_dwarf_entry* entry);
void forget_kept_eh_frames();
int find_fde_in_section(uint64_t address, uint64_t size, uint64_t limit, uint64_t pc,
                        rvcrash_async_dwarf_entry* entry);

// The entry at fde_address when it covers pc.
int load_covering(uint64_t fde_address, uint64_t limit, uint64_t pc, rvcrash_async_dwarf_entry* entry) {
    const int err = rvcrash_async_dwarf_entry_load(entry, fde_address, limit);
    if (err != RVCRASH_ESUCCESS)
        return err;
    return entry->fde.pc_start <= pc && pc < entry->fde.pc_end ? RVCRASH_ESUCCESS : RVCRASH_ENOTFOUND;
}

// search(), or what it found for the same section and pc earlier in the report.
template <class Search>
int remembered(uint64_t section, uint64_t limit, uint64_t pc, rvcrash_async_dwarf_entry* entry,
               Search&& search) {
    SharedSlot<kFdeLookupWords>* slot = nullptr;
    if (g_fde_lookups_on.load(std::memory_order_acquire)) {
        slot = &g_fde_lookups[((pc >> 2) ^ (section >> 12)) % kFdeLookups];
        uint64_t words[kFdeLookupWords];
        if (slot->load(words) && words[3] == 1 && words[0] == section && words[1] == pc)
            return words[2] == 0 ? RVCRASH_ENOTFOUND : load_covering(words[2], limit, pc, entry);
    }
    const int result = search();
    if (slot && (result == RVCRASH_ESUCCESS || result == RVCRASH_ENOTFOUND)) {
        const uint64_t words[kFdeLookupWords] = {section, pc,
                                                 result == RVCRASH_ESUCCESS ? entry->fde_view.address : 0, 1};
        slot->store(words, kFdeLookupWords);
    }
    return result;
}

} // namespace

void rvcrash_async_dwarf_lookups_begin() {
    const uint64_t no_search[kFdeLookupWords] = {};
    for (SharedSlot<kFdeLookupWords>& slot : g_fde_lookups)
        slot.store(no_search, kFdeLookupWords);
    const uint64_t no_entry[kCopiedWords] = {};
    for (SharedSlot<kCopiedWords>& slot : g_copied_entries)
        slot.store(no_entry, 3);
    g_fde_lookups_on.store(true, std::memory_order_release);
    g_copied_entries_on.store(true, std::memory_order_release);
    rvcrash_async_dwarf_debug_frames_begin();
}

void rvcrash_async_dwarf_lookups_end() {
    g_fde_lookups_on.store(false, std::memory_order_release);
    g_copied_entries_on.store(false, std::memory_order_release);
    if (rvcrash_async_dwarf_report_thread())
        forget_kept_eh_frames();
    rvcrash_async_dwarf_debug_frames_end();
}

int rvcrash_async_dwarf_find_fde_eh_frame_hdr(uint64_t hdr_address, uint64_t limit, uint64_t pc,
                                              rvcrash_async_dwarf_entry* entry) {
    return remembered(hdr_address, limit, pc, entry,
                      [&] { return find_fde_in_table(hdr_address, limit, pc, entry); });
}

int rvcrash_async_dwarf_find_fde_eh_frame(uint64_t address, uint64_t size, uint64_t limit, uint64_t pc,
                                          rvcrash_async_dwarf_entry* entry) {
    return remembered(address, limit, pc, entry,
                      [&] { return find_fde_in_section(address, size, limit, pc, entry); });
}

namespace {
int find_fde_in_table(uint64_t hdr_address, uint64_t limit, uint64_t pc, rvcrash_async_dwarf_entry* entry) {
    const rvcrash_async_task_t task = rvcrash_async_task_self();
    // version, eh_frame_ptr encoding, fde_count encoding, table encoding, then the two values
    uint8_t head[4 + 16];
    if (hdr_address >= limit || limit - hdr_address < sizeof(head) ||
        rvcrash_async_task_memcpy(task, hdr_address, 0, head, sizeof(head)) != RVCRASH_ESUCCESS ||
        head[0] != 1)
        return RVCRASH_EINVAL;
    // The table is searchable only with data-relative 4-byte entries.
    if (head[2] == DW_EH_PE_omit || head[3] != (DW_EH_PE_datarel | 0x0b))
        return RVCRASH_ENOTSUP;
    const rvcrash_async_dwarf_view hdr{hdr_address, head, sizeof(head)};
    gnu_ehptr_reader reader;
    reader.has_data_base = true;
    reader.data_base = hdr_address;
    uint64_t eh_frame_address, count, size;
    if (reader.read(&hdr, 4, head[1], &eh_frame_address, &size) != RVCRASH_ESUCCESS)
        return RVCRASH_EINVAL;
    uint64_t pos = 4 + size;
    if (reader.read(&hdr, pos, head[2], &count, &size) != RVCRASH_ESUCCESS)
        return RVCRASH_EINVAL;
    pos += size;
    const uint64_t table = hdr_address + pos;
    if (count == 0)
        return RVCRASH_ENOTFOUND;
    if (table >= limit || count > (limit - table) / 8)
        return RVCRASH_EINVAL;

    // Table values count from the header; one reaching past either end of the address space
    // makes the table malformed.
    bool malformed = false;
    auto location = [&](int32_t value) {
        uint64_t address = 0;
        if (!rvcrash_async_address_apply_offset(hdr_address, value, &address))
            malformed = true;
        return address;
    };
    // The last entry whose initial location is at most pc: probe the table until the range is
    // small, then search one copied window of it.
    constexpr uint64_t kWindow = 256;
    uint64_t low = 0, high = count;
    while (high - low > kWindow) {
        const uint64_t mid = low + (high - low) / 2;
        int32_t e[2];
        if (rvcrash_async_task_memcpy(task, table, static_cast<int64_t>(mid * 8), e, 8) != RVCRASH_ESUCCESS)
            return RVCRASH_EINVAL;
        if (location(e[0]) <= pc)
            low = mid;
        else
            high = mid;
        if (malformed)
            return RVCRASH_EINVAL;
    }
    int32_t window[kWindow * 2];
    if (rvcrash_async_task_memcpy(task, table, static_cast<int64_t>(low * 8), window, (high - low) * 8) !=
        RVCRASH_ESUCCESS)
        return RVCRASH_EINVAL;
    uint64_t found = 0;
    for (uint64_t i = 1; i < high - low && location(window[i * 2]) <= pc; ++i)
        found = i;
    const uint64_t fde_address = location(window[found * 2 + 1]);
    const uint64_t start = location(window[found * 2]);
    if (malformed)
        return RVCRASH_EINVAL;
    if (pc < start || fde_address < eh_frame_address || fde_address >= limit)
        return RVCRASH_ENOTFOUND;
    return load_covering(fde_address, limit, pc, entry);
}

// A section without a table of its own, copied and indexed once for the report in progress, on
// the thread that began its lookups: a report looks many frames up in one library, and each copy
// and walk of the section would cost a mapping of its own.
struct KeptEhFrame {
    uint64_t address;
    uint64_t size;
    uint64_t limit;
    int error; // what every lookup in it answers, when not 0
    rvcrash_async_mobject copy;
    rvcrash_async_dwarf_fde_index index;
};
constexpr size_t kKeptEhFrames = 8;
KeptEhFrame g_kept_eh_frames[kKeptEhFrames];
size_t g_kept_eh_frame_count = 0;
size_t g_kept_eh_frame_next = 0;

// The copy's view: the section's task address over the local bytes.
rvcrash_async_dwarf_view copied_view(const rvcrash_async_mobject* copy, uint64_t address, uint64_t size) {
    return rvcrash_async_dwarf_view{address,
                                    static_cast<const uint8_t*>(rvcrash_async_mobject_remap_address(
                                        copy, address, 0, static_cast<size_t>(size))),
                                    size};
}

void forget_eh_frame(KeptEhFrame* kept) {
    rvcrash_async_mobject_free(&kept->copy);
    rvcrash_async_dwarf_fde_index_free(&kept->index);
    *kept = KeptEhFrame{};
}

const KeptEhFrame* kept_eh_frame(uint64_t address, uint64_t size, uint64_t limit) {
    for (size_t i = 0; i < g_kept_eh_frame_count; ++i) {
        const KeptEhFrame& k = g_kept_eh_frames[i];
        if (k.address == address && k.size == size && k.limit == limit)
            return &k;
    }
    KeptEhFrame* slot;
    if (g_kept_eh_frame_count < kKeptEhFrames) {
        slot = &g_kept_eh_frames[g_kept_eh_frame_count++];
    } else {
        slot = &g_kept_eh_frames[g_kept_eh_frame_next];
        g_kept_eh_frame_next = (g_kept_eh_frame_next + 1) % kKeptEhFrames;
        forget_eh_frame(slot);
    }
    *slot = KeptEhFrame{address, size, limit, RVCRASH_ESUCCESS, {}, {}};
    if (rvcrash_async_mobject_init(&slot->copy, rvcrash_async_task_self(), address, static_cast<size_t>(size),
                                   true) != RVCRASH_ESUCCESS) {
        slot->error = RVCRASH_EINVAL;
        return slot;
    }
    const rvcrash_async_dwarf_view view = copied_view(&slot->copy, address, size);
    const gnu_ehptr_reader reader;
    if (rvcrash_async_dwarf_fde_index_build(&view, &reader, false, &slot->index) != RVCRASH_ESUCCESS)
        slot->error = RVCRASH_EINTERNAL;
    return slot;
}

void forget_kept_eh_frames() {
    for (size_t i = 0; i < g_kept_eh_frame_count; ++i)
        forget_eh_frame(&g_kept_eh_frames[i]);
    g_kept_eh_frame_count = 0;
    g_kept_eh_frame_next = 0;
}

// The section is copied once into a private mapping and walked from its start (during a report,
// through its index); the FDE found is then loaded as one the table names.
int find_fde_in_section(uint64_t address, uint64_t size, uint64_t limit, uint64_t pc,
                        rvcrash_async_dwarf_entry* entry) {
    constexpr uint64_t kMaxSection = 64ull << 20;
    if (size == 0 || address >= limit || size > limit - address)
        return RVCRASH_EINVAL;
    if (size > kMaxSection)
        return RVCRASH_ENOTSUP;
    if (rvcrash_async_dwarf_report_thread()) {
        const KeptEhFrame* kept = kept_eh_frame(address, size, limit);
        if (kept->error != RVCRASH_ESUCCESS)
            return kept->error;
        uint64_t offset = 0;
        const int err = rvcrash_async_dwarf_fde_index_find(&kept->index, pc, &offset);
        return err != RVCRASH_ESUCCESS ? err : load_covering(address + offset, limit, pc, entry);
    }
    rvcrash_async_mobject section;
    if (rvcrash_async_mobject_init(&section, rvcrash_async_task_self(), address, static_cast<size_t>(size),
                                   true) != RVCRASH_ESUCCESS)
        return RVCRASH_EINVAL;
    const rvcrash_async_dwarf_view view = copied_view(&section, address, size);
    const gnu_ehptr_reader reader;
    rvcrash_async_dwarf_fde_info fde;
    rvcrash_async_dwarf_cie_info cie;
    const int err = rvcrash_async_dwarf_find_fde_linear(&view, &reader, false, pc, &fde, &cie);
    rvcrash_async_mobject_free(&section);
    if (err != RVCRASH_ESUCCESS)
        return err;
    return load_covering(address + fde.entry_offset, limit, pc, entry);
}

} // namespace

} // namespace crash
