#pragma once
// File operations with the platform's error codes (domain "NSCocoaErrorDomain"): folders with
// intermediates, moves that never replace (an existing destination is error 516), hard links,
// removal, listings with sizes and dates, and atomic writes. Paths are absolute. Any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace plat {

class FileManager {
public:
    static constexpr const char* kErrorDomain = "NSCocoaErrorDomain";
    static constexpr const char* kFilePathKey = "NSFilePath";
    enum ErrorCode : long {
        NoSuchFile = 4,
        ReadUnknown = 256,
        ReadNoSuchFile = 260,
        WriteUnknown = 512,
        WriteNoPermission = 513,
        WriteFileExists = 516,
        WriteOutOfSpace = 640,
    };

    struct Entry {
        std::string name;
        std::string path;
        int64_t size = 0;            // bytes, for files
        double modificationDate = 0; // seconds since 1970
        bool isDirectory = false;
        bool isHidden = false; // the name starts with "."
    };

    static bool fileExists(const std::string& path, bool* isDirectory = nullptr);
    static bool createDirectory(const std::string& path, bool withIntermediates, Error* error = nullptr);
    // Fails with WriteFileExists when `to` exists; across file systems it copies and removes.
    static bool moveItem(const std::string& from, const std::string& to, Error* error = nullptr);
    static bool copyItem(const std::string& from, const std::string& to, Error* error = nullptr);
    static bool linkItem(const std::string& from, const std::string& to, Error* error = nullptr); // hard link
    // Files and whole folders; NoSuchFile when nothing is there.
    static bool removeItem(const std::string& path, Error* error = nullptr);
    // Names of a folder's entries, hidden ones included, unordered.
    static std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path,
                                                                       Error* error = nullptr);
    static std::optional<std::vector<Entry>> entriesOfDirectory(const std::string& path, bool skipHidden,
                                                                Error* error = nullptr);
    static std::optional<Entry> attributesOfItem(const std::string& path, Error* error = nullptr);
    // Temporary file in the same folder, fsync, rename: readers see the old bytes or the new.
    static bool writeAtomically(const std::string& path, const std::string& bytes, Error* error = nullptr);
    static std::optional<std::string> contentsAtPath(const std::string& path, Error* error = nullptr);

    // An error of the domain for errno `err` while doing something to `path`.
    static Error errorFor(int err, const std::string& path, bool writing, const std::string& what);
};

} // namespace plat
