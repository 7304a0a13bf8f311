// crash_report FILE: decodes a crash report file and prints it as a text crash log.
#include "crash/ReduvoCrashReport.h"
#include "crash/ReduvoCrashReportTextFormatter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Reports are at most 256 KiB; anything far beyond is not one of ours.
constexpr std::streamoff kMaxFileSize = 64 << 20;

constexpr const char* kUsage =
    "usage: crash_report [--] FILE\n"
    "Prints a crash report file (live_report.rvcrash) as a text crash log: threads with their\n"
    "frames, the crashed thread's registers, the loaded images with their build-ids.\n"
    "  --help  show this text\n"
    "  --      FILE follows, even if it begins with '-'\n";

int refuse(const std::string& why) {
    std::fprintf(stderr, "crash_report: %s\n%s", why.c_str(), kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (optionsEnded || a.empty() || a[0] != '-' || a == "-") {
            files.push_back(a);
        } else if (a == "--") {
            optionsEnded = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            return refuse("unknown option '" + a + "'");
        }
    }
    if (files.size() != 1)
        return refuse(files.empty() ? "no report file given" : "one report file at a time");
    const char* path = files.front().c_str();
    // A folder opens as a stream of nonsense size: say what it is instead.
    if (std::error_code ec; std::filesystem::is_directory(path, ec)) {
        std::fprintf(stderr, "crash_report: %s: %s\n", path, std::strerror(EISDIR));
        return 1;
    }
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        std::fprintf(stderr, "crash_report: %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    std::streamoff size = in.tellg();
    if (size < 0 || size > kMaxFileSize) {
        std::fprintf(stderr, "crash_report: %s: not a crash report (%lld bytes)\n", path,
                     static_cast<long long>(size));
        return 1;
    }
    std::vector<uint8_t> data(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(data.data()), size)) {
        std::fprintf(stderr, "crash_report: %s: read failed\n", path);
        return 1;
    }
    crash::ReporterError error;
    auto report = crash::ReduvoCrashReport::initWithData(data, &error);
    if (report == nullptr) {
        std::fprintf(stderr, "crash_report: %s: %s\n", path, error.description.c_str());
        return 1;
    }
    crash::ReduvoCrashReportTextFormatter formatter;
    std::optional<std::string> text = formatter.formatReport(*report, &error);
    if (!text) {
        std::fprintf(stderr, "crash_report: %s: %s\n", path, error.description.c_str());
        return 1;
    }
    std::fwrite(text->data(), 1, text->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
