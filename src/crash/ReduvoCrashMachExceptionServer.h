#pragma once
// The Mach exception server: on the platform that has them, a thread that receives the task's
// exception messages, offers each to the previously registered ports and otherwise writes the
// crash report. Linux has neither exception ports nor exception messages, so starting a server
// fails with "Operation not supported" and the reporter catches crashes through signal handlers
// only (signal handler type 0). The callback type stays, so the reporter's context and the
// crash-time tables keep one shape.
#include "crash/ReduvoCrashMachExceptionPort.h"

#include <memory>

namespace crash {

// Called on the server thread with the task, the faulting thread, the exception type and codes;
// its kernel return code goes back to the kernel as the reply.
using rvcrash_mach_exception_server_callback = int32_t (*)(uint32_t task, uint32_t thread,
                                                           uint64_t exception_type, const int64_t* codes,
                                                           uint32_t code_count, void* context);

class ReduvoCrashMachExceptionServer {
public:
    // initWithCallBack:context:error: null with the error of the step that failed; here always
    // "Failed to allocate exception server's port" with ENOTSUP underneath, and no thread started.
    static std::unique_ptr<ReduvoCrashMachExceptionServer>
    create(rvcrash_mach_exception_server_callback callback, void* context, ReporterError* error);

private:
    ReduvoCrashMachExceptionServer() = default;
};

} // namespace crash
