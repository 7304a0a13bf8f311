#include "platform/Log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace plat {
namespace {

std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

// Active captures, newest last. Guarded by logMutex().
std::vector<LogCapture*>& captures() {
    static std::vector<LogCapture*> v;
    return v;
}

std::function<bool(std::string_view)>& filter() {
    static std::function<bool(std::string_view)> f;
    return f;
}

} // namespace

void setLogFilter(std::function<bool(std::string_view line)> f) {
    std::lock_guard<std::mutex> lock(logMutex());
    filter() = std::move(f);
}

void log(std::string_view line) {
    std::lock_guard<std::mutex> lock(logMutex());
    if (!captures().empty()) {
        captures().back()->lines_.emplace_back(line);
        return;
    }
    if (filter() && !filter()(line))
        return;
    std::string out(line);
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
}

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

void logf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = vformat(format, args);
    va_end(args);
    log(line);
}

LogCapture::LogCapture() {
    std::lock_guard<std::mutex> lock(logMutex());
    captures().push_back(this);
}

LogCapture::~LogCapture() {
    std::lock_guard<std::mutex> lock(logMutex());
    auto& v = captures();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

std::string LogCapture::text() const {
    std::lock_guard<std::mutex> lock(logMutex());
    std::string out;
    for (const std::string& l : lines_)
        out += l + "\n";
    return out;
}

bool LogCapture::contains(std::string_view fragment) const {
    std::lock_guard<std::mutex> lock(logMutex());
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(logMutex());
    lines_.clear();
}

} // namespace plat
