#pragma once
// The one place the program writes log lines: each call is one line on standard error.
// The subsystems build their own formats ("SND Error: ...", ...) on top of this.
#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

void log(std::string_view line);
// printf-style convenience; the result goes through log().
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// printf-style formatting into a string, for the log formats built on log().
std::string vformat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Lines the filter turns down are not written to standard error (captures still get every
// line): the program keeps its diagnostic lines quiet this way unless asked for them. An empty
// filter (the default) writes everything. Set before other threads log.
void setLogFilter(std::function<bool(std::string_view line)> filter);

// Tests capture what was logged instead of reading standard error. While one is alive, lines
// go to the newest capture only.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;                       // every captured line, '\n'-terminated
    bool contains(std::string_view fragment) const; // any captured line contains it
    void clear();

private:
    friend void log(std::string_view line);
    std::vector<std::string> lines_;
};

} // namespace plat
