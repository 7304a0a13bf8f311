#include "platform/ui/detail/ResidentPages.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using plat::ui::detail::loadedObjects;
using plat::ui::detail::releaseFilePages;
using plat::ui::detail::releaseObjectPages;

// The resident kB of the mapping that starts at `start`, as the kernel accounts it.
long residentKB(const void* start) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inMapping = false;
    while (std::getline(smaps, line)) {
        if (line.find('-') != std::string::npos && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find(':') > line.find(' ')) {
            inMapping = std::strtoull(line.c_str(), nullptr, 16) == reinterpret_cast<uintptr_t>(start);
            continue;
        }
        if (inMapping && line.rfind("Rss:", 0) == 0)
            return std::strtol(line.c_str() + 4, nullptr, 10);
    }
    return -1;
}

// A private read-only mapping of a file, as a library's code is mapped, where some pages were
// written before it was made read-only, as relocated data is. Only the file's own pages go;
// the written copies keep their bytes.
TEST(ResidentPagesTest, TheFilesOwnPagesGoAndWrittenCopiesStay) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    constexpr int kPages = 8;
    char path[] = "/tmp/resident-pages-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    std::vector<char> bytes(kPages * page);
    for (int i = 0; i < kPages; ++i)
        std::fill_n(bytes.begin() + i * page, page, char('a' + i));
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    void* at = mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    close(fd);
    ASSERT_NE(at, MAP_FAILED);
    auto* p = static_cast<volatile char*>(at);
    for (int i = 0; i < kPages; ++i)
        (void)p[i * page];
    p[2 * page] = 'X';
    p[5 * page + 7] = 'Y';
    ASSERT_EQ(mprotect(at, bytes.size(), PROT_READ), 0);
    ASSERT_EQ(residentKB(at), long(kPages * page / 1024));

    EXPECT_EQ(releaseFilePages(at, bytes.size()), (kPages - 2) * page);
    EXPECT_EQ(residentKB(at), long(2 * page / 1024));
    for (int i = 0; i < kPages; ++i)
        EXPECT_EQ(p[i * page + 1], char('a' + i)) << "page " << i;
    EXPECT_EQ(p[2 * page], 'X');
    EXPECT_EQ(p[5 * page + 7], 'Y');
    // Nothing resident is left to let go but the written copies.
    EXPECT_EQ(releaseFilePages(static_cast<char*>(at) + 2 * page, page), 0u);
    munmap(at, bytes.size());
}

// A loaded library's code is found by its path and let go; it runs again from the file.
TEST(ResidentPagesTest, ALoadedLibrarysCodeIsFoundByItsPath) {
    const auto objects = loadedObjects();
    const auto libc = std::find_if(objects.begin(), objects.end(),
                                   [](const std::string& o) { return o.find("/libc.so") != std::string::npos; });
    ASSERT_NE(libc, objects.end());
    std::ostringstream touch; // runs libc's code, so some of it is resident
    touch << 42 << std::string(1000, 'x');
    EXPECT_GT(releaseObjectPages({*libc}), 0u);
    EXPECT_EQ(releaseObjectPages({"/no/such/library.so"}), 0u);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", 42);
    EXPECT_STREQ(buffer, "42");
}

} // namespace
