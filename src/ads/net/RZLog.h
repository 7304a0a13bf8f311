#pragma once
// The ad client's log: a process-wide mask of enabled flags (RZLogLevel, 0 until set) that
// every call site tests before formatting, and a logger that prefixes and wraps each text and
// writes it to standard error, one write per text, from one serial log queue. Any thread.
#include <atomic>
#include <string>

#include "platform/ValueFwd.h"

namespace ads {

enum RZLogFlag : int { RZLogFlagError = 1, RZLogFlagWarning = 2, RZLogFlagInfo = 4, RZLogFlagVerbose = 8 };

// Named levels as "RZ_LOG_LEVEL" spells them.
enum RZLogLevelValue : int {
    RZLogLevelOff = 0,
    RZLogLevelError = 1,
    RZLogLevelWarning = 3,
    RZLogLevelInfo = 7,
    RZLogLevelVerbose = 15,
};

extern std::atomic<int> RZLogLevel;

// Sets RZLogLevel from "RZ_LOG_LEVEL" ("off", "verbose", "info", "error", "warn", exactly);
// anything else leaves it as it was.
void RZLoadLogLevelFromEnvironment();

class RZLog {
public:
    // Only asynchronous, flag and the formatted text take effect; the rest is accepted for the
    // call-site convention. A null format writes nothing.
    static void log(bool asynchronous, int level, int flag, int context, const char* file,
                    const char* function, int line, const void* tag, const char* format, ...)
        __attribute__((format(printf, 9, 10)));
    static void setLogLevel(int level);
    // "Roriziviva (<letter>) | " and the message wrapped to the terminal's width, continuation
    // lines indented under the first; coloured when "XcodeColors" is "YES".
    static std::string formatLogMessage(const std::string& message, int flag);
    static void addColor(std::string& text, int flag);
    // At most 1000 texts wait to be written; beyond that the caller waits for a free place.
    static void queueLogMessage(std::string text, bool asynchronously);
    // One write to standard error that never waits for its reader (the line is dropped and
    // counted instead), with a line feed unless the text ends with one.
    static void printLogMessage(const std::string& text);
    // Returns once every text queued before it has been written.
    static void flushLog();
    static void applicationWillTerminate();

    static int wrapWidth(); // from the terminal on standard input, 96 without one
    // Outside bytes fit for a log line: at most `limit` of them, backslash, control and non-ASCII
    // bytes escaped ("\n", "\x01"), and the whole size said when they were cut.
    static std::string escapedExcerpt(const std::string& bytes, size_t limit = kExcerptBytes);
    // The same for a decoded answer, written as JSON text first.
    static std::string escapedJSON(const plat::Value& value, size_t limit = kExcerptBytes);
    static constexpr size_t kExcerptBytes = 300;
    static constexpr const char* kLineFormatPrefix = "Roriziviva (";
    static constexpr const char* kContinuation = "\n               | ";
};

} // namespace ads

// Call-site convention: test the flag first, so a disabled line costs one bitwise test; errors
// are queued without waiting for the write.
#define RZ_LOG_AT(flagValue, ...)                                                                            \
    do {                                                                                                     \
        if (::ads::RZLogLevel.load(std::memory_order_relaxed) & (flagValue))                                 \
            ::ads::RZLog::log((flagValue) == ::ads::RZLogFlagError, ::ads::RZLogLevel.load(), (flagValue),   \
                              0, __FILE__, __func__, __LINE__, nullptr, __VA_ARGS__);                        \
    } while (0)
#define RZLogError(...) RZ_LOG_AT(::ads::RZLogFlagError, __VA_ARGS__)
#define RZLogWarn(...) RZ_LOG_AT(::ads::RZLogFlagWarning, __VA_ARGS__)
#define RZLogInfo(...) RZ_LOG_AT(::ads::RZLogFlagInfo, __VA_ARGS__)
#define RZLogVerbose(...) RZ_LOG_AT(::ads::RZLogFlagVerbose, __VA_ARGS__)
