#pragma once
// Exception ports as objects: one port (its mask, behaviour and thread-state flavour) and a set of
// up to EXC_TYPES_COUNT of them with its plain, async-safe copy for the crash handler context.
// Linux has no exception ports, so reading or swapping a task's or thread's ports answers
// "Operation not supported"; the objects themselves are plain values and work as anywhere.
// Any thread.
#include "crash/MachException.h"

#include "crash/ReporterError.h"

#include <memory>
#include <string>
#include <vector>

namespace crash {

class ReduvoCrashMachExceptionPortSet;

class ReduvoCrashMachExceptionPort {
public:
    // initWithServerPort:mask:behavior:flavor:
    ReduvoCrashMachExceptionPort(uint32_t serverPort, uint32_t mask, int32_t behavior, int32_t flavor);

    // The current exception ports of a task or a thread; null with an error here.
    static std::shared_ptr<ReduvoCrashMachExceptionPortSet>
    exceptionPortsForTask(uint32_t task, uint32_t mask, ReporterError* error);
    static std::shared_ptr<ReduvoCrashMachExceptionPortSet>
    exceptionPortsForThread(uint32_t thread, uint32_t mask, ReporterError* error);

    // Swaps this port in for its mask; the ports registered before come back in `previous` when it
    // is given. False with an error here.
    bool registerForTask(uint32_t task, std::shared_ptr<ReduvoCrashMachExceptionPortSet>* previous,
                         ReporterError* error) const;
    bool registerForThread(uint32_t thread, std::shared_ptr<ReduvoCrashMachExceptionPortSet>* previous,
                           ReporterError* error) const;

    uint32_t server_port() const { return _port; }
    uint32_t mask() const { return _mask; }
    int32_t behavior() const { return _behavior; }
    int32_t flavor() const { return _flavor; }

private:
    uint32_t _mask;
    uint32_t _port;
    int32_t _behavior;
    int32_t _flavor;
};

class ReduvoCrashMachExceptionPortSet {
public:
    using Ports = std::vector<std::shared_ptr<ReduvoCrashMachExceptionPort>>;

    // initWithSet: more than EXC_TYPES_COUNT ports is a programming error (std::length_error).
    explicit ReduvoCrashMachExceptionPortSet(Ports set);
    // initWithAsyncSafeRepresentation: a count above EXC_TYPES_COUNT likewise.
    explicit ReduvoCrashMachExceptionPortSet(const rvcrash_mach_exception_port_set& representation);

    const rvcrash_mach_exception_port_set& asyncSafeRepresentation() const {
        return _asyncSafeRepresentation;
    }
    const Ports& set() const { return _state_set; }
    Ports::const_iterator begin() const { return _state_set.begin(); }
    Ports::const_iterator end() const { return _state_set.end(); }

private:
    Ports _state_set;
    rvcrash_mach_exception_port_set _asyncSafeRepresentation{};
};

// The error every Mach call answers with on this system: "RVCrashReporterErrorDomain" code 1 (an
// operating-system failure) with `message` as its description and the POSIX ENOTSUP
// ("Operation not supported") as the underlying error.
ReporterError rvcrash_mach_unsupported_error(const std::string& message);

} // namespace crash
