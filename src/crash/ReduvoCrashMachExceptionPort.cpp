/*
 * Holds each exception port as a small value, and a set of them in two forms at once: shared
 * objects for ordinary code and a plain struct of parallel arrays for the crash handler. Either
 * form can start a set, and the matching constructor fills in the other, so both list the same
 * entries in the same order. The four calls that would reach the kernel only fill in the caller's
 * error and answer null or false.
 */
#include "crash/ReduvoCrashMachExceptionPort.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace crash {

namespace {

const char* const kFetchFailed = "Failed to fetch mach exception ports";
const char* const kSwapFailed = "Failed to swap mach exception ports";

// `format` must hold two %lu, the first for the count and the second for the limit; text beyond
// 127 characters is cut.
std::string formatCount(const char* format, unsigned long count) {
    char text[128];
    std::snprintf(text, sizeof text, format, count, static_cast<unsigned long>(EXC_TYPES_COUNT));
    return text;
}

} // namespace

ReporterError rvcrash_mach_unsupported_error(const std::string& message) {
    ReporterError error;
    error.code = RVCrashReporterErrorOperatingSystem;
    error.description = message;
    error.underlyingDomain = kPosixErrorDomain;
    error.underlyingCode = ENOTSUP;
    return error;
}

namespace {

// `out` may be null; the error is then dropped and only the null or false result tells of the
// failure.
void setError(ReporterError* out, ReporterError error) {
    if (out)
        *out = std::move(error);
}

} // namespace

ReduvoCrashMachExceptionPort::ReduvoCrashMachExceptionPort(uint32_t serverPort, uint32_t mask,
                                                           int32_t behavior, int32_t flavor)
    : _mask(mask), _port(serverPort), _behavior(behavior), _flavor(flavor) {}

std::shared_ptr<ReduvoCrashMachExceptionPortSet>
ReduvoCrashMachExceptionPort::exceptionPortsForTask(uint32_t, uint32_t, ReporterError* error) {
    setError(error, rvcrash_mach_unsupported_error(kFetchFailed));
    return nullptr;
}

std::shared_ptr<ReduvoCrashMachExceptionPortSet>
ReduvoCrashMachExceptionPort::exceptionPortsForThread(uint32_t, uint32_t, ReporterError* error) {
    setError(error, rvcrash_mach_unsupported_error(kSwapFailed));
    return nullptr;
}

// The caller's `previous` pointer is not written, so it keeps whatever it held.
bool ReduvoCrashMachExceptionPort::registerForTask(uint32_t,
                                                   std::shared_ptr<ReduvoCrashMachExceptionPortSet>*,
                                                   ReporterError* error) const {
    setError(error, rvcrash_mach_unsupported_error(kSwapFailed));
    return false;
}

bool ReduvoCrashMachExceptionPort::registerForThread(uint32_t,
                                                     std::shared_ptr<ReduvoCrashMachExceptionPortSet>*,
                                                     ReporterError* error) const {
    setError(error, rvcrash_mach_unsupported_error(kSwapFailed));
    return false;
}

ReduvoCrashMachExceptionPortSet::ReduvoCrashMachExceptionPortSet(Ports set) : _state_set(std::move(set)) {
    if (_state_set.size() > EXC_TYPES_COUNT)
        throw std::length_error(
            formatCount("Set size of %lu exceeds EXC_TYPES_COUNT (%lu)", _state_set.size()));
    // `count` starts at 0 and serves as the next free index and, at the end, as the size. The loop
    // has no bound of its own, so the size check must stay ahead of it. No entry may be null,
    // since each is dereferenced.
    for (const auto& port : _state_set) {
        const uint32_t i = _asyncSafeRepresentation.count++;
        _asyncSafeRepresentation.masks[i] = port->mask();
        _asyncSafeRepresentation.ports[i] = port->server_port();
        _asyncSafeRepresentation.behaviors[i] = port->behavior();
        _asyncSafeRepresentation.flavors[i] = port->flavor();
    }
}

ReduvoCrashMachExceptionPortSet::ReduvoCrashMachExceptionPortSet(
    const rvcrash_mach_exception_port_set& representation)
    : _asyncSafeRepresentation(representation) {
    if (representation.count > EXC_TYPES_COUNT)
        throw std::length_error(
            formatCount("Count of %lu exceeds EXC_TYPES_COUNT (%lu)", representation.count));
    // The constructor takes the port before the mask; both are uint32_t, so swapped arguments
    // would still compile.
    for (uint32_t i = 0; i < representation.count; ++i)
        _state_set.push_back(std::make_shared<ReduvoCrashMachExceptionPort>(
            representation.ports[i], representation.masks[i], representation.behaviors[i],
            representation.flavors[i]));
}

} // namespace crash
