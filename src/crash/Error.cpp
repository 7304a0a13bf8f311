/*
 * Maps each code of rvcrash_error_t to a string literal, so the text is never allocated or freed
 * and stays valid for the life of the program; a value outside the enum gets the text after the
 * switch.
 */
#include "crash/Error.h"

namespace crash {

const char* rvcrash_async_strerror(int code) {
    switch (code) {
    case RVCRASH_ESUCCESS:
        return "No error";
    case RVCRASH_EUNKNOWN:
        return "Unknown error";
    case RVCRASH_EOUTPUT:
        return "Output file can not be opened (or written to)";
    case RVCRASH_ENOMEM:
        return "No memory available";
    case RVCRASH_ENOTSUP:
        return "Operation not supported";
    case RVCRASH_EINVAL:
        return "Invalid argument";
    case RVCRASH_EINTERNAL:
        return "Internal error";
    case RVCRASH_EACCESS:
        return "Access denied";
    case RVCRASH_ENOTFOUND:
        return "Not found";
    case RVCRASH_EINVALIDDATA:
        return "The input data is in an unknown or invalid format.";
    }
    return "Unhandled error code";
}

} // namespace crash
