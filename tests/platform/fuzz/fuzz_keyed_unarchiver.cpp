// Any bytes given to the keyed unarchiver end in a value or an error: never a crash, a hang
// or a read out of bounds. What decodes must archive again and decode to the same value, so a
// store never turns a damaged file into a different valid one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/Error.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace {

// Value equality, with a NaN equal to itself.
bool same(const plat::Value& a, const plat::Value& b) {
    if (a.is_number_float() && b.is_number_float() && std::isnan(a.get<double>()) &&
        std::isnan(b.get<double>()))
        return true;
    if (a.type() != b.type() || a.size() != b.size())
        return a == b;
    if (a.is_array()) {
        for (size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i]))
                return false;
        return true;
    }
    if (a.is_object()) {
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !same(x.value(), y.value()))
                return false;
        return true;
    }
    return a == b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    plat::Error error;
    auto value = plat::KeyedUnarchiver::unarchiveObjectWithData(bytes, &error);
    if (!value)
        return 0;
    auto again = plat::KeyedArchiver::archivedData(*value, &error);
    if (!again)
        std::abort(); // decoded, yet refused by the archiver
    auto back = plat::KeyedUnarchiver::unarchiveObjectWithData(*again);
    if (!back || !same(*back, *value))
        std::abort();
    return 0;
}
