#pragma once
// The crash report writer. At enable time, on an ordinary thread, rvcrash_log_writer_init gathers
// the facts that do not change while the process runs; at crash time rvcrash_log_writer_write stops
// the other threads and streams the report through a 256-byte buffer, learning each embedded
// message's length from a dry run of the same code. Nothing at crash time allocates or locks.
// The report is kept within a byte budget: when everything does not fit, frames and then whole
// threads are dropped until it does, so the file always decodes.
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "crash/ThreadList.h"
#include "crash/ThreadState.h"

namespace crash {

struct rvcrash_async_image_list;

// Buffered output to a descriptor with an optional limit on the bytes accepted.
struct rvcrash_async_file {
    static constexpr size_t kBufferSize = 256;
    int fd = -1;
    uint64_t limit = 0; // 0: none
    uint64_t total = 0; // bytes accepted so far
    size_t fill = 0;
    bool failed = false; // a write or flush failed: the output is incomplete
    uint8_t buffer[kBufferSize];
};

void rvcrash_async_file_init(rvcrash_async_file* file, int fd, uint64_t limit);
bool rvcrash_async_file_write(rvcrash_async_file* file, const void* data, size_t length);
bool rvcrash_async_file_flush(rvcrash_async_file* file);
bool rvcrash_async_file_close(rvcrash_async_file* file);

// Protocol Buffers field types of the hand-written encoder.
enum rvcrash_protobuf_type : int {
    RVCRASH_PROTOBUF_INT32 = 0,
    RVCRASH_PROTOBUF_SINT32 = 1,
    RVCRASH_PROTOBUF_SFIXED32 = 2,
    RVCRASH_PROTOBUF_INT64 = 3,
    RVCRASH_PROTOBUF_SINT64 = 4,
    RVCRASH_PROTOBUF_SFIXED64 = 5,
    RVCRASH_PROTOBUF_UINT32 = 6,
    RVCRASH_PROTOBUF_FIXED32 = 7,
    RVCRASH_PROTOBUF_UINT64 = 8,
    RVCRASH_PROTOBUF_FIXED64 = 9,
    RVCRASH_PROTOBUF_FLOAT = 10,
    RVCRASH_PROTOBUF_DOUBLE = 11,
    RVCRASH_PROTOBUF_BOOL = 12,
    RVCRASH_PROTOBUF_ENUM = 13,
    RVCRASH_PROTOBUF_STRING = 14,
    RVCRASH_PROTOBUF_BYTES = 15,
    RVCRASH_PROTOBUF_MESSAGE = 16,
};

struct rvcrash_protobuf_bytes {
    size_t length;
    const void* data;
};

// Writes one field (file null: counts only) and returns the bytes it takes. For a message the
// value is its length (uint32_t) and only the key and length are written.
size_t rvcrash_writer_pack(rvcrash_async_file* file, uint32_t field, int type, const void* value);

struct rvcrash_log_writer {
    int32_t symbolication_strategy = 0;
    bool user_requested = false;
    uint8_t uuid[16] = {};
    char os_version[128] = {};
    char os_build[256] = {}; // empty: unknown
    char model[128] = {};    // empty: unknown
    uint64_t cpu_type = 0;
    uint64_t cpu_subtype = 0;
    uint32_t processor_count = 0;
    uint32_t logical_processor_count = 0;
    char application_identifier[256] = {};
    char application_version[128] = {};
    char application_marketing_version[128] = {};
    bool has_marketing_version = false;
    char process_name[256] = {}; // empty: unknown
    int32_t process_id = 0;
    char process_path[1024] = {}; // empty: unknown
    int64_t start_time = 0;
    char parent_process_name[256] = {}; // empty: unknown
    int32_t parent_process_id = 0;
    int64_t boot_time = 0;   // seconds since 1970; 0: unknown
    int64_t clock_ticks = 0; // of the kernel's start times, a second; 0: unknown
    bool native = true;
    struct {
        std::atomic<bool> has_exception{false};
        char name[256];
        char reason[2048];
        uint64_t frames[512];
        size_t frame_count;
    } uncaught_exception;
};

// A crash record: the signal and where it hit.
struct rvcrash_crash_record {
    int32_t signo = 0;
    int32_t code = 0;
    uint64_t address = 0;
};

// Output limits of one report.
inline constexpr uint64_t kReportByteLimit = 262144;
// The others' answers to the stop signal: awaited kThreadStopTimeoutMs, and up to
// kThreadStopLongestMs from those that only wait for a processor (on two busy cores, eight threads
// that crash at once take up to a few hundred milliseconds to answer).
inline constexpr int kThreadStopTimeoutMs = 250;
inline constexpr int kThreadStopLongestMs = 2000;

int rvcrash_log_writer_init(rvcrash_log_writer* writer, const char* application_identifier,
                            const char* application_version, const char* application_marketing_version,
                            int32_t symbolication_strategy, bool user_requested);
// Records an uncaught exception once (later calls are refused): name, reason (cut to fit) and the
// call stack's return addresses.
bool rvcrash_log_writer_set_exception(rvcrash_log_writer* writer, const char* name, const char* reason,
                                      const uint64_t* frames, size_t frame_count);

// Writes the whole report: stops the other threads, walks every thread, writes within `limit`
// bytes and lets them go again. `crashed_thread` is marked crashed and carries the registers;
// `state` is the calling thread's registers, or null to leave the calling thread out (its state
// is then unknown: it runs the writer). In a child forked after rvcrash_log_writer_init the
// process facts are the child's own, read at the write.
int rvcrash_log_writer_write(rvcrash_log_writer* writer, pid_t crashed_thread,
                             rvcrash_async_image_list* image_list, rvcrash_async_file* file,
                             const rvcrash_crash_record* record, const rvcrash_async_thread_state* state,
                             uint64_t limit = kReportByteLimit);
// As rvcrash_log_writer_write, but the other threads stay stopped (and the writer held) until the
// same thread calls rvcrash_log_writer_resume: a crash report lets them go only once it is safely
// in place, so none of them can end the process before that.
int rvcrash_log_writer_write_holding(rvcrash_log_writer* writer, pid_t crashed_thread,
                                     rvcrash_async_image_list* image_list, rvcrash_async_file* file,
                                     const rvcrash_crash_record* record,
                                     const rvcrash_async_thread_state* state,
                                     uint64_t limit = kReportByteLimit);
void rvcrash_log_writer_resume();
// The steps of rvcrash_log_writer_write_holding, for a crash that holds the other threads before
// anything slow (each is async-signal-safe): stop_begin takes the writer (false when another
// report keeps it past the bound) and sends every other thread the stop signal, where its mask
// leaves it open; stop_wait waits up to wait_ms for them (true when all stopped);
// unstopped_thread_blocks tells whether one was not sent the signal or has not stopped and blocks
// it (it is no longer waited for); stop_end waits for the rest and collects their registers;
// thread_count is the number of threads the process had (0: not known). Then write_stopped writes
// the report.
bool rvcrash_log_writer_stop_begin();
bool rvcrash_log_writer_stop_wait(int wait_ms);
bool rvcrash_log_writer_unstopped_thread_blocks();
// The threads not sent the stop signal, as their masks block it.
size_t rvcrash_log_writer_blocking_thread_count();
void rvcrash_log_writer_stop_end();
size_t rvcrash_log_writer_thread_count();
// Whether the calling thread holds the writer (and the stopped threads).
bool rvcrash_log_writer_held();
int rvcrash_log_writer_write_stopped(rvcrash_log_writer* writer, pid_t crashed_thread,
                                     rvcrash_async_image_list* image_list, rvcrash_async_file* file,
                                     const rvcrash_crash_record* record,
                                     const rvcrash_async_thread_state* state,
                                     uint64_t limit = kReportByteLimit);
int rvcrash_log_writer_close(rvcrash_log_writer* writer);
void rvcrash_log_writer_free(rvcrash_log_writer* writer);

} // namespace crash
