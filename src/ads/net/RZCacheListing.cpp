/*
 * Answers questions about cache files from a per-thread snapshot while a Scope is open, and from
 * the disk otherwise. A folder is read in full at the first question about it and then served from
 * memory until the outermost Scope closes. Code that writes or removes files during a step must
 * report it through noteWritten or noteRemoved, since the snapshot does not notice changes by
 * itself.
 */
#include "ads/net/RZCacheListing.h"

#include "platform/FileManager.h"
#include "platform/Paths.h"

namespace ads {

namespace {
// One pointer per thread, so a step on one thread neither shares nor disturbs the answers on
// another, and the listing needs no lock of its own.
thread_local RZCacheListing* tListing = nullptr;

// Folder and name of a path; a path without a slash is a name in "".
std::pair<std::string, std::string> split(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {std::string(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

std::optional<RZCacheListing::File> fromDisk(const std::string& path) {
    auto attributes = plat::FileManager::attributesOfItem(path);
    if (!attributes)
        return std::nullopt;
    return RZCacheListing::File{attributes->size, attributes->modificationDate, attributes->isDirectory};
}
} // namespace

// An inner scope finds a listing in place and leaves owned_ null, so its destructor does nothing
// and the outer snapshot lives on.
RZCacheListing::Scope::Scope() {
    if (!tListing)
        tListing = owned_ = new RZCacheListing();
}

RZCacheListing::Scope::~Scope() {
    if (owned_) {
        tListing = nullptr;
        delete owned_;
    }
}

RZCacheListing::Folder& RZCacheListing::folder(const std::string& path) {
    auto found = folders_.find(path);
    if (found != folders_.end())
        return found->second;
    // The entry is made before the read, so a folder that cannot be read is remembered too: for
    // the rest of the step its files count as absent, without another try. References into a
    // std::map stay valid when other folders are added.
    Folder& f = folders_[path];
    if (auto entries = plat::FileManager::entriesOfDirectory(path, false)) {
        f.readable = true;
        for (const auto& e : *entries)
            f.files[e.name] = File{e.size, e.modificationDate, e.isDirectory};
    }
    return f;
}

std::optional<RZCacheListing::File> RZCacheListing::find(const std::string& path) {
    if (!tListing)
        return fromDisk(path);
    const auto [dir, name] = split(path);
    // Paths without both parts, such as "x", "/x" or "dir/", have no folder to list them under and
    // go to the disk.
    if (dir.empty() || name.empty())
        return fromDisk(path);
    const Folder& f = tListing->folder(dir);
    const auto found = f.files.find(name);
    if (found == f.files.end())
        return std::nullopt;
    return found->second;
}

std::optional<std::vector<std::string>> RZCacheListing::names(const std::string& folder) {
    if (!tListing)
        return plat::FileManager::contentsOfDirectory(folder);
    const Folder& f = tListing->folder(folder);
    // Separates an unreadable folder from an empty one, which gives an empty list.
    if (!f.readable)
        return std::nullopt;
    std::vector<std::string> out;
    out.reserve(f.files.size());
    for (const auto& [name, file] : f.files)
        out.push_back(name);
    return out;
}

std::string RZCacheListing::cachesFolder() {
    if (!tListing)
        return plat::Paths::caches();
    if (tListing->caches_.empty())
        tListing->caches_ = plat::Paths::caches();
    return tListing->caches_;
}

void RZCacheListing::noteWritten(const std::string& path) {
    if (!tListing)
        return;
    const auto [dir, name] = split(path);
    auto found = tListing->folders_.find(dir);
    if (found == tListing->folders_.end())
        return; // read when first asked, with the file in it
    // The disk is asked again instead of trusting the caller, so the entry gets the real size and
    // date, or disappears if the file is not there. A file found also proves that its folder
    // exists, even if the earlier read failed.
    if (auto file = fromDisk(path)) {
        found->second.files[name] = *file;
        found->second.readable = true;
    } else {
        found->second.files.erase(name);
    }
}

void RZCacheListing::noteRemoved(const std::string& path) {
    if (!tListing)
        return;
    const auto [dir, name] = split(path);
    auto found = tListing->folders_.find(dir);
    if (found != tListing->folders_.end())
        found->second.files.erase(name);
    // A removed folder takes its listing with it.
    tListing->folders_.erase(path);
    // The map is sorted, so the subfolders follow one another from path + "/" on. The slash
    // matters: removing "a/b" drops "a/b/c" but keeps "a/bc".
    for (auto it = tListing->folders_.lower_bound(path + "/");
         it != tListing->folders_.end() && it->first.compare(0, path.size() + 1, path + "/") == 0;)
        it = tListing->folders_.erase(it);
}

} // namespace ads
