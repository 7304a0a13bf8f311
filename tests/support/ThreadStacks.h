#pragma once
// Every thread's stack of a process printed to stderr through gdb, for a failure's log: a child
// that never finishes, or a test of this process that stalls (TestMain's stall watch).
#include <sys/types.h>

namespace testsupport {

// `pid` may be this process itself. Says so on stderr where gdb is missing or cannot attach.
void printThreadStacks(pid_t pid);

} // namespace testsupport
