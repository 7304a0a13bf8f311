// The Mach-O reader and the symbol lookup on images laid out byte by byte.
#include "crash/MachOImage.h"

#include "crash/MachOFormat.h"
#include "crash/MachOImageBuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace crash;
using namespace crash::macho;
using crashtest::LoadedImage;
using crashtest::MachOImageBuilder;
using crashtest::Ref;

namespace {

// Offsets are relative to the start of __text, not to the header, so tests need not know how large
// the load commands are.
Ref text(uint64_t offset) {
    return {"__TEXT", "__text", offset};
}

struct Variant {
    const char* name;
    uint32_t cpu;
    bool is64;
    bool swapped;
};
// Both widths in both byte orders. Tests that loop over this table expect identical answers from
// all four; those that edit raw fields use the first entry, whose structures have the 64-bit
// sizes.
constexpr Variant kVariants[] = {
    {"64-bit", CPU_TYPE_ARM64, true, false},
    {"64-bit swapped", CPU_TYPE_ARM64, true, true},
    {"32-bit", CPU_TYPE_ARM, false, false},
    {"32-bit swapped", CPU_TYPE_ARM, false, true},
};

// An image with code and a few symbols: globals _main (0x10) and _zeta (0x80), a local _helper
// (0x40), and entries that are not section symbols and must never be chosen.
MachOImageBuilder sampleImage(const Variant& v) {
    // The table comes out as _helper, _main, _zeta, stab, _undefined, because the builder moves
    // locals to the front. Tests that edit symbol entries by position depend on this order. The
    // stab and undefined values both lie below the code, so a lookup that failed to filter them
    // would offer them for a pc before _main.
    MachOImageBuilder b(v.cpu, v.is64, v.swapped);
    b.section("__TEXT", "__text", std::vector<uint8_t>(0x100, 0x90))
        .section("__DATA", "__data", std::vector<uint8_t>(0x40, 0))
        .symbol("_main", text(0x10))
        .symbol("_helper", text(0x40), MachOImageBuilder::Binding::Local)
        .symbol("_zeta", text(0x80))
        .rawSymbol("stab", N_STAB, 1, 0, 0x100000000ull + 0x7f)
        .rawSymbol("_undefined", N_UNDF | N_EXT, 0, 0, 0)
        .uuid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    return b;
}

struct Found {
    // -1 is neither a success nor an init failure, so a result that was never filled in stands
    // out.
    int error = -1;
    uint64_t address = 0;
    std::string name;
};

// Copies the name into a std::string, so the result does not depend on how long the reader keeps
// its buffer valid.
void record(uint64_t address, const char* name, void* context) {
    auto* f = static_cast<Found*>(context);
    f->address = address;
    f->name = name;
}

// Runs a whole cycle of init, lookup and free against this process's own memory. A failed init
// returns early without a free, and on a failed lookup the address and name keep their defaults
// unless the callback ran.
Found lookup(uint64_t header, uint64_t pc) {
    Found found;
    rvcrash_async_macho image;
    const rvcrash_error_t err = rvcrash_async_macho_init(&image, rvcrash_async_task_self(), "test", header);
    if (err != RVCRASH_ESUCCESS) {
        found.error = 100 + err; // an init failure, told apart from a lookup failure
        return found;
    }
    found.error = rvcrash_async_macho_find_symbol_by_pc(&image, pc, record, &found);
    rvcrash_async_macho_free(&image);
    return found;
}

// Gives the plain init code, without the 100 that lookup() adds.
int initError(uint64_t header) {
    rvcrash_async_macho image;
    const rvcrash_error_t err = rvcrash_async_macho_init(&image, rvcrash_async_task_self(), "test", header);
    if (err == RVCRASH_ESUCCESS)
        rvcrash_async_macho_free(&image);
    return err;
}

} // namespace

TEST(MachOImageTest, HeadersOfBothWidthsAndByteOrdersReadTheSame) {
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        LoadedImage loaded = sampleImage(v).load();
        rvcrash_async_macho image;
        ASSERT_EQ(rvcrash_async_macho_init(&image, rvcrash_async_task_self(), "sample", loaded.address()), 0);
        EXPECT_EQ(image.m64, v.is64);
        EXPECT_EQ(image.header_size, v.is64 ? 32u : 28u);
        // The unswapped magic is expected in the swapped variants too: the record holds its header
        // in host byte order whatever the image uses.
        EXPECT_EQ(image.header.magic, v.is64 ? MH_MAGIC_64 : MH_MAGIC);
        EXPECT_EQ(rvcrash_async_macho_cpu_type(&image), v.cpu);
        EXPECT_EQ(image.ncmds, 6u); // __TEXT, __DATA, __LINKEDIT, symtab, dysymtab, uuid
        EXPECT_EQ(image.text_vmaddr, loaded.textVmaddr());
        EXPECT_EQ(image.vmaddr_slide, loaded.slide());
        EXPECT_STREQ(image.name, "sample");

        // __TEXT covers the header and the code, and ends where __DATA starts.
        const uint64_t dataStart = loaded.addressOf({"__DATA", "", 0});
        // Holds because the builder rounds the size of __TEXT up to 0x1000, which is where __DATA
        // begins. The checks below fix the range as half-open: dataStart - 1 is inside and
        // dataStart is not.
        EXPECT_EQ(image.text_size, dataStart - loaded.address());
        EXPECT_TRUE(rvcrash_async_macho_contains_address(&image, loaded.address()));
        EXPECT_TRUE(rvcrash_async_macho_contains_address(&image, dataStart - 1));
        EXPECT_FALSE(rvcrash_async_macho_contains_address(&image, dataStart));
        EXPECT_FALSE(rvcrash_async_macho_contains_address(&image, loaded.address() - 1));

        const void* uuid = rvcrash_async_macho_find_command(&image, LC_UUID);
        ASSERT_NE(uuid, nullptr);
        // The UUID bytes follow the 8 bytes of command type and size, so index 8 + 15 is the last
        // of them, 16 in the sample.
        EXPECT_EQ(static_cast<const uint8_t*>(uuid)[8 + 15], 16);
        EXPECT_EQ(rvcrash_async_macho_find_command(&image, 0x7777), nullptr);
        rvcrash_async_macho_free(&image);
    }
}

TEST(MachOImageTest, TheNearestDefinedSymbolAtOrBelowThePcNamesIt) {
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        LoadedImage loaded = sampleImage(v).load();
        struct Case {
            uint64_t pc;
            int error;
            const char* name;
            uint64_t start;
        };
        // The pairs sit on either side of each boundary: 0x3f still belongs to _main, while 0x40
        // is _helper's first byte. A pc of 0x0f comes before every section symbol but after the
        // stab and undefined values, so ENOTFOUND here shows that those entries are skipped.
        for (const Case& c : {Case{0x10, 0, "_main", 0x10}, Case{0x3f, 0, "_main", 0x10},
                              Case{0x40, 0, "_helper", 0x40}, Case{0x7f, 0, "_helper", 0x40},
                              Case{0xff, 0, "_zeta", 0x80}, Case{0x0f, RVCRASH_ENOTFOUND, "", 0}}) {
            SCOPED_TRACE(testing::Message() << "pc at +" << std::hex << c.pc);
            const Found f = lookup(loaded.address(), loaded.addressOf(text(c.pc)));
            EXPECT_EQ(f.error, c.error);
            EXPECT_EQ(f.name, c.name);
            if (c.error == 0) {
                EXPECT_EQ(f.address, loaded.addressOf(text(c.start)));
            }
        }
        // Below the image's code altogether: no symbol precedes it.
        EXPECT_EQ(lookup(loaded.address(), loaded.address()).error, RVCRASH_ENOTFOUND);
    }
}

// The symbol is stored with the even value 0x20 and only its descriptor marks it as Thumb. The
// lookup must still compare plain addresses to match 0x24, and set bit 0 in the address it
// reports.
TEST(MachOImageTest, ThumbSymbolsAreReportedWithBitZeroSet) {
    LoadedImage loaded =
        MachOImageBuilder(CPU_TYPE_ARM, false)
            .section("__TEXT", "__text", std::vector<uint8_t>(0x40, 0))
            .symbol("_thumb", text(0x20), MachOImageBuilder::Binding::Global, N_ARM_THUMB_DEF)
            .load();
    const Found f = lookup(loaded.address(), loaded.addressOf(text(0x24)));
    EXPECT_EQ(f.error, 0);
    EXPECT_EQ(f.name, "_thumb");
    EXPECT_EQ(f.address, loaded.addressOf(text(0x20)) | 1);
}

TEST(MachOImageTest, GlobalsAreSearchedBeforeLocalsAndTheFirstOfEqualValuesStays) {
    struct Case {
        const char* what;
        bool dysymtab;
        uint64_t global, local;
        const char* expected;
    };
    // With LC_DYSYMTAB the global range is searched first, and a later symbol replaces the best
    // one only if it is strictly closer. At 0x20 for both, the global therefore stays. The pc is
    // 0x30, above both symbols in each case.
    for (const Case& c : {Case{"local closer", true, 0x10, 0x20, "_local"},
                          Case{"global closer", true, 0x20, 0x10, "_global"},
                          Case{"equal: the global range comes first", true, 0x20, 0x20, "_global"},
                          // Without LC_DYSYMTAB the whole table is searched in order: locals first.
                          Case{"equal, no ranges", false, 0x20, 0x20, "_local"}}) {
        SCOPED_TRACE(c.what);
        MachOImageBuilder b(CPU_TYPE_X86_64);
        b.section("__TEXT", "__text", std::vector<uint8_t>(0x40, 0))
            .symbol("_global", text(c.global))
            .symbol("_local", text(c.local), MachOImageBuilder::Binding::Local);
        if (!c.dysymtab)
            b.withoutDysymtab();
        LoadedImage loaded = b.load();
        EXPECT_EQ(lookup(loaded.address(), loaded.addressOf(text(0x30))).name, c.expected);
    }
}

TEST(MachOImageTest, LoadCommandsAreWalkedWithinTheirBounds) {
    LoadedImage loaded = sampleImage(kVariants[0]).load();
    rvcrash_async_macho image;
    ASSERT_EQ(rvcrash_async_macho_init(&image, rvcrash_async_task_self(), "t", loaded.address()), 0);
    std::vector<uint32_t> types;
    // Passing null starts the walk, and each returned pointer is handed back to get the next; null
    // also marks the end.
    for (const void* cmd = nullptr; (cmd = rvcrash_async_macho_next_command(&image, cmd)) != nullptr;)
        types.push_back(rvcrash_async_macho_read32(&image, cmd, 0));
    EXPECT_EQ(types, (std::vector<uint32_t>{LC_SEGMENT_64, LC_SEGMENT_64, LC_SEGMENT_64, LC_SYMTAB,
                                            LC_DYSYMTAB, LC_UUID}));
    rvcrash_async_macho_free(&image);

    // A command of size 0 ends the walk; one reaching past the load commands is not returned.
    struct Case {
        const char* what;
        uint32_t size;
        size_t expected;
    };
    // The damaged command is the fourth, after the three segments, so a count of 3 means that it
    // is not returned itself. Size 4 is too small for the type and size fields that every command
    // begins with.
    for (const Case& c : {Case{"size 0", 0, 3}, Case{"size 4", 4, 3}, Case{"past the end", 0x10000, 3}}) {
        SCOPED_TRACE(c.what);
        LoadedImage damaged = sampleImage(kVariants[0]).load();
        // The size field sits 4 bytes into the command. The offset comes from the builder's
        // record, not from the image's bytes.
        damaged.put32(damaged.commandOffset(LC_SYMTAB) + 4, c.size);
        // Init still succeeds, since the __TEXT command it needs comes before the damage.
        ASSERT_EQ(rvcrash_async_macho_init(&image, rvcrash_async_task_self(), "t", damaged.address()), 0);
        size_t n = 0;
        for (const void* cmd = nullptr; (cmd = rvcrash_async_macho_next_command(&image, cmd)) != nullptr;)
            ++n;
        EXPECT_EQ(n, c.expected);
        // The UUID command is intact but lies behind the damaged one, so the walk cannot reach it.
        EXPECT_EQ(rvcrash_async_macho_find_command(&image, LC_UUID), nullptr);
        rvcrash_async_macho_free(&image);
    }
}

TEST(MachOImageTest, SegmentsAndSectionsMapAtTheirSlidAddresses) {
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        LoadedImage loaded = sampleImage(v).load();
        rvcrash_async_macho image;
        ASSERT_EQ(rvcrash_async_macho_init(&image, rvcrash_async_task_self(), "t", loaded.address()), 0);
        rvcrash_async_mobject mobj;
        ASSERT_EQ(rvcrash_async_macho_map_section(&image, "__DATA", "__data", &mobj), 0);
        EXPECT_EQ(mobj.task_address, loaded.addressOf({"__DATA", "__data", 0}));
        EXPECT_EQ(mobj.length, 0x40u);
        rvcrash_async_mobject_free(&mobj);
        // A missing section in a present segment and a missing segment give the same code. Neither
        // failed call is followed by a free of the mapping.
        EXPECT_EQ(rvcrash_async_macho_map_section(&image, "__DATA", "__bss", &mobj), RVCRASH_ENOTFOUND);
        EXPECT_EQ(rvcrash_async_macho_map_section(&image, "__OBJC", "__data", &mobj), RVCRASH_ENOTFOUND);

        rvcrash_async_macho_mapped_segment seg;
        ASSERT_EQ(rvcrash_async_macho_map_segment(&image, "__LINKEDIT", &seg), 0);
        EXPECT_EQ(seg.mobj.task_address, loaded.addressOf({"__LINKEDIT", "", 0}));
        // The builder gives every segment a file offset equal to its distance from the header, so
        // offsetOf() can stand in for the expected value.
        EXPECT_EQ(seg.fileoff, loaded.offsetOf({"__LINKEDIT", "", 0}));
        rvcrash_async_macho_mapped_segment_free(&seg);
        EXPECT_EQ(rvcrash_async_macho_map_segment(&image, "__NOPE", &seg), RVCRASH_ENOTFOUND);
        rvcrash_async_macho_free(&image);
    }
}

TEST(MachOImageTest, DamagedImagesGiveTheirErrorCodes) {
    using Damage = void (*)(LoadedImage&);
    struct Case {
        const char* what;
        Damage damage;
        int error; // 100 + code: the image record cannot be made; else the lookup's code
    };
    // Offsets in these edits are fields of the 64-bit structures. In the header, 20 is the size of
    // the load commands. In LC_SYMTAB, 8 and 12 are the symbol table's offset and count, 16 and 20
    // the string table's offset and size. In LC_DYSYMTAB, 8 is the first local index and 20 the
    // number of globals. A first index of 0xFFFFFFFF plus one local wraps to 0 in 32 bits, so a
    // plain check of the sum would accept it.
    const Case cases[] = {
        {"unknown magic", [](LoadedImage& i) { i.put32(0, 0x12345678); }, 100 + RVCRASH_EINVAL},
        {"load commands running past the image",
         [](LoadedImage& i) { i.put32(20, static_cast<uint32_t>(i.size() + 0x2000)); }, 100 + RVCRASH_EINVAL},
        {"no load commands", [](LoadedImage& i) { i.put32(20, 0); }, 100 + RVCRASH_EINVAL},
        {"no __TEXT segment",
         [](LoadedImage& i) { std::memcpy(i.bytes() + i.commandOffset(LC_SEGMENT_64) + 8, "__TEXX", 6); },
         100 + RVCRASH_EINVAL},
        {"a segment command too short for its kind",
         [](LoadedImage& i) { i.put32(i.commandOffset(LC_SEGMENT_64) + 4, 40); }, 100 + RVCRASH_EINVAL},
        {"no symbol table", [](LoadedImage& i) { i.put32(i.commandOffset(LC_SYMTAB), 0x7777); },
         RVCRASH_ENOTFOUND},
        {"a string index out of range",
         [](LoadedImage& i) {
             // The first global symbol (_main) sits after the one local one.
             const uint32_t symoff = i.get32(i.commandOffset(LC_SYMTAB) + 8);
             // An entry takes 16 bytes and begins with its string index, so this overwrites the
             // index of the second entry.
             i.put32(symoff + 16, 0x100000);
         },
         RVCRASH_EINVAL},
        {"a string table cut before the name's NUL",
         [](LoadedImage& i) {
             const uint32_t symoff = i.get32(i.commandOffset(LC_SYMTAB) + 8);
             const uint32_t strx = i.get32(symoff + 16);
             // In the sample, _main's name starts at index 9, after the leading NUL and the 8
             // bytes of _helper. A table size of 12 keeps only its first three characters, so the
             // name has no end inside the table.
             i.put32(i.commandOffset(LC_SYMTAB) + 20, strx + 3);
         },
         RVCRASH_EINVAL},
        {"a symbol table outside __LINKEDIT",
         [](LoadedImage& i) { i.put32(i.commandOffset(LC_SYMTAB) + 12, 0x1000000); }, RVCRASH_EINTERNAL},
        {"a string table before __LINKEDIT",
         [](LoadedImage& i) { i.put32(i.commandOffset(LC_SYMTAB) + 16, 0); }, RVCRASH_EINTERNAL},
        {"dynamic ranges past the symbol count",
         [](LoadedImage& i) { i.put32(i.commandOffset(LC_DYSYMTAB) + 20, 1000); }, RVCRASH_EINVAL},
        {"a local range that wraps",
         [](LoadedImage& i) { i.put32(i.commandOffset(LC_DYSYMTAB) + 8, 0xFFFFFFFF); }, RVCRASH_EINVAL},
        {"a symtab command too short", [](LoadedImage& i) { i.put32(i.commandOffset(LC_SYMTAB) + 4, 16); },
         RVCRASH_EINVAL},
        {"no __LINKEDIT",
         [](LoadedImage& i) {
             // Index 2 is the third segment command, __LINKEDIT. The new name has the same length,
             // so nothing of the old one remains.
             std::memcpy(i.bytes() + i.commandOffset(LC_SEGMENT_64, 2) + 8, "__LINKEDIX", 10);
         },
         RVCRASH_EINTERNAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadedImage loaded = sampleImage(kVariants[0]).load();
        c.damage(loaded);
        // In an intact image this pc resolves to _main, whose string entry two of the cases
        // damage. Another pc could pick a different symbol and miss them.
        EXPECT_EQ(lookup(loaded.address(), loaded.addressOf(text(0x20))).error, c.error);
    }
}

TEST(MachOImageTest, TruncatedImagesAndUnreadableHeadersAreRefused) {
    const MachOImageBuilder builder = sampleImage(kVariants[0]);
    // The size includes the builder's padding to 16 bytes, which in this sample is 11 bytes.
    const size_t full = builder.load().size();
    struct Case {
        size_t keep;
        int error;
    };
    // Cut inside the header, inside the load commands, and inside the symbol table.
    for (const Case& c : {Case{16, 100 + RVCRASH_EINTERNAL}, Case{100, 100 + RVCRASH_EINVAL},
                          Case{full - 20, RVCRASH_EINTERNAL}}) {
        SCOPED_TRACE(c.keep);
        LoadedImage loaded = builder.load(c.keep);
        EXPECT_EQ(lookup(loaded.address(), loaded.address() + 0x400).error, c.error);
    }
    // Nothing is mapped at address 0, so reading the header has to fail with an error code and not
    // crash the process.
    EXPECT_EQ(initError(0), RVCRASH_EINTERNAL);
}

TEST(MachOImageTest, SectionHeadersOutsideTheLoadCommandsAreInvalid) {
    LoadedImage loaded = sampleImage(kVariants[0]).load();
    // __DATA claims far more sections than its command holds.
    loaded.put32(loaded.commandOffset(LC_SEGMENT_64, 1) + 64, 1000);
    rvcrash_async_macho image;
    ASSERT_EQ(rvcrash_async_macho_init(&image, rvcrash_async_task_self(), "t", loaded.address()), 0);
    rvcrash_async_mobject mobj;
    // The name matches nothing, so the search goes on past the single real header and leaves the
    // command. That must give EINVAL, not ENOTFOUND, because the count itself is wrong.
    EXPECT_EQ(rvcrash_async_macho_map_section(&image, "__DATA", "__missing", &mobj), RVCRASH_EINVAL);
    // The real section is still found: it comes first.
    ASSERT_EQ(rvcrash_async_macho_map_section(&image, "__DATA", "__data", &mobj), 0);
    rvcrash_async_mobject_free(&mobj);
    rvcrash_async_macho_free(&image);
}
