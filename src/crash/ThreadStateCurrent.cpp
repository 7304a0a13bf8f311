// Capturing the running code's own registers: getcontext records them inside this function, and
// one DWARF step through this function's own unwind entry gives them as they stand in the caller
// right after the call.
#include <ucontext.h>

#include "crash/AsyncImageList.h"
#include "crash/DwarfCfi.h"
#include "crash/ThreadState.h"

namespace crash {

__attribute__((noinline)) int rvcrash_thread_state_current(rvcrash_async_thread_state_callback callback,
                                                           void* context) {
    ucontext_t uc;
    getcontext(&uc);
    rvcrash_async_thread_state here;
    rvcrash_async_thread_state_mcontext_init(&here, &uc);
    rvcrash_async_thread_state caller;
    if (rvcrash_async_dwarf_frame_reader(rvcrash_async_image_list_shared(), &here, nullptr, &caller) !=
        RVCRASH_FRAME_ESUCCESS)
        caller = here; // no unwind entry: this frame stays on top
    const int result = callback(&caller, context);
    asm volatile("" ::: "memory"); // keeps the callback from being a tail call that frees this frame
    return result;
}

} // namespace crash
