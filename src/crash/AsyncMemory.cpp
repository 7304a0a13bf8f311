#include "crash/AsyncMemory.h"

#include "crash/AsyncMemoryInternal.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace crash {

namespace {

uint16_t identity16(uint16_t v) {
    return v;
}
uint32_t identity32(uint32_t v) {
    return v;
}
uint64_t identity64(uint64_t v) {
    return v;
}
uint16_t swap16(uint16_t v) {
    return __builtin_bswap16(v);
}
uint32_t swap32(uint32_t v) {
    return __builtin_bswap32(v);
}
uint64_t swap64(uint64_t v) {
    return __builtin_bswap64(v);
}

const Reduvorvcrash_async_byteorder kDirect{identity16, identity32, identity64};
const Reduvorvcrash_async_byteorder kSwapped{swap16, swap32, swap64};

// Set once process_vm_readv has been refused (seccomp, an old kernel, a locked-down container);
// reads of our own memory then go through a pipe, where the kernel reports a bad source address
// as EFAULT instead of a fault.
std::atomic<bool> g_vmReadvRefused{false};

// One pipe kept for the fallback. Whoever flips the busy flag owns it for one read; a concurrent
// reader (another crashing thread) makes a pipe of its own. The creating pid is kept because a
// forked child shares the parent's pipe and must not read the parent's bytes out of it.
std::atomic<bool> g_pipeBusy{false};
int g_pipe[2] = {-1, -1};
pid_t g_pipeOwner = 0;

// The process's own id, asked of the kernel once: a report reads memory thousands of times and
// each read compares its task with ours. A forked child asks again.
std::atomic<pid_t> g_selfPid{0};
void forgetSelfPid() {
    g_selfPid.store(0, std::memory_order_relaxed);
}
[[maybe_unused]] const int g_selfPidAtFork = pthread_atfork(nullptr, nullptr, forgetSelfPid);

pid_t selfPid() {
    pid_t pid = g_selfPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        g_selfPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// A pipe always holds at least one page, so a write of this size into an empty one never blocks.
constexpr size_t kPipeChunk = 4096;

size_t pageSize() {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : 4096;
}

bool openPipe(int fds[2]) {
    return pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
}

void closePipe(int fds[2]) {
    close(fds[0]);
    close(fds[1]);
    fds[0] = fds[1] = -1;
}

// Copies through the pipe; returns the bytes copied before the first unreadable one.
size_t pipeCopy(uint64_t address, void* dest, size_t length, rvcrash_error_t* error) {
    int temporary[2] = {-1, -1};
    int* fds = temporary;
    bool shared = !g_pipeBusy.exchange(true);
    if (shared) {
        if (g_pipe[0] >= 0 && g_pipeOwner != selfPid())
            closePipe(g_pipe);
        if (g_pipe[0] < 0 && openPipe(g_pipe))
            g_pipeOwner = selfPid();
        fds = g_pipe;
    } else if (!openPipe(temporary)) {
        fds = temporary;
    }
    size_t done = 0;
    if (fds[0] < 0) {
        *error = RVCRASH_EINTERNAL;
    } else {
        auto* out = static_cast<uint8_t*>(dest);
        while (done < length) {
            size_t chunk = length - done < kPipeChunk ? length - done : kPipeChunk;
            ssize_t written = write(fds[1], reinterpret_cast<const void*>(address + done), chunk);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                if (written < 0 && errno != EFAULT)
                    *error = RVCRASH_EUNKNOWN;
                break;
            }
            size_t got = 0;
            while (got < static_cast<size_t>(written)) {
                ssize_t n = read(fds[0], out + done + got, static_cast<size_t>(written) - got);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            if (got < static_cast<size_t>(written)) {
                // The pipe now holds stray bytes: never reuse it.
                *error = RVCRASH_EUNKNOWN;
                if (fds == g_pipe)
                    closePipe(g_pipe);
                done += got;
                break;
            }
            done += got;
            if (static_cast<size_t>(written) < chunk)
                break; // the rest of the chunk is not readable
        }
    }
    if (shared)
        g_pipeBusy.store(false);
    else if (temporary[0] >= 0)
        closePipe(temporary);
    return done;
}

// Copies the readable prefix of [address, address + length); returns its size. *error is set
// only for failures other than an unreadable byte.
size_t copyPrefix(rvcrash_async_task_t task, uint64_t address, void* dest, size_t length,
                  rvcrash_error_t* error) {
    *error = RVCRASH_ESUCCESS;
    if (task == rvcrash_async_task_current)
        task = selfPid();
    bool self = task == selfPid();
    if (self && g_vmReadvRefused.load())
        return pipeCopy(address, dest, length, error);
    size_t done = 0;
    while (done < length) {
        iovec local{static_cast<uint8_t*>(dest) + done, length - done};
        iovec remote{reinterpret_cast<void*>(address + done), length - done};
        ssize_t n = process_vm_readv(task, &local, 1, &remote, 1, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            break;
        int failure = errno;
        if (failure == EINTR)
            continue;
        if (failure == EFAULT)
            break;
        if (self && (failure == EPERM || failure == ENOSYS)) {
            g_vmReadvRefused.store(true);
            return done + pipeCopy(address + done, static_cast<uint8_t*>(dest) + done, length - done, error);
        }
        *error = failure == EPERM ? RVCRASH_EACCESS : failure == ESRCH ? RVCRASH_ENOTFOUND : RVCRASH_EUNKNOWN;
        break;
    }
    return done;
}

} // namespace

void rvcrash_async_memory_force_pipe_reads(bool force) {
    g_vmReadvRefused.store(force);
}

rvcrash_async_task_t rvcrash_async_task_self() {
    return selfPid();
}

const Reduvorvcrash_async_byteorder* rvcrash_async_byteorder_direct() {
    return &kDirect;
}
const Reduvorvcrash_async_byteorder* rvcrash_async_byteorder_swapped() {
    return &kSwapped;
}

bool rvcrash_async_address_apply_offset(uint64_t address, int64_t offset, uint64_t* result) {
    if (offset >= 0) {
        return !__builtin_add_overflow(address, static_cast<uint64_t>(offset), result);
    }
    // -offset of INT64_MIN does not fit in int64_t; the unsigned negation does.
    uint64_t magnitude = 0 - static_cast<uint64_t>(offset);
    return !__builtin_sub_overflow(address, magnitude, result);
}

rvcrash_error_t rvcrash_async_task_memcpy(rvcrash_async_task_t task, uint64_t address, int64_t offset,
                                          void* dest, size_t length) {
    uint64_t start = 0;
    uint64_t last = 0;
    if (!rvcrash_async_address_apply_offset(address, offset, &start))
        return RVCRASH_ENOMEM;
    if (length == 0)
        return RVCRASH_ESUCCESS;
    if (__builtin_add_overflow(start, static_cast<uint64_t>(length - 1), &last))
        return RVCRASH_ENOMEM;
    rvcrash_error_t error = RVCRASH_ESUCCESS;
    size_t copied = copyPrefix(task, start, dest, length, &error);
    if (copied == length)
        return RVCRASH_ESUCCESS;
    return error != RVCRASH_ESUCCESS ? error : RVCRASH_ENOTFOUND;
}

rvcrash_error_t rvcrash_async_task_read_uint32(rvcrash_async_task_t task,
                                               const Reduvorvcrash_async_byteorder* byteorder,
                                               uint64_t address, int64_t offset, uint32_t* result) {
    uint32_t raw = 0;
    rvcrash_error_t error = rvcrash_async_task_memcpy(task, address, offset, &raw, sizeof raw);
    if (error == RVCRASH_ESUCCESS)
        *result = byteorder->swap32(raw);
    return error;
}

rvcrash_error_t rvcrash_async_task_read_uint64(rvcrash_async_task_t task,
                                               const Reduvorvcrash_async_byteorder* byteorder,
                                               uint64_t address, int64_t offset, uint64_t* result) {
    uint64_t raw = 0;
    rvcrash_error_t error = rvcrash_async_task_memcpy(task, address, offset, &raw, sizeof raw);
    if (error == RVCRASH_ESUCCESS)
        *result = byteorder->swap64(raw);
    return error;
}

rvcrash_error_t rvcrash_async_mobject_init(rvcrash_async_mobject* mobj, rvcrash_async_task_t task,
                                           uint64_t task_address, size_t length, bool require_full) {
    *mobj = rvcrash_async_mobject{};
    const uint64_t page = pageSize();
    uint64_t requestEnd = 0;
    uint64_t end = 0;
    if (length == 0 || __builtin_add_overflow(task_address, static_cast<uint64_t>(length), &requestEnd) ||
        __builtin_add_overflow(requestEnd, page - 1, &end))
        return RVCRASH_EINVAL;
    const uint64_t start = task_address & ~(page - 1);
    end &= ~(page - 1);
    const size_t total = static_cast<size_t>(end - start);
    const size_t lead = static_cast<size_t>(task_address - start);

    void* region = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED)
        return RVCRASH_EINTERNAL;
    rvcrash_error_t error = RVCRASH_ESUCCESS;
    size_t copied = copyPrefix(task, start, region, total, &error);
    size_t mapped = copied - copied % page;
    // A partly readable range is never handed out as whole: its missing pages would read as zeros.
    if ((require_full && mapped < total) || mapped <= lead) {
        munmap(region, total);
        return error != RVCRASH_ESUCCESS ? error : RVCRASH_ENOMEM;
    }
    if (mapped < total)
        munmap(static_cast<uint8_t*>(region) + mapped, total - mapped);
    mprotect(region, mapped, PROT_READ);

    mobj->task = task;
    mobj->vm_address = reinterpret_cast<uintptr_t>(region);
    mobj->vm_length = mapped;
    mobj->address = mobj->vm_address + lead;
    mobj->length = length < mapped - lead ? length : mapped - lead;
    mobj->task_address = task_address;
    mobj->vm_slide = task_address - static_cast<uint64_t>(mobj->address);
    return RVCRASH_ESUCCESS;
}

void rvcrash_async_mobject_free(rvcrash_async_mobject* mobj) {
    if (mobj->vm_length != 0)
        munmap(reinterpret_cast<void*>(mobj->vm_address), mobj->vm_length);
    *mobj = rvcrash_async_mobject{};
}

uint64_t rvcrash_async_mobject_base_address(const rvcrash_async_mobject* mobj) {
    return mobj->task_address;
}
size_t rvcrash_async_mobject_length(const rvcrash_async_mobject* mobj) {
    return mobj->length;
}

bool rvcrash_async_mobject_verify_local_pointer(const rvcrash_async_mobject* mobj, uintptr_t pointer,
                                                int64_t offset, size_t length) {
    uint64_t begin = 0;
    uint64_t end = 0;
    if (!rvcrash_async_address_apply_offset(pointer, offset, &begin) ||
        __builtin_add_overflow(begin, static_cast<uint64_t>(length), &end))
        return false;
    return begin >= mobj->address && end <= static_cast<uint64_t>(mobj->address) + mobj->length;
}

const void* rvcrash_async_mobject_remap_address(const rvcrash_async_mobject* mobj, uint64_t address,
                                                int64_t offset, size_t length) {
    if (mobj->length == 0)
        return nullptr;
    uintptr_t local = static_cast<uintptr_t>(address - mobj->vm_slide);
    // A task address below the object maps below the local address (or wraps): the check refuses
    // it unless the offset brings the range back inside.
    if (!rvcrash_async_mobject_verify_local_pointer(mobj, local, offset, length))
        return nullptr;
    return reinterpret_cast<const void*>(local + static_cast<uintptr_t>(offset));
}

namespace {
template <typename T>
rvcrash_error_t readValue(const rvcrash_async_mobject* mobj, uint64_t address, int64_t offset, T* result) {
    const void* local = rvcrash_async_mobject_remap_address(mobj, address, offset, sizeof(T));
    if (local == nullptr)
        return RVCRASH_EINVAL;
    rvcrash_async_memcpy(result, local, sizeof(T));
    return RVCRASH_ESUCCESS;
}
} // namespace

rvcrash_error_t rvcrash_async_mobject_read_uint8(const rvcrash_async_mobject* mobj, uint64_t address,
                                                 int64_t offset, uint8_t* result) {
    return readValue(mobj, address, offset, result);
}

rvcrash_error_t rvcrash_async_mobject_read_uint16(const rvcrash_async_mobject* mobj,
                                                  const Reduvorvcrash_async_byteorder* byteorder,
                                                  uint64_t address, int64_t offset, uint16_t* result) {
    rvcrash_error_t error = readValue(mobj, address, offset, result);
    if (error == RVCRASH_ESUCCESS)
        *result = byteorder->swap16(*result);
    return error;
}

rvcrash_error_t rvcrash_async_mobject_read_uint32(const rvcrash_async_mobject* mobj,
                                                  const Reduvorvcrash_async_byteorder* byteorder,
                                                  uint64_t address, int64_t offset, uint32_t* result) {
    rvcrash_error_t error = readValue(mobj, address, offset, result);
    if (error == RVCRASH_ESUCCESS)
        *result = byteorder->swap32(*result);
    return error;
}

rvcrash_error_t rvcrash_async_mobject_read_uint64(const rvcrash_async_mobject* mobj,
                                                  const Reduvorvcrash_async_byteorder* byteorder,
                                                  uint64_t address, int64_t offset, uint64_t* result) {
    rvcrash_error_t error = readValue(mobj, address, offset, result);
    if (error == RVCRASH_ESUCCESS)
        *result = byteorder->swap64(*result);
    return error;
}

int rvcrash_async_strncmp(const char* s1, const char* s2, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        auto a = static_cast<unsigned char>(s1[i]);
        auto b = static_cast<unsigned char>(s2[i]);
        if (a != b)
            return a - b;
        if (a == 0)
            break;
    }
    return 0;
}

void* rvcrash_async_memcpy(void* dest, const void* source, size_t n) {
    // Eight bytes at a time: the unwinder copies whole thread states for every frame. The
    // volatile stores keep the compiler from making the loops a library call.
    // A typedef: only there does the attribute lower the type's alignment (the addresses are any).
    typedef uint64_t Word __attribute__((aligned(1), may_alias));
    auto* out = static_cast<uint8_t*>(dest);
    const auto* in = static_cast<const uint8_t*>(source);
    size_t i = 0;
    for (; i + sizeof(Word) <= n; i += sizeof(Word))
        *reinterpret_cast<volatile Word*>(out + i) = *reinterpret_cast<const Word*>(in + i);
    for (; i < n; ++i)
        static_cast<volatile uint8_t*>(dest)[i] = in[i];
    return dest;
}

void* rvcrash_async_memset(void* dest, uint8_t value, size_t n) {
    auto* out = static_cast<volatile uint8_t*>(dest);
    for (size_t i = 0; i < n; ++i)
        out[i] = value;
    return dest;
}

} // namespace crash
