// A folder handed to a library keeps only what the library may open: everything else that may
// stand there is moved out of it with one line, once, to the same place under the folder's
// ".corrupt-<time>" sibling; files, folders and links to them stay as they are.
#include "platform/LibraryFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/Paths.h"
#include "support/OddThings.h"

namespace {

namespace fs = std::filesystem;
using plat::LibraryFolder;

std::string newLibraryFolder(const std::string& name) {
    static int n = 0;
    const std::string dir = plat::Paths::caches() + "/library-" + name + "-" + std::to_string(++n);
    fs::remove_all(dir);
    for (const auto& entry : fs::directory_iterator(plat::Paths::caches()))
        if (entry.path().string().starts_with(dir + ".corrupt-"))
            fs::remove_all(entry.path());
    fs::create_directories(dir);
    return dir;
}

bool somethingAt(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

size_t linesNamingPath(const std::string& text, const std::string& path) {
    size_t count = 0;
    for (size_t at = text.find("'" + path + "'"); at != std::string::npos;
         at = text.find("'" + path + "'", at + 1))
        ++count;
    return count;
}

// Where a thing set aside from `folder` went: the one ".corrupt-" sibling, same relative path.
std::string wentAsideTo(const std::string& folder, const std::string& relative) {
    for (const auto& entry : fs::directory_iterator(fs::path(folder).parent_path()))
        if (entry.path().string().starts_with(folder + ".corrupt-"))
            return entry.path().string() + "/" + relative;
    return {};
}

TEST(LibraryFolderTest, OnlyWhatALibraryMayOpenStaysAndTheRestCostsALineOnce) {
    const std::string folder = newLibraryFolder("things");
    // Each odd thing a few folders down, as a cache keeps its entries.
    struct Placed {
        std::string kind, relative;
        bool stays;
    };
    std::vector<Placed> placed;
    int n = 0;
    for (const auto& thing : testsupport::oddThings()) {
        const std::string relative = "entries/" + std::to_string(n % 3) + "/thing" + std::to_string(n);
        fs::create_directories(folder + "/entries/" + std::to_string(n % 3));
        thing.put(folder + "/" + relative);
        const std::string kind = thing.name;
        placed.push_back({kind, relative, kind == "a folder" || kind == "a file no one may open"});
        ++n;
    }
    std::ofstream(folder + "/index") << "kept";
    fs::create_directories(testsupport::oddthings::sideFolder() + "/elsewhere");
    fs::create_symlink(folder + "/index", folder + "/link to a file");
    fs::create_symlink(testsupport::oddthings::sideFolder() + "/elsewhere", folder + "/link to a folder");
    for (const char* kept : {"index", "link to a file", "link to a folder"})
        placed.push_back({kept, kept, true});
    // A link back up makes no endless look; a FIFO a link leads to, a few folders down, is met
    // through it as the library would.
    std::error_code again; // made by an earlier run in this process
    fs::create_symlink(testsupport::oddthings::sideFolder() + "/elsewhere",
                       testsupport::oddthings::sideFolder() + "/elsewhere/back up", again);
    fs::create_directories(testsupport::oddthings::sideFolder() + "/holding/v1");
    testsupport::oddthings::fifo(testsupport::oddthings::sideFolder() + "/holding/v1/salt");
    fs::create_symlink(testsupport::oddthings::sideFolder() + "/holding",
                       folder + "/link to a folder holding a FIFO");
    placed.push_back({"link to a folder holding a FIFO", "link to a folder holding a FIFO", false});

    plat::LogCapture log;
    size_t odd = 0;
    for (const Placed& p : placed)
        odd += p.stays ? 0 : 1;
    EXPECT_EQ(LibraryFolder::setAsideOddThings(folder, "test", "entry"), static_cast<int>(odd));
    for (const Placed& p : placed) {
        SCOPED_TRACE(p.kind);
        const std::string path = folder + "/" + p.relative;
        if (p.stays) {
            EXPECT_TRUE(somethingAt(path));
            EXPECT_EQ(linesNamingPath(log.text(), path), 0u) << log.text();
        } else {
            EXPECT_FALSE(somethingAt(path));
            EXPECT_TRUE(somethingAt(wentAsideTo(folder, p.relative))) << wentAsideTo(folder, p.relative);
            EXPECT_EQ(linesNamingPath(log.text(), path), 1u) << log.text();
        }
    }
    EXPECT_TRUE(log.contains("test: the entry '" + folder + "/" + placed[0].relative + "' is a FIFO"))
        << log.text();

    log.clear();
    EXPECT_EQ(LibraryFolder::setAsideOddThings(folder, "test", "entry"), 0);
    EXPECT_EQ(log.text(), "");
}

// The folder itself: nothing there is nothing to say; a folder, or a link to one, is looked
// through; anything else in its place is set aside whole, so that the library makes the folder.
TEST(LibraryFolderTest, TheFolderItselfIsAFolderOrSetAsideWhole) {
    plat::LogCapture log;
    const std::string missing = newLibraryFolder("missing");
    fs::remove(missing);
    EXPECT_EQ(LibraryFolder::setAsideOddThings(missing, "test", "folder"), 0);
    EXPECT_EQ(log.text(), "");

    const std::string linked = newLibraryFolder("linked");
    const std::string real = newLibraryFolder("real");
    fs::remove(linked);
    fs::create_symlink(real, linked);
    testsupport::oddthings::fifo(real + "/salt");
    EXPECT_EQ(LibraryFolder::setAsideOddThings(linked, "test", "folder"), 1);
    EXPECT_FALSE(somethingAt(real + "/salt"));
    EXPECT_TRUE(fs::is_symlink(linked));

    for (const char* kind : {"a FIFO", "a socket", "a link to nowhere"}) {
        SCOPED_TRACE(kind);
        const std::string folder = newLibraryFolder("whole");
        for (const auto& thing : testsupport::oddThings())
            if (std::string(thing.name) == kind)
                thing.put(folder);
        log.clear();
        EXPECT_EQ(LibraryFolder::setAsideOddThings(folder, "test", "folder"), 1);
        EXPECT_FALSE(somethingAt(folder));
        EXPECT_EQ(linesNamingPath(log.text(), folder), 1u) << log.text();
    }
}

} // namespace
