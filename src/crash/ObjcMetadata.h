#pragma once
// Names a pc by the object runtime's class metadata inside a Mach-O image: every class, metaclass
// and category of the image is walked, and the method whose implementation starts closest below
// the pc is reported as its class name and selector. It runs at crash time: every structure is
// read through memory objects or checked reads, strings are read in place, and the one table kept
// (the class-data cache) is a page-allocated region that lives for one report.
#include "crash/AsyncMemory.h"

#include <cstdint>

namespace crash {

struct rvcrash_async_macho;

// A string of the image read in place: mapped on first use, as far as its NUL.
struct rvcrash_async_macho_string {
    const rvcrash_async_macho* image;
    uint64_t address;
    bool mapped;
    rvcrash_async_mobject mobj;
    size_t length;
};

rvcrash_error_t rvcrash_async_macho_string_init(rvcrash_async_macho_string* string,
                                                const rvcrash_async_macho* image, uint64_t address);
// The length up to the NUL. 5 when a byte before the NUL cannot be read (or the string is longer
// than kMaxStringLength, which no class or selector name comes near).
rvcrash_error_t rvcrash_async_macho_string_get_length(rvcrash_async_macho_string* string, size_t* length);
// The mapped bytes (not NUL-terminated) and their length; 7 when the string cannot be mapped.
rvcrash_error_t rvcrash_async_macho_string_get_pointer(rvcrash_async_macho_string* string,
                                                       const char** pointer, size_t* length);
void rvcrash_async_macho_string_free(rvcrash_async_macho_string* string);
constexpr size_t kMaxStringLength = 64 * 1024;

// Prepared at the start of a report and released at its end.
struct rvcrash_async_objc_cache {
    bool got_objc2_info;        // modern metadata read once: the legacy layout is no longer tried
    uint64_t last_image_header; // image whose sections are mapped (0: none)
    bool objc_const_mapped, classlist_mapped, catlist_mapped, data_mapped;
    rvcrash_async_mobject objc_const, classlist, catlist, data;
    // Class-data cache: read-write data address -> read-only data address.
    size_t class_ro_cache_size; // 0 until allocated
    uint64_t* class_ro_cache_keys;
    uint64_t* class_ro_cache_values;
};

constexpr size_t kClassCacheEntries = 1024;

rvcrash_error_t rvcrash_async_objc_cache_init(rvcrash_async_objc_cache* cache);
void rvcrash_async_objc_cache_free(rvcrash_async_objc_cache* cache);

// A method found: class method or not, the class and method names, the implementation address.
using rvcrash_async_objc_found_method_cb = void (*)(bool is_meta_class,
                                                    rvcrash_async_macho_string* class_name,
                                                    rvcrash_async_macho_string* method_name, uint64_t imp,
                                                    void* context);

// Reports the first method met whose implementation is the closest at or below the pc. 0; 8 when
// no method starts at or below it; 7 without a cache; 9 for metadata that does not lie where it
// must; or a read's error.
rvcrash_error_t rvcrash_async_objc_find_method(const rvcrash_async_macho* image,
                                               rvcrash_async_objc_cache* cache, uint64_t pc,
                                               rvcrash_async_objc_found_method_cb callback, void* context);

// The mask that turns a non-pointer isa of 64-bit ARM into its class pointer: 0xffffffff8 when the
// operating system's major version is above 8, else 0x1fffffff8 (also when it is unknown, < 0).
// Before main it holds the mask of an unknown version: that platform's version cannot be asked
// for on Linux.
void rvcrash_objc_isa_mask_init(int os_major_version);
uint64_t rvcrash_objc_isa_mask();

} // namespace crash
