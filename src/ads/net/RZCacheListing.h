#pragma once
// What the cache folders hold, read once per folder for one step of the prefetch cycle rather
// than asked of the disk file by file: a cycle step asks about every cached file several times
// (is it there, its size, its age), which on a full cache is thousands of stat calls. A step
// opens a Scope on its thread while it holds the prefetcher's lock, so no download moves a file
// into place meanwhile; what the step itself writes or removes it notes here. Outside a step
// (another thread, no scope) every question goes to the disk.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ads {

class RZCacheListing {
public:
    struct File {
        int64_t size = 0;
        double modified = 0; // seconds since 1970
        bool isDirectory = false;
    };

    // This thread's listing for as long as the outermost scope lives.
    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        RZCacheListing* owned_ = nullptr;
    };

    // The file or folder at `path`: from this thread's listing in a step, else from the disk.
    static std::optional<File> find(const std::string& path);
    static bool exists(const std::string& path) { return find(path).has_value(); }
    // The names in `folder` (unordered), read once per step; nullopt when it cannot be read.
    static std::optional<std::vector<std::string>> names(const std::string& folder);
    // The application's caches folder (made when missing), asked of the platform once per step.
    static std::string cachesFolder();
    // The step wrote (or touched) `path`, or removed it.
    static void noteWritten(const std::string& path);
    static void noteRemoved(const std::string& path);

private:
    struct Folder {
        bool readable = false;
        std::map<std::string, File> files;
    };
    Folder& folder(const std::string& path);
    std::map<std::string, Folder> folders_;
    std::string caches_;
};

} // namespace ads
