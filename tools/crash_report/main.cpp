// crash_report FILE: decodes a crash report file and prints it as a text crash log.
#include "crash/ReduvoCrashReport.h"
#include "crash/ReduvoCrashReportTextFormatter.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Reports are at most 256 KiB; anything far beyond is not one of ours.
constexpr size_t kMaxFileSize = 64 << 20;
constexpr double kDefaultWaitSeconds = 10;

constexpr const char* kUsage =
    "usage: crash_report [--wait SECONDS] [--] FILE\n"
    "Prints a crash report file (live_report.rvcrash) as a text crash log: threads with their\n"
    "frames, the crashed thread's registers, the loaded images with their build-ids. FILE may be\n"
    "a pipe or a FIFO (/dev/stdin, <(...)): it is read to its end.\n"
    "  --wait SECONDS  how long a pipe or FIFO may keep us waiting for its next bytes (default 10)\n"
    "  --help          show this text\n"
    "  --              FILE follows, even if it begins with '-'\n";

int refuse(const std::string& why) {
    std::fprintf(stderr, "crash_report: %s\n%s", why.c_str(), kUsage);
    return 2;
}

int fail(const char* path, const std::string& why) {
    std::fprintf(stderr, "crash_report: %s: %s\n", path, why.c_str());
    return 1;
}

// The bytes of `fd`, up to its end; false with `why` set when they cannot all be had. A regular
// file is read as it is; anything else (a pipe, a FIFO, a terminal) as a stream, which may keep us
// waiting at most `wait_ms` for each next piece: a FIFO nobody writes to must not hold us for ever.
bool readAll(int fd, bool regular, int wait_ms, std::vector<uint8_t>& data, std::string& why) {
    uint8_t buffer[65536];
    for (;;) {
        if (!regular) {
            pollfd ready{fd, POLLIN, 0};
            const int polled = poll(&ready, 1, wait_ms);
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled < 0) {
                why = std::strerror(errno);
                return false;
            }
            if (polled == 0) {
                char text[160];
                std::snprintf(text, sizeof text,
                              "nothing to read for %.1f s (a pipe or FIFO that nobody writes to?)",
                              wait_ms / 1000.0);
                why = text;
                return false;
            }
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            why = std::strerror(errno);
            return false;
        }
        if (data.size() + static_cast<size_t>(n) > kMaxFileSize) {
            why = "not a crash report (more than " + std::to_string(kMaxFileSize) + " bytes)";
            return false;
        }
        data.insert(data.end(), buffer, buffer + n);
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    bool optionsEnded = false;
    double waitSeconds = kDefaultWaitSeconds;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (optionsEnded || a.empty() || a[0] != '-' || a == "-") {
            files.push_back(a);
        } else if (a == "--") {
            optionsEnded = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--wait") {
            if (i + 1 == argc)
                return refuse("missing value after --wait");
            char* end = nullptr;
            waitSeconds = std::strtod(argv[++i], &end);
            if (end == argv[i] || *end != '\0' || !std::isfinite(waitSeconds) || waitSeconds < 0 ||
                waitSeconds > 86400)
                return refuse(std::string("--wait takes seconds from 0 to 86400, not '") + argv[i] + "'");
        } else {
            return refuse("unknown option '" + a + "'");
        }
    }
    if (files.size() != 1)
        return refuse(files.empty() ? "no report file given" : "one report file at a time");
    const char* path = files.front().c_str();
    // Without blocking: a FIFO with no writer opens at once, and the wait is ours to bound.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return fail(path, std::strerror(errno));
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        close(fd);
        return fail(path, std::strerror(error));
    }
    // A folder opens as a stream of nonsense size: say what it is instead.
    if (S_ISDIR(info.st_mode)) {
        close(fd);
        return fail(path, std::strerror(EISDIR));
    }
    const bool regular = S_ISREG(info.st_mode);
    if (regular && static_cast<uint64_t>(info.st_size) > kMaxFileSize) {
        close(fd);
        return fail(path, "not a crash report (" + std::to_string(info.st_size) + " bytes)");
    }
    std::vector<uint8_t> data;
    std::string why;
    const bool whole = readAll(fd, regular, static_cast<int>(std::lround(waitSeconds * 1000)), data, why);
    close(fd);
    if (!whole)
        return fail(path, why);
    crash::ReporterError error;
    auto report = crash::ReduvoCrashReport::initWithData(data, &error);
    if (report == nullptr)
        return fail(path, error.description);
    crash::ReduvoCrashReportTextFormatter formatter;
    std::optional<std::string> text = formatter.formatReport(*report, &error);
    if (!text)
        return fail(path, error.description);
    std::fwrite(text->data(), 1, text->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
