#include "crash/AsyncImageList.h"

#include <climits>
#include <cstring>
#include <link.h>
#include <mutex>
#include <sys/auxv.h>
#include <unistd.h>
#include <vector>

namespace crash {

namespace {

constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kPtNote = 4;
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

} // namespace

rvcrash_error_t rvcrash_async_image_init(rvcrash_async_image* image, rvcrash_async_task_t task,
                                         const char* name, uint64_t header_address) {
    // Field by field, without a temporary: this also runs on a signal handler's small stack.
    rvcrash_async_memset(static_cast<void*>(image), 0, sizeof *image);
    image->task = task;
    image->header_address = header_address;
    size_t length = 0;
    for (; name != nullptr && name[length] != '\0' && length + 1 < sizeof image->name; ++length)
        image->name[length] = name[length];
    image->name[length] = '\0';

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

    rvcrash_async_mobject phdrs;
    size_t tableSize = static_cast<size_t>(image->phdr_count) * image->phdr_size;
    if (rvcrash_async_mobject_init(&phdrs, task, image->phdr_address, tableSize, true) != RVCRASH_ESUCCESS)
        return RVCRASH_EINVAL;
    const auto* table = static_cast<const uint8_t*>(
        rvcrash_async_mobject_remap_address(&phdrs, image->phdr_address, 0, tableSize));

    // The bias comes from the segment that maps the header (file offset 0).
    bool haveLoad = false;
    bool haveBias = false;
    for (uint16_t i = 0; i < image->phdr_count && !haveBias; ++i) {
        Segment s = parseSegment(table + static_cast<size_t>(i) * image->phdr_size, *image);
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
        Segment s = parseSegment(table + static_cast<size_t>(i) * image->phdr_size, *image);
        uint64_t end = image->load_bias + s.vaddr + s.memsz;
        if (s.type == kPtLoad && end > header_address) {
            imageEnd = end > imageEnd ? end : imageEnd;
            if ((s.flags & kPfWrite) == 0)
                codeEnd = end > codeEnd ? end : codeEnd;
        } else if (s.type == kPtNote && image->uuid_size == 0) {
            readBuildId(image, image->load_bias + s.vaddr, s.filesz);
        }
    }
    rvcrash_async_mobject_free(&phdrs);
    if (!haveLoad || imageEnd == 0)
        return RVCRASH_EINVAL;
    image->text_size = (codeEnd != 0 ? codeEnd : imageEnd) - header_address;
    return RVCRASH_ESUCCESS;
}

bool rvcrash_async_image_contains_address(const rvcrash_async_image* image, uint64_t address) {
    return address >= image->header_address && address - image->header_address < image->text_size;
}

void rvcrash_async_image_list_init(rvcrash_async_image_list* list, rvcrash_async_task_t task) {
    list->task = task;
    list->late = std::make_unique<rvcrash_async_image[]>(rvcrash_async_image_list::kLateCapacity);
}

rvcrash_error_t rvcrash_async_image_list_append(rvcrash_async_image_list* list, uint64_t header_address,
                                                const char* name) {
    auto record = std::make_unique<rvcrash_async_image>();
    rvcrash_error_t error = rvcrash_async_image_init(record.get(), list->task, name, header_address);
    if (error != RVCRASH_ESUCCESS)
        return error;
    rvcrash_async_image* image = record.get();
    list->records.push_back(std::move(record));
    // The record is complete before the entry that publishes it is linked.
    image->entry = list->list.append(image);
    return RVCRASH_ESUCCESS;
}

void rvcrash_async_image_list_remove(rvcrash_async_image_list* list, uint64_t header_address) {
    using Node = rvcrash_async_list<rvcrash_async_image*>::node;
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
    using Node = rvcrash_async_list<rvcrash_async_image*>::node;
    const size_t late = list->late ? list->late_count.load(std::memory_order_acquire) : 0;
    rvcrash_async_image* const lateBegin = list->late.get();
    if (current != nullptr && lateBegin != nullptr && current >= lateBegin &&
        current < lateBegin + rvcrash_async_image_list::kLateCapacity) {
        const size_t next = static_cast<size_t>(current - lateBegin) + 1;
        return next < late ? lateBegin + next : nullptr;
    }
    Node* entry = list->list.next(current != nullptr ? static_cast<Node*>(current->entry) : nullptr);
    if (entry != nullptr)
        return entry->value;
    return late > 0 ? lateBegin : nullptr;
}

namespace {

bool listHolds(rvcrash_async_image_list* list, uint64_t header_address) {
    for (rvcrash_async_image* image = rvcrash_async_image_list_next(list, nullptr); image != nullptr;
         image = rvcrash_async_image_list_next(list, image))
        if (image->header_address == header_address)
            return true;
    return false;
}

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

} // namespace

void rvcrash_async_image_list_add_loaded(rvcrash_async_image_list* list) {
    if (!list->late)
        return;
    // The link map's public head: bias, name, dynamic section, next, previous.
    uint64_t map = 0;
    if (rvcrash_async_task_memcpy(list->task, reinterpret_cast<uint64_t>(&_r_debug),
                                  static_cast<int64_t>(offsetof(r_debug, r_map)), &map, sizeof map) !=
        RVCRASH_ESUCCESS)
        return;
    size_t late = list->late_count.load(std::memory_order_relaxed);
    // Bounded: a list corrupted into a cycle ends the walk.
    for (int steps = 0; map != 0 && steps < 4096 && late < rvcrash_async_image_list::kLateCapacity; ++steps) {
        link_map entry;
        if (rvcrash_async_task_memcpy(list->task, map, 0, &entry, sizeof entry) != RVCRASH_ESUCCESS)
            return;
        map = reinterpret_cast<uint64_t>(entry.l_next);
        // The program itself (no name) is in the list from the start.
        char name[PATH_MAX];
        if (entry.l_name == nullptr ||
            !readTaskString(list->task, reinterpret_cast<uint64_t>(entry.l_name), name, sizeof name) ||
            name[0] == '\0')
            continue;
        // A shared object is linked at address 0: its header is at its bias.
        const uint64_t header = entry.l_addr;
        list->list.setReading(true);
        const bool known = header == 0 || listHolds(list, header);
        list->list.setReading(false);
        if (known)
            continue;
        rvcrash_async_image* image = &list->late[late];
        if (rvcrash_async_image_init(image, list->task, name, header) != RVCRASH_ESUCCESS ||
            image->load_bias != entry.l_addr)
            continue;
        list->late_count.store(++late, std::memory_order_release);
    }
}

rvcrash_async_image* rvcrash_async_image_list_find(rvcrash_async_image_list* list, uint64_t address) {
    for (rvcrash_async_image* image = rvcrash_async_image_list_next(list, nullptr); image != nullptr;
         image = rvcrash_async_image_list_next(list, image))
        if (rvcrash_async_image_contains_address(image, address))
            return image;
    return nullptr;
}

namespace {

struct LoadedImage {
    uint64_t header = 0;
    std::string name;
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
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || segment.p_offset != 0)
            continue;
        LoadedImage image;
        image.header = info->dlpi_addr + segment.p_vaddr;
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
            image.name = info->dlpi_name;
        else if (first)
            image.name = executablePath();
        else if (image.header == getauxval(AT_SYSINFO_EHDR))
            image.name = "linux-vdso.so.1";
        scan->images.push_back(std::move(image));
        break;
    }
    return 0;
}

} // namespace

void rvcrash_async_image_list_refresh(rvcrash_async_image_list* list) {
    static std::mutex refreshing;
    std::lock_guard<std::mutex> lock(refreshing);
    Scan scan;
    scan.list = list;
    dl_iterate_phdr(collect, &scan);
    if (scan.unchanged)
        return;

    std::vector<uint64_t> gone;
    list->list.setReading(true);
    for (rvcrash_async_image* image = rvcrash_async_image_list_next(list, nullptr); image != nullptr;
         image = rvcrash_async_image_list_next(list, image)) {
        bool present = false;
        for (const LoadedImage& loaded : scan.images)
            present = present || loaded.header == image->header_address;
        if (!present)
            gone.push_back(image->header_address);
    }
    list->list.setReading(false);
    for (uint64_t header : gone)
        rvcrash_async_image_list_remove(list, header);

    for (const LoadedImage& loaded : scan.images) {
        list->list.setReading(true);
        bool known = false;
        for (rvcrash_async_image* image = rvcrash_async_image_list_next(list, nullptr);
             image != nullptr && !known; image = rvcrash_async_image_list_next(list, image))
            known = image->header_address == loaded.header;
        list->list.setReading(false);
        if (!known)
            rvcrash_async_image_list_append(list, loaded.header, loaded.name.c_str());
    }
    list->adds = scan.adds;
    list->subs = scan.subs;
    // Everything loaded is in the list itself now.
    if (list->late)
        list->late_count.store(0, std::memory_order_release);
}

rvcrash_async_image_list* rvcrash_async_image_list_shared() {
    // Built once and never destroyed: a handler may walk it while the process exits.
    static rvcrash_async_image_list* const shared = [] {
        auto* list = new rvcrash_async_image_list;
        rvcrash_async_image_list_init(list, rvcrash_async_task_self());
        rvcrash_async_image_list_refresh(list);
        return list;
    }();
    return shared;
}

} // namespace crash
