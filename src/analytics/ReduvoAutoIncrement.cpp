/*
 * Hands out consecutive numbers per kind and converts them to and from a keyed archive, so a
 * decoded set goes on from the last number given. One shared set sits behind an atomically swapped
 * pointer: instance() reads it, setWatchInstance() replaces it. Each set guards its map with its
 * own mutex, taken for counting, resetting and encoding. Decoding builds a fresh set and leaves
 * installing it to the caller.
 */
#include "analytics/ReduvoAutoIncrement.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "analytics/RecordCoding.h"
#include "platform/Error.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace analytics {
namespace {

std::shared_ptr<ReduvoAutoIncrement>& shared() {
    static std::shared_ptr<ReduvoAutoIncrement> counters = std::make_shared<ReduvoAutoIncrement>();
    return counters;
}

} // namespace

ReduvoAutoIncrement& ReduvoAutoIncrement::instance() {
    return *std::atomic_load(&shared());
}

void ReduvoAutoIncrement::setWatchInstance(std::shared_ptr<ReduvoAutoIncrement> counters) {
    // Refusing null keeps the shared pointer filled, so instance() can dereference it without a
    // test.
    if (!counters)
        return;
    // instance() hands out a plain reference: the counters it replaces stay alive for a caller
    // still using them (a watch session installs counters once or twice per process).
    static std::mutex retiredMutex;
    static std::vector<std::shared_ptr<ReduvoAutoIncrement>> retired;
    std::shared_ptr<ReduvoAutoIncrement> old = std::atomic_exchange(&shared(), std::move(counters));
    std::lock_guard<std::mutex> lock(retiredMutex);
    retired.push_back(std::move(old));
}

int32_t ReduvoAutoIncrement::nextCountFor(int32_t kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A kind not yet in the map is inserted as 0, so its first number is 1; a stored 4 gives 5.
    int32_t& last = counters[kind];
    // Wraps like the 32-bit value it is, without the undefined overflow.
    last = static_cast<int32_t>(static_cast<uint32_t>(last) + 1u);
    return last;
}

void ReduvoAutoIncrement::resetAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    counters.clear();
}

plat::Value ReduvoAutoIncrement::encodeWithCoder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    plat::Value map = plat::Value::object();
    // Keys become decimal text: counters 1 → 4 and 2 → 9 are archived under "1" and "2".
    for (const auto& [kind, last] : counters)
        map[std::to_string(kind)] = last;
    return plat::Value{{plat::kClassTag, kClassName}, {kCountersKey, std::move(map)}};
}

std::shared_ptr<ReduvoAutoIncrement> ReduvoAutoIncrement::initWithCoder(const plat::Value& archive,
                                                                        plat::Error* error) {
    coding::Reader reader(archive, kClassName, error);
    const plat::Value* map = reader.dictionary(kCountersKey, true);
    if (!reader.ok())
        return nullptr;
    auto result = std::make_shared<ReduvoAutoIncrement>();
    for (const auto& [key, value] : map->items()) {
        char* end = nullptr;
        const long kind = std::strtol(key.c_str(), &end, 10);
        // The number must span the whole key: "2" passes, while "2x" stops at the x and fails the
        // entire archive, as an empty key does.
        if (key.empty() || *end != '\0' || kind < INT32_MIN || kind > INT32_MAX ||
            !value.is_number_integer() || value.get<int64_t>() < INT32_MIN ||
            value.get<int64_t>() > INT32_MAX) {
            reader.fail(std::string("counter '") + key + "' is not a number of a kind");
            return nullptr;
        }
        result->counters[static_cast<int32_t>(kind)] = value.get<int32_t>();
    }
    return result;
}

} // namespace analytics
