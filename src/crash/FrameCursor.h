#pragma once
// The stack walk: a cursor turns one frame's registers into its caller's by asking the unwinders
// in turn (DWARF call-frame information, a call through a bad pointer, then the frame-pointer
// chain); the first that succeeds wins. A compact-unwind reader, where an image has one, goes first in
// kFrameReaders. Async-signal-safe; a cursor belongs to the one thread that writes the report.
#include <cstddef>
#include <cstdint>

#include "crash/DwarfCfi.h"
#include "crash/ThreadState.h"

namespace crash {

struct rvcrash_async_image_list;

// One unwinder: (image list, current frame, previous frame or null, out caller frame) -> frame
// error code.
using rvcrash_async_frame_reader = int (*)(rvcrash_async_image_list* image_list,
                                           const rvcrash_async_thread_state* current,
                                           const rvcrash_async_thread_state* previous,
                                           rvcrash_async_thread_state* next);

struct rvcrash_async_cursor {
    rvcrash_async_image_list* image_list = nullptr;
    uint32_t depth = 0;
    rvcrash_async_thread_state prev_frame;
    rvcrash_async_thread_state frame;
};

int rvcrash_async_cursor_init(rvcrash_async_cursor* cursor, rvcrash_async_image_list* image_list,
                              const rvcrash_async_thread_state* initial);
// 0 with the next frame current; 2 at the end of the stack; otherwise the last unwinder's error.
int rvcrash_async_cursor_next(rvcrash_async_cursor* cursor);
// Steps with the given unwinders instead of the standard ones (tests).
int rvcrash_async_cursor_next_with(rvcrash_async_cursor* cursor, const rvcrash_async_frame_reader* readers,
                                   size_t count);
int rvcrash_async_cursor_get_reg(const rvcrash_async_cursor* cursor, uint32_t regnum, uint64_t* value);
const char* rvcrash_async_cursor_get_regname(const rvcrash_async_cursor* cursor, uint32_t regnum);
size_t rvcrash_async_cursor_get_regcount(const rvcrash_async_cursor* cursor);
// The address to look the current frame up by: the pc, or pc - 1 for a return address.
uint64_t rvcrash_async_cursor_lookup_pc(const rvcrash_async_cursor* cursor);
void rvcrash_async_cursor_free(rvcrash_async_cursor* cursor);

// A call through a bad function pointer leaves the innermost pc outside every image, where no
// table describes the frame: its caller is found where the call left the return address (the top
// of the stack on x86-64, lr on 64-bit ARM). Any other frame: 4.
int rvcrash_async_cursor_read_unmapped_pc(rvcrash_async_image_list* image_list,
                                          const rvcrash_async_thread_state* current,
                                          const rvcrash_async_thread_state* previous,
                                          rvcrash_async_thread_state* next);

// The frame-pointer unwinder: the saved frame pointer and return address sit at the frame pointer.
int rvcrash_async_cursor_read_frame_ptr(rvcrash_async_image_list* image_list,
                                        const rvcrash_async_thread_state* current,
                                        const rvcrash_async_thread_state* previous,
                                        rvcrash_async_thread_state* next);

} // namespace crash
