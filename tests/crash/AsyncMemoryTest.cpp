/*
 * Checks the crash reporter's memory primitives on memory whose readability the test controls. The
 * fixture maps readable pages followed by a protected one, and its tests read that range through
 * the library with their own process as the task. One of them covers direct copies, the other the
 * memory object that holds a private copy of a range; the remaining tests run address arithmetic
 * and the small C library replacements on plain values. The switch that forces pipe reads is
 * shared by the whole process, so the fixture resets it after each test.
 */
#include "crash/AsyncMemory.h"
#include "crash/AsyncMemoryInternal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace crash {
namespace {

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Three pages whose last one cannot be read.
class ThreePages : public testing::Test {
protected:
    void SetUp() override {
        base = static_cast<uint8_t*>(
            mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(base, MAP_FAILED);
        // Neighbouring bytes differ by 7 modulo 256 and the pattern repeats only after 256 bytes,
        // so a copy shifted by a few bytes compares unequal.
        for (size_t i = 0; i < 3 * kPage; ++i)
            base[i] = static_cast<uint8_t>(i * 7);
        // Must follow the fill, because the loop above also writes to the last page.
        ASSERT_EQ(mprotect(base + 2 * kPage, kPage, PROT_NONE), 0);
    }
    void TearDown() override {
        // Runs even if an assertion ended the test during the pipe pass, so the next test starts
        // with pipe reads off.
        rvcrash_async_memory_force_pipe_reads(false);
        munmap(base, 3 * kPage);
    }
    uint64_t at(size_t offset) const { return reinterpret_cast<uint64_t>(base + offset); }
    uint8_t* base = nullptr;
};

TEST_F(ThreePages, CheckedReadsReportUnreadableAndWrappingRangesThroughEitherMechanism) {
    for (bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "pipe" : "process_vm_readv");
        rvcrash_async_memory_force_pipe_reads(pipe);
        const rvcrash_async_task_t self = rvcrash_async_task_self();

        std::vector<uint8_t> out(kPage + 16);
        // With 4096-byte pages this copies 4112 bytes, from offset 2056 to 6168: longer than a
        // page and across a page boundary, yet still short of the unreadable page.
        ASSERT_EQ(rvcrash_async_task_memcpy(self, at(kPage / 2), 8, out.data(), out.size()),
                  RVCRASH_ESUCCESS);
        EXPECT_EQ(std::memcmp(out.data(), base + kPage / 2 + 8, out.size()), 0);

        struct Case {
            const char* what;
            uint64_t address;
            int64_t offset;
            size_t length;
            rvcrash_error_t expected;
        };
        // UINT64_MAX - 4 plus 8 would wrap round to 3, and 4 - 8 falls below zero. In the last
        // case the start is valid, but only five addresses remain for eight bytes. Ranges that
        // wrap give RVCRASH_ENOMEM, while ranges that exist as numbers but cannot be read give
        // RVCRASH_ENOTFOUND.
        for (const Case& c :
             {Case{"unreadable page", at(2 * kPage), 0, 8, RVCRASH_ENOTFOUND},
              Case{"range running into the unreadable page", at(2 * kPage - 4), 0, 8, RVCRASH_ENOTFOUND},
              Case{"page zero", 0, 16, 8, RVCRASH_ENOTFOUND},
              Case{"offset wraps", UINT64_MAX - 4, 8, 1, RVCRASH_ENOMEM},
              Case{"negative offset wraps", 4, -8, 1, RVCRASH_ENOMEM},
              Case{"end wraps", UINT64_MAX - 4, 0, 8, RVCRASH_ENOMEM}}) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(rvcrash_async_task_memcpy(self, c.address, c.offset, out.data(), c.length), c.expected);
        }

        uint32_t value32 = 0;
        uint64_t value64 = 0;
        uint32_t expected32;
        std::memcpy(&expected32, base + 100, 4);
        ASSERT_EQ(
            rvcrash_async_task_read_uint32(self, rvcrash_async_byteorder_swapped(), at(96), 4, &value32),
            RVCRASH_ESUCCESS);
        // The offset of 4 is added to at(96), so the word read is the one at base + 100, with its
        // bytes reversed.
        EXPECT_EQ(value32, __builtin_bswap32(expected32));
        EXPECT_EQ(rvcrash_async_task_read_uint64(self, rvcrash_async_byteorder_direct(), at(3 * kPage - 4), 0,
                                                 &value64),
                  RVCRASH_ENOTFOUND);
    }
}

TEST_F(ThreePages, AMappingKeepsTheReadablePrefixUnlessTheWholeRangeIsRequired) {
    const rvcrash_async_task_t self = rvcrash_async_task_self();
    rvcrash_async_mobject mobj;
    // From the middle of the first page to the middle of the unreadable third.
    ASSERT_EQ(rvcrash_async_mobject_init(&mobj, self, at(kPage / 2), 2 * kPage, false), RVCRASH_ESUCCESS);
    EXPECT_EQ(rvcrash_async_mobject_base_address(&mobj), at(kPage / 2));
    // With 4096-byte pages, 8192 bytes are requested from offset 2048 and the unreadable page
    // starts at 8192, so 6144 bytes remain. The field vm_length still holds the requested size.
    EXPECT_EQ(rvcrash_async_mobject_length(&mobj), kPage + kPage / 2);
    EXPECT_EQ(mobj.vm_length, 2 * kPage);

    uint8_t byte = 0;
    uint32_t word = 0;
    EXPECT_EQ(rvcrash_async_mobject_read_uint8(&mobj, at(2 * kPage - 1), 0, &byte), RVCRASH_ESUCCESS);
    EXPECT_EQ(byte, base[2 * kPage - 1]);
    EXPECT_EQ(rvcrash_async_mobject_read_uint32(&mobj, rvcrash_async_byteorder_direct(), at(2 * kPage - 8), 4,
                                                &word),
              RVCRASH_ESUCCESS);
    EXPECT_EQ(std::memcmp(&word, base + 2 * kPage - 4, 4), 0);
    struct Case {
        const char* what;
        uint64_t address;
        int64_t offset;
    };
    // The first case has two of its four bytes inside the copy. In the third, at(kPage) + kPage is
    // exactly the first address behind it.
    for (const Case& c : {Case{"last word crosses the end", at(2 * kPage - 2), 0},
                          Case{"before the first requested byte", at(kPage / 2 - 1), 0},
                          Case{"offset past the end", at(kPage), static_cast<int64_t>(kPage)},
                          Case{"offset wraps the address space", at(kPage), INT64_MAX},
                          Case{"negative offset below the start", at(kPage / 2), -1}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rvcrash_async_mobject_read_uint32(&mobj, rvcrash_async_byteorder_direct(), c.address,
                                                    c.offset, &word),
                  RVCRASH_EINVAL);
    }
    // The address alone lies before the copy; what counts is the sum of address and offset.
    EXPECT_EQ(rvcrash_async_mobject_read_uint8(&mobj, at(kPage / 2 - 8), 8, &byte), RVCRASH_ESUCCESS);
    EXPECT_EQ(byte, base[kPage / 2]);
    const auto local =
        reinterpret_cast<uintptr_t>(rvcrash_async_mobject_remap_address(&mobj, at(kPage), 0, 16));
    ASSERT_NE(local, 0u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(local), base + kPage, 16), 0);
    // The pointer stands for at(kPage) and the copy ends at 2 * kPage, so exactly kPage bytes
    // follow it and one more is refused. The last two checks use sums too large for any range.
    EXPECT_TRUE(rvcrash_async_mobject_verify_local_pointer(&mobj, local, 0, kPage));
    EXPECT_FALSE(rvcrash_async_mobject_verify_local_pointer(&mobj, local, 0, kPage + 1));
    EXPECT_FALSE(rvcrash_async_mobject_verify_local_pointer(&mobj, local, INT64_MAX, 1));
    EXPECT_FALSE(rvcrash_async_mobject_verify_local_pointer(&mobj, UINTPTR_MAX - 2, 0, 8));

    // The object is a copy: later changes of the task's memory do not show through.
    base[kPage] ^= 0xff;
    EXPECT_EQ(rvcrash_async_mobject_read_uint8(&mobj, at(kPage), 0, &byte), RVCRASH_ESUCCESS);
    // Flipping the changed byte once more gives the value it had when the object was initialised.
    EXPECT_EQ(byte, static_cast<uint8_t>(base[kPage] ^ 0xff));
    rvcrash_async_mobject_free(&mobj);
    EXPECT_EQ(rvcrash_async_mobject_length(&mobj), 0u);

    rvcrash_async_mobject whole;
    // Requiring the whole range turns the unreadable tail into a failure. The next call fails
    // without that demand, because not even its first byte can be read and no prefix is left to
    // keep.
    EXPECT_EQ(rvcrash_async_mobject_init(&whole, self, at(0), 3 * kPage, true), RVCRASH_ENOMEM);
    EXPECT_EQ(rvcrash_async_mobject_init(&whole, self, at(2 * kPage), 16, false), RVCRASH_ENOMEM);
    EXPECT_EQ(rvcrash_async_mobject_init(&whole, self, UINT64_MAX - 8, 16, false), RVCRASH_EINVAL);
    // Ends exactly at the last readable byte. The unaligned start must not round the reported
    // length to whole pages.
    ASSERT_EQ(rvcrash_async_mobject_init(&whole, self, at(8), 2 * kPage - 8, true), RVCRASH_ESUCCESS);
    EXPECT_EQ(rvcrash_async_mobject_length(&whole), 2 * kPage - 8);
    rvcrash_async_mobject_free(&whole);
}

TEST(AsyncMemoryTest, OffsetsApplyWithoutWrapping) {
    struct Case {
        uint64_t address;
        int64_t offset;
        bool ok;
        uint64_t sum;
    };
    // INT64_MIN has no positive counterpart in int64_t, so it tests how the magnitude of a
    // negative offset is formed: UINT64_MAX - 2^63 is 2^63 - 1. The sum in the failing rows is a
    // filler and is not compared.
    for (const Case& c :
         {Case{100, -100, true, 0}, Case{100, -101, false, 0}, Case{UINT64_MAX - 1, 1, true, UINT64_MAX},
          Case{UINT64_MAX, 1, false, 0}, Case{UINT64_MAX, INT64_MIN, true, UINT64_MAX - (1ULL << 63)},
          Case{0, INT64_MIN, false, 0}}) {
        SCOPED_TRACE(testing::Message() << c.address << " + " << c.offset);
        uint64_t sum = 0;
        EXPECT_EQ(rvcrash_async_address_apply_offset(c.address, c.offset, &sum), c.ok);
        if (c.ok) {
            EXPECT_EQ(sum, c.sum);
        }
    }
}

TEST(AsyncMemoryTest, LibraryRoutinesBehaveLikeTheStandardOnes) {
    struct Case {
        const char* a;
        const char* b;
        size_t n;
    };
    // The byte 0xff must rank above 0x01, which holds only if characters compare as unsigned. The
    // length of 100 checks that comparison stops at the terminator.
    for (const Case& c : {Case{"abc", "abd", 3}, Case{"abc", "abd", 2}, Case{"ab", "abc", 5},
                          Case{"b\xff", "b\x01", 2}, Case{"same", "same", 100}, Case{"x", "y", 0}}) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b << " n=" << c.n);
        int ours = rvcrash_async_strncmp(c.a, c.b, c.n);
        int theirs = std::strncmp(c.a, c.b, c.n);
        // The standard fixes only the sign of the result, so the values themselves are not
        // compared.
        EXPECT_EQ(ours < 0, theirs < 0);
        EXPECT_EQ(ours == 0, theirs == 0);
    }
    char buffer[8] = "abcdefg";
    rvcrash_async_memset(buffer, 'x', 0);
    EXPECT_STREQ(buffer, "abcdefg");
    rvcrash_async_memset(buffer + 1, 'x', 3);
    EXPECT_STREQ(buffer, "axxxefg");
    rvcrash_async_memcpy(buffer, "12", 2);
    EXPECT_STREQ(buffer, "12xxefg");
}

} // namespace
} // namespace crash
