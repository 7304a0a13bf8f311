#include "platform/ui/detail/ResidentPages.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "platform/Sanitizers.h"

#if defined(PINGPONG_THREAD_SANITIZER)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace plat::ui::detail {
namespace {

// /proc/self/pagemap: one 64-bit entry a page. Its flags are readable without privileges.
constexpr uint64_t kPresent = uint64_t(1) << 63;
constexpr uint64_t kFileOrShared = uint64_t(1) << 61; // clear for a private (written) copy
constexpr size_t kBatchPages = 512;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

size_t pageSize() {
    static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

} // namespace

std::vector<std::string> loadedObjects() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name && *info->dlpi_name)
                static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
            return 0;
        },
        &names);
    return names;
}

size_t releaseFilePages(void* begin, size_t length) {
    const size_t page = pageSize();
    const uintptr_t first = reinterpret_cast<uintptr_t>(begin) / page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + length + page - 1) / page;
    FileDescriptor pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    if (pagemap.get() < 0)
        return 0;
    size_t released = 0;
    uint64_t entries[kBatchPages];
    // A run of the file's own resident pages, let go in one call.
    uintptr_t runStart = 0, runEnd = 0;
    auto flush = [&] {
        if (runEnd > runStart &&
            ::madvise(reinterpret_cast<void*>(runStart * page), (runEnd - runStart) * page, MADV_DONTNEED) == 0)
            released += (runEnd - runStart) * page;
        runStart = runEnd = 0;
    };
    for (uintptr_t at = first; at < end;) {
        const size_t count = std::min<size_t>(kBatchPages, end - at);
        const ssize_t got = ::pread(pagemap.get(), entries, count * sizeof(uint64_t),
                                    static_cast<off_t>(at * sizeof(uint64_t)));
        if (got <= 0)
            break;
        const size_t read = static_cast<size_t>(got) / sizeof(uint64_t);
        for (size_t i = 0; i < read; ++i) {
            const bool own = (entries[i] & kPresent) && (entries[i] & kFileOrShared);
            if (!own) {
                flush();
                continue;
            }
            if (runEnd != at + i) {
                flush();
                runStart = at + i;
            }
            runEnd = at + i + 1;
        }
        at += read;
    }
    flush();
    return released;
}

size_t releaseObjectPages(const std::vector<std::string>& objects) {
    struct Walk {
        std::unordered_set<std::string> names;
        size_t released = 0;
    } walk{{objects.begin(), objects.end()}, 0};
#if defined(PINGPONG_THREAD_SANITIZER)
    // The loader writes the objects' names under its own lock, which ThreadSanitizer does not
    // see: reading one here would be reported as a race, and a report made inside this walk,
    // with the loader's lock held, can deadlock the sanitizer against a thread starting meanwhile.
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& w = *static_cast<Walk*>(data);
            if (!info->dlpi_name || !w.names.count(info->dlpi_name))
                return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                // Writable segments hold the relocated data: never let go, even where unwritten.
                if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) || segment.p_memsz == 0)
                    continue;
                w.released += releaseFilePages(reinterpret_cast<void*>(info->dlpi_addr + segment.p_vaddr),
                                               segment.p_memsz);
            }
            return 0;
        },
        &walk);
#if defined(PINGPONG_THREAD_SANITIZER)
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
    return walk.released;
}

} // namespace plat::ui::detail
