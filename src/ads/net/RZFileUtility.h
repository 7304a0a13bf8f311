#pragma once
// File helpers over file URLs ("file:///..."), as the prefetch cache uses them: system folders,
// existence, removal, moving and listing folders, sizes. Failures are NO, nullopt or 0, with
// a warning log line for failed removals and moves. nullopt arguments stand for nil. Any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ads {

class RZFileUtility {
public:
    enum class SystemDirectory { Documents, Caches, ApplicationSupport };

    static std::string urlForTempDirectory();
    static std::optional<std::string> urlForDocumentDirectory();
    static std::optional<std::string> urlForCachesDirectory();
    static std::optional<std::string> urlForSystemDirectory(SystemDirectory directory);

    static bool folderExistsAtPath(const std::optional<std::string>& path);
    // Whether anything (file or folder) is there; NO for nil or a URL that is not a file URL.
    static bool folderExistsAtURL(const std::optional<std::string>& url);
    static bool fileExistsAtURL(const std::optional<std::string>& url);
    static bool removeFileAtURL(const std::optional<std::string>& url);
    static bool removeFolderAtPath(const std::optional<std::string>& path);
    static bool removeFolderAtURL(const std::optional<std::string>& url);
    static void moveAllFilesFromPath(const std::optional<std::string>& from,
                                     const std::optional<std::string>& to);
    static void moveAllFilesFromURL(const std::optional<std::string>& from,
                                    const std::optional<std::string>& to);
    // Never replaces: onto an existing file it fails silently (no log line).
    static bool moveFileAtURL(const std::optional<std::string>& from, const std::optional<std::string>& to);
    static std::optional<std::vector<std::string>>
    getContentsOfFolderAtPath(const std::optional<std::string>& path);
    // URLs of the entries, hidden ones skipped; nullopt when the folder is not there.
    static std::optional<std::vector<std::string>>
    getContentsOfFolderAtURL(const std::optional<std::string>& url);
    static int64_t sizeOfFileAtPath(const std::optional<std::string>& path);
    static int64_t sizeOfFileAtURL(const std::optional<std::string>& url);

    // The bytes of a file the client keeps for itself, read only when it holds at most
    // `maximumBytes`: a larger one is moved to `asidePath` (replacing what an earlier one left
    // there), said in one warning, and nothing of it is read. What cannot be read at all (a FIFO,
    // a folder, a file no one may open) goes there too, with one line. nullopt for these, and for
    // a file that is not there or cannot be read just now; *readLater tells the latter (whatever
    // the error: it says nothing of the file), said once until the file reads again.
    static std::optional<std::string> contentsOfFileAtPath(const std::string& path, int64_t maximumBytes,
                                                           const std::string& asidePath,
                                                           bool* readLater = nullptr);
    static constexpr const char* kSetAsideLog =
        "%s is too large (%lld bytes, more than the %lld it may hold): %s";
};

} // namespace ads
