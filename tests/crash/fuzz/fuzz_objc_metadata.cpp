// libFuzzer target: the object-runtime metadata reader and the combined lookup over damaged
// class lists, classes, method lists and categories.
#include "crash/fuzz/FuzzImage.h"
#include "crash/MachOFormat.h"
#include "crash/MachOImage.h"
#include "crash/ObjcImageBuilder.h"
#include "crash/ObjcMetadata.h"

using namespace crash;
using crashtest::MachOImageBuilder;
using crashtest::ObjcImageBuilder;

namespace {

// Discards each symbol found: the fuzzer judges the walk through the metadata, not its answer.
void ignore(uint64_t, const char*, void*) {}

crashtest::FuzzImage& image() {
    static crashtest::FuzzImage fuzz([] {
        MachOImageBuilder b(macho::CPU_TYPE_ARM64);
        b.section("__TEXT", "__text", std::vector<uint8_t>(0x100, 0));
        ObjcImageBuilder o(b);
        // Two classes and a category naming the second give patches class, method-list and
        // category records to damage. The method offsets, 0x10 to 0x60, all lie inside the 0x100
        // bytes of code.
        o.cls("Racket", {{"swing:", 0x10}, {"grip", 0x20}}, {{"racket", 0x30}})
            .cls("Ball", {{"bounce", 0x40}}, {}, {.isaExtraBits = 1ull << 40})
            .category("Serve", "Ball", {{"serve", 0x50}}, {{"ball", 0x60}});
        o.addTo(b);
        b.symbol("_start", {"__TEXT", "__text", 0});
        return b.load();
    }());
    return fuzz;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crashtest::LoadedImage* loaded = image().prepare(data, size);
    rvcrash_async_macho macho;
    if (rvcrash_async_macho_init(&macho, rvcrash_async_task_self(), "fuzz", loaded->address()) != 0)
        return 0;
    // The cache lives for one input, since the next one changes the image beneath it. Within an
    // input the lookups share it, so later ones also run against what earlier ones left there.
    rvcrash_async_objc_cache cache;
    rvcrash_async_objc_cache_init(&cache);
    // Raw inputs can be tiny, so the pcs start 0x100 in only when the image is larger than 0x200
    // bytes, and at its base otherwise.
    const uint64_t text = loaded->size() > 0x200 ? loaded->address() + 0x100 : loaded->address();
    // Six lookups, at 0, 0x18, 0x30, 0x48, 0x60 and 0x78 from the start, each with both the symbol
    // table and the object metadata enabled.
    for (uint64_t pc = text; pc < text + 0x80; pc += 0x18)
        rvcrash_async_find_symbol(
            &macho, RVCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE | RVCRASH_ASYNC_SYMBOL_STRATEGY_OBJC, &cache,
            pc, ignore, nullptr);
    rvcrash_async_objc_cache_free(&cache);
    rvcrash_async_macho_free(&macho);
    return 0;
}
