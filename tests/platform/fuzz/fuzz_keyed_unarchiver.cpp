// Any bytes given to the keyed unarchiver end in a value or an error: never a crash, a hang
// or a read out of bounds. Archives that decode must archive again and decode to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/Error.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    plat::Error error;
    auto value = plat::KeyedUnarchiver::unarchiveObjectWithData(bytes, &error);
    if (!value)
        return 0;
    auto again = plat::KeyedArchiver::archivedData(*value);
    if (!again)
        return 0; // a "$class" that decoded from a foreign archive may not archive
    auto back = plat::KeyedUnarchiver::unarchiveObjectWithData(*again);
    if (!back || *back != *value)
        std::abort();
    return 0;
}
