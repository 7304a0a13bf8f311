#pragma once
// How the crash reporter catches crashes and names frames.
#include <cstdint>

namespace crash {

class ReduvoCrashReporterConfig {
public:
    // 0: POSIX handlers for the six crash signals; 1: a Mach exception server (not on this
    // platform: enabling answers "operation not supported"); other values: only the uncaught
    // exception handler.
    enum SignalHandlerType : uint64_t { SignalHandlerTypeBSD = 0, SignalHandlerTypeMach = 1 };
    // Bit set: 1 the images' symbol tables, 2 object runtime metadata (no ELF image has any).
    enum SymbolicationStrategy : uint64_t {
        SymbolicationStrategyNone = 0,
        SymbolicationStrategySymbolTable = 1,
        SymbolicationStrategyObjC = 2,
        SymbolicationStrategyAll = 3,
    };

    ReduvoCrashReporterConfig()
        : ReduvoCrashReporterConfig(SignalHandlerTypeBSD, SymbolicationStrategyNone) {}
    ReduvoCrashReporterConfig(uint64_t signalHandlerType, uint64_t symbolicationStrategy)
        : signalHandlerType_(signalHandlerType), symbolicationStrategy_(symbolicationStrategy) {}
    static ReduvoCrashReporterConfig defaultConfiguration() { return ReduvoCrashReporterConfig(); }

    uint64_t signalHandlerType() const { return signalHandlerType_; }
    uint64_t symbolicationStrategy() const { return symbolicationStrategy_; }

private:
    uint64_t signalHandlerType_;
    uint64_t symbolicationStrategy_;
};

} // namespace crash
