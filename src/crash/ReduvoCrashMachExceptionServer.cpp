#include "crash/ReduvoCrashMachExceptionServer.h"

namespace crash {

std::unique_ptr<ReduvoCrashMachExceptionServer>
ReduvoCrashMachExceptionServer::create(rvcrash_mach_exception_server_callback, void*, ReporterError* error) {
    // The first kernel call of the start-up, allocating the server's receive right, has no Linux
    // counterpart; nothing has been created yet, so nothing is undone.
    if (error)
        *error = rvcrash_mach_unsupported_error("Failed to allocate exception server's port");
    return nullptr;
}

} // namespace crash
