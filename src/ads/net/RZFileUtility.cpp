/*
 * Takes file URLs, turns them into paths for the platform's file manager and turns the paths it
 * gets back into URLs, so one helper's result can feed the next. The path variants convert and
 * delegate to the URL variants. An argument that is missing or cannot be converted becomes nullopt
 * on the way, and the shared existence check answers that with false. The bounded read at the end
 * works on plain paths and sorts its outcome into bytes, try again later, or set aside.
 */
#include "ads/net/RZFileUtility.h"

#include <sys/stat.h>

#include <algorithm>

#include "ads/net/RZLog.h"
#include "platform/FileManager.h"
#include "platform/Paths.h"
#include "platform/StoredFile.h"

namespace ads {

namespace {
std::optional<std::string> pathOf(const std::optional<std::string>& url) {
    if (!url)
        return std::nullopt;
    return plat::Paths::pathForFileURL(*url);
}
// Absolute paths alone become URLs: "/tmp/a" is converted, while "tmp/a" and "" give nullopt,
// which the URL variants then treat as nothing there.
std::optional<std::string> urlOf(const std::optional<std::string>& path) {
    if (!path || path->empty() || (*path)[0] != '/')
        return std::nullopt;
    return plat::Paths::fileURLForPath(*path);
}
// What an earlier file set aside left in the slot goes first: a rename cannot put a folder
// over a file, nor a file over a folder.
void clearAsideSlot(const std::string& asidePath) {
    if (plat::StoredFile::standsThere(asidePath))
        plat::FileManager::removeItem(asidePath);
}
// Trailing slashes go first, because a folder's path may end in one: "/a/b/" gives "b", not "".
// The size test stops the loop at "/", whose last component is then "".
std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}
} // namespace

std::string RZFileUtility::urlForTempDirectory() {
    return plat::Paths::fileURLForPath(plat::Paths::tmp());
}

std::optional<std::string> RZFileUtility::urlForDocumentDirectory() {
    return urlForSystemDirectory(SystemDirectory::Documents);
}

std::optional<std::string> RZFileUtility::urlForCachesDirectory() {
    return urlForSystemDirectory(SystemDirectory::Caches);
}

std::optional<std::string> RZFileUtility::urlForSystemDirectory(SystemDirectory directory) {
    switch (directory) {
    case SystemDirectory::Documents:
        return urlOf(plat::Paths::documents());
    case SystemDirectory::Caches:
        return urlOf(plat::Paths::caches());
    case SystemDirectory::ApplicationSupport:
        return urlOf(plat::Paths::applicationSupport());
    }
    // Reached only by a number cast to the enum from outside its three values.
    return std::nullopt;
}

bool RZFileUtility::folderExistsAtPath(const std::optional<std::string>& path) {
    return path && folderExistsAtURL(urlOf(path));
}

bool RZFileUtility::folderExistsAtURL(const std::optional<std::string>& url) {
    auto path = pathOf(url);
    return path && plat::FileManager::fileExists(*path);
}

// The kind of entry is not looked at, so removeFileAtURL also takes a folder and sizeOfFileAtURL
// also asks for a folder's size.
bool RZFileUtility::fileExistsAtURL(const std::optional<std::string>& url) {
    return folderExistsAtURL(url);
}

bool RZFileUtility::removeFileAtURL(const std::optional<std::string>& url) {
    // Nothing there means false without a warning; a line is logged only when a removal was tried
    // and failed.
    if (!fileExistsAtURL(url))
        return false;
    plat::Error error;
    // pathOf can be dereferenced here because the existence check has already converted the same
    // URL.
    if (plat::FileManager::removeItem(*pathOf(url), &error))
        return true;
    RZLogWarn("removeFileAtURL:%s", RZLog::escapedExcerpt(error.localizedDescription()).c_str());
    return false;
}

bool RZFileUtility::removeFolderAtPath(const std::optional<std::string>& path) {
    return path && removeFolderAtURL(urlOf(path));
}

bool RZFileUtility::removeFolderAtURL(const std::optional<std::string>& url) {
    if (!folderExistsAtURL(url))
        return false;
    plat::Error error;
    if (plat::FileManager::removeItem(*pathOf(url), &error))
        return true;
    RZLogWarn("RZFileManger:removeFolderAtURL:error:%s",
              RZLog::escapedExcerpt(error.localizedDescription()).c_str());
    return false;
}

void RZFileUtility::moveAllFilesFromPath(const std::optional<std::string>& from,
                                         const std::optional<std::string>& to) {
    if (!from || !to)
        return;
    moveAllFilesFromURL(urlOf(from), urlOf(to));
}

void RZFileUtility::moveAllFilesFromURL(const std::optional<std::string>& from,
                                        const std::optional<std::string>& to) {
    // Both folders must stand already: the destination is not created, and without it nothing
    // moves.
    if (!folderExistsAtURL(from) || !folderExistsAtURL(to))
        return;
    auto items = getContentsOfFolderAtURL(from);
    if (!items || items->empty())
        return;
    const std::string destination = *pathOf(to);
    // Entries move one by one. One that fails, for instance because its name is taken in the
    // destination, stays in the source and the loop goes on. Hidden entries stay too, since the
    // listing skips them.
    for (const std::string& item : *items) {
        auto path = pathOf(item);
        if (!path)
            continue;
        moveFileAtURL(item, plat::Paths::fileURLForPath(destination + "/" + lastComponent(*path)));
    }
}

bool RZFileUtility::moveFileAtURL(const std::optional<std::string>& from,
                                  const std::optional<std::string>& to) {
    auto source = pathOf(from);
    auto destination = pathOf(to);
    plat::Error error;
    // A URL that gives no path gets an error of its own, so it runs through the same logging and
    // return as a failed move.
    if (!source || !destination)
        error = plat::Error(plat::FileManager::kErrorDomain, plat::FileManager::NoSuchFile, "not a file URL");
    else if (plat::FileManager::moveItem(*source, *destination, &error))
        return true;
    if (error.code != plat::FileManager::WriteFileExists)
        RZLogWarn("RZFileManger:moveFileToUrl:error:%s",
                  RZLog::escapedExcerpt(error.localizedDescription()).c_str());
    return false;
}

std::optional<std::vector<std::string>>
RZFileUtility::getContentsOfFolderAtPath(const std::optional<std::string>& path) {
    return getContentsOfFolderAtURL(urlOf(path));
}

std::optional<std::vector<std::string>>
RZFileUtility::getContentsOfFolderAtURL(const std::optional<std::string>& url) {
    if (!folderExistsAtURL(url))
        return std::nullopt;
    auto entries = plat::FileManager::entriesOfDirectory(*pathOf(url), true);
    // nullopt says there is no listing; an empty folder gives an empty vector instead.
    // moveAllFilesFromURL takes both as nothing to do.
    if (!entries)
        return std::nullopt;
    std::vector<std::string> urls;
    for (const auto& e : *entries)
        urls.push_back(plat::Paths::fileURLForPath(e.path));
    return urls;
}

int64_t RZFileUtility::sizeOfFileAtPath(const std::optional<std::string>& path) {
    return sizeOfFileAtURL(urlOf(path));
}

int64_t RZFileUtility::sizeOfFileAtURL(const std::optional<std::string>& url) {
    if (!fileExistsAtURL(url))
        return 0;
    auto attributes = plat::FileManager::attributesOfItem(*pathOf(url));
    // 0 stands for a missing file, for attributes that could not be had and for an empty file
    // alike.
    return attributes ? attributes->size : 0;
}

std::optional<std::string> RZFileUtility::contentsOfFileAtPath(const std::string& path, int64_t maximumBytes,
                                                               const std::string& asidePath,
                                                               bool* readLater) {
    // Cleared before anything can return, so the caller's flag is definite on each way out and
    // true only for the Failed case.
    if (readLater)
        *readLater = false;
    std::string bytes, why;
    // A negative limit counts as 0. Cast to size_t as it is, -1 would become the largest possible
    // size and lift the limit.
    switch (
        plat::StoredFile::read(path, bytes, &why, static_cast<size_t>(std::max<int64_t>(maximumBytes, 0)))) {
    case plat::StoredFile::Status::Read:
        return bytes;
    case plat::StoredFile::Status::Absent:
        return std::nullopt;
    case plat::StoredFile::Status::Failed:
        // Whatever failed (no descriptor, an I/O error, no permission), the file is whole as far
        // as anyone knows: it stays, said once until it reads again.
        plat::StoredFile::sayUnread(path, "Roriziviva", "cached file", why);
        if (readLater)
            *readLater = true;
        return std::nullopt;
    case plat::StoredFile::Status::Unreadable:
        // A FIFO, a folder, a file no one may open: never readable as it stands.
        clearAsideSlot(asidePath);
        plat::StoredFile::setAside(path, "Roriziviva", "cached file", why, asidePath);
        return std::nullopt;
    // The one case that leaves the switch without returning; the code below it is for this case
    // alone.
    case plat::StoredFile::Status::TooLarge:
        break;
    }
    // The size is only for the log line and must be taken before the move, after which the path no
    // longer leads to the file. If stat fails, the smallest size over the limit stands in: 1001
    // for a limit of 1000.
    struct stat st {};
    const long long size =
        ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : maximumBytes + 1;
    clearAsideSlot(asidePath);
    const std::string outcome = plat::StoredFile::moveAside(path, asidePath);
    // The path may hold a name a server chose: quoted escaped, as every such line.
    RZLogWarn(kSetAsideLog, RZLog::escapedExcerpt(path).c_str(), size, static_cast<long long>(maximumBytes),
              RZLog::escapedExcerpt(outcome).c_str());
    return std::nullopt;
}

} // namespace ads
