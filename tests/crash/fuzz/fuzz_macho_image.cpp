// libFuzzer target: the Mach-O reader and its symbol lookup over damaged and random images.
#include "crash/fuzz/FuzzImage.h"
#include "crash/MachOFormat.h"
#include "crash/MachOImage.h"

using namespace crash;
using crashtest::MachOImageBuilder;

namespace {

// Lookups need a callback; the names found are dropped because only the reading on the way to them
// is under test.
void ignore(uint64_t, const char*, void*) {}

crashtest::FuzzImage& image() {
    // Built on the first input and kept for the whole run, so later inputs patch the same memory
    // rather than a new image. One global and one local symbol give the lookup both bindings to
    // work through.
    static crashtest::FuzzImage fuzz(
        MachOImageBuilder(macho::CPU_TYPE_ARM64)
            .section("__TEXT", "__text", std::vector<uint8_t>(0x100, 0))
            .section("__DATA", "__data", std::vector<uint8_t>(0x20, 0))
            .symbol("_main", {"__TEXT", "__text", 0x10})
            .symbol("_local", {"__TEXT", "__text", 0x40}, MachOImageBuilder::Binding::Local)
            .uuid(std::vector<uint8_t>(16, 7))
            .load());
    return fuzz;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crashtest::LoadedImage* loaded = image().prepare(data, size);
    rvcrash_async_macho macho;
    // A refused image is a normal outcome and ends the input; the free at the bottom pairs only
    // with an init that succeeded.
    if (rvcrash_async_macho_init(&macho, rvcrash_async_task_self(), "fuzz", loaded->address()) != 0)
        return 0;
    // Follows the load commands until the reader returns null. Offset 4 is the command's size
    // field, which a patch may have changed, so it is fetched through the reader instead of
    // directly.
    for (const void* cmd = nullptr; (cmd = rvcrash_async_macho_next_command(&macho, cmd)) != nullptr;)
        (void)rvcrash_async_macho_read32(&macho, cmd, 4);
    rvcrash_async_mobject mobj;
    // Section and segment are each released only when their mapping succeeded; a failure is
    // acceptable and the run goes on.
    if (rvcrash_async_macho_map_section(&macho, "__TEXT", "__text", &mobj) == 0)
        rvcrash_async_mobject_free(&mobj);
    rvcrash_async_macho_mapped_segment segment;
    if (rvcrash_async_macho_map_segment(&macho, "__DATA", &segment) == 0)
        rvcrash_async_macho_mapped_segment_free(&segment);
    // A few pcs across the image and one past it: each lookup opens the symbol table afresh.
    for (uint64_t k = 0; k <= 8; ++k)
        rvcrash_async_macho_find_symbol_by_pc(&macho, loaded->address() + k * loaded->size() / 8 + 0x10,
                                              ignore, nullptr);
    rvcrash_async_macho_free(&macho);
    return 0;
}
