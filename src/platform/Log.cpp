/*
 * Hands each log line either to the newest active LogCapture or, when there is none, to standard
 * error if its level reaches the threshold. One mutex guards the list of captures and the lines
 * they hold, while the threshold is a separate atomic.
 */
#include "platform/Log.h"
#include "platform/Format.h"
#include "platform/StandardStreams.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace plat {
namespace {

// Created on first use, so logging during another file's static initialization finds it ready.
std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

// Active captures, newest last. Guarded by logMutex().
std::vector<LogCapture*>& captures() {
    static std::vector<LogCapture*> v;
    return v;
}

// Read by every logging thread while the main thread may set it.
std::atomic<LogLevel> gThreshold{LogLevel::Debug};

} // namespace

// Relaxed order is enough: no other data is published through the level.
void setLogThreshold(LogLevel level) {
    gThreshold.store(level, std::memory_order_relaxed);
}

LogLevel logThreshold() {
    return gThreshold.load(std::memory_order_relaxed);
}

void log(std::string_view line) {
    log(LogLevel::Notice, line);
}

// A capture takes lines of every level, since the threshold is applied only after it. The lock is
// released before writing, so output does not hold up other users of the mutex.
void log(LogLevel level, std::string_view line) {
    {
        std::lock_guard<std::mutex> lock(logMutex());
        if (!captures().empty()) {
            captures().back()->lines_.emplace_back(level, std::string(line));
            return;
        }
    }
    if (level < logThreshold())
        return;
    // Never waits for the reader: a line it cannot take now is dropped and counted there.
    writeLine(StandardStream::Error, line);
}

// Measures first, then writes. The measuring pass uses a copy because it consumes its argument
// list. A formatting error gives an empty string.
std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

std::string format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vformat(format, args);
    va_end(args);
    return out;
}

void logf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = vformat(format, args);
    va_end(args);
    log(LogLevel::Notice, line);
}

void logf(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = vformat(format, args);
    va_end(args);
    log(level, line);
}

LogCapture::LogCapture() {
    std::lock_guard<std::mutex> lock(logMutex());
    captures().push_back(this);
}

// Removed by address, not popped, so captures may end in any order.
LogCapture::~LogCapture() {
    std::lock_guard<std::mutex> lock(logMutex());
    auto& v = captures();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

// Takes no lock itself: textAtOrAbove() does, and the mutex is not recursive.
std::string LogCapture::text() const {
    return textAtOrAbove(LogLevel::Debug);
}

std::string LogCapture::textAtOrAbove(LogLevel level) const {
    std::lock_guard<std::mutex> lock(logMutex());
    std::string out;
    for (const auto& [at, l] : lines_)
        if (at >= level)
            out += l + "\n";
    return out;
}

bool LogCapture::contains(std::string_view fragment) const {
    std::lock_guard<std::mutex> lock(logMutex());
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const auto& l) { return l.second.find(fragment) != std::string::npos; });
}

// Returns a copy made under the lock, so later logging cannot change it.
std::vector<std::pair<LogLevel, std::string>> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(logMutex());
    return lines_;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(logMutex());
    lines_.clear();
}

} // namespace plat
