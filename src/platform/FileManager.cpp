/*
 * Wraps POSIX calls and std::filesystem in functions that report failure through their return
 * value and an optional Error. Most failures pass through errorFor, which turns an errno into a
 * domain code plus a message naming the path; the atomic write and the whole-file read get only a
 * text from Paths and build their errors themselves. The functions keep no state between calls.
 * Existence and attributes are read through symbolic links, while moving and removing act on the
 * link itself.
 */
#include "platform/FileManager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/Paths.h"

namespace plat {

namespace fs = std::filesystem;

Error FileManager::errorFor(int err, const std::string& path, bool writing, const std::string& what) {
    long code = writing ? WriteUnknown : ReadUnknown;
    // The same errno gives different codes by direction: ENOENT is 4 when writing and 260 when
    // reading. The codes for an existing file, permissions and space have no reading variant, so a
    // folder that may not be listed also gives 513.
    if (err == ENOENT || err == ENOTDIR)
        code = writing ? NoSuchFile : ReadNoSuchFile;
    else if (err == EEXIST || err == ENOTEMPTY)
        code = WriteFileExists;
    else if (err == EACCES || err == EPERM || err == EROFS)
        code = WriteNoPermission;
    else if (err == ENOSPC || err == EDQUOT)
        code = WriteOutOfSpace;
    Error e(kErrorDomain, code, what + " '" + path + "': " + std::strerror(err));
    e.userInfo[kFilePathKey] = path;
    return e;
}

bool FileManager::fileExists(const std::string& path, bool* isDirectory) {
    struct stat st {};
    // stat follows links, so a link whose target is gone counts as missing. On false, isDirectory
    // is left untouched.
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return false;
    if (isDirectory)
        *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

bool FileManager::createDirectory(const std::string& path, bool withIntermediates, Error* error) {
    // With intermediates an existing folder counts as success; without them mkdir fails on it and
    // the caller gets WriteFileExists.
    if (withIntermediates) {
        std::string why;
        bool isDir = false;
        if (fileExists(path, &isDir) && isDir)
            return true;
        if (Paths::createDirectories(path, &why))
            return true;
        // A zero errno would describe a success, so EIO stands in for it and maps to WriteUnknown.
        setError(error, errorFor(errno ? errno : EIO, path, true, "cannot create the folder"));
        return false;
    }
    if (::mkdir(path.c_str(), 0700) == 0) // the game's folders are private, whatever the umask
        return true;
    setError(error, errorFor(errno, path, true, "cannot create the folder"));
    return false;
}

bool FileManager::copyItem(const std::string& from, const std::string& to, Error* error) {
    // Needed because fs::copy would merge a folder into an existing one instead of failing.
    if (fileExists(to)) {
        setError(error, errorFor(EEXIST, to, true, "cannot copy onto"));
        return false;
    }
    std::error_code ec;
    // Links inside a copied folder are recreated as links, not replaced by what they point to.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        setError(error, errorFor(ec.value(), from, true, "cannot copy"));
        return false;
    }
    return true;
}

bool FileManager::moveItem(const std::string& from, const std::string& to, Error* error) {
    struct stat st {};
    // lstat looks at the link itself, so a link with a missing target can still be moved.
    if (::lstat(from.c_str(), &st) != 0) {
        setError(error, errorFor(errno, from, true, "cannot move"));
        return false;
    }
    // The kernel checks the destination and renames in one step, so a file appearing there
    // meanwhile is not replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // The file system cannot refuse to replace on its own: check, then rename.
        if (fileExists(to)) {
            setError(error, errorFor(EEXIST, to, true, "cannot move onto"));
            return false;
        }
        if (::rename(from.c_str(), to.c_str()) == 0)
            return true;
        err = errno;
    }
    // Either rename above can end here, which is why the fallback stores its errno back into err.
    // A rename cannot cross file systems, so the item is copied first and the source removed only
    // after the copy succeeded.
    if (err == EXDEV) {
        if (!copyItem(from, to, error))
            return false;
        std::error_code ec;
        fs::remove_all(from, ec);
        return true;
    }
    // An existing destination is the destination's problem, so the error names that path; other
    // failures name the source.
    setError(error, errorFor(err, err == EEXIST ? to : from, true,
                             err == EEXIST ? "cannot move onto" : "cannot move"));
    return false;
}

bool FileManager::linkItem(const std::string& from, const std::string& to, Error* error) {
    if (::link(from.c_str(), to.c_str()) == 0)
        return true;
    const int err = errno;
    setError(error, errorFor(err, err == EEXIST ? to : from, true, "cannot link"));
    return false;
}

bool FileManager::removeItem(const std::string& path, Error* error) {
    struct stat st {};
    // Checked first because remove_all treats a missing path as success. Using lstat lets a
    // dangling link be removed.
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) {
        setError(error, errorFor(ENOENT, path, true, "cannot remove"));
        return false;
    }
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
        setError(error, errorFor(ec.value(), path, true, "cannot remove"));
        return false;
    }
    return true;
}

std::optional<std::vector<FileManager::Entry>>
FileManager::entriesOfDirectory(const std::string& path, bool skipHidden, Error* error) {
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) {
        setError(error, errorFor(ec.value(), path, false, "cannot list"));
        return std::nullopt;
    }
    std::vector<Entry> out;
    // A failed increment turns the iterator into the end iterator, so the loop simply stops; the
    // check after it tells an error from a complete listing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        if (skipHidden && !name.empty() && name[0] == '.')
            continue;
        // An entry whose attributes cannot be read, such as a dangling link or a file deleted
        // meanwhile, is left out without failing the listing. contentsOfDirectory inherits this.
        if (auto e = attributesOfItem(it->path().string()))
            out.push_back(std::move(*e));
    }
    if (ec) {
        setError(error, errorFor(ec.value(), path, false, "cannot list"));
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<std::string>> FileManager::contentsOfDirectory(const std::string& path,
                                                                         Error* error) {
    auto entries = entriesOfDirectory(path, false, error);
    if (!entries)
        return std::nullopt;
    std::vector<std::string> names;
    for (auto& e : *entries)
        names.push_back(e.name);
    return names;
}

std::optional<FileManager::Entry> FileManager::attributesOfItem(const std::string& path, Error* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        setError(error, errorFor(errno, path, false, "cannot read the attributes of"));
        return std::nullopt;
    }
    Entry e;
    e.path = path;
    // For "/a/b.txt" the last slash is at 2 and the name is "b.txt". A path ending in a slash
    // gives an empty name, which counts as not hidden.
    const size_t slash = path.find_last_of('/');
    e.name = slash == std::string::npos ? path : path.substr(slash + 1);
    e.isDirectory = S_ISDIR(st.st_mode);
    e.size = static_cast<int64_t>(st.st_size);
    // 10 s and 500000000 ns become 10.5.
    e.modificationDate = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    e.isHidden = !e.name.empty() && e.name[0] == '.';
    return e;
}

bool FileManager::writeAtomically(const std::string& path, const std::string& bytes, Error* error) {
    std::string why;
    if (Paths::writeFileAtomically(path, bytes, &why))
        return true;
    Error e(kErrorDomain, WriteUnknown, why);
    e.userInfo[kFilePathKey] = path;
    setError(error, e);
    return false;
}

std::optional<std::string> FileManager::contentsAtPath(const std::string& path, Error* error) {
    std::string bytes, why;
    if (Paths::readFile(path, bytes, &why))
        return bytes;
    // The read gives no errno, so a second look at the path chooses between a missing file (260)
    // and an unreadable one (256).
    Error e(kErrorDomain, fileExists(path) ? ReadUnknown : ReadNoSuchFile, why);
    e.userInfo[kFilePathKey] = path;
    setError(error, e);
    return std::nullopt;
}

} // namespace plat
