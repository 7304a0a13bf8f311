/*
 * Walks a stack from a saved register state, one caller at a time. rvcrash_async_cursor_init comes
 * first; the first step then only makes the initial frame current, and each later step offers that
 * frame to the readers in order and takes the first success. The cursor also keeps the frame it
 * came from, by which a reader can tell the innermost frame and reject a frame pointer that runs
 * the wrong way. A failed step leaves the cursor unchanged.
 */
#include "crash/FrameCursor.h"

#include "crash/AsyncImageList.h"
#include "crash/AsyncMemory.h"
#include "crash/CompactUnwind.h"
#include "crash/Error.h"

namespace crash {

namespace {

// The order matters: the frame-pointer reader comes last because it accepts any readable record
// the register points to, even in code that uses the register for something else.
const rvcrash_async_frame_reader kFrameReaders[] = {
    rvcrash_async_cfe_frame_reader,
    rvcrash_async_dwarf_frame_reader,
    rvcrash_async_cursor_read_unmapped_pc,
    rvcrash_async_cursor_read_frame_ptr,
};

} // namespace

int rvcrash_async_cursor_init(rvcrash_async_cursor* cursor, rvcrash_async_image_list* image_list,
                              const rvcrash_async_thread_state* initial) {
    cursor->image_list = image_list;
    cursor->depth = 0;
    cursor->prev_frame = rvcrash_async_thread_state{};
    // The state is copied and need not outlive this call; the image list is kept by pointer and
    // must.
    cursor->frame = *initial;
    return RVCRASH_ESUCCESS;
}

int rvcrash_async_cursor_next(rvcrash_async_cursor* cursor) {
    return rvcrash_async_cursor_next_with(cursor, kFrameReaders,
                                          sizeof(kFrameReaders) / sizeof(kFrameReaders[0]));
}

int rvcrash_async_cursor_next_with(rvcrash_async_cursor* cursor, const rvcrash_async_frame_reader* readers,
                                   size_t count) {
    // The initial frame counts as a step of its own. The first call returns it at depth 1, the
    // second looks for its caller with no previous frame, and from the third on `previous` is the
    // frame inside the current one.
    if (cursor->depth == 0) {
        cursor->depth = 1;
        return RVCRASH_FRAME_ESUCCESS;
    }
    rvcrash_async_thread_state next;
    int err = RVCRASH_FRAME_ENOFRAME;
    const rvcrash_async_thread_state* previous = cursor->depth > 1 ? &cursor->prev_frame : nullptr;
    for (size_t i = 0; i < count; ++i) {
        err = readers[i](cursor->image_list, &cursor->frame, previous, &next);
        if (err == RVCRASH_FRAME_ESUCCESS)
            break;
    }
    // When every reader fails, the caller sees the error of the last one tried. With no readers at
    // all it is ENOFRAME.
    if (err != RVCRASH_FRAME_ESUCCESS)
        return err;
    if (!rvcrash_async_thread_state_has_reg(&next, RVCRASH_REG_IP))
        return RVCRASH_FRAME_ENOFRAME;
    // A pc inside the first page is the end of the chain (a zeroed return address).
    constexpr uint64_t kPageSize = 4096;
    if (rvcrash_async_thread_state_get_reg(&next, RVCRASH_REG_IP) <= kPageSize)
        return RVCRASH_FRAME_ENOFRAME;
    // Both frames move only after every check has passed.
    cursor->prev_frame = cursor->frame;
    cursor->frame = next;
    ++cursor->depth;
    return RVCRASH_FRAME_ESUCCESS;
}

int rvcrash_async_cursor_get_reg(const rvcrash_async_cursor* cursor, uint32_t regnum, uint64_t* value) {
    if (!rvcrash_async_thread_state_has_reg(&cursor->frame, regnum))
        return RVCRASH_FRAME_ENOTSUP;
    *value = rvcrash_async_thread_state_get_reg(&cursor->frame, regnum);
    return RVCRASH_FRAME_ESUCCESS;
}

const char* rvcrash_async_cursor_get_regname(const rvcrash_async_cursor* cursor, uint32_t regnum) {
    return rvcrash_async_thread_state_get_reg_name(&cursor->frame, regnum);
}

size_t rvcrash_async_cursor_get_regcount(const rvcrash_async_cursor* cursor) {
    return rvcrash_async_thread_state_get_reg_count(&cursor->frame);
}

uint64_t rvcrash_async_cursor_lookup_pc(const rvcrash_async_cursor* cursor) {
    const uint64_t pc = rvcrash_async_thread_state_get_reg(&cursor->frame, RVCRASH_REG_IP);
    // A return address points past its call. When that call is the last instruction of a function,
    // the address already belongs to the next one: a return address of 0x1005 is looked up as
    // 0x1004, inside the call.
    return cursor->frame.pc_is_return_address && pc > 0 ? pc - 1 : pc;
}

void rvcrash_async_cursor_free(rvcrash_async_cursor*) {}

int rvcrash_async_cursor_read_frame_ptr(rvcrash_async_image_list*, const rvcrash_async_thread_state* current,
                                        const rvcrash_async_thread_state* previous,
                                        rvcrash_async_thread_state* next) {
    if (!rvcrash_async_thread_state_has_reg(current, RVCRASH_REG_FP))
        return RVCRASH_FRAME_EBADFRAME;
    const uint64_t fp = rvcrash_async_thread_state_get_reg(current, RVCRASH_REG_FP);
    if (fp == 0)
        return RVCRASH_FRAME_ENOFRAME;
    if (previous && rvcrash_async_thread_state_has_reg(previous, RVCRASH_REG_FP)) {
        const uint64_t previous_fp = rvcrash_async_thread_state_get_reg(previous, RVCRASH_REG_FP);
        const bool down = current->stack_direction == RVCRASH_ASYNC_STACK_DIRECTION_DOWN;
        // On a stack that grows down, callers lie at higher addresses, so a current fp of 0x6ff0
        // after a previous one of 0x7000 is refused. Equal values pass.
        if (down ? fp < previous_fp : fp > previous_fp)
            return RVCRASH_FRAME_EBADFRAME;
    }
    uint64_t words[2] = {};
    const size_t greg = current->greg_size;
    uint8_t raw[16];
    // Reads the saved frame pointer and the return address in one go. `raw` has room for two
    // 8-byte registers, and `words` starts at zero so that a narrower register leaves its upper
    // half clear.
    if (rvcrash_async_task_memcpy(rvcrash_async_task_self(), fp, 0, raw, 2 * greg) != RVCRASH_ESUCCESS)
        return RVCRASH_FRAME_EBADFRAME;
    rvcrash_async_memcpy(&words[0], raw, greg);
    rvcrash_async_memcpy(&words[1], raw + greg, greg);
    *next = *current;
    // The copy above keeps the register width and stack direction. The register values belong to
    // the callee and must not pass for the caller's. On x86-64 with fp at 0x1000, the saved fp is
    // read at 0x1000, the return address at 0x1008, and the caller's sp is 0x1010.
    rvcrash_async_thread_state_clear_all_regs(next);
    rvcrash_async_thread_state_set_reg(next, RVCRASH_REG_FP, words[0]);
    rvcrash_async_thread_state_set_reg(next, RVCRASH_REG_IP, words[1]);
#if defined(__x86_64__)
    // The frame record sits right below the caller's stack pointer (the CFA), so the caller's
    // sp is known too and the DWARF unwinder can take over again at the next frame.
    rvcrash_async_thread_state_set_reg(next, RVCRASH_REG_SP, fp + 2 * greg);
#endif
    next->pc_is_return_address = true;
    return RVCRASH_FRAME_ESUCCESS;
}

int rvcrash_async_cursor_read_unmapped_pc(rvcrash_async_image_list* image_list,
                                          const rvcrash_async_thread_state* current,
                                          const rvcrash_async_thread_state* previous,
                                          rvcrash_async_thread_state* next) {
    // Only the innermost frame: a caller's pc is a return address and always lies in code.
    if (previous != nullptr || image_list == nullptr ||
        !rvcrash_async_thread_state_has_reg(current, RVCRASH_REG_IP))
        return RVCRASH_FRAME_ENOTSUP;
    rvcrash_async_image_list_set_reading(image_list, true);
    const bool in_image =
        rvcrash_async_image_list_find(image_list,
                                      rvcrash_async_thread_state_get_reg(current, RVCRASH_REG_IP)) != nullptr;
    rvcrash_async_image_list_set_reading(image_list, false);
    // The pc lies in a known image, so this reader declines and the next one gets its turn.
    if (in_image)
        return RVCRASH_FRAME_ENOTSUP;
    *next = *current;
    // The bad target never ran a prologue, so registers that a call preserves, such as the frame
    // pointer, still hold the caller's values and are kept. The volatile ones cannot be relied on.
    rvcrash_async_thread_state_clear_volatile_regs(next);
#if defined(__x86_64__)
    // The call pushed its return address and jumped nowhere: the caller's pc is at the top of the
    // stack and its stack pointer just above it.
    if (!rvcrash_async_thread_state_has_reg(current, RVCRASH_REG_SP))
        return RVCRASH_FRAME_EBADFRAME;
    const uint64_t sp = rvcrash_async_thread_state_get_reg(current, RVCRASH_REG_SP);
    uint64_t return_address;
    if (rvcrash_async_task_memcpy(rvcrash_async_task_self(), sp, 0, &return_address, 8) != RVCRASH_ESUCCESS)
        return RVCRASH_FRAME_EBADFRAME;
    rvcrash_async_thread_state_set_reg(next, RVCRASH_REG_IP, return_address);
    // With sp at 0x1000, the return address is read there and the caller resumes with sp at
    // 0x1008.
    rvcrash_async_thread_state_set_reg(next, RVCRASH_REG_SP, sp + 8);
#elif defined(__aarch64__)
    // The branch-and-link left the return address in lr; nothing was pushed.
    if (!rvcrash_async_thread_state_has_reg(current, RVCRASH_ARM64_LR))
        return RVCRASH_FRAME_EBADFRAME;
    rvcrash_async_thread_state_set_reg(next, RVCRASH_REG_IP,
                                       rvcrash_async_thread_state_get_reg(current, RVCRASH_ARM64_LR));
    rvcrash_async_thread_state_set_reg(next, RVCRASH_REG_SP,
                                       rvcrash_async_thread_state_get_reg(current, RVCRASH_REG_SP));
#endif
    next->pc_is_return_address = true;
    return RVCRASH_FRAME_ESUCCESS;
}

} // namespace crash
