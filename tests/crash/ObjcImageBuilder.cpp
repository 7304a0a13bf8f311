/*
 * Builds Objective-C class metadata for a test image by appending to one blob per Mach-O section.
 * Pointers between the pieces are written as segment, section and offset, so a piece can point at
 * data that comes later. cls() writes the read-only data, then the read-write data that points at
 * it, then the class and metaclass pair; category() needs its class added first. Offsets go into
 * maps by name, with a "meta " prefix for the metaclass side, and addTo() hands the blobs to the
 * image.
 */
#include "crash/ObjcImageBuilder.h"

namespace crashtest {

namespace {

constexpr uint32_t kRealized = 1u << 31;
Ref at(const char* segment, const char* section, size_t offset) {
    return {segment, section, offset};
}

} // namespace

ObjcImageBuilder::ObjcImageBuilder(const MachOImageBuilder& image)
    : word_(image.is64() ? 8 : 4), methnames_(image.blob()), classnames_(image.blob()), const_(image.blob()),
      classlist_(image.blob()), catlist_(image.blob()), data_(image.blob()), rwdata_(image.blob()) {}

Ref ObjcImageBuilder::string(Blob& blob, const std::string& section, const std::string& s) {
    return at("__TEXT", section.c_str(), blob.str(s));
}

Ref ObjcImageBuilder::methodList(const std::string& key, const std::vector<Method>& methods) {
    const_.align(word_);
    // An entry is three pointers, so the entry size is 24 bytes in a 64-bit image and 12 in a
    // 32-bit one. With the count this makes an 8-byte header before the first entry.
    const size_t list = const_.u32(static_cast<uint32_t>(3 * word_));
    lists_[key] = list;
    const_.u32(static_cast<uint32_t>(methods.size()));
    for (const Method& m : methods) {
        const_.ptr(string(methnames_, "__objc_methname", m.name));
        const_.ptr(string(methnames_, "__objc_methname", "v16@0:8"));
        const_.ptr(at("__TEXT", "__text", m.textOffset));
    }
    return at("__DATA", "__objc_const", list);
}

Ref ObjcImageBuilder::readOnly(const std::string& key, const std::string& className,
                               const std::vector<Method>& methods) {
    const bool none = methods.empty();
    // The list goes into the same blob as the read-only data, so it must be complete before the
    // first field below is written; otherwise it would land between the fields.
    const Ref list = none ? Ref{} : methodList(key, methods);
    const_.align(word_);
    const size_t ro = const_.u32(0); // flags
    ro_[key] = ro;
    const_.u32(0); // instance start
    const_.u32(0); // instance size
    // Brings the 64-bit header to 16 bytes, which puts the name pointer at 24 and the method list
    // pointer at 32.
    if (word_ == 8)
        const_.u32(0); // reserved
    const_.word(0);    // ivar layout
    const_.ptr(string(classnames_, "__objc_classname", className));
    if (none)
        const_.word(0);
    else
        const_.ptr(list);
    for (int i = 0; i < 4; ++i) // protocols, ivars, weak ivar layout, properties
        const_.word(0);
    return at("__DATA", "__objc_const", ro);
}

ObjcImageBuilder& ObjcImageBuilder::cls(const std::string& name, const std::vector<Method>& instanceMethods,
                                        const std::vector<Method>& classMethods, ObjcClassOptions options) {
    const Ref ro = readOnly(name, name, instanceMethods);
    const Ref metaRo = readOnly("meta " + name, name, classMethods);
    auto readWrite = [&](const std::string& key, const Ref& to) {
        rwdata_.align(word_);
        const size_t rw = rwdata_.u32(options.realized ? kRealized : 0);
        rw_[key] = rw;
        rwdata_.u32(0); // version
        rwdata_.ptr(to);
        return at("__DATA", "__objc_rw", rw);
    };
    const Ref rw = readWrite(name, ro);
    const Ref metaRw = readWrite("meta " + name, metaRo);

    const size_t cls = data_.size();
    // The class's isa points forward to a metaclass not yet written, so its offset is worked out
    // first: five words on, 40 bytes in a 64-bit image.
    const size_t meta = cls + 5 * word_;
    classes_[name] = cls;
    classes_["meta " + name] = meta;
    // The class: isa, superclass, cache, vtable, data; then its metaclass.
    data_.ptr(at("__DATA", "__objc_data", meta), options.isaExtraBits != 0 ? options.isaExtraBits | 1 : 0);
    data_.word(0);
    data_.word(0);
    data_.word(0);
    data_.ptr(rw);
    data_.word(0);
    data_.word(0);
    data_.word(0);
    data_.word(0);
    data_.ptr(metaRw);
    // The metaclass gets no entry of its own; it is reached through the class's isa.
    classlist_.ptr(at("__DATA", "__objc_data", cls));
    return *this;
}

ObjcImageBuilder& ObjcImageBuilder::category(const std::string& name, const std::string& className,
                                             const std::vector<Method>& instanceMethods,
                                             const std::vector<Method>& classMethods) {
    const Ref inst = instanceMethods.empty() ? Ref{} : methodList(name, instanceMethods);
    const Ref meta = classMethods.empty() ? Ref{} : methodList("meta " + name, classMethods);
    const_.align(word_);
    const size_t cat = const_.ptr(string(classnames_, "__objc_classname", name));
    categories_[name] = cat;
    // at() throws if the class has not been added yet.
    const_.ptr(at("__DATA", "__objc_data", classes_.at(className)));
    if (instanceMethods.empty())
        const_.word(0);
    else
        const_.ptr(inst);
    if (classMethods.empty())
        const_.word(0);
    else
        const_.ptr(meta);
    const_.word(0); // protocols
    const_.word(0); // properties
    catlist_.ptr(at("__DATA", "__objc_const", cat));
    return *this;
}

ObjcImageBuilder& ObjcImageBuilder::spareReadOnly(const std::string& name,
                                                  const std::vector<Method>& methods) {
    readOnly(name, name, methods);
    return *this;
}

ObjcImageBuilder& ObjcImageBuilder::padReadWrite(size_t bytes) {
    // Shifts the read-write data of classes added later, so a test can choose the distance between
    // two of them.
    rwdata_.zeros(bytes);
    return *this;
}

void ObjcImageBuilder::addTo(MachOImageBuilder& image, bool withCategoryList) const {
    image.section("__TEXT", "__objc_methname", methnames_, 1)
        .section("__TEXT", "__objc_classname", classnames_, 1)
        .section("__DATA", "__objc_const", const_, 8)
        .section("__DATA", "__objc_classlist", classlist_, 8)
        .section("__DATA", "__objc_data", data_, 8)
        .section("__DATA", "__objc_rw", rwdata_, 8);
    if (withCategoryList && catlist_.size() != 0) // an image without categories has no list
        image.section("__DATA", "__objc_catlist", catlist_, 8);
}

} // namespace crashtest
