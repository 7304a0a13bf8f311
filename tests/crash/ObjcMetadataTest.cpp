// The object runtime metadata reader and the combined symbol lookup, on images built byte by byte.
#include "crash/ObjcMetadata.h"

#include "crash/MachOFormat.h"
#include "crash/MachOImage.h"
#include "crash/ObjcImageBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace crash;
using namespace crash::macho;
using crashtest::LoadedImage;
using crashtest::MachOImageBuilder;
using crashtest::ObjcImageBuilder;
using crashtest::Ref;

namespace {

Ref textAt(uint32_t offset) {
    return {"__TEXT", "__text", offset};
}

// Racket: -swing: (0x100), -grip (0x140), +racketWithColor: (0x180). Ball: -bounce and its alias
// -spin (0x200); category Serve on Ball: -serveHard (0x240), +defaultBall (0x280). Ghost is not
// realized: -haunt (0x300), +appear (0x320).
ObjcImageBuilder sampleClasses(const MachOImageBuilder& b) {
    // The builder takes its word size from b, so the result belongs in an image of the same
    // pointer size. Ball has to come before Serve, because category() looks its class up by name.
    ObjcImageBuilder o(b);
    o.cls("Racket", {{"swing:", 0x100}, {"grip", 0x140}}, {{"racketWithColor:", 0x180}})
        .cls("Ball", {{"bounce", 0x200}, {"spin", 0x200}})
        .cls("Ghost", {{"haunt", 0x300}}, {{"appear", 0x320}}, {.realized = false})
        .category("Serve", "Ball", {{"serveHard", 0x240}}, {{"defaultBall", 0x280}});
    return o;
}

MachOImageBuilder codeImage(uint32_t cpu = CPU_TYPE_ARM64) {
    MachOImageBuilder b(cpu);
    // The code bytes are never run; they give the methods addresses to start at. 0x400 bytes cover
    // the highest offset the samples use, 0x330.
    b.section("__TEXT", "__text", std::vector<uint8_t>(0x400, 0));
    return b;
}

std::string read(rvcrash_async_macho_string* s) {
    const char* p = nullptr;
    size_t n = 0;
    // A string that cannot be read becomes a marker in the result, so the comparison of the whole
    // method name fails and shows which part was bad.
    if (rvcrash_async_macho_string_get_pointer(s, &p, &n) != 0)
        return "<unreadable>";
    return std::string(p, n);
}

struct Method {
    // Stays -1 when the image cannot be opened and no lookup ran. The text stays empty when the
    // lookup ends without calling recordMethod, which is what the not-found cases compare against.
    int error = -1;
    std::string text;
    uint64_t imp = 0;
};

void recordMethod(bool meta, rvcrash_async_macho_string* cls, rvcrash_async_macho_string* name, uint64_t imp,
                  void* context) {
    auto* m = static_cast<Method*>(context);
    // The reader hands over class name, method name and kind separately; they are joined here in
    // the usual notation, such as "+[Ball defaultBall]". The text is copied into the Method, so it
    // can be used after the image is freed.
    m->text = std::string(meta ? "+[" : "-[") + read(cls) + " " + read(name) + "]";
    m->imp = imp;
}

// Looks a pc up with a cache of its own, or with the one given (kept across lookups).
Method method(const LoadedImage& loaded, uint64_t pc, rvcrash_async_objc_cache* shared = nullptr) {
    Method m;
    rvcrash_async_macho image;
    if (rvcrash_async_macho_init(&image, rvcrash_async_task_self(), "t", loaded.address()) != 0)
        return m;
    rvcrash_async_objc_cache own;
    // Set up and freed even when a shared cache is given, which keeps the cleanup the same on both
    // paths. A shared cache is left alone and stays the caller's to free.
    rvcrash_async_objc_cache_init(&own);
    m.error = rvcrash_async_objc_find_method(&image, shared ? shared : &own, pc, recordMethod, &m);
    rvcrash_async_objc_cache_free(&own);
    rvcrash_async_macho_free(&image);
    return m;
}

struct Symbol {
    int error = -1;
    std::string name;
    uint64_t start = 0;
};

void collectSymbol(uint64_t address, const char* name, void* context) {
    auto* s = static_cast<Symbol*>(context);
    s->name = name;
    s->start = address;
}

// The strategy is a set of bits: 1 asks the symbol table, 2 the class metadata, 3 both, and 0
// neither. Each call starts with an empty cache, so no lookup depends on an earlier one.
Symbol symbol(const LoadedImage& loaded, uint32_t strategy, uint64_t pc) {
    Symbol s;
    rvcrash_async_macho image;
    if (rvcrash_async_macho_init(&image, rvcrash_async_task_self(), "t", loaded.address()) != 0)
        return s;
    rvcrash_async_objc_cache cache;
    rvcrash_async_objc_cache_init(&cache);
    s.error = rvcrash_async_find_symbol(&image, strategy, &cache, pc, collectSymbol, &s);
    rvcrash_async_objc_cache_free(&cache);
    rvcrash_async_macho_free(&image);
    return s;
}

} // namespace

// A method's extent is not recorded in the metadata, so the lookup takes the highest start address
// not above the pc. 0x13f still belongs to -swing: at 0x100, because -grip starts one byte later,
// and nothing limits how far the pc may lie past the last method.
TEST(ObjcMetadataTest, TheMethodStartingClosestBelowThePcIsReported) {
    MachOImageBuilder b = codeImage();
    sampleClasses(b).addTo(b);
    LoadedImage loaded = b.load();
    struct Case {
        uint32_t pc;
        int error;
        const char* text;
        uint32_t imp;
    };
    // The pcs 0x310 and 0x330 would give -haunt (0x300) and +appear (0x320) if Ghost were read;
    // +defaultBall at 0x280 shows that both its sides are left out. 0xff lies one byte below the
    // first method.
    for (const Case& c : {
             Case{0x100, 0, "-[Racket swing:]", 0x100},
             Case{0x13f, 0, "-[Racket swing:]", 0x100},
             Case{0x150, 0, "-[Racket grip]", 0x140},
             Case{0x180, 0, "+[Racket racketWithColor:]", 0x180},
             // An alias: the first method met at an address is the one reported.
             Case{0x210, 0, "-[Ball bounce]", 0x200},
             // Categories name the class they extend.
             Case{0x240, 0, "-[Ball serveHard]", 0x240},
             Case{0x290, 0, "+[Ball defaultBall]", 0x280},
             // An unrealized class contributes neither instance nor class methods.
             Case{0x310, 0, "+[Ball defaultBall]", 0x280},
             Case{0x330, 0, "+[Ball defaultBall]", 0x280},
             Case{0xff, RVCRASH_ENOTFOUND, "", 0},
         }) {
        SCOPED_TRACE(testing::Message() << "text + 0x" << std::hex << c.pc);
        const Method m = method(loaded, loaded.addressOf(textAt(c.pc)));
        EXPECT_EQ(m.error, c.error);
        EXPECT_EQ(m.text, c.text);
        // In the not-found case the expected start of 0 is a placeholder, not an offset into
        // __text, so it is not compared.
        if (c.error == 0) {
            EXPECT_EQ(m.imp, loaded.addressOf(textAt(c.imp)));
        }
    }
    rvcrash_async_macho image;
    ASSERT_EQ(rvcrash_async_macho_init(&image, rvcrash_async_task_self(), "t", loaded.address()), 0);
    Method m;
    // The cache is required: without one the lookup is refused, although the same pc is found in
    // the first case above.
    EXPECT_EQ(
        rvcrash_async_objc_find_method(&image, nullptr, loaded.addressOf(textAt(0x100)), recordMethod, &m),
        RVCRASH_EACCESS);
    rvcrash_async_macho_free(&image);
}

TEST(ObjcMetadataTest, AnImageWithoutCategoriesStillNamesItsClassesMethods) {
    MachOImageBuilder b = codeImage();
    // The category itself is still in __objc_const; just the list that leads to it is left out. So
    // 0x250 falls back to -bounce at 0x200 instead of -serveHard at 0x240, and the missing section
    // is no error.
    sampleClasses(b).addTo(b, false);
    LoadedImage loaded = b.load();
    EXPECT_EQ(method(loaded, loaded.addressOf(textAt(0x150))).text, "-[Racket grip]");
    EXPECT_EQ(method(loaded, loaded.addressOf(textAt(0x250))).text, "-[Ball bounce]");
}

// The masks checked at the end keep bits 3 to 32 for version 8 and bits 3 to 35 for version 9. Bit
// 34 is therefore dropped by the first and kept by the second, where it turns the metaclass
// pointer into an address outside __objc_data. Bit 40 lies above both masks, and bit 0, set in
// each of these isa values, lies below them.
TEST(ObjcMetadataTest, NonPointerIsaValuesAreMaskedByTheSystemVersion) {
    struct Case {
        const char* what;
        uint32_t cpu;
        int osMajor;
        uint64_t extraBits;
        int error;
    };
    for (const Case& c : {Case{"version 8 drops bit 34", CPU_TYPE_ARM64, 8, 1ull << 34, 0},
                          Case{"version 9 keeps bit 34", CPU_TYPE_ARM64, 9, 1ull << 34, RVCRASH_EINVALIDDATA},
                          Case{"version 9 drops bit 40", CPU_TYPE_ARM64, 9, 1ull << 40, 0},
                          Case{"unknown version: as 8", CPU_TYPE_ARM64, -1, 1ull << 34, 0},
                          Case{"only 64-bit ARM isa values are masked", CPU_TYPE_X86_64, 8, 1ull << 40,
                               RVCRASH_EINVALIDDATA}}) {
        SCOPED_TRACE(c.what);
        // The mask is state shared by the whole process, so it is set before each lookup and put
        // back to the unknown version at the end of the test.
        rvcrash_objc_isa_mask_init(c.osMajor);
        MachOImageBuilder b = codeImage(c.cpu);
        // The image has to lie below 4 GiB: its real addresses then fit under both masks and
        // cannot overlap the extra bits 34 and 40. The assertion after loading checks this.
        b.lowAddress();
        ObjcImageBuilder o(b);
        o.cls("Paddle", {{"hit", 0x10}}, {{"paddle", 0x20}}, {.isaExtraBits = c.extraBits});
        o.addTo(b);
        LoadedImage loaded = b.load();
        ASSERT_LT(loaded.address(), 1ull << 32);
        // +paddle at 0x20 hangs on the metaclass, so finding it proves that the isa was masked and
        // followed. With the instance methods alone, 0x28 would give -hit at 0x10.
        const Method m = method(loaded, loaded.addressOf(textAt(0x28)));
        EXPECT_EQ(m.error, c.error);
        if (c.error == 0) {
            EXPECT_EQ(m.text, "+[Paddle paddle]");
        }
    }
    rvcrash_objc_isa_mask_init(-1);
    EXPECT_EQ(rvcrash_objc_isa_mask(), 0x1fffffff8u);
    rvcrash_objc_isa_mask_init(9);
    EXPECT_EQ(rvcrash_objc_isa_mask(), 0xffffffff8u);
    rvcrash_objc_isa_mask_init(-1);
}

// Each case changes one field in a freshly loaded image and then looks up 0x150, which gives
// -[Racket grip] when nothing is damaged. The builder is kept after addTo() because it knows where
// the fields lie.
TEST(ObjcMetadataTest, BadPointersInsideTheMetadataAreErrors) {
    MachOImageBuilder b = codeImage();
    const ObjcImageBuilder o = sampleClasses(b);
    o.addTo(b);
    using Damage = void (*)(LoadedImage&, const ObjcImageBuilder&);
    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas capture nothing and get the image
        // and the builder as arguments.
        Damage damage;
        int error;
    };
    const Case cases[] = {
        {"a method list pointing outside the image",
         [](LoadedImage& i, const ObjcImageBuilder& o) {
             // In 64-bit read-only data the method list pointer follows four 32-bit words, the
             // ivar layout and the name: 16 + 8 + 8 = 32.
             i.put64(i.offsetOf({"__DATA", "__objc_const", o.readOnlyOffset("Racket") + 32}), 0x1000);
         },
         RVCRASH_EINVALIDDATA},
        {"a method list whose count runs past __objc_const",
         [](LoadedImage& i, const ObjcImageBuilder& o) {
             // The count follows the 4-byte entry size. 0x100000 entries of 24 bytes would take 24
             // MiB, far more than the section holds.
             i.put32(i.offsetOf({"__DATA", "__objc_const", o.methodListOffset("Racket") + 4}), 0x100000);
         },
         RVCRASH_EINVALIDDATA},
        {"a method entry size too small for its fields",
         [](LoadedImage& i, const ObjcImageBuilder& o) {
             // An entry needs 24 bytes for its name, types and code pointers; 8 has room for one
             // of them.
             i.put32(i.offsetOf({"__DATA", "__objc_const", o.methodListOffset("Racket")}), 8);
         },
         RVCRASH_EINVALIDDATA},
        {"a class outside __objc_data",
         [](LoadedImage& i, const ObjcImageBuilder& o) {
             // Entry 0 is Racket, the first class added. The new address is inside the image, so
             // it is the section check that must reject it and not a failed read.
             i.put64(i.offsetOf({"__DATA", "__objc_classlist", o.classListEntry(0)}),
                     i.addressOf({"__DATA", "__objc_const", 0}));
         },
         RVCRASH_EINVALIDDATA},
        {"a metaclass outside __objc_data",
         [](LoadedImage& i, const ObjcImageBuilder& o) {
             // The isa is the first field of the class, so no offset is added to the class's own.
             i.put64(i.offsetOf({"__DATA", "__objc_data", o.classOffset("Racket")}), 0x1000);
         },
         RVCRASH_EINVALIDDATA},
        {"a category outside __objc_const",
         [](LoadedImage& i, const ObjcImageBuilder&) {
             // Entry 0 is Serve, the one category. As with the class above, the address is inside
             // the image but in the wrong section.
             i.put64(i.offsetOf({"__DATA", "__objc_catlist", 0}), i.addressOf({"__DATA", "__objc_data", 0}));
         },
         RVCRASH_EINVALIDDATA},
        {"a category method list outside __objc_const",
         [](LoadedImage& i, const ObjcImageBuilder& o) {
             // The instance method list follows the category's name and class pointers, at 2 * 8 =
             // 16.
             i.put64(i.offsetOf({"__DATA", "__objc_const", o.categoryOffset("Serve") + 16}), 0x1000);
         },
         RVCRASH_EINVALIDDATA},
        // Unreadable read-write data reads as a class not yet realized: it is left out.
        {"class data that cannot be read",
         [](LoadedImage& i, const ObjcImageBuilder& o) {
             // The data pointer is the fifth word of the class, at 4 * 8 = 32. With Racket left
             // out, the lowest remaining method starts at 0x180 or above, so nothing lies at or
             // below 0x150.
             i.put64(i.offsetOf({"__DATA", "__objc_data", o.classOffset("Racket") + 32}), 0x10);
         },
         RVCRASH_ENOTFOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Loaded anew for each case, so that the damage of one does not reach the next.
        LoadedImage loaded = b.load();
        c.damage(loaded, o);
        EXPECT_EQ(method(loaded, loaded.addressOf(textAt(0x150))).error, c.error);
    }
}

TEST(ObjcMetadataTest, AClassWhoseCacheSlotIsTakenIsReadAgainEachTime) {
    // Racket's and Ball's read-write data lie 4096 bytes apart: the same cache slot. Racket's
    // fills it; Ball's is read from memory on every lookup.
    MachOImageBuilder b = codeImage();
    ObjcImageBuilder o(b);
    // Each class writes two read-write records of 16 bytes, its own and its metaclass's. These 32
    // bytes plus the padding of 4096 - 32 put Ball's record exactly 4096 bytes after Racket's.
    o.cls("Racket", {{"swing", 0x10}}).padReadWrite(4096 - 32).cls("Ball", {{"bounce", 0x20}});
    o.spareReadOnly("Net", {{"catch", 0x30}});
    o.addTo(b);
    LoadedImage loaded = b.load();
    ASSERT_EQ(o.readWriteOffset("Ball") - o.readWriteOffset("Racket"), 4096u);

    // One cache serves the four lookups below, although method() opens and closes the image each
    // time; that is what lets an old answer survive the change to memory.
    rvcrash_async_objc_cache cache;
    rvcrash_async_objc_cache_init(&cache);
    // Fills the cache. Racket comes first in the class list, so its data takes the slot that
    // Ball's would need.
    EXPECT_EQ(method(loaded, loaded.addressOf(textAt(0x20)), &cache).text, "-[Ball bounce]");

    // Both classes now point at Net's read-only data.
    const uint64_t net = loaded.addressOf({"__DATA", "__objc_const", o.readOnlyOffset("Net")});
    // The pointer to the read-only data follows the flags and the version, 4 bytes each, hence +
    // 8. The metaclasses keep their own data.
    for (const char* cls : {"Racket", "Ball"})
        loaded.put64(loaded.offsetOf({"__DATA", "__objc_rw", o.readWriteOffset(cls) + 8}), net);
    // Racket still answers from the cache; Ball, read again, now has Net's methods.
    EXPECT_EQ(method(loaded, loaded.addressOf(textAt(0x10)), &cache).text, "-[Racket swing]");
    // Ball no longer has -bounce, so the closest start below 0x20 is Racket's cached -swing at
    // 0x10. Had Ball been cached too, this would still be -[Ball bounce].
    EXPECT_EQ(method(loaded, loaded.addressOf(textAt(0x20)), &cache).text, "-[Racket swing]");
    // The class name is stored in the read-only data as well, so Ball now goes by the name Net.
    EXPECT_EQ(method(loaded, loaded.addressOf(textAt(0x30)), &cache).text, "-[Net catch]");
    rvcrash_async_objc_cache_free(&cache);
}

// With both sources asked, the name that starts closer to the pc wins, and a method wins a tie. At
// 0x120 the method and _swing_impl both start at 0x100, so the method is reported; at 0x160
// _helper at 0x150 beats -grip at 0x140.
TEST(ObjcMetadataTest, TheStrategyDecidesWhichNameWins) {
    MachOImageBuilder b = codeImage();
    sampleClasses(b).addTo(b);
    b.symbol("_swing_impl", textAt(0x100)).symbol("_helper", textAt(0x150));
    LoadedImage loaded = b.load();
    struct Case {
        const char* what;
        uint32_t strategy;
        uint32_t pc;
        int error;
        const char* name;
        uint32_t start;
    };
    for (const Case& c : {
             Case{"a method at a symbol's address wins", 3, 0x120, 0, "-[Racket swing:]", 0x100},
             Case{"a closer symbol wins", 3, 0x160, 0, "_helper", 0x150},
             Case{"symbol table only", 1, 0x120, 0, "_swing_impl", 0x100},
             Case{"metadata only", 2, 0x160, 0, "-[Racket grip]", 0x140},
             Case{"nothing asked", 0, 0x120, RVCRASH_ENOTFOUND, "", 0},
             Case{"metadata only, before every method", 2, 0x80, RVCRASH_ENOTFOUND, "", 0},
             Case{"both, before everything", 3, 0x80, RVCRASH_ENOTFOUND, "", 0},
         }) {
        SCOPED_TRACE(c.what);
        const Symbol s = symbol(loaded, c.strategy, loaded.addressOf(textAt(c.pc)));
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(s.name, c.name);
        // A failed lookup has no start address to compare; its name must still be empty, which is
        // checked above.
        if (c.error == 0) {
            EXPECT_EQ(s.start, loaded.addressOf(textAt(c.start)));
        }
    }
}

TEST(ObjcMetadataTest, LongMethodNamesAreCutTo255Bytes) {
    const std::string longClass(200, 'C'), method100(100, 'm'), class100(100, 'c');
    MachOImageBuilder b = codeImage();
    ObjcImageBuilder o(b);
    o.cls(longClass, {{method100, 0x10}}).cls(class100, {{method100, 0x20}});
    o.addTo(b);
    LoadedImage loaded = b.load();

    const Symbol cut = symbol(loaded, 2, loaded.addressOf(textAt(0x10)));
    ASSERT_EQ(cut.error, 0);
    EXPECT_EQ(cut.name.size(), 255u);
    // "-[", 200 bytes of class name and a space make 203 bytes, which leaves 52 for the method
    // name. The closing bracket is lost in the cut.
    EXPECT_EQ(cut.name, "-[" + longClass + " " + method100.substr(0, 255 - 203));

    const Symbol whole = symbol(loaded, 2, loaded.addressOf(textAt(0x20)));
    // 2 + 100 + 1 + 100 + 1 = 204 bytes, below the limit, so the name keeps its bracket.
    EXPECT_EQ(whole.name, "-[" + class100 + " " + method100 + "]");
}

TEST(ObjcMetadataTest, StringsAreReadInPlaceUpToTheirEnd) {
    // Longer than a 4096-byte page, so a reader that stops after one such page would return too
    // short a length.
    const std::string longName(5000, 'n');
    MachOImageBuilder b = codeImage();
    crashtest::Blob names = b.blob();
    names.str(longName);
    names.str("short");
    b.section("__TEXT", "__names", names, 1);
    LoadedImage loaded = b.load();
    // The image's last bytes, against the inaccessible page, hold no NUL.
    std::fill(loaded.bytes() + loaded.size() - 10, loaded.bytes() + loaded.size(), 'x');

    rvcrash_async_macho image;
    ASSERT_EQ(rvcrash_async_macho_init(&image, rvcrash_async_task_self(), "t", loaded.address()), 0);
    struct Case {
        const char* what;
        uint64_t address;
        int error;
        size_t length;
    };
    // The short string starts at 5001, after the 5000 bytes of the long one and its NUL.
    for (const Case& c : {Case{"across pages", loaded.addressOf({"__TEXT", "__names", 0}), 0, 5000},
                          Case{"short", loaded.addressOf({"__TEXT", "__names", 5001}), 0, 5},
                          Case{"unterminated", loaded.address() + loaded.size() - 10, RVCRASH_EINVAL, 0},
                          Case{"unmapped", 0x10, RVCRASH_EINVAL, 0}}) {
        SCOPED_TRACE(c.what);
        rvcrash_async_macho_string s;
        rvcrash_async_macho_string_init(&s, &image, c.address);
        // Set to 0 for each case, because the failing cases also check that no length is reported.
        size_t length = 0;
        EXPECT_EQ(rvcrash_async_macho_string_get_length(&s, &length), c.error);
        EXPECT_EQ(length, c.length);
        const char* p = nullptr;
        // The two calls fail differently: the length gives the reason, RVCRASH_EINVAL, while the
        // pointer gives RVCRASH_EACCESS for a string that could not be read.
        EXPECT_EQ(rvcrash_async_macho_string_get_pointer(&s, &p, &length),
                  c.error == 0 ? 0 : RVCRASH_EACCESS);
        if (c.error == 0) {
            // The first byte tells the two strings apart: a length of 5 means "short", otherwise
            // it is the run of n.
            EXPECT_EQ(p[0], c.length == 5 ? 's' : 'n');
        }
        rvcrash_async_macho_string_free(&s);
    }
    rvcrash_async_macho_free(&image);
}

namespace {

// The legacy layout of 32-bit images: __OBJC,__module_info lists modules, whose symbol tables
// list classes; a class's method lists are one list (CLS_NO_METHOD_ARRAY) or an array of lists
// ended by 0xFFFFFFFF. Legacy: -tap (0x10); +make (0x20) and +makeMore (0x30) in two lists.
LoadedImage legacyImage() {
    // A 32-bit image, so ptr() writes 4 bytes; the offsets and sizes below depend on it.
    MachOImageBuilder b(CPU_TYPE_ARM, false);
    b.section("__TEXT", "__text", std::vector<uint8_t>(0x100, 0));
    auto objc = [](const char* section, uint32_t offset) { return Ref{"__OBJC", section, offset}; };
    crashtest::Blob names = b.blob();
    const uint32_t className = static_cast<uint32_t>(names.str("Legacy"));
    const uint32_t tap = static_cast<uint32_t>(names.str("tap"));
    const uint32_t make = static_cast<uint32_t>(names.str("make"));
    const uint32_t makeMore = static_cast<uint32_t>(names.str("makeMore"));
    auto name = [](uint32_t offset) { return Ref{"__TEXT", "__cstring", offset}; };

    crashtest::Blob lists = b.blob();
    // Writes a list and returns its offset. Unlike the newer layout it has no entry size: two
    // header words, then 12 bytes per method. With one method each, the three lists start at 0, 20
    // and 40.
    auto list = [&](std::vector<std::pair<uint32_t, uint32_t>> methods) {
        const uint32_t at = static_cast<uint32_t>(lists.u32(0)); // unused word
        lists.u32(static_cast<uint32_t>(methods.size()));
        for (auto [n, code] : methods) {
            lists.ptr(name(n));
            lists.ptr(name(n)); // types: any string
            lists.ptr(textAt(code));
        }
        return at;
    };
    const uint32_t instanceList = list({{tap, 0x10}});
    const uint32_t classList1 = list({{make, 0x20}});
    const uint32_t classList2 = list({{makeMore, 0x30}});
    // The array lies in the same section as the lists it points to, after them, at offset 60.
    const uint32_t array = static_cast<uint32_t>(lists.ptr(objc("__lists", classList1)));
    lists.ptr(objc("__lists", classList2));
    lists.u32(0xFFFFFFFF);

    crashtest::Blob classes = b.blob();
    // Writes ten 4-byte fields, 40 bytes in all, and returns the offset of the first.
    auto legacyClass = [&](Ref isa, uint32_t info, Ref methods) {
        const size_t at = classes.ptr(isa);
        classes.u32(0); // superclass
        classes.ptr(name(className));
        classes.u32(0);    // version
        classes.u32(info); // info
        classes.u32(0);    // instance size
        classes.u32(0);    // ivars
        classes.ptr(methods);
        classes.u32(0); // cache
        classes.u32(0); // protocols
        return static_cast<uint32_t>(at);
    };
    // The metaclass is written next, so the isa points forward to offset 40, the size of one
    // class. 0x4000 marks the methods pointer as leading straight to a list.
    const uint32_t cls = legacyClass(objc("__class", 40), 0x4000 | 1, objc("__lists", instanceList));
    // Without 0x4000 the methods pointer is taken as an array of lists. The returned offset is not
    // needed, because the metaclass is reached through the isa of the class above.
    legacyClass(Ref{"__OBJC", "__class", 0}, 2, objc("__lists", array));

    crashtest::Blob symbols = b.blob();
    symbols.u32(0); // selector references
    symbols.u32(0);
    // The two counts are 16 bits wide, so the class pointers start at byte 12. Just the class is
    // counted, not its metaclass.
    symbols.u16(1); // classes
    symbols.u16(0); // categories
    symbols.ptr(objc("__class", cls));

    crashtest::Blob modules = b.blob();
    modules.u32(7);
    // The size of this module entry: four fields of 4 bytes.
    modules.u32(16);
    modules.ptr(name(className));
    modules.ptr(objc("__symbols", 0));

    b.section("__TEXT", "__cstring", names, 1)
        .section("__OBJC", "__module_info", modules, 4)
        .section("__OBJC", "__symbols", symbols, 4)
        .section("__OBJC", "__class", classes, 4)
        .section("__OBJC", "__lists", lists, 4);
    return b.load();
}

} // namespace

TEST(ObjcMetadataTest, TheLegacyLayoutOf32BitImagesIsRead) {
    LoadedImage loaded = legacyImage();
    // The pointers in this image are 32 bits wide and could not hold a higher address.
    ASSERT_LT(loaded.address(), 1ull << 32);
    struct Case {
        uint32_t pc;
        int error;
        const char* text;
    };
    // 0x3c is found in the second list of the array, so the reader must go on past the first; 0x08
    // lies below -tap at 0x10, the lowest method.
    for (const Case& c : {Case{0x14, 0, "-[Legacy tap]"}, Case{0x20, 0, "+[Legacy make]"},
                          Case{0x3c, 0, "+[Legacy makeMore]"}, Case{0x08, RVCRASH_ENOTFOUND, ""}}) {
        SCOPED_TRACE(c.text);
        const Method m = method(loaded, loaded.addressOf(textAt(c.pc)));
        EXPECT_EQ(m.error, c.error);
        EXPECT_EQ(m.text, c.text);
    }
}
