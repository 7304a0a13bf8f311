/*
 * Writes the crash report: a protobuf-encoded message with process, thread, image, exception and
 * signal facts, sent through a buffered file with a size limit. rvcrash_log_writer_init gathers
 * the facts that are costly or impossible to get in a signal handler. At crash time a thread takes
 * the writer, stops the other threads, walks and names the frames, sizes the report, shrinks it to
 * the limit, writes it and resumes the threads. The thread list, walks and symbol caches are
 * static and shared, so g_writing admits one report at a time and g_holder records whose it is.
 */
#include "crash/LogWriter.h"

#include "crash/DwarfCfi.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "crash/AsyncImageList.h"
#include "crash/AsyncMemory.h"
#include "crash/AsyncProcFile.h"
#include "crash/ElfSymbols.h"
#include "crash/Error.h"
#include "crash/FrameCursor.h"
#include "crash/MachOImage.h"
#include "crash/ObjcMetadata.h"
#include "crash/ReduvoCrashProcessInfo.h"
#include "crash/ReportFormat.h"
#include "platform/Device.h"
#include "platform/Paths.h"

namespace crash {

// ---- Output file ----

namespace {

// A write may take only part of the data, so it goes on from where the last one stopped. An
// interrupted write is tried again; a return of zero counts as failure, since repeating it might
// never end.
bool write_all(int fd, const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, p, length);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

void rvcrash_async_file_init(rvcrash_async_file* file, int fd, uint64_t limit) {
    file->fd = fd;
    // Zero means no limit.
    file->limit = limit;
    file->total = 0;
    file->fill = 0;
    file->failed = false;
}

bool rvcrash_async_file_write(rvcrash_async_file* file, const void* data, size_t length) {
    // The length is compared first so that the subtraction cannot wrap. With a limit of 100 and 90
    // bytes taken, a piece of 20 is refused whole, because 90 > 80. `failed` then stays set until
    // the next init, so the caller can check it once at the end.
    if (file->limit > 0 && (length > file->limit || file->total > file->limit - length)) {
        file->failed = true;
        return false;
    }
    file->total += length;
    if (file->fill + length > rvcrash_async_file::kBufferSize && !rvcrash_async_file_flush(file))
        return false;
    // A piece larger than the buffer goes straight to the descriptor. The flush above has already
    // emptied the buffer, so the bytes keep their order.
    if (length > rvcrash_async_file::kBufferSize) {
        if (!write_all(file->fd, data, length)) {
            file->failed = true;
            return false;
        }
        return true;
    }
    rvcrash_async_memcpy(file->buffer + file->fill, data, length);
    file->fill += length;
    return true;
}

bool rvcrash_async_file_flush(rvcrash_async_file* file) {
    if (file->fill == 0)
        return true;
    const bool ok = write_all(file->fd, file->buffer, file->fill);
    // The buffer is emptied even after a failure: part of it may already be in the file, and a
    // second try would repeat those bytes.
    file->fill = 0;
    if (!ok)
        file->failed = true;
    return ok;
}

bool rvcrash_async_file_close(rvcrash_async_file* file) {
    const bool flushed = rvcrash_async_file_flush(file);
    // The descriptor is closed even when the flush failed, and both results count towards success.
    const bool closed = ::close(file->fd) == 0;
    file->fd = -1;
    return flushed && closed;
}

// ---- Field encoder ----

namespace {

// Writes seven bits a byte, lowest first, with the top bit set on every byte but the last. 300
// becomes 0xac 0x02, zero still takes one byte, and a 64-bit value takes at most ten.
size_t varint(uint8_t* out, uint64_t value) {
    size_t n = 0;
    do {
        uint8_t byte = value & 0x7f;
        value >>= 7;
        if (value)
            byte |= 0x80;
        out[n++] = byte;
    } while (value);
    return n;
}

size_t str_length(const char* s) {
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

} // namespace

// Encodes one field and returns its size. With a null file nothing is written, which is how a
// report is sized. `value` must point to storage of the width that `type` implies, except that a
// string is passed as the character pointer itself.
size_t rvcrash_writer_pack(rvcrash_async_file* file, uint32_t field, int type, const void* value) {
    // Holds the key and a scalar or a length: at most 5 and 10 bytes. String and byte contents are
    // written from their own memory.
    uint8_t scratch[32];
    int wire = 0;
    switch (type) {
    case RVCRASH_PROTOBUF_SFIXED32:
    case RVCRASH_PROTOBUF_FIXED32:
    case RVCRASH_PROTOBUF_FLOAT:
        wire = 5;
        break;
    case RVCRASH_PROTOBUF_SFIXED64:
    case RVCRASH_PROTOBUF_FIXED64:
    case RVCRASH_PROTOBUF_DOUBLE:
        wire = 1;
        break;
    case RVCRASH_PROTOBUF_STRING:
    case RVCRASH_PROTOBUF_BYTES:
    case RVCRASH_PROTOBUF_MESSAGE:
        wire = 2;
        break;
    default:
        if (type < 0 || type > RVCRASH_PROTOBUF_MESSAGE)
            abort(); // a programming error, never data
        wire = 0;
    }
    // The key holds the field number above three bits of wire type: field 2 with wire type 2 gives
    // 0x12.
    size_t n = varint(scratch, (uint64_t{field} << 3) | static_cast<uint64_t>(wire));
    const uint8_t* payload = nullptr;
    size_t payload_length = 0;
    switch (type) {
    case RVCRASH_PROTOBUF_INT32: {
        int32_t v;
        rvcrash_async_memcpy(&v, value, 4);
        // A negative value goes out sign-extended to ten bytes.
        n += varint(scratch + n, static_cast<uint64_t>(static_cast<int64_t>(v)));
        break;
    }
    case RVCRASH_PROTOBUF_SINT32: {
        int32_t v;
        rvcrash_async_memcpy(&v, value, 4);
        // Zigzag coding keeps small negative numbers short by moving the sign to the lowest bit:
        // 0, -1, 1 and -2 become 0, 1, 2 and 3.
        n += varint(scratch + n,
                    static_cast<uint32_t>((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31)));
        break;
    }
    case RVCRASH_PROTOBUF_SFIXED32:
    case RVCRASH_PROTOBUF_FIXED32:
    case RVCRASH_PROTOBUF_FLOAT:
        rvcrash_async_memcpy(scratch + n, value, 4);
        n += 4;
        break;
    case RVCRASH_PROTOBUF_INT64:
    case RVCRASH_PROTOBUF_UINT64: {
        uint64_t v;
        rvcrash_async_memcpy(&v, value, 8);
        n += varint(scratch + n, v);
        break;
    }
    case RVCRASH_PROTOBUF_SINT64: {
        int64_t v;
        rvcrash_async_memcpy(&v, value, 8);
        n += varint(scratch + n, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
        break;
    }
    case RVCRASH_PROTOBUF_SFIXED64:
    case RVCRASH_PROTOBUF_FIXED64:
    case RVCRASH_PROTOBUF_DOUBLE:
        rvcrash_async_memcpy(scratch + n, value, 8);
        n += 8;
        break;
    case RVCRASH_PROTOBUF_UINT32:
    case RVCRASH_PROTOBUF_ENUM: {
        uint32_t v;
        rvcrash_async_memcpy(&v, value, 4);
        n += varint(scratch + n, v);
        break;
    }
    case RVCRASH_PROTOBUF_BOOL: {
        uint8_t v;
        rvcrash_async_memcpy(&v, value, 1);
        scratch[n++] = v ? 1 : 0;
        break;
    }
    case RVCRASH_PROTOBUF_STRING: {
        const char* s = static_cast<const char*>(value);
        payload_length = str_length(s);
        payload = reinterpret_cast<const uint8_t*>(s);
        n += varint(scratch + n, payload_length);
        break;
    }
    case RVCRASH_PROTOBUF_BYTES: {
        const auto* b = static_cast<const rvcrash_protobuf_bytes*>(value);
        payload_length = b->length;
        payload = static_cast<const uint8_t*>(b->data);
        n += varint(scratch + n, payload_length);
        break;
    }
    case RVCRASH_PROTOBUF_MESSAGE: {
        // A message packs only its key and length here. The caller must write exactly that many
        // bytes of body next, as message does.
        uint32_t v;
        rvcrash_async_memcpy(&v, value, 4);
        n += varint(scratch + n, v);
        break;
    }
    }
    if (file) {
        // The returned size does not tell whether the write worked; a failure shows in
        // file->failed.
        rvcrash_async_file_write(file, scratch, n);
        if (payload_length > 0)
            rvcrash_async_file_write(file, payload, payload_length);
    }
    return n + payload_length;
}

// ---- Preparing the writer ----

namespace {

// Copies with a terminating NUL and cuts what does not fit. A null source gives an empty string;
// `size` must be at least 1.
void copy_string(char* dest, size_t size, const char* source) {
    size_t n = 0;
    if (source)
        for (; n + 1 < size && source[n]; ++n)
            dest[n] = source[n];
    if (source && source[n] != '\0') {
        // Cut short: never end inside a UTF-8 sequence.
        size_t lead = n;
        // Steps back over continuation bytes to the lead byte of the last character.
        while (lead > 0 && (static_cast<uint8_t>(dest[lead - 1]) & 0xc0) == 0x80)
            --lead;
        if (lead > 0) {
            const auto byte = static_cast<uint8_t>(dest[lead - 1]);
            const size_t length = byte < 0x80 ? 1 : (byte & 0xe0) == 0xc0 ? 2 : (byte & 0xf0) == 0xe0 ? 3 : 4;
            // The last character is dropped when its bytes run past the cut. With size 4, the
            // bytes 61 62 c3 a9 78 are first cut after c3; that lead byte needs two bytes, so n
            // goes from 3 to 2 and only 61 62 remain.
            if (lead - 1 + length > n)
                n = lead - 1;
        }
    }
    dest[n] = '\0';
}

// The command name of a /proc/<pid>/stat text into `dest`, cut to valid UTF-8; the start time
// (seconds since 1970) into `start`, when the writer knows the boot time.
bool read_process_stat(const rvcrash_log_writer* writer, const char* path, char* dest, size_t size,
                       int64_t* start) {
    char text[1024];
    rvcrash_proc_stat stat;
    const ssize_t length = rvcrash_async_read_file(path, text, sizeof text);
    if (length <= 0 || !rvcrash_async_parse_stat(text, static_cast<size_t>(length), &stat))
        return false;
    // The parsed name comes with a length, while copy_string needs a terminated string, so it is
    // copied here first.
    char name[sizeof text];
    const size_t n = rvcrash_async_utf8_prefix(stat.name, stat.name_length);
    for (size_t i = 0; i < n; ++i)
        name[i] = stat.name[i];
    name[n] = '\0';
    copy_string(dest, size, name);
    // The start is counted in clock ticks since boot. With a boot time of 1000000 and 100 ticks a
    // second, 12345 ticks give 1000123. Zero stands for an unknown start.
    if (start)
        *start = writer->boot_time > 0 && writer->clock_ticks > 0
                     ? writer->boot_time +
                           static_cast<int64_t>(stat.start_ticks / static_cast<uint64_t>(writer->clock_ticks))
                     : 0;
    return true;
}

// A child forked after the writer was prepared is a process of its own: its report tells its own
// id, name, parent and start, read now. Async-signal-safe.
void refresh_process_facts(rvcrash_log_writer* writer) {
    // Comparing ids makes this a no-op in the process that prepared the writer, and in a child
    // after its first report.
    const pid_t pid = getpid();
    if (pid == writer->process_id)
        return;
    writer->process_id = pid;
    writer->parent_process_id = getppid();
    if (!read_process_stat(writer, "/proc/self/stat", writer->process_name, sizeof(writer->process_name),
                           &writer->start_time)) {
        // An empty name and a zero start are better than the values inherited from the process
        // that forked.
        writer->process_name[0] = '\0';
        writer->start_time = 0;
    }
    char path[64];
    if (!rvcrash_async_numbered_path(path, sizeof path, "/proc/", writer->parent_process_id, "/stat") ||
        !read_process_stat(writer, path, writer->parent_process_name, sizeof(writer->parent_process_name),
                           nullptr))
        writer->parent_process_name[0] = '\0';
}

} // namespace

int rvcrash_log_writer_init(rvcrash_log_writer* writer, const char* application_identifier,
                            const char* application_version, const char* application_marketing_version,
                            int32_t symbolication_strategy, bool user_requested) {
    // Fills everything a report needs from the running system. It uses std::string and library
    // calls that are not async-signal-safe, so it has to run in normal context, before a handler
    // can use the writer.
    writer->uncaught_exception.has_exception.store(false);
    writer->uncaught_exception.frame_count = 0;
    writer->symbolication_strategy = symbolication_strategy;
    writer->user_requested = user_requested;
    // Falls back to rand when the kernel gives fewer than all the bytes, so the report still gets
    // an identifier.
    if (getrandom(writer->uuid, sizeof(writer->uuid), 0) != static_cast<ssize_t>(sizeof(writer->uuid)))
        for (size_t i = 0; i < sizeof(writer->uuid); ++i)
            writer->uuid[i] = static_cast<uint8_t>(rand());
    writer->uuid[6] = static_cast<uint8_t>((writer->uuid[6] & 0x0f) | 0x40); // a version 4 UUID
    // Sets the two variant bits: 0xff becomes 0xbf, just as 0xab in byte 6 becomes 0x4b.
    writer->uuid[8] = static_cast<uint8_t>((writer->uuid[8] & 0x3f) | 0x80);

    copy_string(writer->application_identifier, sizeof(writer->application_identifier),
                application_identifier);
    copy_string(writer->application_version, sizeof(writer->application_version), application_version);
    writer->has_marketing_version = application_marketing_version != nullptr;
    copy_string(writer->application_marketing_version, sizeof(writer->application_marketing_version),
                application_marketing_version);

    const std::optional<ReduvoCrashProcessInfo> process = ReduvoCrashProcessInfo::currentProcessInfo();
    if (!process)
        return RVCRASH_EINVAL; // the remaining facts stay empty; the writer still works
    writer->boot_time = ReduvoCrashProcessInfo::bootTime();
    writer->clock_ticks = sysconf(_SC_CLK_TCK);
    writer->process_id = process->processID();
    copy_string(writer->process_name, sizeof(writer->process_name),
                process->processName() ? process->processName()->c_str() : "");
    writer->start_time = process->startTime().seconds;
    // readlink adds no NUL, so one byte is held back for the terminator. On failure the path is
    // left empty.
    const ssize_t path_length =
        readlink("/proc/self/exe", writer->process_path, sizeof(writer->process_path) - 1);
    writer->process_path[path_length > 0 ? path_length : 0] = '\0';
    writer->parent_process_id = process->parentProcessID();
    if (const auto parent = ReduvoCrashProcessInfo::initWithProcessID(writer->parent_process_id);
        parent && parent->processName())
        copy_string(writer->parent_process_name, sizeof(writer->parent_process_name),
                    parent->processName()->c_str());

    std::string model;
    if (plat::Paths::readFile("/sys/devices/virtual/dmi/id/product_name", model)) {
        // The file's text ends in a newline, which must not become part of the model name.
        while (!model.empty() && (model.back() == '\n' || model.back() == ' '))
            model.pop_back();
        copy_string(writer->model, sizeof(writer->model), model.c_str());
    }
#if defined(__x86_64__)
    writer->cpu_type = EM_X86_64;
#elif defined(__aarch64__)
    writer->cpu_type = EM_AARCH64;
#endif
    writer->cpu_subtype = 0;
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    writer->logical_processor_count = configured > 0 ? static_cast<uint32_t>(configured) : 0;
    const int cores = plat::Device::physicalProcessorCount();
    writer->processor_count = cores > 0 ? static_cast<uint32_t>(cores) : 0;
    writer->native = true;

    // The version the analytics session of the crash tells; the kernel is the build.
    copy_string(writer->os_version, sizeof(writer->os_version),
                plat::Device::operatingSystemVersion().c_str());
    utsname names;
    if (uname(&names) == 0) {
        const std::string build = std::string(names.release) + " " + names.version;
        copy_string(writer->os_build, sizeof(writer->os_build), build.c_str());
    }
    // Handlers are installed after this (sigaction is a system call, a full barrier for other
    // threads); the compiler must not sink these stores past it either.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return RVCRASH_ESUCCESS;
}

bool rvcrash_log_writer_set_exception(rvcrash_log_writer* writer, const char* name, const char* reason,
                                      const uint64_t* frames, size_t frame_count) {
    auto& e = writer->uncaught_exception;
    // The first exception recorded stays until the writer is initialised or freed; later ones are
    // refused.
    if (e.has_exception.load())
        return false;
    copy_string(e.name, sizeof(e.name), name ? name : "");
    copy_string(e.reason, sizeof(e.reason), reason ? reason : "");
    const size_t capacity = sizeof(e.frames) / sizeof(e.frames[0]);
    // Frames past the array's room are dropped from the end of the list.
    e.frame_count = frame_count < capacity ? frame_count : capacity;
    for (size_t i = 0; i < e.frame_count; ++i)
        e.frames[i] = frames[i];
    // The flag is stored after all the fields, so a report that sees it set also sees the name,
    // reason and frames complete.
    e.has_exception.store(true, std::memory_order_seq_cst);
    return true;
}

int rvcrash_log_writer_close(rvcrash_log_writer*) {
    return RVCRASH_ESUCCESS;
}

void rvcrash_log_writer_free(rvcrash_log_writer* writer) {
    // Clearing the flag leaves the exception out of later reports and lets a new one be recorded.
    writer->uncaught_exception.has_exception.store(false);
    writer->uncaught_exception.frame_count = 0;
}

// ---- Writing the report ----

namespace {

// Symbols found during one report: every frame is looked up once, though the writer's passes
// visit it several times.
struct SymbolCacheEntry {
    uint64_t pc;
    bool valid;
    // False while `valid` is true records a miss, so an address that nothing names is not searched
    // for again.
    bool found;
    uint64_t start;
    char name[256];
};
// Each address has a single slot, chosen by its bits, and a newcomer replaces what was there.
constexpr size_t kSymbolCacheSize = 512;
SymbolCacheEntry g_symbol_cache[kSymbolCacheSize];
// Frames named before the writer's passes, ascending by address: each image's tables are read
// once for all of its frames, not once a frame. Frames past its room go through the cache.
constexpr size_t kNamedAheadMax = 1024;
SymbolCacheEntry g_named_ahead[kNamedAheadMax];
size_t g_named_ahead_count = 0;
bool g_walking_only = false; // a pass that walks the stacks and names nothing
// The object-runtime metadata of the image last looked into, kept for one report.
rvcrash_async_objc_cache g_objc_cache;

rvcrash_async_thread_list g_threads;
// True from take_writer until rvcrash_log_writer_resume. It guards all the static storage used
// while reporting.
std::atomic<bool> g_writing{false};
std::atomic<pid_t> g_holder{0}; // the thread whose report holds the writer and the stopped threads

// Every thread's walk of one report, kept from the first pass for the later ones: the report is
// sized, then counted and written message by message, and each pass would walk every stack again.
struct WalkedFrame {
    uint64_t pc;
    // The address used to find the symbol: one less than `pc` when that is a return address.
    uint64_t lookup_pc;
};
struct Walk {
    // Set only when the whole walk fits in the pool; `first` and `count` then give its place
    // there.
    bool done;
    size_t first;
    size_t count;
};
// Shared by all threads of a report, and static because it would be far too large for a signal
// handler's stack.
constexpr size_t kWalkedFramePool = 8192;
WalkedFrame g_walked_frames[kWalkedFramePool];
size_t g_walked_frames_used = 0;
Walk g_walks[rvcrash_async_thread_list::kMaxThreads + 1]; // by thread slot; the last: an unlisted caller

// The caps a report is written with. They start at the full limits and shrink only lowers them.
// Sizing and writing read the same caps, so a size worked out before the write still holds.
struct Plan {
    size_t other_frames = kReportMaxFrames;
    size_t crashed_frames = kReportMaxFrames;
    size_t other_threads = rvcrash_async_thread_list::kMaxThreads;
    size_t images = SIZE_MAX;
    size_t exception_frames = kReportMaxFrames;
};

// Lets the budget shrink the report step by step; false when nothing is left to drop.
bool shrink(Plan* plan, size_t other_thread_count) {
    if (plan->other_threads > other_thread_count)
        plan->other_threads = other_thread_count;
    // The least useful parts go first. The frames of other threads drop to 64, then 16, 4, 1 and
    // 0; only then are the threads themselves halved away.
    if (plan->other_frames > 0 && plan->other_threads > 0) {
        plan->other_frames = plan->other_frames > 64 ? 64 : plan->other_frames / 4;
    } else if (plan->other_threads > 0) {
        plan->other_threads /= 2;
    } else if (plan->crashed_frames > 1) {
        // The crashed thread gives way only once no other thread is left, and it keeps at least
        // one frame: 64, 16, 4, 1.
        plan->crashed_frames =
            plan->crashed_frames > 64 ? 64 : (plan->crashed_frames / 4 > 0 ? plan->crashed_frames / 4 : 1);
    } else if (plan->exception_frames > 0) {
        plan->exception_frames /= 4;
    } else if (plan->images > 1) {
        // Images go last. The first cut from no cap is to 64, then they are halved down to 1.
        plan->images = plan->images == SIZE_MAX ? 64 : plan->images / 2;
    } else {
        return false;
    }
    return true;
}

// What stays the same during one report, passed to every function that writes a part of it; only
// `plan` changes, between sizing passes.
struct Report {
    const rvcrash_log_writer* writer;
    rvcrash_async_image_list* images;
    const rvcrash_crash_record* record;
    const rvcrash_async_thread_state* caller_state;
    pid_t self;
    pid_t crashed;
    Plan plan;
};

// Writes a nested message. Its length comes before its contents, so `body` runs once with a null
// file to be measured and again to be written. Both runs must give the same bytes. Nested messages
// repeat this at every level, so an inner body runs many times, which is why walks and symbols are
// cached.
template <class Body> size_t message(rvcrash_async_file* file, uint32_t field, Body&& body) {
    const size_t length = body(nullptr);
    const uint32_t length32 = static_cast<uint32_t>(length);
    const size_t key = rvcrash_writer_pack(file, field, RVCRASH_PROTOBUF_MESSAGE, &length32);
    if (file)
        body(file);
    return key + length;
}

// These helpers give rvcrash_writer_pack a variable of exactly the width it copies for the type.
size_t pack_u64(rvcrash_async_file* file, uint32_t field, uint64_t v) {
    return rvcrash_writer_pack(file, field, RVCRASH_PROTOBUF_UINT64, &v);
}
size_t pack_u32(rvcrash_async_file* file, uint32_t field, uint32_t v) {
    return rvcrash_writer_pack(file, field, RVCRASH_PROTOBUF_UINT32, &v);
}
size_t pack_enum(rvcrash_async_file* file, uint32_t field, uint32_t v) {
    return rvcrash_writer_pack(file, field, RVCRASH_PROTOBUF_ENUM, &v);
}
size_t pack_bool(rvcrash_async_file* file, uint32_t field, bool v) {
    const uint8_t b = v ? 1 : 0;
    return rvcrash_writer_pack(file, field, RVCRASH_PROTOBUF_BOOL, &b);
}
size_t pack_string(rvcrash_async_file* file, uint32_t field, const char* s) {
    return rvcrash_writer_pack(file, field, RVCRASH_PROTOBUF_STRING, s);
}

// The name is valid only during the callback, so it is copied into the cache entry.
void remember_symbol(uint64_t start, const char* name, void* context) {
    auto* entry = static_cast<SymbolCacheEntry*>(context);
    entry->found = true;
    entry->start = start;
    copy_string(entry->name, sizeof(entry->name), name);
}

// Returns the symbol for an address, or null. It looks among the frames named in advance, then in
// the cache, then in the image. The pointer into the cache holds only until another address takes
// the same slot.
const SymbolCacheEntry* lookup_symbol(const Report& report, uint64_t lookup_pc) {
    if (g_walking_only)
        return nullptr;
    // The entries are in ascending order, so a binary search finds the address. One that is listed
    // without a symbol ends the lookup here.
    size_t low = 0, high = g_named_ahead_count;
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (g_named_ahead[mid].pc < lookup_pc)
            low = mid + 1;
        else
            high = mid;
    }
    if (low < g_named_ahead_count && g_named_ahead[low].pc == lookup_pc)
        return g_named_ahead[low].found ? &g_named_ahead[low] : nullptr;
    // Address 0x401236 shifted right by 2 is 0x10048d, which falls in slot 141. Addresses 2048
    // bytes apart share a slot.
    SymbolCacheEntry& entry = g_symbol_cache[(lookup_pc >> 2) % kSymbolCacheSize];
    if (entry.valid && entry.pc == lookup_pc)
        return entry.found ? &entry : nullptr;
    // Marked before the search, so that a miss is remembered as well.
    entry.valid = true;
    entry.pc = lookup_pc;
    entry.found = false;
    if (report.writer->symbolication_strategy != 0 && report.images != nullptr) {
        rvcrash_async_image_list_set_reading(report.images, true);
        if (const rvcrash_async_image* image = rvcrash_async_image_list_find(report.images, lookup_pc))
            rvcrash_async_image_find_symbol(image, report.writer->symbolication_strategy, &g_objc_cache,
                                            lookup_pc, remember_symbol, &entry);
        rvcrash_async_image_list_set_reading(report.images, false);
    }
    return entry.found ? &entry : nullptr;
}

// The frame carries the pc as found, while its symbol is searched by `lookup_pc`. A frame without
// a symbol has the pc alone.
size_t write_frame(rvcrash_async_file* file, const Report& report, uint64_t pc, uint64_t lookup_pc) {
    size_t n = pack_u64(file, report_field::StackFrame::pc, pc);
    if (const SymbolCacheEntry* symbol = lookup_symbol(report, lookup_pc)) {
        n += message(file, report_field::StackFrame::symbol, [&](rvcrash_async_file* f) {
            return pack_string(f, report_field::Symbol::name, symbol->name) +
                   pack_u64(f, report_field::Symbol::start_address, symbol->start);
        });
    }
    return n;
}

// Writes one thread. The first call for a slot walks the stack and stores it in the pool; later
// calls replay it with whatever cap applies then. Without a state only the number and the crashed
// mark are written.
size_t write_thread(rvcrash_async_file* file, const Report& report, size_t slot, uint32_t number,
                    bool crashed, const rvcrash_async_thread_state* state, size_t frame_cap) {
    size_t n = pack_u32(file, report_field::Thread::thread_number, number);
    n += pack_bool(file, report_field::Thread::crashed, crashed);
    if (!state)
        return n;
    if (crashed) {
        for (uint32_t i = 0; i < rvcrash_async_thread_state_get_reg_count(state); ++i) {
            n += message(file, report_field::Thread::registers, [&](rvcrash_async_file* f) {
                // A register the state does not hold is written as 0, so the list keeps its full
                // length.
                const uint64_t value = rvcrash_async_thread_state_has_reg(state, i)
                                           ? rvcrash_async_thread_state_get_reg(state, i)
                                           : 0;
                return pack_string(f, report_field::RegisterValue::name,
                                   rvcrash_async_thread_state_get_reg_name(state, i)) +
                       pack_u64(f, report_field::RegisterValue::value, value);
            });
        }
    }
    auto frame = [&](uint64_t pc, uint64_t lookup) {
        n += message(file, report_field::Thread::frames,
                     [&](rvcrash_async_file* f) { return write_frame(f, report, pc, lookup); });
    };
    Walk& walk = g_walks[slot];
    if (walk.done) {
        for (size_t i = 0; i < walk.count && i < frame_cap; ++i)
            frame(g_walked_frames[walk.first + i].pc, g_walked_frames[walk.first + i].lookup_pc);
        return n;
    }
    // The first walk goes to the frame limit whatever the cap, so later passes find it whole.
    walk.first = g_walked_frames_used;
    walk.count = 0;
    // Turns false when the pool is full; from then on the walk only serves this pass.
    bool kept = true;
    rvcrash_async_cursor cursor;
    rvcrash_async_cursor_init(&cursor, report.images, state);
    // The limit also ends a walk through a damaged chain that keeps returning the same frame.
    for (size_t depth = 0; depth < kReportMaxFrames; ++depth) {
        if (rvcrash_async_cursor_next(&cursor) != RVCRASH_FRAME_ESUCCESS)
            break;
        uint64_t pc;
        if (rvcrash_async_cursor_get_reg(&cursor, RVCRASH_REG_IP, &pc) != RVCRASH_FRAME_ESUCCESS)
            break;
        const uint64_t lookup = rvcrash_async_cursor_lookup_pc(&cursor);
        if (kept && g_walked_frames_used < kWalkedFramePool) {
            g_walked_frames[g_walked_frames_used++] = WalkedFrame{pc, lookup};
            ++walk.count;
        } else {
            kept = false;
        }
        // Past the cap the walk goes on only to fill the pool for later passes. Once the pool is
        // full there is nothing more to gain from it.
        if (depth < frame_cap)
            frame(pc, lookup);
        else if (!kept)
            break;
    }
    rvcrash_async_cursor_free(&cursor);
    walk.done = kept;
    // Gives back the part already stored, so that a shorter stack after this one may still fit.
    if (!kept)
        g_walked_frames_used = walk.first; // the pool ran out: this thread is walked again each pass
    return n;
}

// Writes the listed threads within the plan. The crashed thread is exempt from the cap on threads;
// the others are kept in list order until it is reached.
size_t write_threads(rvcrash_async_file* file, const Report& report) {
    size_t n = 0;
    uint32_t number = 0;
    size_t others = 0;
    bool caller_listed = false;
    auto write_one = [&](size_t slot, bool crashed, const rvcrash_async_thread_state* state) {
        // Numbers are given only to threads that are written, so they run from 0 without gaps.
        const uint32_t this_number = number++;
        const size_t cap = crashed ? report.plan.crashed_frames : report.plan.other_frames;
        n += message(file, report_field::CrashReport::threads, [&](rvcrash_async_file* f) {
            return write_thread(f, report, slot, this_number, crashed, state, cap);
        });
    };
    for (size_t i = 0; i < g_threads.count; ++i) {
        const rvcrash_async_thread_entry& t = g_threads.threads[i];
        const bool crashed = t.tid == report.crashed;
        const rvcrash_async_thread_state* state = t.has_state ? &t.state : nullptr;
        if (t.tid == report.self) {
            caller_listed = true;
            // The calling thread is running this code, so only a state handed in by the caller can
            // describe it. Without one it is left out.
            if (!report.caller_state)
                continue;
            state = report.caller_state;
        }
        // The counter goes up for threads that are skipped too. With a cap of 2, the first two
        // threads that did not crash are written.
        if (!crashed && others++ >= report.plan.other_threads)
            continue;
        write_one(i, crashed, state);
    }
    if (!caller_listed && report.caller_state) // the thread list could not be read, or was full
        write_one(rvcrash_async_thread_list::kMaxThreads, report.crashed == report.self, report.caller_state);
    return n;
}

// Threads the report leaves out: those past the list's capacity and those the size budget dropped.
uint32_t omitted_threads(const Report& report) {
    // Follows the same conditions as write_threads and must change with it. With 12 threads in
    // total, 10 listed including the crashed one, and a cap of 3 others, 2 + 6 = 8 are omitted; an
    // unlisted caller with its own state makes it 7.
    size_t omitted = g_threads.total > g_threads.count ? g_threads.total - g_threads.count : 0;
    bool caller_listed = false;
    size_t others = 0;
    for (size_t i = 0; i < g_threads.count; ++i) {
        const rvcrash_async_thread_entry& t = g_threads.threads[i];
        if (t.tid == report.self) {
            caller_listed = true;
            if (!report.caller_state)
                continue;
        }
        if (t.tid != report.crashed && others++ >= report.plan.other_threads)
            ++omitted;
    }
    if (!caller_listed && report.caller_state && omitted > 0 && g_threads.total > g_threads.count)
        --omitted; // the caller was past the capacity but is written from its own state
    return static_cast<uint32_t>(omitted);
}

size_t write_image(rvcrash_async_file* file, const rvcrash_async_image* image) {
    size_t n = pack_u64(file, report_field::BinaryImage::size, image->text_size);
    n += pack_u64(file, report_field::BinaryImage::base_address, image->header_address);
    n += pack_string(file, report_field::BinaryImage::name, image->name);
    if (image->uuid_size > 0) {
        const rvcrash_protobuf_bytes uuid{image->uuid_size, image->uuid};
        n += rvcrash_writer_pack(file, report_field::BinaryImage::uuid, RVCRASH_PROTOBUF_BYTES, &uuid);
    }
    n += message(file, report_field::BinaryImage::code_type, [&](rvcrash_async_file* f) {
        return pack_enum(f, report_field::Processor::encoding, RVCRASH_TYPE_ENCODING_ELF) +
               pack_u64(f, report_field::Processor::type, image->machine) +
               pack_u64(f, report_field::Processor::subtype, image->flags);
    });
    return n;
}

size_t write_images(rvcrash_async_file* file, const Report& report) {
    if (!report.images)
        return 0;
    size_t n = 0;
    size_t count = 0;
    // Image pointers are used only between the two set_reading calls, so both the walk over the
    // list and the writing happen inside them.
    rvcrash_async_image_list_set_reading(report.images, true);
    for (rvcrash_async_image* image = rvcrash_async_image_list_next(report.images, nullptr);
         image != nullptr && count < report.plan.images;
         image = rvcrash_async_image_list_next(report.images, image)) {
        ++count;
        n += message(file, report_field::CrashReport::binary_images,
                     [&](rvcrash_async_file* f) { return write_image(f, image); });
    }
    rvcrash_async_image_list_set_reading(report.images, false);
    return n;
}

void named_ahead(size_t index, uint64_t start, const char* name, void* context) {
    // `context` is the first entry of the batch, and `index` counts from the start of the same
    // batch.
    SymbolCacheEntry& entry = static_cast<SymbolCacheEntry*>(context)[index];
    entry.found = true;
    entry.start = start;
    copy_string(entry.name, sizeof(entry.name), name);
}

// Walks every stack the report holds and names their frames, one pass over each ELF image's
// tables. Images of the other formats are left to the lookups frame by frame.
void name_frames_ahead(const Report& report) {
    // Reset before the early return, so that no report finds names left by an earlier one.
    g_named_ahead_count = 0;
    if (report.writer->symbolication_strategy == 0 || report.images == nullptr)
        return;
    // Sizes the threads without writing them, just to fill the walk pool. Naming frames here would
    // search the tables address by address, which the batches below avoid.
    g_walking_only = true;
    write_threads(nullptr, report);
    g_walking_only = false;
    // The addresses looked up, ascending and distinct, in the cache's own entries.
    static uint64_t pcs[kWalkedFramePool];
    // The array above takes 64 KiB, too much for a signal handler's stack, so it is static. It has
    // the pool's size and can take every stored frame.
    size_t count = 0;
    for (size_t i = 0; i < g_walked_frames_used && count < kWalkedFramePool; ++i)
        pcs[count++] = g_walked_frames[i].lookup_pc;
    // Threads often share frames. Sorting and removing duplicates gives the batch lookup the
    // ascending, distinct addresses it needs and brings those of one image together.
    std::sort(pcs, pcs + count);
    count = static_cast<size_t>(std::unique(pcs, pcs + count) - pcs);
    rvcrash_async_image_list_set_reading(report.images, true);
    for (size_t i = 0; i < count && g_named_ahead_count < kNamedAheadMax;) {
        const rvcrash_async_image* image = rvcrash_async_image_list_find(report.images, pcs[i]);
        size_t end = i + 1;
        // Extends the run while addresses fall in the same image. Addresses in no image form runs
        // too, and these are passed over.
        while (end < count && rvcrash_async_image_list_find(report.images, pcs[end]) == image)
            ++end;
        rvcrash_async_macho macho;
        const bool elf = image != nullptr && (report.writer->symbolication_strategy &
                                              RVCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE) != 0;
        if (elf && rvcrash_async_macho_init(&macho, image->task, image->name, image->header_address) ==
                       RVCRASH_ESUCCESS) {
            // The image was opened only to learn its format. Its frames are named one by one in
            // lookup_symbol.
            rvcrash_async_macho_free(&macho);
        } else if (elf) {
            for (size_t at = i; at < end && g_named_ahead_count < kNamedAheadMax;) {
                size_t n = end - at;
                n = n < kElfBatchMax ? n : kElfBatchMax;
                // A batch is held to the remaining addresses, the batch lookup's own maximum and
                // the room left in g_named_ahead.
                n = n < kNamedAheadMax - g_named_ahead_count ? n : kNamedAheadMax - g_named_ahead_count;
                SymbolCacheEntry* entries = g_named_ahead + g_named_ahead_count;
                for (size_t k = 0; k < n; ++k) {
                    entries[k].pc = pcs[at + k];
                    entries[k].valid = true;
                    entries[k].found = false;
                }
                if (rvcrash_async_elf_find_symbols_by_pc(image, pcs + at, n, named_ahead, entries) !=
                    RVCRASH_ESUCCESS)
                    break; // unreadable: frame by frame, as before
                // The entries count only after the batch succeeds, so a failed one leaves nothing
                // behind. Runs are added in address order, which keeps the array sorted for
                // lookup_symbol.
                g_named_ahead_count += n;
                at += n;
            }
        }
        i = end;
    }
    rvcrash_async_image_list_set_reading(report.images, false);
}

// Writes the whole report, or only measures it when the file is null. The time is passed in so
// that each pass encodes the same value.
size_t write_report(rvcrash_async_file* file, const Report& report, int64_t timestamp) {
    const rvcrash_log_writer* w = report.writer;
    // The header is counted in both modes, so the size compared with the limit is that of the
    // whole file.
    size_t n = kReportHeaderLength;
    if (file) {
        rvcrash_async_file_write(file, kReportMagic, kReportMagicLength);
        rvcrash_async_file_write(file, &kReportVersion, 1);
    }
    n += message(file, report_field::CrashReport::report_info, [&](rvcrash_async_file* f) {
        const rvcrash_protobuf_bytes uuid{sizeof(w->uuid), w->uuid};
        size_t m = pack_bool(f, report_field::ReportInfo::user_requested, w->user_requested) +
                   rvcrash_writer_pack(f, report_field::ReportInfo::uuid, RVCRASH_PROTOBUF_BYTES, &uuid);
        // The number grows as the plan shrinks, so it is worked out afresh in every pass, and the
        // field is left out when it is zero.
        if (const uint32_t omitted = omitted_threads(report); omitted > 0)
            m += pack_u32(f, report_field::ReportInfo::omitted_threads, omitted);
        return m;
    });
    n += message(file, report_field::CrashReport::system_info, [&](rvcrash_async_file* f) {
        size_t m = pack_enum(f, report_field::SystemInfo::operating_system, RVCRASH_OS_LINUX);
        m += pack_string(f, report_field::SystemInfo::os_version, w->os_version);
        if (w->os_build[0])
            m += pack_string(f, report_field::SystemInfo::os_build, w->os_build);
#if defined(__x86_64__)
        m += pack_enum(f, report_field::SystemInfo::architecture, RVCRASH_ARCH_X86_64);
#else
        m += pack_enum(f, report_field::SystemInfo::architecture, RVCRASH_ARCH_ARM64);
#endif
        m += rvcrash_writer_pack(f, report_field::SystemInfo::timestamp, RVCRASH_PROTOBUF_INT64, &timestamp);
        return m;
    });
    n += message(file, report_field::CrashReport::machine_info, [&](rvcrash_async_file* f) {
        size_t m = 0;
        if (w->model[0])
            m += pack_string(f, report_field::MachineInfo::model, w->model);
        m += message(f, report_field::MachineInfo::processor, [&](rvcrash_async_file* g) {
            return pack_enum(g, report_field::Processor::encoding, RVCRASH_TYPE_ENCODING_ELF) +
                   pack_u64(g, report_field::Processor::type, w->cpu_type) +
                   pack_u64(g, report_field::Processor::subtype, w->cpu_subtype);
        });
        m += pack_u32(f, report_field::MachineInfo::processor_count, w->processor_count);
        m += pack_u32(f, report_field::MachineInfo::logical_processor_count, w->logical_processor_count);
        return m;
    });
    n += message(file, report_field::CrashReport::application_info, [&](rvcrash_async_file* f) {
        size_t m = pack_string(f, report_field::ApplicationInfo::identifier, w->application_identifier);
        m += pack_string(f, report_field::ApplicationInfo::version, w->application_version);
        if (w->has_marketing_version)
            m += pack_string(f, report_field::ApplicationInfo::marketing_version,
                             w->application_marketing_version);
        return m;
    });
    n += message(file, report_field::CrashReport::process_info, [&](rvcrash_async_file* f) {
        size_t m = 0;
        if (w->process_name[0])
            m += pack_string(f, report_field::ProcessInfo::process_name, w->process_name);
        m += pack_u32(f, report_field::ProcessInfo::process_id, static_cast<uint32_t>(w->process_id));
        if (w->process_path[0])
            m += pack_string(f, report_field::ProcessInfo::process_path, w->process_path);
        if (w->parent_process_name[0])
            m += pack_string(f, report_field::ProcessInfo::parent_process_name, w->parent_process_name);
        m += pack_u32(f, report_field::ProcessInfo::parent_process_id,
                      static_cast<uint32_t>(w->parent_process_id));
        m += pack_bool(f, report_field::ProcessInfo::native, w->native);
        m += pack_u64(f, report_field::ProcessInfo::start_time, static_cast<uint64_t>(w->start_time));
        return m;
    });
    n += write_threads(file, report);
    n += write_images(file, report);
    // The acquire pairs with the store in rvcrash_log_writer_set_exception that publishes the
    // filled fields.
    if (w->uncaught_exception.has_exception.load(std::memory_order_acquire)) {
        n += message(file, report_field::CrashReport::exception, [&](rvcrash_async_file* f) {
            const auto& e = w->uncaught_exception;
            size_t m = pack_string(f, report_field::Exception::name, e.name);
            m += pack_string(f, report_field::Exception::reason, e.reason);
            const size_t count =
                e.frame_count < report.plan.exception_frames ? e.frame_count : report.plan.exception_frames;
            for (size_t i = 0; i < count; ++i) {
                // Return addresses: look up the call instruction.
                const uint64_t pc = e.frames[i];
                m += message(f, report_field::Exception::frames, [&](rvcrash_async_file* g) {
                    // These frames come with the exception and not from a walk, so they are not
                    // named in advance and usually go through the symbol cache.
                    return write_frame(g, report, pc, pc > 0 ? pc - 1 : 0);
                });
            }
            return m;
        });
    }
    n += message(file, report_field::CrashReport::signal, [&](rvcrash_async_file* f) {
        // The name functions may return text built in these buffers, so they must live until
        // pack_string has used it.
        char name_buffer[kSignalNameBufferSize];
        char code_buffer[kSignalNameBufferSize];
        return pack_string(
                   f, report_field::Signal::name,
                   rvcrash_async_signal_name(report.record->signo, name_buffer, sizeof(name_buffer))) +
               pack_string(f, report_field::Signal::code,
                           rvcrash_async_signal_code_name(report.record->signo, report.record->code,
                                                          code_buffer, sizeof(code_buffer))) +
               pack_u64(f, report_field::Signal::address, report.record->address);
    });
    return n;
}

} // namespace

// Writes a report and lets the other threads go again, whatever the result. The resume does
// nothing when this thread never got the writer.
int rvcrash_log_writer_write(rvcrash_log_writer* writer, pid_t crashed_thread,
                             rvcrash_async_image_list* image_list, rvcrash_async_file* file,
                             const rvcrash_crash_record* record, const rvcrash_async_thread_state* state,
                             uint64_t limit) {
    const int result =
        rvcrash_log_writer_write_holding(writer, crashed_thread, image_list, file, record, state, limit);
    rvcrash_log_writer_resume();
    return result;
}

namespace {

// Takes the writer for the calling thread, waiting (boundedly) for a report in progress: the
// thread slots and the symbol cache are shared. A crash during a live report waits for it instead
// of losing its own report.
bool take_writer() {
    // Tries about once a millisecond, up to 2000 times, then gives up. The exchange does not look
    // at who holds the writer, so a thread that already has it would wait for itself;
    // rvcrash_log_writer_held answers that beforehand.
    for (int waited_ms = 0; g_writing.exchange(true, std::memory_order_acq_rel); ++waited_ms) {
        if (waited_ms >= 2000)
            return false;
        const timespec one_ms{0, 1000000};
        nanosleep(&one_ms, nullptr);
    }
    g_holder.store(rvcrash_async_gettid(), std::memory_order_release);
    return true;
}

bool holds_writer() {
    // The holder is a thread id, so a true answer cannot change under the thread that asks.
    return g_holder.load(std::memory_order_acquire) == rvcrash_async_gettid();
}

} // namespace

bool rvcrash_log_writer_held() {
    return holds_writer();
}

// Takes the writer and starts stopping the other threads. After true, the caller holds the writer
// until rvcrash_log_writer_resume; after false, nothing was stopped.
bool rvcrash_log_writer_stop_begin() {
    if (!take_writer())
        return false;
    rvcrash_async_thread_list_stop_begin(&g_threads);
    return true;
}

bool rvcrash_log_writer_stop_wait(int wait_ms) {
    // Here and in the functions below, holding the writer is checked first, because g_threads may
    // belong to another thread's report.
    return holds_writer() && rvcrash_async_thread_list_stop_wait(&g_threads, wait_ms);
}

bool rvcrash_log_writer_unstopped_thread_blocks() {
    return holds_writer() && rvcrash_async_thread_list_unanswered_blocks(&g_threads);
}

size_t rvcrash_log_writer_blocking_thread_count() {
    return holds_writer() ? g_threads.blocked : 0;
}

void rvcrash_log_writer_stop_end() {
    // Finishes the stop that rvcrash_log_writer_stop_begin started and must come before the report
    // is written.
    if (holds_writer())
        rvcrash_async_thread_list_stop_end(&g_threads, kThreadStopTimeoutMs, kThreadStopLongestMs);
}

size_t rvcrash_log_writer_thread_count() {
    // Zero means unknown as well: the writer is not held by this thread, or the list could not be
    // read.
    return holds_writer() && g_threads.listed ? g_threads.total : 0;
}

// Stops the threads and writes the report, but leaves them stopped and the writer held, so the
// caller must call rvcrash_log_writer_resume.
int rvcrash_log_writer_write_holding(rvcrash_log_writer* writer, pid_t crashed_thread,
                                     rvcrash_async_image_list* image_list, rvcrash_async_file* file,
                                     const rvcrash_crash_record* record,
                                     const rvcrash_async_thread_state* state, uint64_t limit) {
    if (!rvcrash_log_writer_stop_begin())
        return RVCRASH_EINTERNAL;
    rvcrash_log_writer_stop_end();
    return rvcrash_log_writer_write_stopped(writer, crashed_thread, image_list, file, record, state, limit);
}

int rvcrash_log_writer_write_stopped(rvcrash_log_writer* writer, pid_t crashed_thread,
                                     rvcrash_async_image_list* image_list, rvcrash_async_file* file,
                                     const rvcrash_crash_record* record,
                                     const rvcrash_async_thread_state* state, uint64_t limit) {
    // The caller must have been through stop_begin and stop_end; otherwise the thread list and the
    // caches are not its own.
    if (!holds_writer())
        return RVCRASH_EINTERNAL;
    refresh_process_facts(writer);
    // Images may have been loaded or unloaded since the last report, and the thread slots stand
    // for other threads now, so neither symbols nor walks carry over.
    for (SymbolCacheEntry& e : g_symbol_cache)
        e.valid = false;
    rvcrash_async_objc_cache_init(&g_objc_cache);
    rvcrash_async_dwarf_lookups_begin();
    for (Walk& w : g_walks)
        w.done = false;
    g_walked_frames_used = 0;

    Report report{writer, image_list, record, state, rvcrash_async_gettid(), crashed_thread, Plan{}};
    timespec now;
    const int64_t timestamp = clock_gettime(CLOCK_REALTIME, &now) == 0 ? static_cast<int64_t>(now.tv_sec) : 0;

    // Runs before the sizing loop, so every pass finds the walks and most of the names ready.
    name_frames_ahead(report);
    // Size the report before writing a byte of it; drop frames, then threads, until it fits.
    size_t others = 0;
    for (size_t i = 0; i < g_threads.count; ++i)
        if (g_threads.threads[i].tid != report.crashed)
            ++others;
    // Each round measures the whole report again with smaller caps. A limit of 0 skips this. When
    // nothing is left to drop, the report is written although it is still over the limit.
    while (limit > 0 && write_report(nullptr, report, timestamp) > limit) {
        if (!shrink(&report.plan, others))
            break;
    }
    write_report(file, report, timestamp);

    rvcrash_async_objc_cache_free(&g_objc_cache);
    rvcrash_async_dwarf_lookups_end();
    // Covers the writes made so far. Bytes still in the buffer reach the descriptor only when the
    // file is flushed or closed, which is left to the caller.
    return file->failed ? RVCRASH_EOUTPUT : RVCRASH_ESUCCESS;
}

void rvcrash_log_writer_resume() {
    // Only the thread whose report holds the writer lets it go: a report that gave up waiting
    // for the writer must not release another report's stopped threads.
    pid_t self = rvcrash_async_gettid();
    if (g_holder.load(std::memory_order_acquire) != self)
        return;
    // The order matters. The threads are resumed while g_threads still belongs to this report. The
    // holder is cleared before g_writing, because a waiting thread may take the writer at once and
    // its own id would then be overwritten with 0.
    rvcrash_async_thread_list_resume(&g_threads);
    g_holder.store(0, std::memory_order_release);
    g_writing.store(false, std::memory_order_release);
}

} // namespace crash
