#pragma once
// Checked access to a process's memory for crash-time code, which may not trust any pointer. Bytes
// are copied by the kernel (process_vm_readv, or a pipe write where that call is refused), so an
// address that is not readable is an error code and never a second fault. Memory objects copy a
// range once into a private read-only mapping and check every access against it, so the readers
// of images and unwind tables walk large tables without buffers. Everything here is
// async-signal-safe.
#include "crash/Error.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace crash {

// The process whose memory is read. Linux has no task ports: a process id stands in, and the
// references a Mach task port would carry are not needed.
using rvcrash_async_task_t = pid_t;
rvcrash_async_task_t rvcrash_async_task_self();
// Names whichever process makes the read. What describes this process's own memory (its image
// list) is made with it, so that it still reads the right memory in a child forked from this
// process: the child holds a copy of that memory under an id of its own.
inline constexpr rvcrash_async_task_t rvcrash_async_task_current = 0;

// Conversion of an image's values to host order.
struct Reduvorvcrash_async_byteorder {
    uint16_t (*swap16)(uint16_t);
    uint32_t (*swap32)(uint32_t);
    uint64_t (*swap64)(uint64_t);
};
const Reduvorvcrash_async_byteorder* rvcrash_async_byteorder_direct();
const Reduvorvcrash_async_byteorder* rvcrash_async_byteorder_swapped();

// address + offset without wrapping; false when the sum would leave the 64-bit range.
bool rvcrash_async_address_apply_offset(uint64_t address, int64_t offset, uint64_t* result);

// Copies length bytes at address + offset of the task. 0; 8 when (part of) the range is not
// readable; 7 when the kernel refuses access to another process; 3 when address + offset (or its
// end) wraps; 1 for any other failure.
rvcrash_error_t rvcrash_async_task_memcpy(rvcrash_async_task_t task, uint64_t address, int64_t offset,
                                          void* dest, size_t length);
rvcrash_error_t rvcrash_async_task_read_uint32(rvcrash_async_task_t task,
                                               const Reduvorvcrash_async_byteorder* byteorder,
                                               uint64_t address, int64_t offset, uint32_t* result);
rvcrash_error_t rvcrash_async_task_read_uint64(rvcrash_async_task_t task,
                                               const Reduvorvcrash_async_byteorder* byteorder,
                                               uint64_t address, int64_t offset, uint64_t* result);

struct rvcrash_async_mobject {
    rvcrash_async_task_t task = 0;
    uintptr_t address = 0;     // local address of the first requested byte, inside the mapping
    uint64_t task_address = 0; // task address of the first requested byte
    size_t length = 0;         // usable bytes from address on
    uint64_t vm_slide = 0;     // task address minus local address, modulo 2^64
    uintptr_t vm_address = 0;  // the whole page-aligned local mapping
    size_t vm_length = 0;
};

// Copies [task_address, task_address + length) into a private read-only mapping. Without
// require_full, only the readable prefix (in whole pages) is kept and length shrinks to it. 0; 5 for
// an empty or wrapping range; 3 when nothing (or, with require_full, not everything) is readable;
// 6 when no local mapping can be made.
rvcrash_error_t rvcrash_async_mobject_init(rvcrash_async_mobject* mobj, rvcrash_async_task_t task,
                                           uint64_t task_address, size_t length, bool require_full);
void rvcrash_async_mobject_free(rvcrash_async_mobject* mobj);

uint64_t rvcrash_async_mobject_base_address(const rvcrash_async_mobject* mobj);
size_t rvcrash_async_mobject_length(const rvcrash_async_mobject* mobj);

// The local pointer of [address + offset, + length), or nullptr when the range is not entirely inside.
const void* rvcrash_async_mobject_remap_address(const rvcrash_async_mobject* mobj, uint64_t address,
                                                int64_t offset, size_t length);
// Whether [pointer + offset, + length) lies inside the object; every sum is checked for wrapping.
bool rvcrash_async_mobject_verify_local_pointer(const rvcrash_async_mobject* mobj, uintptr_t pointer,
                                                int64_t offset, size_t length);

// Reads at a task address plus offset: 0, or 5 when the value is not inside the object.
rvcrash_error_t rvcrash_async_mobject_read_uint8(const rvcrash_async_mobject* mobj, uint64_t address,
                                                 int64_t offset, uint8_t* result);
rvcrash_error_t rvcrash_async_mobject_read_uint16(const rvcrash_async_mobject* mobj,
                                                  const Reduvorvcrash_async_byteorder* byteorder,
                                                  uint64_t address, int64_t offset, uint16_t* result);
rvcrash_error_t rvcrash_async_mobject_read_uint32(const rvcrash_async_mobject* mobj,
                                                  const Reduvorvcrash_async_byteorder* byteorder,
                                                  uint64_t address, int64_t offset, uint32_t* result);
rvcrash_error_t rvcrash_async_mobject_read_uint64(const rvcrash_async_mobject* mobj,
                                                  const Reduvorvcrash_async_byteorder* byteorder,
                                                  uint64_t address, int64_t offset, uint64_t* result);

// Library routines that crash-time code may call.
int rvcrash_async_strncmp(const char* s1, const char* s2, size_t n);
void* rvcrash_async_memcpy(void* dest, const void* source, size_t n);
void* rvcrash_async_memset(void* dest, uint8_t value, size_t n);

} // namespace crash
