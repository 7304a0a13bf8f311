#pragma once
// Lays out the object runtime's class metadata in a test image: classes with their metaclasses,
// read-write and read-only data, method lists and categories, in the sections where the runtime
// keeps them (__DATA: __objc_const, __objc_classlist, __objc_catlist, __objc_data; the names in
// __TEXT). The read-write data, which the runtime makes at run time, lives in __DATA,__objc_rw.
// Methods point into __TEXT,__text by offset.
#include "crash/MachOImageBuilder.h"

#include <map>
#include <string>
#include <vector>

namespace crashtest {

struct ObjcClassOptions {
    bool realized = true;
    uint64_t isaExtraBits = 0; // set: the class's isa is a non-pointer isa (bit 0 and these bits)
};

class ObjcImageBuilder {
public:
    struct Method {
        std::string name;
        uint32_t textOffset;
    };
    explicit ObjcImageBuilder(const MachOImageBuilder& image);

    ObjcImageBuilder& cls(const std::string& name, const std::vector<Method>& instanceMethods,
                          const std::vector<Method>& classMethods = {}, ObjcClassOptions options = {});
    ObjcImageBuilder& category(const std::string& name, const std::string& className,
                               const std::vector<Method>& instanceMethods,
                               const std::vector<Method>& classMethods = {});
    // Read-only data no class uses yet (a test can point a class at it later).
    ObjcImageBuilder& spareReadOnly(const std::string& name, const std::vector<Method>& methods);
    ObjcImageBuilder& padReadWrite(size_t bytes);

    void addTo(MachOImageBuilder& image, bool withCategoryList = true) const;

    // Offsets inside their sections, for tests that damage or change the metadata.
    size_t classOffset(const std::string& name) const { return classes_.at(name); }       // __objc_data
    size_t readWriteOffset(const std::string& name) const { return rw_.at(name); }        // __objc_rw
    size_t readOnlyOffset(const std::string& name) const { return ro_.at(name); }         // __objc_const
    size_t methodListOffset(const std::string& name) const { return lists_.at(name); }    // __objc_const
    size_t categoryOffset(const std::string& name) const { return categories_.at(name); } // __objc_const
    size_t classListEntry(size_t i) const { return i * word_; }                           // __objc_classlist

private:
    Ref methodList(const std::string& key, const std::vector<Method>& methods);
    Ref readOnly(const std::string& key, const std::string& className, const std::vector<Method>& methods);
    Ref string(Blob& blob, const std::string& section, const std::string& s);

    size_t word_;
    Blob methnames_, classnames_, const_, classlist_, catlist_, data_, rwdata_;
    std::map<std::string, size_t> classes_, rw_, ro_, lists_, categories_;
};

} // namespace crashtest
