// libFuzzer target: the compact unwind table reader, the encoding decoder and the unwinder over
// damaged and random tables.
#include "crash/CompactUnwind.h"
#include "crash/MachOFormat.h"
#include "crash/MachOImage.h"
#include "crash/ThreadState.h"
#include "crash/UnwindInfoBuilder.h"
#include "crash/fuzz/FuzzImage.h"

using namespace crash;
using crashtest::MachOImageBuilder;
using crashtest::UnwindInfoBuilder;

namespace {

#if defined(__x86_64__)
constexpr uint32_t kHostCpu = macho::CPU_TYPE_X86_64;
#else
constexpr uint32_t kHostCpu = macho::CPU_TYPE_ARM64;
#endif

crashtest::FuzzImage& image() {
    static crashtest::FuzzImage fuzz([] {
        MachOImageBuilder b(kHostCpu);
        b.section("__TEXT", "__text", std::vector<uint8_t>(0x200, 0));
        UnwindInfoBuilder t;
        t.common({0x02020000, 0x01000000})
            .regularPage({{0x00, 0x02040C01}, {0x40, 0x01020011}})
            .compressedPage({{0x100, 0}, {0x140, 1}, {0x180, 2}}, {0x031C4400})
            .end(0x200);
        b.section("__TEXT", "__unwind_info", t.build(b), 4);
        return b.load();
    }());
    return fuzz;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every encoding in the input, decoded for each CPU type.
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t encoding = 0;
        std::memcpy(&encoding, data + i, 4);
        rvcrash_async_cfe_entry entry;
        for (uint32_t cpu : {macho::CPU_TYPE_X86, macho::CPU_TYPE_X86_64, macho::CPU_TYPE_ARM64})
            rvcrash_async_cfe_entry_init(&entry, cpu, encoding);
    }

    crashtest::LoadedImage* loaded = image().prepare(data, size);
    rvcrash_async_macho macho;
    if (rvcrash_async_macho_init(&macho, rvcrash_async_task_self(), "fuzz", loaded->address()) != 0)
        return 0;
    // A stack of input bytes for the entries that get applied: every read stays checked.
    uint64_t stack[32] = {};
    std::memcpy(stack, data, size < sizeof stack ? size : sizeof stack);
    for (uint64_t k = 0; k < 12; ++k) {
        const uint64_t pc = loaded->address() + k * loaded->size() / 12 + 0x14;
        rvcrash_async_thread_state current, next;
        rvcrash_async_thread_state_set_reg(&current, RVCRASH_REG_IP, pc);
        rvcrash_async_thread_state_set_reg(&current, RVCRASH_REG_SP, reinterpret_cast<uint64_t>(&stack[0]));
        rvcrash_async_thread_state_set_reg(&current, RVCRASH_REG_FP, reinterpret_cast<uint64_t>(&stack[16]));
        rvcrash_async_cfe_frame_reader_image(rvcrash_async_task_self(), &macho, &current, &next);
        // A damaged thread's stack and frame pointers may hold anything, near either end of the
        // address space included.
        rvcrash_async_thread_state_set_reg(&current, RVCRASH_REG_SP, stack[k]);
        rvcrash_async_thread_state_set_reg(&current, RVCRASH_REG_FP, stack[k + 12]);
        rvcrash_async_cfe_frame_reader_image(rvcrash_async_task_self(), &macho, &current, &next);
    }
    rvcrash_async_macho_free(&macho);
    return 0;
}
