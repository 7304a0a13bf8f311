/*
 * Checks the text rvcrash_async_strerror returns for each listed error code; 10 and -1 stand for
 * numbers outside the known set, one above and one below it, and both must give the fallback text.
 */
#include "crash/Error.h"

#include <gtest/gtest.h>

#include <string>

namespace crash {
namespace {

TEST(ErrorTest, EveryCodeHasItsTextAndOthersAreUnhandled) {
    struct Case {
        int code;
        const char* text;
    };
    for (const Case& c :
         {Case{RVCRASH_ESUCCESS, "No error"}, Case{RVCRASH_EUNKNOWN, "Unknown error"},
          Case{RVCRASH_EOUTPUT, "Output file can not be opened (or written to)"},
          Case{RVCRASH_ENOMEM, "No memory available"}, Case{RVCRASH_ENOTSUP, "Operation not supported"},
          Case{RVCRASH_EINVAL, "Invalid argument"}, Case{RVCRASH_EINTERNAL, "Internal error"},
          Case{RVCRASH_EACCESS, "Access denied"}, Case{RVCRASH_ENOTFOUND, "Not found"},
          Case{RVCRASH_EINVALIDDATA, "The input data is in an unknown or invalid format."},
          Case{10, "Unhandled error code"}, Case{-1, "Unhandled error code"}}) {
        SCOPED_TRACE(c.code);
        // Wrapped in std::string so that the characters are compared, not two pointers.
        EXPECT_EQ(std::string(rvcrash_async_strerror(c.code)), c.text);
    }
}

} // namespace
} // namespace crash
