#pragma once
// The kernel's small files about processes and threads (/proc/<pid>/stat, .../status) read at
// crash time: whole into a caller's buffer, parsed in place, with paths built without a
// formatter. Everything here is async-signal-safe. The enable-time readers parse with the same
// functions, so both ends read the files alike.
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace crash {

// Reads the file at `path` into `buffer` (at most size - 1 bytes, then a NUL); the bytes read, or
// -1 when it cannot be opened or read.
ssize_t rvcrash_async_read_file(const char* path, char* buffer, size_t size);

// Writes `prefix`, `number` in decimal and `suffix` into `out`; false (and an empty string) when
// it does not fit.
bool rvcrash_async_numbered_path(char* out, size_t size, const char* prefix, int64_t number,
                                 const char* suffix);

// The value of a "Name: value" line (a status file's) or a "name value" line (/proc/stat's), a
// number in `base` (10 or 16); false when the line is missing or holds no such number.
bool rvcrash_async_status_number(const char* status, const char* name, int base, uint64_t* value);

// The fields of /proc/<pid>/stat that a report tells.
struct rvcrash_proc_stat {
    const char* name = nullptr; // the command name, inside the parsed text, not NUL-terminated
    size_t name_length = 0;
    pid_t parent = 0;
    uint64_t start_ticks = 0; // clock ticks since boot
};
// Parses the `length` bytes of a stat file's text; false when it holds no command name in
// parentheses. A field the text lacks is 0.
bool rvcrash_async_parse_stat(const char* text, size_t length, rvcrash_proc_stat* stat);

// The length of the longest prefix of `bytes` that is valid UTF-8, ending at the first NUL. A
// leading byte-order mark counts as valid.
size_t rvcrash_async_utf8_prefix(const char* bytes, size_t size);

} // namespace crash
