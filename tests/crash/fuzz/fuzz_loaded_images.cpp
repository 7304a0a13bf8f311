// libFuzzer target: any bytes as the dynamic linker's list of loaded objects, which the crash-time
// pass reads from a damaged process: entries that loop, point nowhere or back to the wrong entry,
// names and objects anywhere. No input may make the pass fault or hang, make more records than
// the list has objects, or leave an image list that cannot be walked to its end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <vector>

#include "crash/AsyncImageList.h"

using namespace crash;

namespace {

constexpr size_t kObjects = 8;

link_map* g_libc = nullptr;

// The input's bytes, then a NUL: names and images may point into it.
struct Input {
    std::vector<uint8_t> bytes;
    size_t at = 0;
    uint8_t next() { return at < bytes.size() - 1 ? bytes[at++] : 0; }
    uint64_t word() {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
            value |= uint64_t{next()} << (8 * i);
        return value;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_libc == nullptr) {
        void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        if (libc == nullptr || dlinfo(libc, RTLD_DI_LINKMAP, &g_libc) != 0)
            __builtin_trap();
    }
    Input input{std::vector<uint8_t>(data, data + size), 0};
    input.bytes.push_back(0);
    const uint64_t inputAddress = reinterpret_cast<uint64_t>(input.bytes.data());

    r_debug_extended debug{};
    link_map maps[kObjects]{};
    const uint8_t shape = input.next();
    const size_t count = 1 + shape % kObjects;
    debug.base.r_version = shape & 0x10 ? 2 : 1;
    debug.base.r_state = shape & 0x20 ? r_debug::RT_ADD : r_debug::RT_CONSISTENT;
    debug.r_next = shape & 0x40 ? &debug : nullptr;
    debug.base.r_map = &maps[0];
    auto pointer = [&](uint8_t choice) -> link_map* {
        choice %= kObjects + 2;
        return choice < count       ? &maps[choice]
               : choice == kObjects ? nullptr
                                    : reinterpret_cast<link_map*>(16);
    };
    for (size_t i = 0; i < count; ++i) {
        maps[i].l_next = pointer(input.next());
        maps[i].l_prev = pointer(input.next());
        const uint8_t kind = input.next();
        switch (kind % 3) { // the object: libc, the input's bytes as an image, anywhere
        case 0:
            maps[i].l_addr = g_libc->l_addr;
            maps[i].l_ld = g_libc->l_ld;
            break;
        case 1:
            maps[i].l_addr = inputAddress;
            maps[i].l_ld = reinterpret_cast<ElfW(Dyn)*>(inputAddress + input.next());
            break;
        default:
            maps[i].l_addr = input.word();
            maps[i].l_ld = reinterpret_cast<ElfW(Dyn)*>(input.word());
        }
        switch ((kind / 3) % 3) { // the path: libc's, in the input, anywhere
        case 0:
            maps[i].l_name = g_libc->l_name;
            break;
        case 1:
            maps[i].l_name = reinterpret_cast<char*>(input.bytes.data() + input.next() % input.bytes.size());
            break;
        default:
            maps[i].l_name = reinterpret_cast<char*>(input.word());
        }
    }

    static rvcrash_async_image_list* list = [] {
        auto* made = new rvcrash_async_image_list;
        rvcrash_async_image_list_init(made, rvcrash_async_task_self());
        rvcrash_async_image_list_refresh(made);
        return made;
    }();
    rvcrash_async_image_list_add_loaded_from(list, reinterpret_cast<uint64_t>(&debug));
    const rvcrash_async_loaded_images* made = list->loaded.load();
    if (made != nullptr && made->count > count)
        __builtin_trap();
    rvcrash_async_image_list_set_reading(list, true);
    size_t walked = 0;
    for (rvcrash_async_image* image = rvcrash_async_image_list_next(list, nullptr); image != nullptr;
         image = rvcrash_async_image_list_next(list, image))
        if (++walked > list->records.size() + count)
            __builtin_trap();
    rvcrash_async_image_list_set_reading(list, false);
    return 0;
}
