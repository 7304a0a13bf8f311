// Symbol lookup in the ELF images of this process: the dynamic table from memory, the full
// .symtab from the file, and symbol sizes that bound what a name covers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unistd.h>
#include <vector>

#include "crash/AsyncImageList.h"
#include "crash/ElfSymbols.h"
#include "crash/Error.h"

using namespace crash;

namespace {

struct FoundSymbol {
    std::string name;
    uint64_t start = 0;
    int calls = 0;
};

void recordSymbol(uint64_t start, const char* name, void* context) {
    auto* found = static_cast<FoundSymbol*>(context);
    found->name = name;
    found->start = start;
    ++found->calls;
}

int lookup(uint64_t pc, FoundSymbol* found, int strategy = RVCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE) {
    rvcrash_async_image_list* images = rvcrash_async_image_list_shared();
    rvcrash_async_image_list_refresh(images);
    rvcrash_async_image_list_set_reading(images, true);
    const rvcrash_async_image* image = rvcrash_async_image_list_find(images, pc);
    const int err = image ? rvcrash_async_find_symbol(image, strategy, pc, recordSymbol, found) : -1;
    rvcrash_async_image_list_set_reading(images, false);
    return err;
}

// A local function: only the file's .symtab knows its name.
__attribute__((noinline)) int local_function_for_lookup(int x) {
    asm volatile("" ::: "memory");
    return x * 3 + 1;
}

} // namespace

TEST(ElfSymbolsTest, NamesLocalFunctionsFromTheFileAndExportsFromMemory) {
    struct Case {
        const char* what;
        uint64_t pc;
        const char* name;
    };
    const uint64_t local = reinterpret_cast<uint64_t>(&local_function_for_lookup);
    const uint64_t libc = reinterpret_cast<uint64_t>(&getppid);
    for (const Case& c :
         {Case{"local function start", local, "_ZN12_GLOBAL__N_125local_function_for_lookupEi"},
          Case{"inside the local function", local + 4, "_ZN12_GLOBAL__N_125local_function_for_lookupEi"},
          Case{"a C library export", libc, nullptr}}) {
        SCOPED_TRACE(c.what);
        FoundSymbol found;
        ASSERT_EQ(lookup(c.pc, &found), RVCRASH_ESUCCESS);
        EXPECT_EQ(found.calls, 1);
        if (c.name) {
            EXPECT_EQ(found.name, c.name);
            EXPECT_EQ(found.start, local);
        } else {
            EXPECT_NE(found.name.find("getppid"), std::string::npos) << found.name;
            EXPECT_EQ(found.start, libc);
        }
    }
}

TEST(ElfSymbolsTest, AnAddressPastASymbolsEndIsNotGivenItsName) {
    // The padding or the next function after a function's last byte must not carry its name:
    // find the first address whose lookup names something else or nothing.
    const uint64_t local = reinterpret_cast<uint64_t>(&local_function_for_lookup);
    FoundSymbol first;
    ASSERT_EQ(lookup(local, &first), RVCRASH_ESUCCESS);
    uint64_t pc = local;
    FoundSymbol found = first;
    int err = RVCRASH_ESUCCESS;
    while (err == RVCRASH_ESUCCESS && found.start == local && pc - local < 4096) {
        ++pc;
        found = FoundSymbol{};
        err = lookup(pc, &found);
    }
    ASSERT_LT(pc - local, 4096u);
    EXPECT_TRUE(err == RVCRASH_ENOTFOUND || found.start == pc)
        << "0x" << std::hex << pc << " named " << found.name;
}

TEST(ElfSymbolsTest, StrategyWithoutTheSymbolTableNamesNothing) {
    FoundSymbol found;
    EXPECT_EQ(lookup(reinterpret_cast<uint64_t>(&local_function_for_lookup), &found,
                     RVCRASH_ASYNC_SYMBOL_STRATEGY_NONE),
              RVCRASH_ENOTFOUND);
    EXPECT_EQ(lookup(reinterpret_cast<uint64_t>(&local_function_for_lookup), &found,
                     RVCRASH_ASYNC_SYMBOL_STRATEGY_OBJC),
              RVCRASH_ENOTFOUND);
    EXPECT_EQ(found.calls, 0);
}

namespace {

__attribute__((noinline)) int second_local_function_for_lookup(int x) {
    asm volatile("" ::: "memory");
    return x * 5 + 2;
}

struct Named {
    std::vector<std::string> names;
    std::vector<uint64_t> starts;
    std::vector<int> calls;
};

void recordAt(size_t index, uint64_t start, const char* name, void* context) {
    auto* named = static_cast<Named*>(context);
    named->names[index] = name;
    named->starts[index] = start;
    ++named->calls[index];
}

} // namespace

// A report names all frames of an image in one pass: every address gets what a lookup of its own
// gives, names shared by several addresses, the start of a function and an address inside
// another's range alike, and nothing where one alone finds nothing.
TEST(ElfSymbolsTest, ABatchNamesEachAddressAsALookupOfItsOwn) {
    const uint64_t first = reinterpret_cast<uint64_t>(&local_function_for_lookup);
    const uint64_t second = reinterpret_cast<uint64_t>(&second_local_function_for_lookup);
    std::vector<uint64_t> pcs = {first, first + 1, first + 4, second, second + 2};
    // Past the first function's end, until a lookup names something else or nothing.
    FoundSymbol inFirst;
    ASSERT_EQ(lookup(first, &inFirst), RVCRASH_ESUCCESS);
    for (uint64_t pc = first + 1; pc < first + 4096; ++pc) {
        FoundSymbol f;
        if (lookup(pc, &f) != RVCRASH_ESUCCESS || f.start != inFirst.start) {
            pcs.push_back(pc);
            break;
        }
    }
    std::sort(pcs.begin(), pcs.end());
    pcs.erase(std::unique(pcs.begin(), pcs.end()), pcs.end());

    rvcrash_async_image_list* images = rvcrash_async_image_list_shared();
    rvcrash_async_image_list_refresh(images);
    rvcrash_async_image_list_set_reading(images, true);
    const rvcrash_async_image* image = rvcrash_async_image_list_find(images, first);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(rvcrash_async_image_list_find(images, second), image) << "both functions in this program";
    Named named{std::vector<std::string>(pcs.size()), std::vector<uint64_t>(pcs.size()),
                std::vector<int>(pcs.size())};
    const int err = rvcrash_async_elf_find_symbols_by_pc(image, pcs.data(), pcs.size(), recordAt, &named);
    rvcrash_async_image_list_set_reading(images, false);
    ASSERT_EQ(err, RVCRASH_ESUCCESS);
    for (size_t i = 0; i < pcs.size(); ++i) {
        SCOPED_TRACE(pcs[i]);
        FoundSymbol alone;
        const bool found = lookup(pcs[i], &alone) == RVCRASH_ESUCCESS;
        EXPECT_EQ(named.calls[i], found ? 1 : 0);
        EXPECT_EQ(named.names[i], alone.name);
        EXPECT_EQ(named.starts[i], alone.start);
    }
    const size_t atFirst = static_cast<size_t>(std::find(pcs.begin(), pcs.end(), first) - pcs.begin());
    EXPECT_EQ(named.names[atFirst], "_ZN12_GLOBAL__N_125local_function_for_lookupEi");
}
