// Checks of a binary list ("bplist00") before libplist walks it: libplist follows its offsets
// and object references without enough checks, and expands shared objects into copies.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/detail/PlistInternal.h"

namespace plat::plist {
namespace {

// Shared objects in a binary list are expanded into copies: cap what a small file may become.
constexpr uint64_t kMaxExpandedObjects = 2'000'000;
// 128 shifted left by 20 is 134,217,728 bytes. The total covers string and data contents, not the
// nodes libplist allocates around them.
constexpr uint64_t kMaxExpandedBytes = 128ull << 20;

// Walks the object graph from the top object, without building anything. check() runs
// checkTrailer() first because visit() relies on the sizes, offsets and info_ it has validated.
// The first failure stores its reason and ends the whole walk, so one checker serves one input.
class BinaryChecker {
public:
    BinaryChecker(const uint8_t* data, size_t size) : d_(data), n_(size) {}

    bool check(std::string& why) {
        if (!checkTrailer() || !visit(top_, 0)) {
            why = why_;
            return false;
        }
        return true;
    }

private:
    // What one finished visit learned about an object, kept so that a shared object is walked once
    // but counted at each reference.
    struct Info {
        uint8_t state = 0; // 0 unseen, 1 being visited, 2 done
        // Levels below this object: 0 for a leaf, otherwise one more than its tallest child.
        uint16_t height = 0;
        // Nodes after expansion, this one included; a child referenced twice counts twice.
        uint64_t objects = 0;
        uint64_t bytes = 0;
    };

    bool fail(std::string why) {
        why_ = std::move(why);
        return false;
    }

    // Big-endian, as binary lists store numbers: the bytes 01 02 give 258. There is no bounds
    // check here, so callers must first prove that `size` bytes lie at `pos`, and `size` must not
    // exceed 8.
    uint64_t readBE(uint64_t pos, unsigned size) const {
        uint64_t v = 0;
        for (unsigned i = 0; i < size; ++i)
            v = (v << 8) | d_[pos + i];
        return v;
    }

    bool checkTrailer() {
        // An 8-byte header, at least one object byte and the 32-byte trailer. Without this, n_ -
        // 32 below could wrap around.
        if (n_ < 8 + 1 + 32)
            return fail("binary list of " + std::to_string(n_) + " bytes is too short");
        const uint64_t t = n_ - 32;
        offSize_ = d_[t + 6];
        refSize_ = d_[t + 7];
        count_ = readBE(t + 8, 8);
        top_ = readBE(t + 16, 8);
        table_ = readBE(t + 24, 8);
        if (offSize_ < 1 || offSize_ > 8 || refSize_ < 1 || refSize_ > 8)
            return fail("binary list has offset size " + std::to_string(offSize_) + " and reference size " +
                        std::to_string(refSize_));
        if (count_ == 0)
            return fail("binary list holds no objects");
        if (top_ >= count_)
            return fail("top object " + std::to_string(top_) + " of " + std::to_string(count_));
        // The table must start after the header and one object byte, and end before the trailer.
        // Dividing avoids the overflow that count_ * offSize_ could have: a table at 100, a
        // trailer at 200 and 2-byte offsets allow 50 entries.
        if (table_ < 9 || table_ > t || count_ > (t - table_) / offSize_)
            return fail("offset table at " + std::to_string(table_) + " with " + std::to_string(count_) +
                        " entries does not fit in " + std::to_string(n_) + " bytes");
        // Every offset is checked here, even those of unreachable objects, so later code can read
        // the marker byte of any index below count_ without a further test.
        for (uint64_t i = 0; i < count_; ++i) {
            const uint64_t off = readBE(table_ + i * offSize_, offSize_);
            if (off < 8 || off >= table_)
                return fail("object " + std::to_string(i) + " at offset " + std::to_string(off) +
                            " lies outside the object area");
        }
        // count_ is now bounded by the file's size, so a forged count cannot demand a huge
        // allocation.
        info_.assign(count_, Info{});
        return true;
    }

    // Reads the length of a data, string, array or dictionary object at `off`, and where its
    // contents start. `unit` is the size of one element, to check that they fit.
    bool lengthOf(uint64_t off, uint64_t unit, uint64_t& length, uint64_t& start) {
        const unsigned info = d_[off] & 0x0F;
        // Short lengths sit in the marker itself: 0x53 is a string of 3 bytes starting at off + 1.
        // The value 0x0F says that an integer object with the length follows.
        if (info != 0x0F) {
            length = info;
            start = off + 1;
        } else {
            if (off + 2 > table_)
                return fail("object at " + std::to_string(off) + " is cut short");
            const uint8_t m = d_[off + 1];
            if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3)
                return fail("object at " + std::to_string(off) + " has a bad length marker");
            // The low bits are a power of two: 5F 11 01 00 has a 2-byte length, 256, and its
            // contents start at off + 4.
            const unsigned size = 1u << (m & 0x0F);
            if (off + 2 + size > table_)
                return fail("object at " + std::to_string(off) + " is cut short");
            length = readBE(off + 2, size);
            start = off + 2 + size;
        }
        // The length may be any 64-bit number, so it is compared by division; length * unit could
        // wrap and seem to fit.
        if (length > (table_ - start) / unit)
            return fail("object at " + std::to_string(off) + " claims " + std::to_string(length) +
                        " elements, more than the file holds");
        return true;
    }

    bool visitChild(uint64_t ref, unsigned depth, Info& parent) {
        if (ref >= count_)
            return fail("reference to object " + std::to_string(ref) + " of " + std::to_string(count_));
        if (!visit(ref, depth))
            return false;
        const Info& child = info_[ref];
        // A finished object is not walked again, so its own depth test ran only where it was first
        // met. Its height stands in for that walk: with height 4, a new reference at depth
        // kMaxDepth - 3 would put its lowest leaf at kMaxDepth + 1.
        if (depth + child.height > kMaxDepth)
            return fail("nested deeper than " + std::to_string(kMaxDepth));
        parent.height = std::max<uint16_t>(parent.height, static_cast<uint16_t>(child.height + 1));
        parent.objects += child.objects;
        parent.bytes += child.bytes;
        // Tested after each child, so the sums stay small enough not to overflow. Twenty nested
        // arrays, each holding the next one twice around a single leaf, would come to 2,097,151
        // objects from a tiny file.
        if (parent.objects > kMaxExpandedObjects || parent.bytes > kMaxExpandedBytes)
            return fail("shared objects expand beyond " + std::to_string(kMaxExpandedObjects) +
                        " objects or " + std::to_string(kMaxExpandedBytes >> 20) + " MiB");
        return true;
    }

    bool visit(uint64_t index, unsigned depth) {
        if (depth > kMaxDepth)
            return fail("nested deeper than " + std::to_string(kMaxDepth));
        Info& self = info_[index];
        if (self.state == 2)
            return true;
        // Still on the current path, so this reference closes a cycle, which expansion could never
        // finish.
        if (self.state == 1)
            return fail("object " + std::to_string(index) + " contains itself");
        self.state = 1;
        self.objects = 1;
        const uint64_t off = readBE(table_ + index * offSize_, offSize_);
        const uint8_t marker = d_[off];
        const unsigned type = marker >> 4, info = marker & 0x0F;
        // Tests that `size` bytes after the marker stay inside the object area; off < table_ keeps
        // the subtraction from wrapping.
        auto fits = [&](uint64_t size) {
            return size <= table_ - off - 1 ? true
                                            : fail("object at " + std::to_string(off) + " is cut short");
        };
        uint64_t length = 0, start = 0;
        switch (type) {
        case 0x0:
            if (info != 0x8 && info != 0x9)
                return fail("unsupported object marker " + std::to_string(marker));
            break;
        case 0x1: {
            if (info > 4)
                return fail("integer of " + std::to_string(1u << info) + " bytes");
            if (!fits(1u << info))
                return false;
            // A 16-byte integer passes only if its upper half is zero, leaving a value that fits
            // in uint64_t.
            if (info == 4 && readBE(off + 1, 8) != 0)
                return fail("integer beyond 64 bits");
            break;
        }
        case 0x2:
            if (info != 2 && info != 3)
                return fail("real of " + std::to_string(1u << info) + " bytes");
            if (!fits(1u << info))
                return false;
            break;
        case 0x3:
            if (info != 3)
                return fail("unsupported object marker " + std::to_string(marker));
            if (!fits(8))
                return false;
            break;
        case 0x4:
            if (!lengthOf(off, 1, length, start))
                return false;
            self.bytes = length;
            break;
        case 0x5:
            if (!lengthOf(off, 1, length, start))
                return false;
            self.bytes = length;
            // libplist asserts (aborts) on a dictionary key with a NUL inside.
            if (std::memchr(d_ + start, 0, length))
                return fail("string with a NUL character");
            break;
        case 0x6: {
            if (!lengthOf(off, 2, length, start))
                return false;
            self.bytes = length * 3; // worst case once converted to UTF-8
            for (uint64_t i = 0; i < length; ++i) {
                const uint64_t u = readBE(start + 2 * i, 2);
                if (u == 0)
                    return fail("string with a NUL character");
                if (u >= 0xD800 && u <= 0xDBFF) {
                    // A high surrogate in the last unit gets 0 as its successor, which fails the
                    // range test. A proper pair such as D83D DE00 passes, and the extra ++i steps
                    // over its second half.
                    const uint64_t next = i + 1 < length ? readBE(start + 2 * (i + 1), 2) : 0;
                    if (next < 0xDC00 || next > 0xDFFF)
                        return fail("string with a lone surrogate");
                    ++i;
                } else if (u >= 0xDC00 && u <= 0xDFFF) {
                    return fail("string with a lone surrogate");
                }
            }
            break;
        }
        case 0x8:
            // The low bits hold the size less one: 0x80 has 1 byte, 0x87 has 8.
            if (info > 7)
                return fail("UID of more than 8 bytes");
            if (!fits(info + 1))
                return false;
            break;
        case 0xA: {
            if (!lengthOf(off, refSize_, length, start))
                return false;
            for (uint64_t i = 0; i < length; ++i)
                if (!visitChild(readBE(start + i * refSize_, refSize_), depth + 1, self))
                    return false;
            break;
        }
        case 0xD: {
            // Each entry takes two references, and all keys come before all values: with 2 entries
            // and 1-byte references, the keys are at start and start + 1, the values at start + 2
            // and start + 3.
            if (!lengthOf(off, 2ull * refSize_, length, start))
                return false;
            for (uint64_t i = 0; i < length; ++i) {
                const uint64_t key = readBE(start + i * refSize_, refSize_);
                // Checked before visitChild() does so, because the key's type is looked up through
                // the offset table first.
                if (key >= count_)
                    return fail("reference to object " + std::to_string(key));
                const unsigned keyType = d_[readBE(table_ + key * offSize_, offSize_)] >> 4;
                if (keyType != 0x5 && keyType != 0x6)
                    return fail("dictionary key that is not a string");
                if (!visitChild(key, depth + 1, self))
                    return false;
                if (!visitChild(readBE(start + (length + i) * refSize_, refSize_), depth + 1, self))
                    return false;
            }
            break;
        }
        default:
            return fail("unsupported object marker " + std::to_string(marker));
        }
        // `self` may not have moved: info_ is sized once, before any visit.
        self.state = 2;
        return true;
    }

    const uint8_t* d_;
    size_t n_;
    unsigned offSize_ = 0, refSize_ = 0;
    uint64_t count_ = 0, top_ = 0, table_ = 0;
    std::vector<Info> info_;
    std::string why_;
};

} // namespace

// Sets `why` only when it returns false. The checker points into `bytes` rather than copying it,
// so the string must stay unchanged during the call.
bool checkBinary(const std::string& bytes, std::string& why) {
    BinaryChecker checker(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return checker.check(why);
}

} // namespace plat::plist
