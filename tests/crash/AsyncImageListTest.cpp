/*
 * Checks the list that maps code addresses to the ELF objects loaded in a process, with the build
 * id and unwind addresses kept for each. The list is brought up to date by an ordinary refresh or
 * by a separate pass at crash time, and a reader sets the reading flag so that a record taken off
 * the list stays readable. The tests use real libraries, ELF headers laid out in memory, and
 * hand-made loader lists that are damaged or caught in the middle of a change. The central rule is
 * that an address leads to the object there now, not to one unloaded before.
 */
#include "crash/AsyncImageList.h"

#include "BuildId.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <link.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace crash {
namespace {

using crashtest::buildIdOfFile;
using crashtest::hex;

// readlink writes no terminating zero, so the string is built from the returned length; a failure
// gives an empty string.
std::string executablePath() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

// Returns the first record whose name contains the text, or null if there is none. Callers that go
// on to use the record set the reading flag first.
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
        // header_address is an address in this process, so it can be read directly. The magic is
        // split into two literals because E is a hex digit and would otherwise become part of the
        // hex escape before it.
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
    // Another image may begin right here, so the result is compared with libc and not with null.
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

    // Set before the record is looked up and cleared after its last use: the refresh below takes
    // the module off the list while this reader still holds a pointer to its record.
    rvcrash_async_image_list_set_reading(&list, true);
    rvcrash_async_image* image = findByName(&list, "crash_test_module");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(std::string(image->name), CRASH_TEST_MODULE);
    EXPECT_EQ(hex(image->uuid, image->uuid_size), buildIdOfFile(CRASH_TEST_MODULE));
    EXPECT_EQ(rvcrash_async_image_list_find(&list, reinterpret_cast<uint64_t>(symbol)), image);

    // From here the module's own memory may be unmapped, so the name has to come from the record
    // and not from the loader's data.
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
    // Only the identification is filled in. The rest of these 64 bytes, the size of an Elf64_Ehdr,
    // is zero, so the header announces no program headers.
    static uint8_t truncatedTable[64] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    struct Case {
        const char* what;
        uint64_t header;
        rvcrash_error_t expected;
    };
    // Address 8 cannot be read and must come back as an error instead of a fault; the other two
    // can be read but do not describe an image, which gives a different error.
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

// An image whose program header table holds `count` entries of `size` bytes: the code segment
// first, the dynamic section and .eh_frame_hdr last.
struct ManyHeadersImage {
    // For 5 entries of 2000 bytes the table runs over these offsets: entry 3 begins at 64 + 3 *
    // 2000 = 6064 and entry 4 at 8064. An entry uses only its first 56 bytes, so the frame header
    // at 0x1800 (6144) falls into the unused rest of entry 3.
    static constexpr size_t kSize = 0x30000, kDynamic = 0x1000, kEhFrameHdr = 0x1800;
    // Page-aligned like a mapped image, and zeroed, so table entries that are not filled in read
    // as PT_NULL.
    alignas(4096) uint8_t bytes[kSize] = {};

    // count must be at least 3, or the code, dynamic and frame entries would share a slot, and
    // size at least sizeof(Elf64_Phdr), or neighbours would overlap.
    ManyHeadersImage(uint16_t count, uint16_t size) {
        std::memcpy(bytes, ELFMAG, SELFMAG);
        bytes[EI_CLASS] = ELFCLASS64;
        bytes[EI_DATA] = ELFDATA2LSB;
        Elf64_Ehdr header{};
        // Copied out and back so that the identification bytes set above survive the write of the
        // whole header.
        std::memcpy(&header, bytes, sizeof header);
        header.e_type = ET_DYN;
        header.e_machine = EM_X86_64;
        header.e_phoff = sizeof header;
        header.e_phentsize = size;
        header.e_phnum = count;
        std::memcpy(bytes, &header, sizeof header);
        auto put = [&](uint16_t index, uint32_t type, uint64_t address, uint64_t length) {
            Elf64_Phdr segment{};
            segment.p_type = type;
            segment.p_flags = PF_R | PF_X;
            segment.p_vaddr = address;
            segment.p_filesz = segment.p_memsz = length;
            // Entries are placed by the given size and not by the size of the struct, so a reader
            // has to step by e_phentsize.
            std::memcpy(bytes + sizeof header + size_t{index} * size, &segment, sizeof segment);
        };
        put(0, PT_LOAD, 0, kSize);
        // These two take the last places, so a reader that stops part of the way through the table
        // misses them.
        put(count - 2, PT_DYNAMIC, kDynamic, 0x100);
        put(count - 1, PT_GNU_EH_FRAME, kEhFrameHdr, 0x20);
        // Version 1, a search table of data-relative 4-byte entries, one entry.
        setEhFrameHdr({1, 0x1b, 0x03, 0x3b, 0, 0, 0, 0, 1, 0, 0, 0});
    }
    // Replaces only as many bytes as given; what an earlier, longer header wrote after them stays.
    void setEhFrameHdr(const std::vector<uint8_t>& head) {
        std::memcpy(bytes + kEhFrameHdr, head.data(), head.size());
    }
    uint64_t base() const { return reinterpret_cast<uint64_t>(bytes); }
};

TEST(AsyncImageListTest, EveryProgramHeaderOfALongTableIsRead) {
    struct Case {
        uint16_t count;
        uint16_t size;
    };
    // The tables take 168, 2240, 2560 and 10000 bytes. The last two have entries larger than the
    // struct, so both a long table and a wide step are covered.
    for (const Case& c :
         {Case{3, sizeof(Elf64_Phdr)}, Case{40, sizeof(Elf64_Phdr)}, Case{40, 64}, Case{5, 2000}}) {
        SCOPED_TRACE(testing::Message() << c.count << " headers of " << c.size << " bytes");
        auto made = std::make_unique<ManyHeadersImage>(c.count, c.size);
        auto image = std::make_unique<rvcrash_async_image>();
        ASSERT_EQ(rvcrash_async_image_init(image.get(), rvcrash_async_task_self(), "many", made->base()),
                  RVCRASH_ESUCCESS);
        EXPECT_EQ(image->load_bias, made->base());
        EXPECT_EQ(image->text_size, ManyHeadersImage::kSize);
        EXPECT_EQ(image->dynamic_address, made->base() + ManyHeadersImage::kDynamic);
        EXPECT_EQ(image->eh_frame_hdr_address, made->base() + ManyHeadersImage::kEhFrameHdr);
    }
}

// Only a header whose table has entries sends the unwinder to it; otherwise the image's file is
// looked into for its unwind sections.
TEST(AsyncImageListTest, AnEhFrameHdrWithoutEntriesIsNoSearchTable) {
    struct Case {
        const char* what;
        std::vector<uint8_t> head;
        bool searched;
    };
    for (const Case& c : {
             // In the third case the only nonzero byte of the count is the last of the eight, so a
             // reader that took just four would see no entries. In the fourth the pointer before
             // the count is 8 bytes wide, which puts the count at offset 12; read at offset 8 it
             // would pick up the nines. A count of no fixed size does not decide the matter: that
             // header is accepted although its count byte is zero.
             Case{"one entry, 4-byte count", {1, 0x1b, 0x03, 0x3b, 0, 0, 0, 0, 1, 0, 0, 0}, true},
             Case{"none, 4-byte count", {1, 0x1b, 0x03, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0}, false},
             Case{"one entry, 8-byte count", {1, 0x1b, 0x04, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
             Case{"none, 8-byte pointer and count",
                  {1, 0x0c, 0x0c, 0x3b, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0},
                  false},
             Case{"a count of no fixed size", {1, 0x1b, 0x01, 0x3b, 0, 0, 0, 0, 0}, true},
             Case{"no table", {1, 0x1b, 0xff, 0xff, 0, 0, 0, 0}, false},
             Case{"another version", {2, 0x1b, 0x03, 0x3b, 0, 0, 0, 0, 1, 0, 0, 0}, false},
         }) {
        SCOPED_TRACE(c.what);
        auto made = std::make_unique<ManyHeadersImage>(3, sizeof(Elf64_Phdr));
        // The constructor's header is 12 bytes long, so the 8-byte one without a table leaves the
        // old count of one in place behind it; its encodings are what must rule it out.
        made->setEhFrameHdr(c.head);
        auto image = std::make_unique<rvcrash_async_image>();
        ASSERT_EQ(rvcrash_async_image_init(image.get(), rvcrash_async_task_self(), "made", made->base()),
                  RVCRASH_ESUCCESS);
        EXPECT_EQ(image->eh_frame_hdr_address, c.searched ? made->base() + ManyHeadersImage::kEhFrameHdr : 0);
    }
}

// A library opened for one test and closed at its end.
struct Opened {
    void* handle = nullptr;
    // A failed dlopen leaves the handle null. Tests assert on it before asking for symbols,
    // because glibc takes a null handle in dlsym as a search of the global scope.
    explicit Opened(const std::string& path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Opened() { close(); }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    void close() {
        if (handle != nullptr)
            dlclose(handle);
        // Cleared so that the destructor does nothing after an explicit close.
        handle = nullptr;
    }
    uint64_t symbol(const char* name) const { return reinterpret_cast<uint64_t>(dlsym(handle, name)); }
    uint64_t base(const char* name) const {
        Dl_info info{};
        return dladdr(dlsym(handle, name), &info) != 0 ? reinterpret_cast<uint64_t>(info.dli_fbase) : 0;
    }
};

// Copies of one library under other paths: the loader opens each as a library of its own.
std::vector<std::string> copiesOf(const std::string& library, int count) {
    // mkdtemp replaces the X's in place, giving each call a fresh folder. The files are real
    // copies because glibc recognises a file it has already loaded by device and inode, so links
    // would all yield one library.
    std::string pattern = std::string(getenv("PINGPONG_HOME")) + "/copies-XXXXXX";
    const std::string folder = mkdtemp(pattern.data());
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        paths.push_back(folder + "/library" + std::to_string(i) + ".so");
        std::filesystem::copy_file(library, paths.back());
    }
    return paths;
}

// What the list holds now, as a report reads it: the image and name found for an address.
std::string nameAt(rvcrash_async_image_list* list, uint64_t address) {
    // The name is copied while the reading flag is set, so the result stays valid after the record
    // is gone. An empty string means that no image was found for the address.
    rvcrash_async_image_list_set_reading(list, true);
    const rvcrash_async_image* image = rvcrash_async_image_list_find(list, address);
    std::string name = image != nullptr ? image->name : "";
    rvcrash_async_image_list_set_reading(list, false);
    return name;
}

// Selects the pass under test, the one meant for crash time or the ordinary refresh, so that one
// test body covers both.
void bringUpToDate(rvcrash_async_image_list* list, bool crashTime) {
    if (crashTime)
        rvcrash_async_image_list_add_loaded(list);
    else
        rvcrash_async_image_list_refresh(list);
}

TEST(AsyncImageListTest, ALibraryLoadedWhereAnotherWasUnloadedIsTheOneListed) {
    for (bool crashTime : {false, true}) {
        SCOPED_TRACE(crashTime ? "at crash time" : "at a refresh");
        rvcrash_async_image_list list;
        rvcrash_async_image_list_init(&list, rvcrash_async_task_self());
        Opened first(CRASH_IMAGES_A);
        ASSERT_NE(first.handle, nullptr) << dlerror();
        rvcrash_async_image_list_refresh(&list);
        const uint64_t firstBase = first.base("images_a_outer");
        ASSERT_EQ(nameAt(&list, first.symbol("images_a_outer")), CRASH_IMAGES_A);
        // No refresh follows the close, so the list still holds the first library's record when
        // the second takes its address.
        first.close();

        Opened second(CRASH_IMAGES_B);
        ASSERT_NE(second.handle, nullptr) << dlerror();
        // Libraries of one size land in the hole the last one left.
        ASSERT_EQ(second.base("images_b_outer"), firstBase) << "the loader put the second library elsewhere";
        bringUpToDate(&list, crashTime);

        EXPECT_EQ(nameAt(&list, second.symbol("images_b_outer")), CRASH_IMAGES_B);
        rvcrash_async_image_list_set_reading(&list, true);
        EXPECT_EQ(findByName(&list, "crash_images_a"), nullptr) << "the unloaded library is still listed";
        const rvcrash_async_image* image = findByName(&list, "crash_images_b");
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(hex(image->uuid, image->uuid_size), buildIdOfFile(CRASH_IMAGES_B));
        // What was loaded all along is still there.
        EXPECT_NE(rvcrash_async_image_list_find(&list, reinterpret_cast<uint64_t>(&getpid)), nullptr);
        rvcrash_async_image_list_set_reading(&list, false);
    }
}

TEST(AsyncImageListTest, EveryLibraryOpenedSinceTheLastRefreshIsListedAtCrashTime) {
    rvcrash_async_image_list list;
    rvcrash_async_image_list_init(&list, rvcrash_async_task_self());
    rvcrash_async_image_list_refresh(&list);
    const std::vector<std::string> paths = copiesOf(CRASH_IMAGES_A, 70);
    std::vector<std::unique_ptr<Opened>> opened;
    for (const std::string& path : paths) {
        opened.push_back(std::make_unique<Opened>(path));
        ASSERT_NE(opened.back()->handle, nullptr) << dlerror();
    }
    // No refresh ran since the libraries were opened, so all 70 records must come from this one
    // pass.
    rvcrash_async_image_list_add_loaded(&list);
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(nameAt(&list, opened[i]->symbol("images_a_outer")), paths[i]);
    }
    EXPECT_EQ(nameAt(&list, reinterpret_cast<uint64_t>(&aFunctionOfTheTestProgram)), executablePath());
    // A second pass finds the same images, once each.
    rvcrash_async_image_list_add_loaded(&list);
    rvcrash_async_image_list_set_reading(&list, true);
    // Counts the names given by copiesOf, such as /library0.so; a pass that added them again would
    // give 140.
    size_t copies = 0;
    for (rvcrash_async_image* image = rvcrash_async_image_list_next(&list, nullptr); image != nullptr;
         image = rvcrash_async_image_list_next(&list, image))
        copies += std::string(image->name).find("/library") != std::string::npos ? 1 : 0;
    rvcrash_async_image_list_set_reading(&list, false);
    EXPECT_EQ(copies, paths.size());
}

// A loader's list of our own making, over the objects of real libraries.
struct MadeLoaderList {
    r_debug_extended debug{};
    r_debug_extended other{};
    link_map maps[4]{};

    MadeLoaderList() {
        // r_next belongs to the structure only from version 2 on, so the cases with more than one
        // namespace raise this.
        debug.base.r_version = 1;
        debug.base.r_state = r_debug::RT_CONSISTENT;
        debug.base.r_map = &maps[0];
    }
    // Entry `i` describes the library as the loader's own entry for it does.
    void describe(int i, void* library) {
        link_map* real = nullptr;
        dlinfo(library, RTLD_DI_LINKMAP, &real);
        maps[i].l_addr = real->l_addr;
        maps[i].l_ld = real->l_ld;
        // The name is borrowed from the loader, so the library must stay open while this list is
        // in use.
        maps[i].l_name = real->l_name;
    }
    void link(int from, int to) {
        maps[from].l_next = &maps[to];
        maps[to].l_prev = &maps[from];
    }
    uint64_t address() const { return reinterpret_cast<uint64_t>(&debug); }
};

TEST(AsyncImageListTest, OnlyALoaderListReadWholeLeavesRecordsOut) {
    Opened first(CRASH_IMAGES_A);
    Opened second(CRASH_IMAGES_B);
    ASSERT_NE(first.handle, nullptr) << dlerror();
    ASSERT_NE(second.handle, nullptr) << dlerror();
    struct Case {
        const char* what;
        void (*make)(MadeLoaderList&);
        bool whole;
    };
    for (const Case& c : {
             // The first case is intact and ends with a null l_next. The others each spoil one
             // thing: the end of the forward chain, a back link, the memory the chain leads to,
             // the state that marks a finished list, or the chain of namespaces.
             Case{"two objects", [](MadeLoaderList& l) { l.link(0, 1); }, true},
             Case{"a loop back to the first",
                  [](MadeLoaderList& l) { l.link(0, 1), l.maps[1].l_next = &l.maps[0]; }, false},
             Case{"an entry that does not point back",
                  [](MadeLoaderList& l) { l.link(0, 1), l.maps[1].l_prev = &l.maps[2]; }, false},
             Case{"an unreadable entry",
                  [](MadeLoaderList& l) { l.link(0, 1), l.maps[1].l_next = reinterpret_cast<link_map*>(16); },
                  false},
             Case{"a list being changed",
                  [](MadeLoaderList& l) { l.link(0, 1), l.debug.base.r_state = r_debug::RT_ADD; }, false},
             Case{"namespaces without end",
                  [](MadeLoaderList& l) {
                      l.link(0, 1), l.debug.base.r_version = 2, l.debug.r_next = &l.debug;
                  },
                  false},
         }) {
        SCOPED_TRACE(c.what);
        rvcrash_async_image_list list;
        rvcrash_async_image_list_init(&list, rvcrash_async_task_self());
        // Fills the list from the real loader, so that the C library has a record which the made
        // list can contradict by leaving it out.
        rvcrash_async_image_list_refresh(&list);
        MadeLoaderList loader;
        loader.describe(0, first.handle);
        loader.describe(1, second.handle);
        c.make(loader);
        rvcrash_async_image_list_add_loaded_from(&list, loader.address());
        // Both libraries have to be found in each case, as a broken list is no proof that
        // something was unloaded.
        EXPECT_EQ(nameAt(&list, first.symbol("images_a_outer")), CRASH_IMAGES_A);
        EXPECT_EQ(nameAt(&list, second.symbol("images_b_outer")), CRASH_IMAGES_B);
        // The C library is not in the list read: left out only when it was read whole.
        EXPECT_EQ(nameAt(&list, reinterpret_cast<uint64_t>(&getpid)).empty(), c.whole);
        // A refresh takes the list back to what the loader holds.
        rvcrash_async_image_list_refresh(&list);
        EXPECT_FALSE(nameAt(&list, reinterpret_cast<uint64_t>(&getpid)).empty());
    }
}

TEST(AsyncImageListTest, AnObjectOfABrokenLoaderListIsListedOnce) {
    Opened library(CRASH_IMAGES_A);
    ASSERT_NE(library.handle, nullptr) << dlerror();
    struct Case {
        const char* what;
        void (*make)(MadeLoaderList&);
    };
    for (const Case& c : {
             Case{"the list breaks after it",
                  [](MadeLoaderList& l) { l.maps[0].l_next = reinterpret_cast<link_map*>(16); }},
             Case{"its namespace comes round again",
                  [](MadeLoaderList& l) { l.debug.base.r_version = 2, l.debug.r_next = &l.debug; }},
             Case{"another namespace starts with it",
                  [](MadeLoaderList& l) {
                      l.debug.base.r_version = 2, l.debug.r_next = &l.other;
                      // The copy brings along r_map, so the second namespace starts with the same
                      // entry, and also r_next, which has to be cleared for the chain to end here.
                      l.other = l.debug, l.other.r_next = nullptr;
                  }},
         }) {
        SCOPED_TRACE(c.what);
        rvcrash_async_image_list list;
        rvcrash_async_image_list_init(&list, rvcrash_async_task_self());
        MadeLoaderList loader;
        loader.describe(0, library.handle);
        c.make(loader);
        // No refresh runs before this, so the records come from the crash-time pass alone.
        rvcrash_async_image_list_add_loaded_from(&list, loader.address());
        EXPECT_EQ(nameAt(&list, library.symbol("images_a_outer")), CRASH_IMAGES_A);
        ASSERT_NE(list.loaded.load(), nullptr);
        // A lookup by address returns one record and would hide a duplicate, so the count is
        // checked as well.
        EXPECT_EQ(list.loaded.load()->count, 1u);
    }
    // An entry whose dynamic section is not the image's describes another object: none is made.
    rvcrash_async_image_list other;
    rvcrash_async_image_list_init(&other, rvcrash_async_task_self());
    MadeLoaderList loader;
    loader.describe(0, library.handle);
    loader.maps[0].l_ld = nullptr;
    rvcrash_async_image_list_add_loaded_from(&other, loader.address());
    EXPECT_EQ(rvcrash_async_image_list_next(&other, nullptr), nullptr);
}

// Images laid out in memory, one code segment each (linked at `link`) and a dynamic section.
struct LaidOutImages {
    static constexpr size_t kSize = 0x10000;
    alignas(4096) uint8_t bytes[kSize] = {};

    // Writes a header and two program headers at offset at. link is the address the image claims
    // to be linked for, so its bias is base + at - link; dynamic is an offset from the image's
    // start. With at 0, link 0x10000 and dynamic 0x800 the bias is base - 0x10000, and the dynamic
    // section still lies at base + 0x800.
    void lay(uint64_t at, uint64_t link, uint64_t size, uint64_t dynamic) {
        Elf64_Ehdr header{};
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS64;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_type = ET_DYN;
        header.e_machine = EM_X86_64;
        header.e_phoff = sizeof header;
        header.e_phentsize = sizeof(Elf64_Phdr);
        header.e_phnum = 2;
        Elf64_Phdr segments[2]{};
        segments[0].p_type = PT_LOAD;
        segments[0].p_flags = PF_R | PF_X;
        segments[0].p_vaddr = link;
        segments[0].p_filesz = segments[0].p_memsz = size;
        segments[1].p_type = PT_DYNAMIC;
        segments[1].p_flags = PF_R;
        segments[1].p_offset = dynamic;
        segments[1].p_vaddr = link + dynamic;
        segments[1].p_filesz = segments[1].p_memsz = 0x100;
        // Only the headers are written, so an image laid further inside another's range leaves the
        // outer one's header whole.
        std::memcpy(bytes + at, &header, sizeof header);
        std::memcpy(bytes + at + sizeof header, segments, sizeof segments);
    }
    uint64_t base() const { return reinterpret_cast<uint64_t>(bytes); }
};

// A record made while one image was at an address, then the loader's list naming another image
// there, read whole or in the middle of a change: the record is never the one a pc leads to, nor
// one a report lists. (The loader knows an image by its bias, its dynamic section and its path.)
TEST(AsyncImageListTest, ARecordTheLoaderContradictsIsLeftOutEvenWhileItsListIsChanged) {
    Opened libc("libc.so.6");
    ASSERT_NE(libc.handle, nullptr) << dlerror();
    struct Image {
        uint64_t at;
        uint64_t link; // ~0: no image can be read there
        uint64_t dynamic;
        const char* name;
    };
    struct Contradiction {
        const char* what;
        Image old, now;
    };
    struct State {
        const char* what;
        void (*make)(MadeLoaderList&); // maps[2] describes the image there now
    };
    // In the third case path and dynamic section address agree and only the bias differs: base -
    // 0x10000 before, base now. In the fourth the new image covers 0x4000 to 0x6000, inside the
    // old range of 0 to 0x8000.
    for (const Contradiction& c : {
             Contradiction{"another path", {0, 0, 0x800, "/old"}, {0, 0, 0x800, "/new"}},
             Contradiction{"another dynamic section", {0, 0, 0x800, "/same"}, {0, 0, 0xc00, "/same"}},
             Contradiction{"another bias", {0, 0x10000, 0x800, "/same"}, {0, 0, 0x800, "/same"}},
             Contradiction{
                 "another image inside its range", {0, 0, 0x800, "/old"}, {0x4000, 0, 0x800, "/new"}},
             Contradiction{
                 "an object whose image cannot be read", {0, 0, 0x800, "/old"}, {0, ~0ull, 0, "/new"}},
         }) {
        // All states are tried with each pair, because the old record must go whether or not the
        // list can be read to its end.
        for (const State& state : {
                 State{"read whole", [](MadeLoaderList& l) { l.link(0, 2); }},
                 State{"being added to",
                       [](MadeLoaderList& l) { l.link(0, 2), l.debug.base.r_state = r_debug::RT_ADD; }},
                 State{"being removed from",
                       [](MadeLoaderList& l) { l.link(0, 2), l.debug.base.r_state = r_debug::RT_DELETE; }},
                 State{"broken after the image",
                       [](MadeLoaderList& l) {
                           l.link(0, 2), l.maps[2].l_next = reinterpret_cast<link_map*>(16);
                           l.debug.base.r_state = r_debug::RT_DELETE;
                       }},
                 // The entry before it was unlinked forwards, its own back link not yet changed.
                 State{"unlinking the entry before the image",
                       [](MadeLoaderList& l) {
                           // Entry 0 now leads straight to entry 2, whose l_prev still names entry
                           // 1. A back-link check that fails there must not make the pass ignore
                           // entry 2.
                           l.link(0, 1), l.link(1, 2), l.maps[0].l_next = &l.maps[2];
                           l.debug.base.r_state = r_debug::RT_DELETE;
                       }},
             }) {
            SCOPED_TRACE(std::string(c.what) + ", the loader's list " + state.what);
            auto images = std::make_unique<LaidOutImages>();
            images->lay(c.old.at, c.old.link, 0x8000, c.old.dynamic);
            rvcrash_async_image_list list;
            rvcrash_async_image_list_init(&list, rvcrash_async_task_self());
            // Recorded while the old image is in place; the bytes are changed only afterwards.
            ASSERT_EQ(rvcrash_async_image_list_append(&list, images->base() + c.old.at, c.old.name),
                      RVCRASH_ESUCCESS);
            const rvcrash_async_image* old = list.records.back().get();

            const bool readable = c.now.link != ~0ull;
            if (readable)
                images->lay(c.now.at, c.now.link, 0x2000, c.now.dynamic);
            else
                std::memset(images->bytes + c.now.at, 0, sizeof(Elf64_Ehdr));
            MadeLoaderList loader;
            loader.describe(0, libc.handle);
            loader.describe(1, libc.handle); // the entry being unlinked, where there is one
            // l_addr is the bias, which equals the image's address here since each readable new
            // image is linked at 0.
            loader.maps[2].l_addr = images->base() + c.now.at;
            loader.maps[2].l_ld = reinterpret_cast<ElfW(Dyn)*>(images->base() + c.now.at + c.now.dynamic);
            loader.maps[2].l_name = const_cast<char*>(c.now.name);
            state.make(loader);
            rvcrash_async_image_list_add_loaded_from(&list, loader.address());

            rvcrash_async_image_list_set_reading(&list, true);
            // The address lies in the old image's range as well: at offset 0x4100 in the fourth
            // case and 0x100 in the others.
            const rvcrash_async_image* found =
                rvcrash_async_image_list_find(&list, images->base() + c.now.at + 0x100);
            if (readable) {
                ASSERT_NE(found, nullptr);
                EXPECT_EQ(std::string(found->name), c.now.name);
                EXPECT_EQ(found->dynamic_address, images->base() + c.now.at + c.now.dynamic);
            } else {
                // The old record is refuted and no new one can be made, so the address belongs to
                // no image.
                EXPECT_EQ(found, nullptr);
            }
            // In the case of another bias the old and new records agree in name and dynamic
            // address; only this comparison tells them apart.
            for (rvcrash_async_image* image = rvcrash_async_image_list_next(&list, nullptr); image != nullptr;
                 image = rvcrash_async_image_list_next(&list, image))
                EXPECT_NE(image, old) << "the record of the image that was there is listed";
            rvcrash_async_image_list_set_reading(&list, false);
        }
    }
}

// The loader lists an image made at crash time inside the range of an older record it also lists
// (a damaged list, or one changed under the pass): a pc in the newer one leads to it.
TEST(AsyncImageListTest, ACrashTimeRecordComesFirstWhenAPcIsLookedUp) {
    auto images = std::make_unique<LaidOutImages>();
    images->lay(0, 0, 0x8000, 0x800);
    rvcrash_async_image_list list;
    rvcrash_async_image_list_init(&list, rvcrash_async_task_self());
    ASSERT_EQ(rvcrash_async_image_list_append(&list, images->base(), "/old"), RVCRASH_ESUCCESS);
    const rvcrash_async_image* old = list.records.back().get();
    images->lay(0x4000, 0, 0x2000, 0x800);
    MadeLoaderList loader;
    loader.maps[0].l_addr = images->base();
    // Bias, dynamic section and path match the existing record, so that one stays listed.
    loader.maps[0].l_ld = reinterpret_cast<ElfW(Dyn)*>(images->base() + 0x800);
    loader.maps[0].l_name = const_cast<char*>("/old");
    loader.maps[1].l_addr = images->base() + 0x4000;
    loader.maps[1].l_ld = reinterpret_cast<ElfW(Dyn)*>(images->base() + 0x4800);
    loader.maps[1].l_name = const_cast<char*>("/new");
    loader.link(0, 1);
    rvcrash_async_image_list_add_loaded_from(&list, loader.address());
    // Offset 0x4100 lies in both ranges, 0 to 0x8000 and 0x4000 to 0x6000, and must lead to the
    // newer record; 0x100 below lies in the old one alone.
    EXPECT_EQ(nameAt(&list, images->base() + 0x4100), "/new");
    rvcrash_async_image_list_set_reading(&list, true);
    EXPECT_EQ(rvcrash_async_image_list_find(&list, images->base() + 0x100), old);
    rvcrash_async_image_list_set_reading(&list, false);
}

TEST(AsyncImageListTest, AnEntryNamingAPipeDoesNotHoldThePassUp) {
    // An image without .eh_frame_hdr sends the pass to its file for the section headers; a
    // damaged entry may name a pipe there, whose opening would wait for a writer that never comes.
    Opened library(CRASH_IMAGES_NOHDR);
    ASSERT_NE(library.handle, nullptr) << dlerror();
    const std::string pipe = std::string(getenv("PINGPONG_HOME")) + "/pipe";
    unlink(pipe.c_str()); // left by an earlier run of the test in this process's home
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0) << strerror(errno);
    rvcrash_async_image_list list;
    rvcrash_async_image_list_init(&list, rvcrash_async_task_self());
    MadeLoaderList loader;
    loader.describe(0, library.handle);
    loader.maps[0].l_name = const_cast<char*>(pipe.c_str());
    // The pass runs in a child process, so that one that blocks costs a failed test and not a hung
    // run.
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20); // ends a pass that waits
        rvcrash_async_image_list_add_loaded_from(&list, loader.address());
        // _exit skips the exit handlers and the stream buffers inherited from the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by the alarm was killed by a signal, so WIFEXITED is false for it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
} // namespace crash
