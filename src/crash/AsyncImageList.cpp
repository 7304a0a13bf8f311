#include "crash/AsyncImageList.h"

#include <climits>
#include <cstring>
#include <link.h>
#include <mutex>
#include <new>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "crash/ElfFile.h"
#include "crash/LogWriter.h"

namespace crash {

namespace {

static_assert(kMaxReportImages == kReportByteLimit / 16, "a report's images take 16 bytes or more each");

constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kPtDynamic = 2;
constexpr uint32_t kPtNote = 4;
constexpr uint32_t kPtGnuEhFrame = 0x6474e550;
constexpr uint32_t kPfWrite = 2;
constexpr uint32_t kNtGnuBuildId = 3;
constexpr uint16_t kMaxProgramHeaders = 1024;
constexpr uint64_t kMaxNoteSegment = 1 << 20;

struct Segment {
    uint32_t type = 0;
    uint32_t flags = 0;
    uint64_t offset = 0;
    uint64_t vaddr = 0;
    uint64_t filesz = 0;
    uint64_t memsz = 0;
};

uint16_t read16(const uint8_t* p, const Reduvorvcrash_async_byteorder* order) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return order->swap16(v);
}
uint32_t read32(const uint8_t* p, const Reduvorvcrash_async_byteorder* order) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return order->swap32(v);
}
uint64_t read64(const uint8_t* p, const Reduvorvcrash_async_byteorder* order) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return order->swap64(v);
}

Segment parseSegment(const uint8_t* p, const rvcrash_async_image& image) {
    const auto* order = image.byteorder;
    Segment s;
    s.type = read32(p, order);
    if (image.is64) {
        s.flags = read32(p + 4, order);
        s.offset = read64(p + 8, order);
        s.vaddr = read64(p + 16, order);
        s.filesz = read64(p + 32, order);
        s.memsz = read64(p + 40, order);
    } else {
        s.offset = read32(p + 4, order);
        s.vaddr = read32(p + 8, order);
        s.filesz = read32(p + 16, order);
        s.memsz = read32(p + 20, order);
        s.flags = read32(p + 24, order);
    }
    return s;
}

// The program header table, read in batches through checked reads rather than mapped: removing a
// mapping costs every processor the process ran on a flush, for each of the process's images.
class ProgramHeaders {
public:
    explicit ProgramHeaders(const rvcrash_async_image& image) : image_(image) {}

    bool read(uint16_t index, Segment* segment) {
        // An entry larger than the batch (no real table has one) is read alone, its known fields only.
        const size_t size = image_.phdr_size;
        const size_t stride = size <= sizeof batch_ ? size : 0;
        if (index < first_ || index - first_ >= count_) {
            const size_t fit = stride != 0 ? sizeof batch_ / stride : 1;
            const size_t left = static_cast<size_t>(image_.phdr_count - index);
            count_ = static_cast<uint16_t>(left < fit ? left : fit);
            first_ = index;
            const size_t bytes = stride != 0 ? count_ * stride : (image_.is64 ? 56 : 32);
            if (rvcrash_async_task_memcpy(image_.task, image_.phdr_address,
                                          static_cast<int64_t>(index * size), batch_,
                                          bytes) != RVCRASH_ESUCCESS) {
                count_ = 0;
                return false;
            }
        }
        *segment = parseSegment(batch_ + (index - first_) * stride, image_);
        return true;
    }

private:
    const rvcrash_async_image& image_;
    uint8_t batch_[1024];
    uint16_t first_ = 0;
    uint16_t count_ = 0;
};

// Looks for the GNU build-id in one note segment, reading each note header through checked reads.
void readBuildId(rvcrash_async_image* image, uint64_t address, uint64_t size) {
    if (size > kMaxNoteSegment)
        size = kMaxNoteSegment;
    uint64_t offset = 0;
    while (offset + 12 <= size) {
        uint32_t header[3];
        if (rvcrash_async_task_memcpy(image->task, address, static_cast<int64_t>(offset), header,
                                      sizeof header) != RVCRASH_ESUCCESS)
            return;
        uint32_t namesz = image->byteorder->swap32(header[0]);
        uint32_t descsz = image->byteorder->swap32(header[1]);
        uint32_t type = image->byteorder->swap32(header[2]);
        uint64_t name = offset + 12;
        uint64_t desc = name + ((static_cast<uint64_t>(namesz) + 3) & ~3ULL);
        uint64_t next = desc + ((static_cast<uint64_t>(descsz) + 3) & ~3ULL);
        if (next > size)
            return;
        char owner[4];
        if (type == kNtGnuBuildId && namesz == 4 && descsz > 0 && descsz <= sizeof image->uuid &&
            rvcrash_async_task_memcpy(image->task, address, static_cast<int64_t>(name), owner, 4) ==
                RVCRASH_ESUCCESS &&
            std::memcmp(owner, "GNU", 4) == 0 &&
            rvcrash_async_task_memcpy(image->task, address, static_cast<int64_t>(desc), image->uuid,
                                      descsz) == RVCRASH_ESUCCESS) {
            image->uuid_size = static_cast<uint8_t>(descsz);
            return;
        }
        offset = next;
    }
}

// Whether the image's .eh_frame_hdr holds the table the DWARF reader searches (version 1, data-relative
// 4-byte entries) with an entry in it. A linker that cannot sort the FDEs leaves a header without a
// table; one linking code without unwind tables, a table of none.
bool hasSearchTable(const rvcrash_async_image& image) {
    constexpr uint8_t kOmit = 0xff, kDataRelative4 = 0x3b;
    uint8_t head[4 + 8 + 8];
    if (rvcrash_async_task_memcpy(image.task, image.eh_frame_hdr_address, 0, head, 4) != RVCRASH_ESUCCESS ||
        head[0] != 1 || head[2] == kOmit || head[3] != kDataRelative4)
        return false;
    // The count follows the pointer to .eh_frame; both are read when their formats have a fixed size.
    auto fixedSize = [](uint8_t encoding) -> size_t {
        const uint8_t format = encoding & 0x0f;
        return format == 0x03 || format == 0x0b ? 4 : format == 0x04 || format == 0x0c ? 8 : 0;
    };
    const size_t pointer = fixedSize(head[1]), count = fixedSize(head[2]);
    if (pointer == 0 || count == 0 ||
        rvcrash_async_task_memcpy(image.task, image.eh_frame_hdr_address, 4, head + 4, pointer + count) !=
            RVCRASH_ESUCCESS)
        return true;
    for (size_t i = 0; i < count; ++i)
        if (head[4 + pointer + i] != 0)
            return true;
    return false;
}

// An image linked without .eh_frame_hdr, or with one without a table: its .eh_frame is found by the
// file's section headers, and used only when it lies in the image's code range. Its .debug_frame,
// which no segment loads, is noted too: the unwinder reads it from the file for the code .eh_frame
// does not describe (built without unwind tables, but with debugging information).
void findUnwindSections(rvcrash_async_image* image) {
    Elf64_Ehdr header;
    const int fd = rvcrash_async_elf_file_open(image, &header);
    if (fd < 0)
        return;
    Elf64_Shdr section;
    uint64_t address = 0, end = 0;
    if (rvcrash_async_elf_file_section(fd, header, ".eh_frame", &section) && (section.sh_flags & SHF_ALLOC) &&
        section.sh_size > 0 && !__builtin_add_overflow(section.sh_addr, image->load_bias, &address) &&
        !__builtin_add_overflow(address, section.sh_size, &end) && address >= image->header_address &&
        end - image->header_address <= image->text_size) {
        image->eh_frame_address = address;
        image->eh_frame_size = section.sh_size;
    }
    // A compressed section cannot be read without a decompressor.
    if (rvcrash_async_elf_file_section(fd, header, ".debug_frame", &section) &&
        section.sh_type == SHT_PROGBITS && (section.sh_flags & (SHF_ALLOC | SHF_COMPRESSED)) == 0 &&
        section.sh_size > 0) {
        image->debug_frame_offset = section.sh_offset;
        image->debug_frame_size = section.sh_size;
    }
    close(fd);
}

} // namespace

rvcrash_error_t rvcrash_async_image_init(rvcrash_async_image* image, rvcrash_async_task_t task,
                                         const char* name, uint64_t header_address) {
    // Field by field, without a temporary: this also runs on a signal handler's small stack.
    rvcrash_async_memset(static_cast<void*>(image), 0, sizeof *image);
    image->task = task;
    image->header_address = header_address;
    image->name = name != nullptr ? name : "";

    uint8_t header[64];
    if (rvcrash_async_task_memcpy(task, header_address, 0, header, 52) != RVCRASH_ESUCCESS)
        return RVCRASH_EINTERNAL;
    if (std::memcmp(header,
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        (header[4] != 1 && header[4] != 2) || (header[5] != 1 && header[5] != 2))
        return RVCRASH_EINVAL;
    image->is64 = header[4] == 2;
    if (image->is64 &&
        rvcrash_async_task_memcpy(task, header_address, 52, header + 52, 12) != RVCRASH_ESUCCESS)
        return RVCRASH_EINTERNAL;
    const bool little = header[5] == 1;
    const bool hostLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    image->byteorder =
        little == hostLittle ? rvcrash_async_byteorder_direct() : rvcrash_async_byteorder_swapped();
    const auto* order = image->byteorder;
    image->type = read16(header + 16, order);
    image->machine = read16(header + 18, order);
    uint64_t phoff = 0;
    if (image->is64) {
        phoff = read64(header + 32, order);
        image->flags = read32(header + 48, order);
        image->phdr_size = read16(header + 54, order);
        image->phdr_count = read16(header + 56, order);
    } else {
        phoff = read32(header + 28, order);
        image->flags = read32(header + 36, order);
        image->phdr_size = read16(header + 42, order);
        image->phdr_count = read16(header + 44, order);
    }
    const uint16_t minimum = image->is64 ? 56 : 32;
    if (image->phdr_count == 0 || image->phdr_count > kMaxProgramHeaders || image->phdr_size < minimum ||
        !rvcrash_async_address_apply_offset(header_address, static_cast<int64_t>(phoff & INT64_MAX),
                                            &image->phdr_address) ||
        phoff > INT64_MAX)
        return RVCRASH_EINVAL;

    ProgramHeaders table(*image);
    // The bias comes from the segment that maps the header (file offset 0).
    bool haveLoad = false;
    bool haveBias = false;
    Segment s;
    for (uint16_t i = 0; i < image->phdr_count && !haveBias; ++i) {
        if (!table.read(i, &s))
            return RVCRASH_EINVAL;
        if (s.type != kPtLoad)
            continue;
        if (!haveLoad || s.offset == 0) {
            image->load_bias = header_address - (s.vaddr - s.offset);
            haveBias = s.offset == 0;
        }
        haveLoad = true;
    }
    uint64_t codeEnd = 0;
    uint64_t imageEnd = 0;
    for (uint16_t i = 0; i < image->phdr_count; ++i) {
        if (!table.read(i, &s))
            return RVCRASH_EINVAL;
        uint64_t end = image->load_bias + s.vaddr + s.memsz;
        if (s.type == kPtLoad && end > header_address) {
            imageEnd = end > imageEnd ? end : imageEnd;
            if ((s.flags & kPfWrite) == 0)
                codeEnd = end > codeEnd ? end : codeEnd;
        } else if (s.type == kPtNote && image->uuid_size == 0) {
            readBuildId(image, image->load_bias + s.vaddr, s.filesz);
        } else if (s.type == kPtDynamic) {
            image->dynamic_address = image->load_bias + s.vaddr;
        } else if (s.type == kPtGnuEhFrame) {
            image->eh_frame_hdr_address = image->load_bias + s.vaddr;
        }
    }
    if (!haveLoad || imageEnd == 0)
        return RVCRASH_EINVAL;
    image->text_size = (codeEnd != 0 ? codeEnd : imageEnd) - header_address;
    if (image->eh_frame_hdr_address != 0 && !hasSearchTable(*image))
        image->eh_frame_hdr_address = 0;
    if (image->eh_frame_hdr_address == 0 && image->is64)
        findUnwindSections(image);
    return RVCRASH_ESUCCESS;
}

bool rvcrash_async_image_contains_address(const rvcrash_async_image* image, uint64_t address) {
    return address >= image->header_address && address - image->header_address < image->text_size;
}

namespace {

using Node = rvcrash_async_list<rvcrash_async_image*>::node;

void* mapAnonymous(size_t size) {
    void* region =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return region == MAP_FAILED ? nullptr : region;
}

// Puts `set` in place of the last crash-time pass's records. The old mapping goes only when no
// reader walks: one that began before the exchange may still stand in it (it is then kept).
void replaceLoaded(rvcrash_async_image_list* list, rvcrash_async_loaded_images* set) {
    rvcrash_async_loaded_images* old = list->loaded.exchange(set);
    if (old != nullptr && list->list.readerCount() == 0)
        munmap(old, old->mapping_size);
}

// Whether the record is the object the loader knows by this bias, dynamic section and path. The
// loader gives the program itself no path: an empty one matches any.
bool isImage(const rvcrash_async_image* image, uint64_t bias, uint64_t dynamic, const char* name) {
    return image->load_bias == bias && image->dynamic_address == dynamic &&
           (name[0] == '\0' || rvcrash_async_strncmp(image->name, name, PATH_MAX) == 0);
}

// Records not seen by the last pass that read the loader's whole list were unloaded; so were those
// whose place the last pass found another object in, whole list or not.
bool isUnloaded(rvcrash_async_image_list* list, rvcrash_async_image* image) {
    const uint32_t verified = list->verified_pass.load(std::memory_order_acquire);
    const uint32_t checked = list->checked_pass.load(std::memory_order_acquire);
    const uint32_t seen = std::atomic_ref<uint32_t>(image->seen_pass).load(std::memory_order_relaxed);
    return (verified != 0 && seen < verified) ||
           (checked != 0 && seen != checked &&
            std::atomic_ref<uint32_t>(image->displaced_pass).load(std::memory_order_relaxed) == checked);
}

bool overlaps(const rvcrash_async_image* a, const rvcrash_async_image* b) {
    return a->header_address < b->header_address + b->text_size &&
           b->header_address < a->header_address + a->text_size;
}

} // namespace

rvcrash_async_image_list::~rvcrash_async_image_list() {
    replaceLoaded(this, nullptr);
}

void rvcrash_async_image_list_init(rvcrash_async_image_list* list, rvcrash_async_task_t task) {
    list->task = task;
}

rvcrash_error_t rvcrash_async_image_list_append(rvcrash_async_image_list* list, uint64_t header_address,
                                                const char* name) {
    const size_t length = name != nullptr ? strnlen(name, PATH_MAX - 1) : 0;
    auto path = std::make_unique<char[]>(length + 1);
    if (length > 0)
        memcpy(path.get(), name, length);
    path[length] = '\0';
    auto record = std::make_unique<rvcrash_async_image>();
    rvcrash_error_t error = rvcrash_async_image_init(record.get(), list->task, path.get(), header_address);
    if (error != RVCRASH_ESUCCESS)
        return error;
    rvcrash_async_image* image = record.get();
    list->records.push_back(std::move(record));
    list->names.push_back(std::move(path));
    // The record is complete before the entry that publishes it is linked.
    image->entry = list->list.append(image);
    return RVCRASH_ESUCCESS;
}

void rvcrash_async_image_list_remove(rvcrash_async_image_list* list, uint64_t header_address) {
    list->list.setReading(true);
    Node* found = nullptr;
    for (Node* entry = list->list.next(nullptr); entry != nullptr && found == nullptr;
         entry = list->list.next(entry))
        if (entry->value->header_address == header_address)
            found = entry;
    list->list.setReading(false);
    if (found != nullptr)
        list->list.remove(found);
}

void rvcrash_async_image_list_set_reading(rvcrash_async_image_list* list, bool reading) {
    list->list.setReading(reading);
}

rvcrash_async_image* rvcrash_async_image_list_next(rvcrash_async_image_list* list,
                                                   rvcrash_async_image* current) {
    if (current != nullptr && current->loaded_set != nullptr) {
        const rvcrash_async_loaded_images* set = current->loaded_set;
        const size_t next = static_cast<size_t>(current - set->images) + 1;
        return next < set->count ? set->images + next : nullptr;
    }
    Node* entry = list->list.next(current != nullptr ? static_cast<Node*>(current->entry) : nullptr);
    while (entry != nullptr && isUnloaded(list, entry->value))
        entry = list->list.next(entry);
    if (entry != nullptr)
        return entry->value;
    const rvcrash_async_loaded_images* set = list->loaded.load(std::memory_order_acquire);
    return set != nullptr && set->count > 0 ? set->images : nullptr;
}

rvcrash_async_image* rvcrash_async_image_list_find(rvcrash_async_image_list* list, uint64_t address) {
    // What the loader listed at crash time outranks a record older than that.
    if (rvcrash_async_loaded_images* set = list->loaded.load(std::memory_order_acquire))
        for (size_t i = 0; i < set->count; ++i)
            if (rvcrash_async_image_contains_address(&set->images[i], address))
                return &set->images[i];
    for (rvcrash_async_image* image = rvcrash_async_image_list_next(list, nullptr);
         image != nullptr && image->loaded_set == nullptr; image = rvcrash_async_image_list_next(list, image))
        if (rvcrash_async_image_contains_address(image, address))
            return image;
    return nullptr;
}

namespace {

// Copies a NUL-terminated string of the task into buffer, in small checked reads so that a name
// near the end of a mapping is still read. False when it cannot be read.
bool readTaskString(rvcrash_async_task_t task, uint64_t address, char* buffer, size_t size) {
    constexpr size_t kChunk = 64;
    size_t done = 0;
    while (done + 1 < size) {
        char chunk[kChunk];
        size_t want = size - 1 - done < kChunk ? size - 1 - done : kChunk;
        // A read that crosses into an unmapped page fails: retry it up to the page's end.
        const uint64_t at = address + done;
        const uint64_t toPageEnd = 4096 - (at & 4095);
        if (want > toPageEnd)
            want = static_cast<size_t>(toPageEnd);
        if (rvcrash_async_task_memcpy(task, at, 0, chunk, want) != RVCRASH_ESUCCESS)
            return false;
        for (size_t i = 0; i < want; ++i) {
            buffer[done++] = chunk[i];
            if (chunk[i] == '\0')
                return true;
        }
    }
    buffer[done] = '\0';
    return true;
}

// One object of the loader's list, as its public head describes it.
struct LoadedObject {
    uint64_t bias;
    uint64_t dynamic;
    uint64_t name; // task address of its path
};

// Namespaces the loader keeps at most (dlmopen's limit).
constexpr int kMaxNamespaces = 16;

// Calls visit(object) for the objects of every namespace of the loader's list at `debug`, at most
// kMaxReportImages of them. Answers whether that was the whole list: false when a read failed,
// the list was being changed, or it did not end where it should. Every entry must point back to
// the one before it (the first to none), which also keeps a walk from going round a loop; a
// namespace, or a first entry, met again ends the walk too. So no object is visited twice.
// The one exception is the loader's own moment between the two halves of an unlink: the entry
// after the one it takes out still points back to that one, which itself lies between the two.
template <class Visit> bool walkLoader(rvcrash_async_task_t task, uint64_t debug, Visit&& visit) {
    uint64_t seen[kMaxNamespaces][2]; // each namespace's r_debug and first entry
    size_t objects = 0;
    bool whole = true;
    for (int space = 0; debug != 0; ++space) {
        if (space == kMaxNamespaces)
            return false;
        r_debug_extended head;
        if (rvcrash_async_task_memcpy(task, debug, 0, &head.base, sizeof head.base) != RVCRASH_ESUCCESS)
            return false;
        uint64_t next = 0;
        if (head.base.r_version >= 2 &&
            rvcrash_async_task_memcpy(task, debug, static_cast<int64_t>(offsetof(r_debug_extended, r_next)),
                                      &next, sizeof next) != RVCRASH_ESUCCESS)
            return false;
        const uint64_t first = reinterpret_cast<uint64_t>(head.base.r_map);
        for (int before = 0; before < space; ++before)
            if (seen[before][0] == debug || (first != 0 && seen[before][1] == first))
                return false;
        seen[space][0] = debug;
        seen[space][1] = first;
        whole = whole && head.base.r_state == r_debug::RT_CONSISTENT;
        uint64_t previous = 0;
        for (uint64_t map = first; map != 0;) {
            if (objects++ == kMaxReportImages)
                return false;
            link_map entry;
            if (rvcrash_async_task_memcpy(task, map, 0, &entry, sizeof entry) != RVCRASH_ESUCCESS)
                return false;
            if (reinterpret_cast<uint64_t>(entry.l_prev) != previous) {
                link_map unlinked;
                if (rvcrash_async_task_memcpy(task, reinterpret_cast<uint64_t>(entry.l_prev), 0, &unlinked,
                                              sizeof unlinked) != RVCRASH_ESUCCESS ||
                    reinterpret_cast<uint64_t>(unlinked.l_prev) != previous ||
                    reinterpret_cast<uint64_t>(unlinked.l_next) != map)
                    return false;
                whole = false;
            }
            visit(LoadedObject{entry.l_addr, reinterpret_cast<uint64_t>(entry.l_ld),
                               reinterpret_cast<uint64_t>(entry.l_name)});
            previous = map;
            map = reinterpret_cast<uint64_t>(entry.l_next);
        }
        debug = next;
    }
    return whole;
}

// The loader's r_debug, where it tells debuggers: the DT_DEBUG entry of the program's dynamic
// section. The program's own _r_debug may be a copy the loader never updates (a copy relocation).
uint64_t loaderDebug(rvcrash_async_task_t task) {
    const uint64_t phdrs = getauxval(AT_PHDR);
    const uint64_t count = getauxval(AT_PHNUM);
    uint64_t bias = 0, dynamic = 0;
    for (uint64_t i = 0; phdrs != 0 && i < count && i < kMaxProgramHeaders; ++i) {
        ElfW(Phdr) segment;
        if (rvcrash_async_task_memcpy(task, phdrs + i * sizeof segment, 0, &segment, sizeof segment) !=
            RVCRASH_ESUCCESS)
            break;
        if (segment.p_type == PT_PHDR)
            bias = phdrs - segment.p_vaddr;
        else if (segment.p_type == PT_DYNAMIC)
            dynamic = segment.p_vaddr;
    }
    for (uint64_t i = 0; dynamic != 0 && i < 4096; ++i) {
        ElfW(Dyn) entry;
        if (rvcrash_async_task_memcpy(task, bias + dynamic + i * sizeof entry, 0, &entry, sizeof entry) !=
                RVCRASH_ESUCCESS ||
            entry.d_tag == DT_NULL)
            break;
        if (entry.d_tag == DT_DEBUG && entry.d_un.d_ptr != 0)
            return entry.d_un.d_ptr;
    }
    return reinterpret_cast<uint64_t>(&_r_debug);
}

} // namespace

void rvcrash_async_image_list_add_loaded(rvcrash_async_image_list* list) {
    rvcrash_async_image_list_add_loaded_from(list, loaderDebug(list->task));
}

void rvcrash_async_image_list_add_loaded_from(rvcrash_async_image_list* list, uint64_t r_debug_address) {
    const uint32_t pass = list->passes.fetch_add(1) + 1;
    // Room for a record of every object the loader lists (as a first walk, reading no names,
    // counts them), in one mapping: the records are made as the walk finds objects the list lacks.
    size_t objects = 0;
    walkLoader(list->task, r_debug_address, [&](const LoadedObject&) { ++objects; });
    // The loader may add objects between the two walks: room for some more (only touched pages
    // cost memory).
    constexpr size_t kLoadedSince = 64;
    objects = objects + kLoadedSince < kMaxReportImages ? objects + kLoadedSince : kMaxReportImages;
    const size_t imagesAt = (sizeof(rvcrash_async_loaded_images) + alignof(rvcrash_async_image) - 1) /
                            alignof(rvcrash_async_image) * alignof(rvcrash_async_image);
    const size_t namesAt = imagesAt + objects * sizeof(rvcrash_async_image);
    const size_t setSize = namesAt + objects * PATH_MAX;
    rvcrash_async_loaded_images* set = nullptr;
    if (void* region = mapAnonymous(setSize)) {
        set = new (region) rvcrash_async_loaded_images;
        set->mapping_size = setSize;
        set->images = reinterpret_cast<rvcrash_async_image*>(static_cast<uint8_t*>(region) + imagesAt);
        set->names = reinterpret_cast<char*>(static_cast<uint8_t*>(region) + namesAt);
        set->names_size = objects * PATH_MAX;
    }
    list->list.setReading(true);
    const bool whole = walkLoader(list->task, r_debug_address, [&](const LoadedObject& object) {
        char name[PATH_MAX];
        if (object.name == 0 || !readTaskString(list->task, object.name, name, sizeof name))
            name[0] = '\0';
        bool listed = false;
        for (Node* entry = list->list.next(nullptr); entry != nullptr; entry = list->list.next(entry)) {
            rvcrash_async_image* record = entry->value;
            if (isImage(record, object.bias, object.dynamic, name)) {
                std::atomic_ref<uint32_t>(record->seen_pass).store(pass, std::memory_order_relaxed);
                listed = true;
            } else if (record->header_address == object.bias) {
                // The object's header is where the record's was (a shared object is linked at 0).
                std::atomic_ref<uint32_t>(record->displaced_pass).store(pass, std::memory_order_relaxed);
            }
        }
        // Without a path (the program itself, which the list always holds) no record can be made.
        if (listed || name[0] == '\0' || set == nullptr || set->count == objects)
            return;
        // A shared object is linked at address 0: its header is at its bias. Another object does
        // not describe itself as the loader did.
        size_t length = 0;
        while (name[length] != '\0')
            ++length;
        if (set->names_used + length + 1 > set->names_size)
            return;
        char* path = set->names + set->names_used;
        rvcrash_async_memcpy(path, name, length + 1);
        rvcrash_async_image* image = new (set->images + set->count) rvcrash_async_image;
        if (rvcrash_async_image_init(image, list->task, path, object.bias) == RVCRASH_ESUCCESS &&
            image->load_bias == object.bias && image->dynamic_address == object.dynamic) {
            image->loaded_set = set;
            ++set->count;
            set->names_used += length + 1;
        }
    });
    // A record whose code range an object of the loader's list now occupies (it was not seen, so
    // that object is another) is of an image unloaded since.
    for (Node* entry = list->list.next(nullptr); set != nullptr && entry != nullptr;
         entry = list->list.next(entry)) {
        rvcrash_async_image* record = entry->value;
        if (std::atomic_ref<uint32_t>(record->seen_pass).load(std::memory_order_relaxed) == pass)
            continue;
        for (size_t i = 0; i < set->count; ++i)
            if (overlaps(record, &set->images[i]))
                std::atomic_ref<uint32_t>(record->displaced_pass).store(pass, std::memory_order_relaxed);
    }
    list->list.setReading(false);
    // The new records first: a reader in between sees an image twice rather than not at all. The
    // marks on the list's records are published with the pass that made them.
    replaceLoaded(list, set);
    list->checked_pass.store(pass, std::memory_order_release);
    list->verified_pass.store(whole ? pass : 0, std::memory_order_release);
}

namespace {

struct LoadedImage {
    uint64_t header = 0;
    uint64_t bias = 0;
    uint64_t dynamic = 0;
    std::string loaderName; // as the loader names it: empty for the program itself
    std::string name;       // the path the record gets
};

struct Scan {
    rvcrash_async_image_list* list = nullptr;
    bool first = true;
    bool unchanged = false;
    uint64_t adds = 0;
    uint64_t subs = 0;
    std::vector<LoadedImage> images;
};

std::string executablePath() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

int collect(dl_phdr_info* info, size_t size, void* context) {
    auto* scan = static_cast<Scan*>(context);
    bool first = scan->first;
    scan->first = false;
    if (first && size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
        scan->adds = info->dlpi_adds;
        scan->subs = info->dlpi_subs;
        if (scan->list->adds == scan->adds && scan->list->subs == scan->subs &&
            !scan->list->records.empty()) {
            scan->unchanged = true;
            return 1;
        }
    }
    LoadedImage image;
    bool haveHeader = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && segment.p_offset == 0 && !haveHeader) {
            image.header = info->dlpi_addr + segment.p_vaddr;
            haveHeader = true;
        } else if (segment.p_type == PT_DYNAMIC) {
            image.dynamic = info->dlpi_addr + segment.p_vaddr;
        }
    }
    if (!haveHeader)
        return 0;
    image.bias = info->dlpi_addr;
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
        image.loaderName = image.name = info->dlpi_name;
    else if (first)
        image.name = executablePath();
    else if (image.header == getauxval(AT_SYSINFO_EHDR))
        image.name = "linux-vdso.so.1";
    scan->images.push_back(std::move(image));
    return 0;
}

} // namespace

void rvcrash_async_image_list_refresh(rvcrash_async_image_list* list) {
    static std::mutex refreshing;
    std::lock_guard<std::mutex> lock(refreshing);
    // From here the list itself is what a report reads.
    list->verified_pass.store(0, std::memory_order_release);
    list->checked_pass.store(0, std::memory_order_release);
    replaceLoaded(list, nullptr);
    Scan scan;
    scan.list = list;
    dl_iterate_phdr(collect, &scan);
    if (scan.unchanged)
        return;

    // An image unloaded and another loaded at its address share the header: the records are
    // matched as the loader knows its objects.
    auto isLoaded = [](const rvcrash_async_image* image, const LoadedImage& loaded) {
        return image->header_address == loaded.header &&
               isImage(image, loaded.bias, loaded.dynamic, loaded.loaderName.c_str());
    };
    std::vector<Node*> gone;
    list->list.setReading(true);
    for (Node* entry = list->list.next(nullptr); entry != nullptr; entry = list->list.next(entry)) {
        bool present = false;
        for (const LoadedImage& loaded : scan.images)
            present = present || isLoaded(entry->value, loaded);
        if (!present)
            gone.push_back(entry);
    }
    list->list.setReading(false);
    for (Node* entry : gone)
        list->list.remove(entry);

    for (const LoadedImage& loaded : scan.images) {
        list->list.setReading(true);
        bool known = false;
        for (Node* entry = list->list.next(nullptr); entry != nullptr && !known;
             entry = list->list.next(entry))
            known = isLoaded(entry->value, loaded);
        list->list.setReading(false);
        if (!known)
            rvcrash_async_image_list_append(list, loaded.header, loaded.name.c_str());
    }
    list->adds = scan.adds;
    list->subs = scan.subs;
}

rvcrash_async_image_list* rvcrash_async_image_list_shared() {
    // Built once and never destroyed: a handler may walk it while the process exits.
    static rvcrash_async_image_list* const shared = [] {
        auto* list = new rvcrash_async_image_list;
        rvcrash_async_image_list_init(list, rvcrash_async_task_current);
        rvcrash_async_image_list_refresh(list);
        return list;
    }();
    return shared;
}

} // namespace crash
