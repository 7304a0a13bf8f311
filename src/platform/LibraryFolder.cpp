#include "platform/LibraryFolder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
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

// The first thing under `folder` (through its links to folders, each folder once) that a
// library may not open, if any.
std::optional<std::string> oddThingUnder(const std::string& folder) {
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<std::string> pending{folder};
    while (!pending.empty()) {
        const std::string here = std::move(pending.back());
        pending.pop_back();
        struct stat st {};
        if (::stat(here.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second)
            continue;
        for (const std::string& name : namesIn(here)) {
            const std::string path = here + "/" + name;
            if (::lstat(path.c_str(), &st) != 0)
                continue;
            struct stat target {};
            if (S_ISDIR(st.st_mode) ||
                (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)))
                pending.push_back(path);
            else if (!harmless(path, st))
                return path;
        }
    }
    return std::nullopt;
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
            // A link to a folder stays unless a library would meet something odd through it:
            // then the link itself goes (what it leads to is not the game's), and the library
            // makes a folder of its own there.
            struct stat target {};
            if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
                const std::optional<std::string> odd = oddThingUnder(path);
                if (!odd)
                    continue;
                const std::string to = aside + "/" + inside;
                Paths::createDirectories(to.substr(0, to.rfind('/')));
                if (StoredFile::setAside(path, owner, noun,
                                         "leads to a folder that holds " + Paths::kindOf(*odd) + " ('" +
                                             *odd + "'), not a file or folder",
                                         to))
                    ++setAside;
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
