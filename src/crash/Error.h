#pragma once
// Error codes of the crash-time code. Everything reachable from a signal handler reports failures
// as one of these instead of throwing, allocating or logging.

namespace crash {

enum rvcrash_error_t : int {
    RVCRASH_ESUCCESS = 0,
    RVCRASH_EUNKNOWN = 1,
    RVCRASH_EOUTPUT = 2, // the output file cannot be opened or written
    RVCRASH_ENOMEM = 3,
    RVCRASH_ENOTSUP = 4,
    RVCRASH_EINVAL = 5,
    RVCRASH_EINTERNAL = 6,
    RVCRASH_EACCESS = 7,
    RVCRASH_ENOTFOUND = 8,
    RVCRASH_EINVALIDDATA = 9,
};

// A static text for the code; async-signal-safe.
const char* rvcrash_async_strerror(int code);

} // namespace crash
