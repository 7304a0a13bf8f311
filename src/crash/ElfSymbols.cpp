/*
 * Finds the function symbol whose range holds an address in an ELF image and hands its start and
 * name to a callback. A Lookup pairs the sorted addresses with one Candidate each; the dynamic
 * table in memory is searched first, then the symbol table of the image's file, and consider keeps
 * the closest start across both. Names are read only for the winners, after both searches, so the
 * descriptor stays open until then and the two by-pc lookups close it. The batch lookup works in
 * static storage, so its calls must not overlap.
 */
#include "crash/ElfSymbols.h"

#include <elf.h>
#include <unistd.h>

#include "crash/ElfFile.h"
#include "crash/Error.h"

namespace crash {

namespace {

// The best symbol so far for one address. It keeps only where the name lies, since a later symbol
// may still replace it; read_name fetches the text when the search is over.
struct Candidate {
    bool found = false;
    uint64_t start = 0;
    // Where the name lives: a task address (dynamic table) or a file offset (.symtab).
    bool in_file = false;
    uint64_t name_address = 0;
    uint64_t name_limit = 0; // end of the string table
};

// Leaves out data symbols and imports, which another image defines (SHN_UNDEF). An STT_GNU_IFUNC
// symbol counts because its value is the address of resolver code in this image.
bool names_function(const Elf64_Sym& sym) {
    const unsigned type = ELF64_ST_TYPE(sym.st_info);
    return (type == STT_FUNC || type == STT_GNU_IFUNC) && sym.st_shndx != SHN_UNDEF && sym.st_value != 0;
}

// The addresses looked up, ascending, with the best symbol of each so far.
struct Lookup {
    // Must be sorted: consider finds its first address by binary search and stops at the first one
    // outside the symbol. `best[i]` belongs to `pcs[i]`.
    const uint64_t* pcs;
    Candidate* best;
    size_t count;
};

// Offers one symbol to every address its range holds: it wins where it starts later than the
// best so far.
void consider(const Elf64_Sym& sym, uint64_t bias, const Lookup& lookup, bool in_file, uint64_t strtab,
              uint64_t strtab_size) {
    // A name offset at or past the end of the string table would make the room computed in
    // read_name zero or wrap around.
    if (!names_function(sym) || sym.st_name >= strtab_size)
        return;
    const uint64_t start = sym.st_value + bias;
    // With pcs 0x1000, 0x1010 and 0x1040 and a symbol at 0x1008 of size 0x20, low ends at 1. Then
    // 0x1010 is inside (8 < 0x20), 0x1040 is not (0x38), and the loop below stops there.
    size_t low = 0, high = lookup.count; // the first address at or past start
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (lookup.pcs[mid] < start)
            low = mid + 1;
        else
            high = mid;
    }
    for (size_t i = low; i < lookup.count; ++i) {
        const uint64_t pc = lookup.pcs[i];
        // The search leaves only addresses at or past start, so the subtraction cannot wrap. A
        // symbol without a size names nothing but its exact start.
        const bool inside = sym.st_size > 0 ? pc - start < sym.st_size : pc == start;
        if (!inside)
            break;
        Candidate* best = &lookup.best[i];
        // Where ranges overlap, the later start is the tighter fit. On a tie the first symbol
        // offered stays, so a dynamic symbol keeps its place against a file symbol with the same
        // start.
        if (best->found && start <= best->start)
            continue;
        best->found = true;
        best->start = start;
        best->in_file = in_file;
        best->name_address = strtab + sym.st_name;
        best->name_limit = strtab + strtab_size;
    }
}

bool task_read(const rvcrash_async_image* image, uint64_t address, void* dest, size_t length) {
    return rvcrash_async_task_memcpy(image->task, address, 0, dest, length) == RVCRASH_ESUCCESS;
}

// Dynamic-section pointers are relocated by the loader on most systems but not all: a value
// outside the image is still a link-time address.
uint64_t dynamic_pointer(const rvcrash_async_image* image, uint64_t value) {
    // The window reaches 4 GiB past the text size, to take in tables that lie behind the code.
    // With header and bias both 0x7f0000000000, the value 0x7f0000000400 is returned as it is,
    // while 0x400 lies below the header and becomes 0x7f0000000400.
    if (value >= image->header_address && value - image->header_address < image->text_size + (1ull << 32))
        return value;
    return value + image->load_bias;
}

// Number of symbols behind a GNU hash table: one past the highest symbol any chain reaches.
bool gnu_hash_symbol_count(const rvcrash_async_image* image, uint64_t table, uint64_t* count) {
    uint32_t header[4]; // nbuckets, symoffset, bloom words, bloom shift
    if (!task_read(image, table, header, sizeof(header)) || header[0] == 0 || header[0] > (1u << 24))
        return false;
    // The buckets follow the 16-byte header and the 8-byte bloom words: with 2 bloom words they
    // start at table + 32.
    const uint64_t buckets = table + 16 + uint64_t{header[2]} * 8;
    // The table stores no symbol count. Each bucket holds the first index of its chain and chains
    // lie in index order, so the chain that starts highest also ends last.
    uint32_t highest = 0;
    uint32_t chunk[256];
    for (uint32_t i = 0; i < header[0]; i += 256) {
        const uint32_t n = header[0] - i < 256 ? header[0] - i : 256;
        if (!task_read(image, buckets + uint64_t{i} * 4, chunk, n * 4))
            return false;
        for (uint32_t j = 0; j < n; ++j)
            if (chunk[j] > highest)
                highest = chunk[j];
    }
    // Empty buckets hold 0, so here no symbol is hashed and only those before symoffset are known
    // to exist.
    if (highest < header[1]) {
        *count = header[1];
        return true;
    }
    const uint64_t chains = buckets + uint64_t{header[0]} * 4;
    // The entry of symbol i sits at i - symoffset, and its low bit marks the end of a chain. With
    // symoffset 5 and highest 20, reading starts at entry 15; an end bit at index 22 gives a count
    // of 23. The cap ends the search when no end bit turns up.
    for (uint32_t index = highest; index - highest < (1u << 24); ++index) {
        uint32_t hash;
        if (!task_read(image, chains + uint64_t{index - header[1]} * 4, &hash, 4))
            return false;
        if (hash & 1) {
            *count = uint64_t{index} + 1;
            return true;
        }
    }
    return false;
}

// The dynamic symbol table, read from the image's memory.
void search_dynamic(const rvcrash_async_image* image, const Lookup& lookup) {
    uint8_t phdrs[64 * sizeof(Elf64_Phdr)];
    const size_t phnum = image->phdr_count < 64 ? image->phdr_count : 64;
    if (image->phdr_size != sizeof(Elf64_Phdr) ||
        !task_read(image, image->phdr_address, phdrs, phnum * sizeof(Elf64_Phdr)))
        return;
    uint64_t dynamic = 0;
    for (size_t i = 0; i < phnum; ++i) {
        Elf64_Phdr ph;
        rvcrash_async_memcpy(&ph, phdrs + i * sizeof(Elf64_Phdr), sizeof(ph));
        if (ph.p_type == PT_DYNAMIC)
            dynamic = ph.p_vaddr + image->load_bias;
    }
    if (dynamic == 0)
        return;
    uint64_t symtab = 0, strtab = 0, strsz = 0, syment = sizeof(Elf64_Sym), hash = 0, gnu_hash = 0;
    Elf64_Dyn dyn[16];
    // The bound ends the scan of a table that has no DT_NULL.
    for (uint64_t i = 0; i < 4096; i += 16) {
        if (!task_read(image, dynamic + i * sizeof(Elf64_Dyn), dyn, sizeof(dyn)))
            return;
        bool done = false;
        for (const Elf64_Dyn& d : dyn) {
            if (d.d_tag == DT_NULL) {
                done = true;
                break;
            }
            switch (d.d_tag) {
            case DT_SYMTAB:
                symtab = dynamic_pointer(image, d.d_un.d_ptr);
                break;
            case DT_STRTAB:
                strtab = dynamic_pointer(image, d.d_un.d_ptr);
                break;
            case DT_STRSZ:
                strsz = d.d_un.d_val;
                break;
            case DT_SYMENT:
                syment = d.d_un.d_val;
                break;
            case DT_HASH:
                hash = dynamic_pointer(image, d.d_un.d_ptr);
                break;
            case DT_GNU_HASH:
                gnu_hash = dynamic_pointer(image, d.d_un.d_ptr);
                break;
            }
        }
        if (done)
            break;
    }
    // The entry size starts at the expected value, so a table without DT_SYMENT passes. Any other
    // size would misplace every symbol after the first.
    if (symtab == 0 || strtab == 0 || syment != sizeof(Elf64_Sym))
        return;
    uint64_t count = 0;
    // The second word of a DT_HASH table is its chain count, which equals the number of symbols,
    // so the longer GNU walk is needed only when that table is absent.
    if (hash != 0) {
        uint32_t words[2];
        if (!task_read(image, hash, words, sizeof(words)))
            return;
        count = words[1];
    } else if (gnu_hash == 0 || !gnu_hash_symbol_count(image, gnu_hash, &count)) {
        return;
    }
    Elf64_Sym syms[128];
    for (uint64_t i = 0; i < count; i += 128) {
        const uint64_t n = count - i < 128 ? count - i : 128;
        if (!task_read(image, symtab + i * sizeof(Elf64_Sym), syms, n * sizeof(Elf64_Sym)))
            return;
        for (uint64_t j = 0; j < n; ++j)
            consider(syms[j], image->load_bias, lookup, false, strtab, strsz);
    }
}

// The full symbol table of the image's file.
void search_file(const rvcrash_async_image* image, const Lookup& lookup, int fd, const Elf64_Ehdr& eh) {
    // Searches the first symbol table that fits and then returns. sh_link is the section index of
    // its string table, so it is checked against e_shnum before it becomes a file offset.
    for (uint16_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        if (!rvcrash_async_elf_file_read(fd, eh.e_shoff + uint64_t{i} * sizeof(sh), &sh, sizeof(sh)))
            return;
        if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf64_Sym) || sh.sh_link >= eh.e_shnum)
            continue;
        Elf64_Shdr strtab;
        if (!rvcrash_async_elf_file_read(fd, eh.e_shoff + uint64_t{sh.sh_link} * sizeof(strtab), &strtab,
                                         sizeof(strtab)) ||
            strtab.sh_type != SHT_STRTAB)
            return;
        const uint64_t count = sh.sh_size / sizeof(Elf64_Sym);
        Elf64_Sym syms[128];
        for (uint64_t k = 0; k < count; k += 128) {
            const uint64_t n = count - k < 128 ? count - k : 128;
            if (!rvcrash_async_elf_file_read(fd, sh.sh_offset + k * sizeof(Elf64_Sym), syms,
                                             n * sizeof(Elf64_Sym)))
                return;
            for (uint64_t j = 0; j < n; ++j)
                consider(syms[j], image->load_bias, lookup, true, strtab.sh_offset, strtab.sh_size);
        }
        return;
    }
}

// Reads the name of a symbol found; EINVAL when it cannot be read or runs off its table.
int read_name(const rvcrash_async_image* image, int fd, const Candidate& best, char (&name)[256]) {
    const uint64_t room = best.name_limit - best.name_address;
    const size_t length = room < sizeof(name) ? static_cast<size_t>(room) : sizeof(name);
    bool ok = best.in_file ? (fd >= 0 && rvcrash_async_elf_file_read(fd, best.name_address, name, length))
                           : task_read(image, best.name_address, name, length);
    // A name read short of the table's end is cut to the buffer; one running off the table
    // without a NUL is malformed.
    size_t end = 0;
    while (ok && end < length && name[end] != '\0')
        ++end;
    if (ok && end == length && length < sizeof(name))
        ok = false;
    if (!ok)
        return RVCRASH_EINVAL;
    // When 256 bytes hold no NUL, end is 256 and the last byte gives way, leaving 255 characters.
    name[end < sizeof(name) ? end : sizeof(name) - 1] = '\0';
    return RVCRASH_ESUCCESS;
}

// Both tables searched for every address of `lookup`; the file stays open for the names.
int open_and_search(const rvcrash_async_image* image, const Lookup& lookup) {
    search_dynamic(image, lookup);
    Elf64_Ehdr header;
    const int fd = rvcrash_async_elf_file_open(image, &header);
    // Without the file, the results of the dynamic table stand alone.
    if (fd >= 0)
        search_file(image, lookup, fd, header);
    return fd;
}

Candidate g_batch[kElfBatchMax]; // the report writer's, one batch at a time

} // namespace

int rvcrash_async_elf_find_symbol_by_pc(const rvcrash_async_image* image, uint64_t pc,
                                        rvcrash_async_found_symbol_cb callback, void* context) {
    if (!image->is64)
        return RVCRASH_ENOTSUP;
    Candidate best;
    const Lookup lookup{&pc, &best, 1};
    const int fd = open_and_search(image, lookup);
    int result = RVCRASH_ENOTFOUND;
    if (best.found) {
        char name[256];
        result = read_name(image, fd, best, name);
        if (result == RVCRASH_ESUCCESS)
            callback(best.start, name, context);
    }
    if (fd >= 0)
        close(fd);
    return result;
}

int rvcrash_async_elf_find_symbols_by_pc(const rvcrash_async_image* image, const uint64_t* pcs, size_t count,
                                         rvcrash_async_found_symbol_at_cb found, void* context) {
    if (!image->is64)
        return RVCRASH_ENOTSUP;
    if (count > kElfBatchMax)
        return RVCRASH_EINVAL;
    // A result left from the previous batch could start later than this image's symbols and win
    // over them.
    for (size_t i = 0; i < count; ++i)
        g_batch[i] = Candidate{};
    const Lookup lookup{pcs, g_batch, count};
    const int fd = open_and_search(image, lookup);
    for (size_t i = 0; i < count; ++i) {
        char name[256];
        // An address without a symbol or a readable name is passed over, and the call still
        // reports success.
        if (g_batch[i].found && read_name(image, fd, g_batch[i], name) == RVCRASH_ESUCCESS)
            found(i, g_batch[i].start, name, context);
    }
    if (fd >= 0)
        close(fd);
    return RVCRASH_ESUCCESS;
}

int rvcrash_async_find_symbol(const rvcrash_async_image* image, int strategy, uint64_t pc,
                              rvcrash_async_found_symbol_cb callback, void* context) {
    if ((strategy & RVCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE) == 0)
        return RVCRASH_ENOTFOUND;
    return rvcrash_async_elf_find_symbol_by_pc(image, pc, callback, context);
}

} // namespace crash
