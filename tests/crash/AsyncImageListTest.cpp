#include "crash/AsyncImageList.h"

#include "BuildId.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <link.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace crash {
namespace {

using crashtest::buildIdOfFile;
using crashtest::hex;

std::string executablePath() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

rvcrash_async_image* findByName(rvcrash_async_image_list* list, const std::string& part) {
    for (rvcrash_async_image* image = rvcrash_async_image_list_next(list, nullptr); image != nullptr;
         image = rvcrash_async_image_list_next(list, image))
        if (std::string(image->name).find(part) != std::string::npos)
            return image;
    return nullptr;
}

int aFunctionOfTheTestProgram() {
    return 7;
}

TEST(AsyncImageListTest, HoldsTheTestProgramAndLibcWithTheirBuildIds) {
    rvcrash_async_image_list* list = rvcrash_async_image_list_shared();
    rvcrash_async_image_list_set_reading(list, true);

    rvcrash_async_image* first = rvcrash_async_image_list_next(list, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first->name), executablePath());
    rvcrash_async_image* libc = findByName(list, "/libc.so");
    ASSERT_NE(libc, nullptr);

    for (rvcrash_async_image* image : {first, libc}) {
        SCOPED_TRACE(image->name);
        std::string onDisk = buildIdOfFile(image->name);
        ASSERT_FALSE(onDisk.empty());
        EXPECT_EQ(hex(image->uuid, image->uuid_size), onDisk);
        EXPECT_TRUE(image->is64);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(image->header_address),
                              "\x7f"
                              "ELF",
                              4),
                  0);
    }

    auto code = reinterpret_cast<uint64_t>(&aFunctionOfTheTestProgram);
    EXPECT_EQ(rvcrash_async_image_list_find(list, code), first);
    EXPECT_EQ(rvcrash_async_image_list_find(list, reinterpret_cast<uint64_t>(&getpid)), libc);
    Dl_info info;
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&getpid), &info), 0);
    EXPECT_EQ(libc->header_address, reinterpret_cast<uint64_t>(info.dli_fbase));
    // getpid is not intercepted by the sanitizers, so its address lies in libc itself.
    // Just past the code range belongs to this image no more.
    EXPECT_TRUE(rvcrash_async_image_contains_address(libc, libc->header_address + libc->text_size - 1));
    EXPECT_NE(rvcrash_async_image_list_find(list, libc->header_address + libc->text_size), libc);
    EXPECT_EQ(rvcrash_async_image_list_find(list, 16), nullptr);
    rvcrash_async_image_list_set_reading(list, false);
}

TEST(AsyncImageListTest, FollowsLoadsAndUnloadsAndAnUnloadedImageStaysReadableForAReader) {
    rvcrash_async_image_list list;
    rvcrash_async_image_list_init(&list, rvcrash_async_task_self());
    rvcrash_async_image_list_refresh(&list);
    ASSERT_EQ(findByName(&list, "crash_test_module"), nullptr);

    void* module = dlopen(CRASH_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    void* symbol = dlsym(module, "crash_test_module_answer");
    ASSERT_NE(symbol, nullptr);
    rvcrash_async_image_list_refresh(&list);

    rvcrash_async_image_list_set_reading(&list, true);
    rvcrash_async_image* image = findByName(&list, "crash_test_module");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(std::string(image->name), CRASH_TEST_MODULE);
    EXPECT_EQ(hex(image->uuid, image->uuid_size), buildIdOfFile(CRASH_TEST_MODULE));
    EXPECT_EQ(rvcrash_async_image_list_find(&list, reinterpret_cast<uint64_t>(symbol)), image);

    ASSERT_EQ(dlclose(module), 0);
    rvcrash_async_image_list_refresh(&list);
    // The reader that still holds the record reads it and walks on from it.
    EXPECT_EQ(std::string(image->name), CRASH_TEST_MODULE);
    EXPECT_EQ(list.list.freeCount(), 1u);
    rvcrash_async_image* after = rvcrash_async_image_list_next(&list, image);
    (void)after; // may be the end of the list; walking must simply not fault
    rvcrash_async_image_list_set_reading(&list, false);
    EXPECT_EQ(findByName(&list, "crash_test_module"), nullptr);
}

TEST(AsyncImageListTest, ImagesThatAreNotElfAreLeftOut) {
    static const uint8_t notElf[64] = {'M', 'Z'};
    static uint8_t truncatedTable[64] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    struct Case {
        const char* what;
        uint64_t header;
        rvcrash_error_t expected;
    };
    for (const Case& c :
         {Case{"unreadable header", 8, RVCRASH_EINTERNAL},
          Case{"wrong magic", reinterpret_cast<uint64_t>(notElf), RVCRASH_EINVAL},
          Case{"no program headers", reinterpret_cast<uint64_t>(truncatedTable), RVCRASH_EINVAL}}) {
        SCOPED_TRACE(c.what);
        rvcrash_async_image_list list;
        rvcrash_async_image_list_init(&list, rvcrash_async_task_self());
        EXPECT_EQ(rvcrash_async_image_list_append(&list, c.header, "bad"), c.expected);
        EXPECT_EQ(rvcrash_async_image_list_next(&list, nullptr), nullptr);
    }
}

} // namespace
} // namespace crash
