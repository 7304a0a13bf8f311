// Finding a pc's FDE through the binary search table of .eh_frame_hdr, with the entry copied out of
// the task. While a report is written, copies and searches are remembered.
#include "crash/DwarfCfiInternal.h"

#include <atomic>
#include <cstring>

#include "crash/AsyncMemory.h"

namespace crash {

namespace {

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
    uint32_t len32;
    rvcrash_async_memcpy(&len32, buffer, 4);
    uint64_t total;
    if (len32 == 0xffffffffu) {
        if (first < 12)
            return RVCRASH_EINVAL;
        uint64_t len64;
        rvcrash_async_memcpy(&len64, buffer + 4, 8);
        if (len64 > capacity - 12)
            return RVCRASH_ENOTSUP;
        total = 12 + len64;
    } else {
        if (len32 > capacity - 4)
            return RVCRASH_ENOTSUP;
        total = 4 + uint64_t{len32};
    }
    if (total > limit - address)
        return RVCRASH_EINVAL;
    if (total > first && rvcrash_async_task_memcpy(task, address, static_cast<int64_t>(first), buffer + first,
                                                   total - first) != RVCRASH_ESUCCESS)
        return RVCRASH_EINVAL;
    *view = rvcrash_async_dwarf_view{address, buffer, total};
    return RVCRASH_ESUCCESS;
}

// The FDEs and CIEs of one report already copied out of the task, by address: short ones only
// (most are), kept while table searches are remembered (rvcrash_async_dwarf_lookups_begin).
struct CopiedEntry {
    static constexpr size_t kBytes = 256;
    uint64_t address;
    uint64_t limit;
    uint64_t length; // 0: free
    uint8_t bytes[kBytes];
};
constexpr size_t kCopiedEntries = 64;
CopiedEntry g_copied_entries[kCopiedEntries];
std::atomic<bool> g_copied_entries_on{false};

// copy_entry, through the entries already copied this report.
int copy_entry_once(rvcrash_async_task_t task, uint64_t address, uint64_t limit, uint8_t* buffer,
                    size_t capacity, rvcrash_async_dwarf_view* view) {
    CopiedEntry* slot = nullptr;
    if (g_copied_entries_on.load(std::memory_order_relaxed)) {
        slot = &g_copied_entries[(address >> 3) % kCopiedEntries];
        if (slot->length != 0 && slot->address == address && slot->limit == limit &&
            slot->length <= capacity) {
            rvcrash_async_memcpy(buffer, slot->bytes, slot->length);
            *view = rvcrash_async_dwarf_view{address, buffer, slot->length};
            return RVCRASH_ESUCCESS;
        }
    }
    const int err = copy_entry(task, address, limit, buffer, capacity, view);
    if (slot && err == RVCRASH_ESUCCESS && view->length <= CopiedEntry::kBytes) {
        slot->address = address;
        slot->limit = limit;
        slot->length = view->length;
        rvcrash_async_memcpy(slot->bytes, buffer, view->length);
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

// What the table searches of one report found, by pc: a report's threads mostly wait in the
// same few functions, and each search costs a dozen checked reads. Only while a report is
// written (by one thread at a time), since only then can no image come or go.
struct FdeLookup {
    uint64_t hdr_address;
    uint64_t pc;
    uint64_t fde_address; // 0: no entry covers pc
    bool valid;
};
constexpr size_t kFdeLookups = 256;
FdeLookup g_fde_lookups[kFdeLookups];
std::atomic<bool> g_fde_lookups_on{false};

int find_fde_in_table(uint64_t hdr_address, uint64_t limit, uint64_t pc, rvcrash_async_dwarf_entry* entry);

FdeLookup* fde_lookup_slot(uint64_t hdr_address, uint64_t pc) {
    if (!g_fde_lookups_on.load(std::memory_order_relaxed))
        return nullptr;
    return &g_fde_lookups[((pc >> 2) ^ (hdr_address >> 12)) % kFdeLookups];
}

} // namespace

void rvcrash_async_dwarf_lookups_begin() {
    for (FdeLookup& l : g_fde_lookups)
        l.valid = false;
    for (CopiedEntry& e : g_copied_entries)
        e.length = 0;
    g_fde_lookups_on.store(true, std::memory_order_relaxed);
    g_copied_entries_on.store(true, std::memory_order_relaxed);
}

void rvcrash_async_dwarf_lookups_end() {
    g_fde_lookups_on.store(false, std::memory_order_relaxed);
    g_copied_entries_on.store(false, std::memory_order_relaxed);
}

int rvcrash_async_dwarf_find_fde_eh_frame_hdr(uint64_t hdr_address, uint64_t limit, uint64_t pc,
                                              rvcrash_async_dwarf_entry* entry) {
    FdeLookup* slot = fde_lookup_slot(hdr_address, pc);
    if (slot && slot->valid && slot->hdr_address == hdr_address && slot->pc == pc) {
        if (slot->fde_address == 0)
            return RVCRASH_ENOTFOUND;
        const int err = rvcrash_async_dwarf_entry_load(entry, slot->fde_address, limit);
        if (err != RVCRASH_ESUCCESS)
            return err;
        return entry->fde.pc_start <= pc && pc < entry->fde.pc_end ? RVCRASH_ESUCCESS : RVCRASH_ENOTFOUND;
    }
    const int result = find_fde_in_table(hdr_address, limit, pc, entry);
    if (slot && (result == RVCRASH_ESUCCESS || result == RVCRASH_ENOTFOUND)) {
        slot->hdr_address = hdr_address;
        slot->pc = pc;
        slot->fde_address = result == RVCRASH_ESUCCESS ? entry->fde_view.address : 0;
        slot->valid = true;
    }
    return result;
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
    const int err = rvcrash_async_dwarf_entry_load(entry, fde_address, limit);
    if (err != RVCRASH_ESUCCESS)
        return err;
    return entry->fde.pc_start <= pc && pc < entry->fde.pc_end ? RVCRASH_ESUCCESS : RVCRASH_ENOTFOUND;
}

} // namespace

} // namespace crash
