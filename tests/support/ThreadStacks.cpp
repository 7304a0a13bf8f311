#include "support/ThreadStacks.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

void printThreadStacks(pid_t pid) {
    // gdb, our child, may attach to us only where Yama's scope allows or we allow it.
    if (pid == ::getpid())
        ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    std::fflush(stderr);
    const std::string command = "command -v gdb >/dev/null && gdb -p " + std::to_string(pid) +
                                " -batch -nx -ex 'thread apply all bt' 2>&1 | grep -E '^(Thread|#)' >&2";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "(no stacks: gdb is missing or could not attach)\n");
}

} // namespace testsupport
