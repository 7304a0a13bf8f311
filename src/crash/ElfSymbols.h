#pragma once
// Names a frame's address from the ELF image that holds it: the dynamic symbol table read from
// the image's memory, and the full .symtab read from the image's file when the file is there and
// carries the same build-id. A symbol names only addresses inside [start, start + size), so an
// address past the end of a function is never given its name. Async-signal-safe: checked reads,
// open/pread/close and stack buffers only.
#include <cstddef>
#include <cstdint>

#include "crash/AsyncImageList.h"

namespace crash {

enum rvcrash_async_symbol_strategy : int {
    RVCRASH_ASYNC_SYMBOL_STRATEGY_NONE = 0,
    RVCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE = 1,
    RVCRASH_ASYNC_SYMBOL_STRATEGY_OBJC = 2, // object runtime metadata: no ELF image carries it
};

// Receives the symbol's start address and its NUL-terminated name (valid during the call).
using rvcrash_async_found_symbol_cb = void (*)(uint64_t start_address, const char* name, void* context);

struct rvcrash_async_symbol_result {
    char name[256];
    bool found;
    uint64_t start;
};

// The symbol whose range holds pc: 0 and one callback; 8 when none does.
int rvcrash_async_elf_find_symbol_by_pc(const rvcrash_async_image* image, uint64_t pc,
                                        rvcrash_async_found_symbol_cb callback, void* context);
// Many addresses of one image in one pass over its tables (a report names every frame of every
// thread): `pcs` ascending and distinct, at most kElfBatchMax of them. `found` is called once
// for each address a symbol names, with its index in `pcs`. One caller at a time (the report
// writer): the batch's working storage is static. 0, or an error when the image is unreadable.
inline constexpr size_t kElfBatchMax = 1024;
using rvcrash_async_found_symbol_at_cb = void (*)(size_t index, uint64_t start_address, const char* name,
                                                  void* context);
int rvcrash_async_elf_find_symbols_by_pc(const rvcrash_async_image* image, const uint64_t* pcs, size_t count,
                                         rvcrash_async_found_symbol_at_cb found, void* context);
// The lookup by strategy: 0 and one callback, 8 when nothing names pc (or the strategy asks for
// nothing this image can answer).
int rvcrash_async_find_symbol(const rvcrash_async_image* image, int strategy, uint64_t pc,
                              rvcrash_async_found_symbol_cb callback, void* context);

} // namespace crash
