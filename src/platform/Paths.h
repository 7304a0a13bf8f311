#pragma once
// The application's folders. With PINGPONG_HOME set (tests do, for isolation) every folder lives
// under it (a relative one is taken from the working folder); otherwise under
// $XDG_DATA_HOME/pingpong and $XDG_CACHE_HOME/pingpong (falling back to ~/.local/share and
// ~/.cache). Each call creates its folder when missing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace plat {

class Paths {
public:
    static std::string home(); // PINGPONG_HOME or the XDG data folder
    static std::string documents();
    static std::string caches();
    static std::string applicationSupport();
    static std::string preferences(); // where the user-defaults file lives
    static std::string tmp();
    static std::string keychain(); // mode 0700, outside the application folders

    // Writes `bytes` to `path` atomically: temp file in the same folder, fsync, rename, fsync of
    // the folder. A new file is private (0600); a replaced file keeps its mode.
    static bool writeFileAtomically(const std::string& path, const std::string& bytes,
                                    std::string* error = nullptr);
    // The whole file. One larger than `maxBytes` is refused (errno EFBIG) after reading no more
    // than that: a file damaged from outside can be of any size. Only a regular file is read, and
    // nothing blocks: a FIFO, socket, device or folder is refused unopened (errno EINVAL or
    // EISDIR). errno ENOENT: nothing stands there, or a link to nowhere (StoredFile tells which).
    static bool readFile(const std::string& path, std::string& bytes, std::string* error = nullptr,
                         size_t maxBytes = SIZE_MAX);
    // A descriptor for reading a regular file, checked and opened as readFile does (nothing
    // blocks, nothing but a regular file is opened); -1 with errno and `error` as readFile sets.
    static int openFileForReading(const std::string& path, std::string* error = nullptr);
    // What stands at a path, for messages: "a file", "a folder", "a FIFO", "a socket", "a device",
    // "a link to nowhere", "nothing".
    static std::string kindOf(const std::string& path);
    static bool createDirectories(const std::string& path, std::string* error = nullptr);

    // "file://" URLs and paths: the path percent-encoded, and back ("file://localhost/x" is
    // "/x"); nullopt for another scheme, a relative path or an encoded NUL.
    static std::string fileURLForPath(const std::string& absolutePath);
    static std::optional<std::string> pathForFileURL(const std::string& url);
};

} // namespace plat
