/*
 * Finds the Objective-C method whose code starts closest at or below a pc by walking the class
 * metadata of a loaded Mach-O image. A lookup makes two identical passes: the first only keeps the
 * best start address, the second hands the method with that address to the callback, so no name
 * has to be stored in between. A pass tries the legacy __OBJC layout first, then the __DATA
 * sections: class list, metaclasses, categories. Both passes share the caller's cache, which holds
 * the section mappings and a table of class read-only data. Names are lazy strings, mapped only
 * when someone asks for their bytes.
 */
#include "crash/ObjcMetadata.h"

#include "crash/MachOFormat.h"
#include "crash/MachOImage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <initializer_list>

namespace crash {

using namespace macho;

namespace {

// Constant-initialised before any code runs, to the mask of an unknown version: the operating
// system of that platform cannot be asked for its version here.
uint64_t gIsaMask = 0x1fffffff8ull;

// Tested in the first word of a class's writable data. Without it, the word at offset 8 is not
// taken as a pointer to read-only data.
constexpr uint32_t kRealizedFlag = 1u << 31;
// When set in a legacy class's info word, the method field points straight at one list instead of
// at an array of list pointers.
constexpr uint32_t kLegacyNoMethodArray = 0x4000;
constexpr uint32_t kLegacyListEnd = 0xFFFFFFFFu;
// Bounds the walk over an array of list pointers that has neither a zero nor an end marker.
constexpr uint32_t kLegacyMaxLists = 1024;

uint32_t ptrSize(const rvcrash_async_macho* image) {
    return image->m64 ? 8 : 4;
}

// True when the whole range lies in the mapping. The length test comes first because a section
// that was not mapped is left as an empty mobject, and nothing lies inside that.
bool inside(const rvcrash_async_mobject* mobj, uint64_t address, uint64_t length) {
    return mobj->length != 0 && rvcrash_async_mobject_remap_address(mobj, address, 0, length) != nullptr;
}

// Reads a pointer of the image's width and widens it to 64 bits. The address is one in the task,
// not a local pointer. In a 32-bit image *value is written even on failure, so callers go by the
// returned error.
rvcrash_error_t mobjPtr(const rvcrash_async_macho* image, const rvcrash_async_mobject* mobj, uint64_t address,
                        uint64_t offset, uint64_t* value) {
    if (image->m64)
        return rvcrash_async_mobject_read_uint64(mobj, image->byteorder, address,
                                                 static_cast<int64_t>(offset), value);
    uint32_t v = 0;
    const rvcrash_error_t err =
        rvcrash_async_mobject_read_uint32(mobj, image->byteorder, address, static_cast<int64_t>(offset), &v);
    *value = v;
    return err;
}

rvcrash_error_t taskPtr(const rvcrash_async_macho* image, uint64_t address, uint64_t offset,
                        uint64_t* value) {
    if (image->m64)
        return rvcrash_async_task_read_uint64(image->task, image->byteorder, address,
                                              static_cast<int64_t>(offset), value);
    uint32_t v = 0;
    const rvcrash_error_t err = rvcrash_async_task_read_uint32(image->task, image->byteorder, address,
                                                               static_cast<int64_t>(offset), &v);
    *value = v;
    return err;
}

// A pointer-sized field from a mapping when the whole record lies inside it, else from the task.
rvcrash_error_t recordPtr(const rvcrash_async_macho* image, const rvcrash_async_mobject* mobj,
                          uint64_t record, uint64_t recordSize, uint64_t offset, uint64_t* value) {
    // The whole record is tested, not just the field, so all fields of one record come from the
    // same source: a record that straddles the end of the section is read from the task
    // throughout.
    if (inside(mobj, record, recordSize))
        return mobjPtr(image, mobj, record, offset, value);
    return taskPtr(image, record, offset, value);
}

// Unmaps what is flagged as mapped and blanks every slot, so it also works on a half-filled cache.
// The class-data table stays: its keys are addresses in the task and do not depend on which
// image's sections are mapped.
void releaseSections(rvcrash_async_objc_cache* cache) {
    struct Slot {
        rvcrash_async_mobject* mobj;
        bool* mapped;
    };
    for (Slot s : {Slot{&cache->objc_const, &cache->objc_const_mapped},
                   Slot{&cache->classlist, &cache->classlist_mapped},
                   Slot{&cache->catlist, &cache->catlist_mapped}, Slot{&cache->data, &cache->data_mapped}}) {
        if (*s.mapped)
            rvcrash_async_mobject_free(s.mobj);
        *s.mobj = rvcrash_async_mobject{};
        *s.mapped = false;
    }
    // Zero means that no image is mapped, which makes the next mapSections start afresh.
    cache->last_image_header = 0;
}

// The four __DATA sections of the image, kept mapped while lookups stay in the same image. An
// image without categories has no __objc_catlist: that is no error, it just has none to walk.
rvcrash_error_t mapSections(const rvcrash_async_macho* image, rvcrash_async_objc_cache* cache) {
    // The second test keeps an image at address 0 from matching the empty marker and being used
    // without any mappings.
    if (cache->last_image_header == image->header_addr && cache->last_image_header != 0)
        return RVCRASH_ESUCCESS;
    releaseSections(cache);
    struct Slot {
        const char* name;
        rvcrash_async_mobject* mobj;
        bool* mapped;
        bool optional;
    };
    for (Slot s : {Slot{"__objc_const", &cache->objc_const, &cache->objc_const_mapped, false},
                   Slot{"__objc_classlist", &cache->classlist, &cache->classlist_mapped, false},
                   Slot{"__objc_catlist", &cache->catlist, &cache->catlist_mapped, true},
                   Slot{"__objc_data", &cache->data, &cache->data_mapped, false}}) {
        const rvcrash_error_t err = rvcrash_async_macho_map_section(image, "__DATA", s.name, s.mobj);
        if (err == RVCRASH_ENOTFOUND && s.optional) {
            *s.mobj = rvcrash_async_mobject{};
            continue;
        }
        // The failing slot's flag is still false, so releaseSections frees just the sections
        // mapped before it. The cache ends up empty, never holding some sections of an image.
        if (err != RVCRASH_ESUCCESS) {
            *s.mobj = rvcrash_async_mobject{};
            releaseSections(cache);
            return err;
        }
        *s.mapped = true;
    }
    // Set only once the loop is through, since a matching header address is taken to mean that all
    // required sections are mapped.
    cache->last_image_header = image->header_addr;
    return RVCRASH_ESUCCESS;
}

using MethodSink = void (*)(bool is_meta_class, rvcrash_async_macho_string* class_name,
                            rvcrash_async_macho_string* method_name, uint64_t imp, void* context);

// Wraps the name address in a string for the duration of the sink call. Init reads nothing, so a
// sink that ignores the name costs no mapping. The string is freed on return, so a sink must not
// keep it or a pointer obtained from it.
void reportMethod(const rvcrash_async_macho* image, bool is_meta, rvcrash_async_macho_string* class_name,
                  uint64_t name, uint64_t imp, MethodSink sink, void* context) {
    rvcrash_async_macho_string method_name;
    rvcrash_async_macho_string_init(&method_name, image, name);
    sink(is_meta, class_name, &method_name, imp, context);
    rvcrash_async_macho_string_free(&method_name);
}

// The address of a class's read-only data, through the class-data cache. 8 when the class is not
// realized yet.
rvcrash_error_t classReadOnlyData(const rvcrash_async_macho* image, rvcrash_async_objc_cache* cache,
                                  uint64_t cls, uint64_t* ro) {
    const uint32_t w = ptrSize(image);
    uint64_t data = 0;
    // A class is five pointers and the data pointer is the fifth: offset 32 of 40 bytes in a
    // 64-bit image, 16 of 20 in a 32-bit one. A class outside this image's __objc_data is read
    // from the task.
    rvcrash_error_t err = recordPtr(image, &cache->data, cls, 5 * w, 4 * w, &data);
    if (err != RVCRASH_ESUCCESS)
        return err;
    // The low two bits are not part of the address: a stored 0x10203 gives the key 0x10200.
    const uint64_t key = data & ~uint64_t{3};
    const size_t slot = static_cast<size_t>((key / 4) % kClassCacheEntries);
    // A hit skips the realized test, which is sound because only realized classes are ever
    // entered. Key 0 marks an empty slot and so never counts as a hit.
    if (cache->class_ro_cache_size != 0 && key != 0 && cache->class_ro_cache_keys[slot] == key) {
        *ro = cache->class_ro_cache_values[slot];
        return RVCRASH_ESUCCESS;
    }
    uint32_t flags = 0;
    err = rvcrash_async_task_read_uint32(image->task, image->byteorder, key, 0, &flags);
    if (err != RVCRASH_ESUCCESS)
        return err;
    if ((flags & kRealizedFlag) == 0)
        return RVCRASH_ENOTFOUND;
    // The pointer sits at offset 8 for both widths, after two 32-bit words.
    err = taskPtr(image, key, 8, ro);
    if (err != RVCRASH_ESUCCESS)
        return err;

    // The table is created at the first realized class, with mmap because the heap cannot be used
    // in a crash handler. One region holds the keys and then the values. Anonymous pages start
    // zeroed, so every slot begins empty. If mmap fails the size stays 0 and lookups go on
    // uncached.
    if (cache->class_ro_cache_size == 0) {
        const size_t bytes = 2 * kClassCacheEntries * sizeof(uint64_t);
        void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region != MAP_FAILED) {
            cache->class_ro_cache_keys = static_cast<uint64_t*>(region);
            cache->class_ro_cache_values = cache->class_ro_cache_keys + kClassCacheEntries;
            cache->class_ro_cache_size = kClassCacheEntries;
        }
    }
    // The first key to take a slot keeps it. Keys that differ by a multiple of 4 *
    // kClassCacheEntries share a slot, and the later ones are read from the task each time.
    if (cache->class_ro_cache_size != 0 && cache->class_ro_cache_keys[slot] == 0) {
        cache->class_ro_cache_keys[slot] = key;
        cache->class_ro_cache_values[slot] = *ro;
    }
    return RVCRASH_ESUCCESS;
}

// Reports every entry of a method list in __objc_const; 9 when the list does not lie inside it.
rvcrash_error_t methodList(const rvcrash_async_macho* image, rvcrash_async_objc_cache* cache, uint64_t list,
                           bool is_meta, rvcrash_async_macho_string* class_name, MethodSink sink,
                           void* context) {
    // A class or category without methods has a null list, which counts as success with nothing
    // reported.
    if (list == 0)
        return RVCRASH_ESUCCESS;
    const uint32_t w = ptrSize(image);
    if (!inside(&cache->objc_const, list, 8))
        return RVCRASH_EINVALIDDATA;
    uint32_t entsize = 0, count = 0;
    if (rvcrash_async_mobject_read_uint32(&cache->objc_const, image->byteorder, list, 0, &entsize) != 0 ||
        rvcrash_async_mobject_read_uint32(&cache->objc_const, image->byteorder, list, 4, &count) != 0)
        return RVCRASH_EINVALIDDATA;
    // The low two bits of the entry size are flags: 27 becomes 24. An entry needs at least three
    // pointers, 24 bytes in a 64-bit image and 12 in a 32-bit one; larger entries are accepted and
    // stepped over by their stated size.
    entsize &= ~uint32_t{3};
    if (entsize < 3 * w)
        return RVCRASH_EINVALIDDATA;
    const uint64_t entries = list + 8;
    // Checks the full array before the first entry is reported. The product is formed in 64 bits,
    // where two 32-bit factors cannot overflow, and the comparison catches a list address so high
    // that adding 8 wraps. Ten entries of 24 bytes need 240 bytes from list + 8.
    if (count != 0 && (entries < list || !inside(&cache->objc_const, entries, uint64_t(count) * entsize)))
        return RVCRASH_EINVALIDDATA;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = entries + uint64_t(i) * entsize;
        uint64_t name = 0, imp = 0;
        // The name is the first pointer and the implementation the third; the one between them is
        // not needed here.
        if (mobjPtr(image, &cache->objc_const, entry, 0, &name) != 0 ||
            mobjPtr(image, &cache->objc_const, entry, 2 * w, &imp) != 0)
            return RVCRASH_EINVALIDDATA;
        reportMethod(image, is_meta, class_name, name, imp, sink, context);
    }
    return RVCRASH_ESUCCESS;
}

// The name and base method list of a class's read-only data, from __objc_const when it lies
// there, else from the task.
rvcrash_error_t readOnlyFields(const rvcrash_async_macho* image, rvcrash_async_objc_cache* cache, uint64_t ro,
                               uint64_t* name, uint64_t* methods) {
    const uint32_t w = ptrSize(image);
    // Full record size: four 32-bit words and seven 8-byte pointers (16 + 56), or three words and
    // seven 4-byte pointers (12 + 28). The base methods follow the name, at offset 32 or 20.
    const uint64_t size = image->m64 ? 72 : 40;
    // Offsets of name and base methods: after flags, instance start and size (and a reserved word
    // in 64-bit data), then the ivar layout pointer.
    const uint64_t nameOffset = image->m64 ? 24 : 16;
    if (recordPtr(image, &cache->objc_const, ro, size, nameOffset, name) != 0 ||
        recordPtr(image, &cache->objc_const, ro, size, nameOffset + w, methods) != 0)
        return RVCRASH_EINVALIDDATA;
    return RVCRASH_ESUCCESS;
}

// Serves classes and metaclasses alike, as both have the same layout; is_meta is only passed on to
// the sink. The not-found result of an unrealized class goes through unchanged, and parse relies
// on it to tell skipping from failing.
rvcrash_error_t classMethods(const rvcrash_async_macho* image, rvcrash_async_objc_cache* cache, uint64_t cls,
                             bool is_meta, MethodSink sink, void* context) {
    uint64_t ro = 0, name = 0, methods = 0;
    rvcrash_error_t err = classReadOnlyData(image, cache, cls, &ro);
    if (err != RVCRASH_ESUCCESS)
        return err;
    err = readOnlyFields(image, cache, ro, &name, &methods);
    if (err != RVCRASH_ESUCCESS)
        return err;
    rvcrash_async_macho_string class_name;
    rvcrash_async_macho_string_init(&class_name, image, name);
    err = methodList(image, cache, methods, is_meta, &class_name, sink, context);
    rvcrash_async_macho_string_free(&class_name);
    return err;
}

// A legacy list has its count at offset 4 and 12-byte entries from offset 8, with the name first
// and the implementation 8 bytes in. Entry 2 starts at 8 + 24 = 32, so its implementation is at
// 40. Pointers are 32 bits wide here whatever the image.
rvcrash_error_t legacyMethodList(const rvcrash_async_macho* image, uint64_t list, bool is_meta,
                                 rvcrash_async_macho_string* class_name, MethodSink sink, void* context) {
    uint32_t count = 0;
    rvcrash_error_t err = rvcrash_async_task_read_uint32(image->task, image->byteorder, list, 4, &count);
    if (err != RVCRASH_ESUCCESS)
        return err;
    for (uint32_t i = 0; i < count; ++i) {
        const int64_t entry = 8 + int64_t(i) * 12;
        uint32_t name = 0, imp = 0;
        if ((err = rvcrash_async_task_read_uint32(image->task, image->byteorder, list, entry, &name)) != 0 ||
            (err = rvcrash_async_task_read_uint32(image->task, image->byteorder, list, entry + 8, &imp)) != 0)
            return err;
        reportMethod(image, is_meta, class_name, name, imp, sink, context);
    }
    return RVCRASH_ESUCCESS;
}

rvcrash_error_t legacyClass(const rvcrash_async_macho* image, uint64_t cls, bool is_meta, MethodSink sink,
                            void* context) {
    uint32_t record[10];
    // The ten words are copied raw, so each one used has to go through swap32 first. Words 2, 4
    // and 7 are the fields at byte offsets 8, 16 and 28.
    rvcrash_error_t err = rvcrash_async_task_memcpy(image->task, cls, 0, record, sizeof record);
    if (err != RVCRASH_ESUCCESS)
        return err;
    const uint32_t name = image->byteorder->swap32(record[2]);
    const uint32_t info = image->byteorder->swap32(record[4]);
    const uint32_t lists = image->byteorder->swap32(record[7]);
    rvcrash_async_macho_string class_name;
    rvcrash_async_macho_string_init(&class_name, image, name);
    if (lists == 0) {
        // no methods
    } else if ((info & kLegacyNoMethodArray) != 0) {
        err = legacyMethodList(image, lists, is_meta, &class_name, sink, context);
    } else {
        // Each element points to a list of its own. A zero or kLegacyListEnd closes the array
        // early, and an error in one list ends the walk and is returned.
        for (uint32_t i = 0; i < kLegacyMaxLists && err == RVCRASH_ESUCCESS; ++i) {
            uint32_t list = 0;
            err = rvcrash_async_task_read_uint32(image->task, image->byteorder, lists, int64_t(i) * 4, &list);
            if (err != RVCRASH_ESUCCESS || list == 0 || list == kLegacyListEnd)
                break;
            err = legacyMethodList(image, list, is_meta, &class_name, sink, context);
        }
    }
    rvcrash_async_macho_string_free(&class_name);
    return err;
}

// The legacy layout: 8 when the image has no __OBJC,__module_info.
rvcrash_error_t legacyPass(const rvcrash_async_macho* image, MethodSink sink, void* context) {
    rvcrash_async_mobject modules;
    rvcrash_error_t err = rvcrash_async_macho_map_section(image, "__OBJC", "__module_info", &modules);
    if (err != RVCRASH_ESUCCESS)
        return err;
    constexpr uint64_t kModuleSize = 16;
    // Only whole 16-byte modules are visited: a section of 40 bytes gives those at 0 and 16, and
    // the last 8 bytes are left out. The loops end through their conditions instead of returning,
    // so that the mapping is always freed below.
    for (uint64_t m = 0; m + kModuleSize <= modules.length && err == RVCRASH_ESUCCESS; m += kModuleSize) {
        uint32_t symtab = 0;
        err = rvcrash_async_mobject_read_uint32(&modules, image->byteorder, modules.task_address,
                                                static_cast<int64_t>(m + 12), &symtab);
        // A module without a symbol table is skipped; after an error the loop condition ends the
        // walk.
        if (err != RVCRASH_ESUCCESS || symtab == 0)
            continue;
        uint16_t classCount = 0;
        err = rvcrash_async_task_memcpy(image->task, symtab, 8, &classCount, sizeof classCount);
        classCount = image->byteorder->swap16(classCount);
        // If the count could not be read, err is set and this loop does not run. The class
        // pointers follow at offset 12, 4 bytes each.
        for (uint32_t c = 0; c < classCount && err == RVCRASH_ESUCCESS; ++c) {
            uint32_t cls = 0, isa = 0;
            err = rvcrash_async_task_read_uint32(image->task, image->byteorder, symtab, 12 + int64_t(c) * 4,
                                                 &cls);
            if (err == RVCRASH_ESUCCESS)
                err = legacyClass(image, cls, false, sink, context);
            if (err == RVCRASH_ESUCCESS)
                err = rvcrash_async_task_read_uint32(image->task, image->byteorder, cls, 0, &isa);
            // The first word of a legacy class is the plain address of its metaclass, whose
            // methods are the class methods.
            if (err == RVCRASH_ESUCCESS)
                err = legacyClass(image, isa, true, sink, context);
        }
    }
    rvcrash_async_mobject_free(&modules);
    return err;
}

rvcrash_error_t categories(const rvcrash_async_macho* image, rvcrash_async_objc_cache* cache, MethodSink sink,
                           void* context) {
    // The section is optional, so its absence is success.
    if (!cache->catlist_mapped)
        return RVCRASH_ESUCCESS;
    const uint32_t w = ptrSize(image);
    const uint64_t categorySize = image->m64 ? 48 : 24;
    const uint64_t count = cache->catlist.length / w;
    rvcrash_error_t err = RVCRASH_ESUCCESS;
    // Not-found has to keep the loop going, since the continue for an unrealized class leaves err
    // at that value. The return at the end turns it into success in case the last category was
    // such a one.
    for (uint64_t i = 0; i < count && (err == RVCRASH_ESUCCESS || err == RVCRASH_ENOTFOUND); ++i) {
        uint64_t category = 0, cls = 0, instanceMethods = 0, classMethodList = 0, ro = 0, name = 0,
                 methods = 0;
        if (mobjPtr(image, &cache->catlist, cache->catlist.task_address, i * w, &category) != 0)
            return RVCRASH_EINVALIDDATA;
        // Covers all six pointers of the record, which is why the results of the three reads below
        // are not looked at.
        if (!inside(&cache->objc_const, category, categorySize))
            return RVCRASH_EINVALIDDATA;
        mobjPtr(image, &cache->objc_const, category, w, &cls);
        mobjPtr(image, &cache->objc_const, category, 2 * w, &instanceMethods);
        mobjPtr(image, &cache->objc_const, category, 3 * w, &classMethodList);
        // The class may live in another image: then it is read from the task.
        err = classReadOnlyData(image, cache, cls, &ro);
        if (err == RVCRASH_ENOTFOUND)
            continue;
        if (err != RVCRASH_ESUCCESS)
            return RVCRASH_ESUCCESS; // an unreadable class ends the walk of the categories
        err = readOnlyFields(image, cache, ro, &name, &methods);
        if (err != RVCRASH_ESUCCESS)
            break;
        rvcrash_async_macho_string class_name;
        rvcrash_async_macho_string_init(&class_name, image, name);
        // Category methods are reported under the name of the class they extend, not that of the
        // category.
        err = methodList(image, cache, instanceMethods, false, &class_name, sink, context);
        if (err == RVCRASH_ESUCCESS || err == RVCRASH_ENOTFOUND)
            err = methodList(image, cache, classMethodList, true, &class_name, sink, context);
        rvcrash_async_macho_string_free(&class_name);
    }
    return err == RVCRASH_ENOTFOUND ? RVCRASH_ESUCCESS : err;
}

// One pass over every method of the image.
rvcrash_error_t parse(const rvcrash_async_macho* image, rvcrash_async_objc_cache* cache, MethodSink sink,
                      void* context) {
    // A legacy result other than not-found is final, so an image with __module_info never gets to
    // the newer sections. The probe is dropped once a full pass over those sections has succeeded
    // with this cache.
    if (!cache->got_objc2_info) {
        const rvcrash_error_t err = legacyPass(image, sink, context);
        if (err != RVCRASH_ENOTFOUND)
            return err;
    }
    rvcrash_error_t err = mapSections(image, cache);
    if (err != RVCRASH_ESUCCESS)
        return err;
    const uint32_t w = ptrSize(image);
    const uint64_t classSize = 5 * uint64_t(w);
    const uint64_t count = cache->classlist.length / w;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t cls = 0, isa = 0;
        if (mobjPtr(image, &cache->classlist, cache->classlist.task_address, i * w, &cls) != 0)
            return RVCRASH_EINVALIDDATA;
        // The class itself must lie in the image's __objc_data, or the entire pass fails. Classes
        // that belong to other images are met only through categories.
        if (!inside(&cache->data, cls, classSize))
            return RVCRASH_EINVALIDDATA;
        err = classMethods(image, cache, cls, false, sink, context);
        if (err == RVCRASH_ENOTFOUND)
            continue; // not realized: neither it nor its metaclass has methods to look at
        if (err != RVCRASH_ESUCCESS)
            return err;
        if (mobjPtr(image, &cache->data, cls, 0, &isa) != 0)
            return RVCRASH_EINVALIDDATA;
        // On arm64 a set low bit means the isa word carries other bits besides the metaclass
        // address. With the default mask, 0x1a100008005 becomes 0x100008000. A word with a clear
        // low bit is already a plain address.
        if (image->header.cputype == CPU_TYPE_ARM64 && (isa & 1) != 0)
            isa &= gIsaMask;
        if (!inside(&cache->data, isa, classSize))
            return RVCRASH_EINVALIDDATA;
        err = classMethods(image, cache, isa, true, sink, context);
        if (err != RVCRASH_ESUCCESS && err != RVCRASH_ENOTFOUND)
            return err;
    }
    // Categories come after all classes, so when two methods share an address the class's own
    // entry is reported.
    err = categories(image, cache, sink, context);
    if (err == RVCRASH_ESUCCESS)
        cache->got_objc2_info = true;
    return err;
}

// State of the first pass. A separate flag is needed because 0 is itself a possible value of best.
struct Nearest {
    uint64_t pc;
    bool found;
    uint64_t best;
};

void nearestSink(bool, rvcrash_async_macho_string*, rvcrash_async_macho_string*, uint64_t imp,
                 void* context) {
    auto* n = static_cast<Nearest*>(context);
    // Keeps the highest start not above the pc: for pc 0x1050 and methods at 0x1000, 0x1040 and
    // 0x1060 it ends with 0x1040. A method that starts exactly at the pc qualifies.
    if (imp <= n->pc && (!n->found || imp > n->best)) {
        n->found = true;
        n->best = imp;
    }
}

struct Report {
    uint64_t imp;
    bool reported;
    rvcrash_async_objc_found_method_cb callback;
    void* context;
};

void reportSink(bool is_meta, rvcrash_async_macho_string* class_name, rvcrash_async_macho_string* method_name,
                uint64_t imp, void* context) {
    auto* r = static_cast<Report*>(context);
    // Several entries can share one implementation; the first in walk order is reported and the
    // rest are ignored, so the callback runs at most once.
    if (r->reported || imp != r->imp)
        return;
    r->reported = true;
    r->callback(is_meta, class_name, method_name, imp, r->context);
}

} // namespace

// Chooses which isa bits form the address: bits 3 to 35 above version 8, bits 3 to 32 otherwise.
// It takes effect for passes that start afterwards; without a call the narrower mask stays.
void rvcrash_objc_isa_mask_init(int os_major_version) {
    gIsaMask = os_major_version > 8 ? 0xffffffff8ull : 0x1fffffff8ull;
}

uint64_t rvcrash_objc_isa_mask() {
    return gIsaMask;
}

// Only records where the string is, so a bad address shows up later, in get_length. Any earlier
// mapping is forgotten, not freed: free a used string before initialising it again.
rvcrash_error_t rvcrash_async_macho_string_init(rvcrash_async_macho_string* string,
                                                const rvcrash_async_macho* image, uint64_t address) {
    *string = rvcrash_async_macho_string{};
    string->image = image;
    string->address = address;
    return RVCRASH_ESUCCESS;
}

// Finds the terminator and keeps the mapping, so later calls answer from the stored length. The
// string must end within kMaxStringLength bytes, terminator included.
rvcrash_error_t rvcrash_async_macho_string_get_length(rvcrash_async_macho_string* string, size_t* length) {
    if (string->mapped) {
        *length = string->length;
        return RVCRASH_ESUCCESS;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Starts with one page and maps one page more each round, so short names stay cheap and names
    // across a page boundary are still found. With 4096-byte pages, a 5000-byte name fails the
    // first round and is found in the second, if the limit allows that length.
    for (size_t size = page; size <= kMaxStringLength + page; size += page) {
        rvcrash_async_mobject mobj;
        if (rvcrash_async_mobject_init(&mobj, string->image->task, string->address, size, false) != 0)
            return RVCRASH_EINVAL;
        const char* bytes = reinterpret_cast<const char*>(mobj.address);
        const size_t limit = mobj.length < kMaxStringLength ? mobj.length : kMaxStringLength;
        for (size_t i = 0; i < limit; ++i) {
            if (bytes[i] == '\0') {
                string->mobj = mobj;
                string->mapped = true;
                string->length = i;
                *length = i;
                return RVCRASH_ESUCCESS;
            }
        }
        // A mapping shorter than asked for means readable memory ended there, so a larger size
        // would bring nothing new.
        const bool more = mobj.length == size;
        rvcrash_async_mobject_free(&mobj);
        if (!more)
            return RVCRASH_EINVAL;
    }
    return RVCRASH_EINVAL;
}

// Maps the string on first use. The pointer leads into that mapping and is valid until the string
// is freed. Any failure is returned as RVCRASH_EACCESS, whatever get_length gave.
rvcrash_error_t rvcrash_async_macho_string_get_pointer(rvcrash_async_macho_string* string,
                                                       const char** pointer, size_t* length) {
    if (rvcrash_async_macho_string_get_length(string, length) != RVCRASH_ESUCCESS)
        return RVCRASH_EACCESS;
    *pointer = reinterpret_cast<const char*>(string->mobj.address);
    return RVCRASH_ESUCCESS;
}

// Image and address are kept, so asking for the length again maps the string anew.
void rvcrash_async_macho_string_free(rvcrash_async_macho_string* string) {
    if (string->mapped)
        rvcrash_async_mobject_free(&string->mobj);
    string->mapped = false;
}

rvcrash_error_t rvcrash_async_objc_cache_init(rvcrash_async_objc_cache* cache) {
    *cache = rvcrash_async_objc_cache{};
    return RVCRASH_ESUCCESS;
}

// The keys pointer is the start of the single region that also holds the values, so one munmap
// releases both.
void rvcrash_async_objc_cache_free(rvcrash_async_objc_cache* cache) {
    releaseSections(cache);
    if (cache->class_ro_cache_size != 0)
        munmap(cache->class_ro_cache_keys, 2 * kClassCacheEntries * sizeof(uint64_t));
    *cache = rvcrash_async_objc_cache{};
}

rvcrash_error_t rvcrash_async_objc_find_method(const rvcrash_async_macho* image,
                                               rvcrash_async_objc_cache* cache, uint64_t pc,
                                               rvcrash_async_objc_found_method_cb callback, void* context) {
    if (cache == nullptr)
        return RVCRASH_EACCESS;
    Nearest nearest{pc, false, 0};
    // This pass must complete: an error is returned before any callback, even if a candidate had
    // already been seen.
    rvcrash_error_t err = parse(image, cache, nearestSink, &nearest);
    if (err != RVCRASH_ESUCCESS)
        return err;
    if (!nearest.found)
        return RVCRASH_ENOTFOUND;
    Report report{nearest.best, false, callback, context};
    // Walks the same metadata again, now with the address known, and calls back from inside the
    // walk while the class and method strings are still alive.
    return parse(image, cache, reportSink, &report);
}

} // namespace crash
