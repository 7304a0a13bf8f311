#include "platform/LibraryFolder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/StoredFile.h"

namespace plat {

namespace {

// Whether what stands at `path` (looked at with lstat) is something a library may open: a
// file, a folder, or a link to either.
bool harmless(const std::string& path, const struct stat& st) {
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        return true;
    struct stat target {};
    return S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) == 0 &&
           (S_ISREG(target.st_mode) || S_ISDIR(target.st_mode));
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

} // namespace

int LibraryFolder::setAsideOddThings(const std::string& folder, std::string_view owner,
                                     std::string_view noun) {
    struct stat st {};
    if (folder.empty() || ::lstat(folder.c_str(), &st) != 0)
        return 0;
    // The folder itself (or what its link leads to) must be one for the library to make it.
    struct stat target {};
    if (::stat(folder.c_str(), &target) != 0 || !S_ISDIR(target.st_mode))
        return StoredFile::setAside(folder, owner, noun, "is " + Paths::kindOf(folder) + ", not a folder")
                   ? 1
                   : 0;

    const std::string aside =
        folder + ".corrupt-" + std::to_string(static_cast<long long>(Clock::wallTime()));
    int setAside = 0;
    // Depth first, by path relative to the folder; links to folders are not followed.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string relative = std::move(pending.back());
        pending.pop_back();
        const std::string here = relative.empty() ? folder : folder + "/" + relative;
        for (const std::string& name : namesIn(here)) {
            const std::string inside = relative.empty() ? name : relative + "/" + name;
            const std::string path = folder + "/" + inside;
            if (::lstat(path.c_str(), &st) != 0)
                continue; // gone meanwhile
            if (S_ISDIR(st.st_mode)) {
                pending.push_back(inside);
                continue;
            }
            if (harmless(path, st))
                continue;
            const std::string to = aside + "/" + inside;
            Paths::createDirectories(to.substr(0, to.rfind('/')));
            if (StoredFile::setAside(path, owner, noun,
                                     "is " + Paths::kindOf(path) + ", not a file or folder", to))
                ++setAside;
        }
    }
    return setAside;
}

} // namespace plat
