#pragma once
// The one place the program writes log lines: each call is one line on standard error.
// The subsystems build their own formats ("SND Error: ...", ...) on top of this.
//
// Each line carries a level, chosen where it is written. The program sets a threshold once from
// its options: a player's start writes Notice lines only (faults and what the player must know),
// a run of the tooling adds Info (its timings, the match chosen), --verbose adds Debug (the
// subsystems' diagnostic notes). Until set, everything is written. Any thread.
#include <cstdarg>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {

enum class LogLevel { Debug, Info, Notice };

void log(std::string_view line); // Notice
void log(LogLevel level, std::string_view line);
// printf-style conveniences; the result goes through log().
void logf(const char* format, ...) __attribute__((format(printf, 1, 2))); // Notice
void logf(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// printf-style formatting into a string, for the log formats built on log().
std::string vformat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Lines below the threshold are not written to standard error; captures still get every line.
void setLogThreshold(LogLevel level);
LogLevel logThreshold();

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
    // The captured lines at `level` or above, '\n'-terminated: what that threshold would write.
    std::string textAtOrAbove(LogLevel level) const;
    // Every captured line with its level, to be logged again as it came.
    std::vector<std::pair<LogLevel, std::string>> lines() const;
    void clear();

private:
    friend void log(LogLevel level, std::string_view line);
    std::vector<std::pair<LogLevel, std::string>> lines_;
};

} // namespace plat
