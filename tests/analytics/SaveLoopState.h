#pragma once
// The states the save-loop child writes into every persistent map: state k holds the counter k
// and a payload made from k, large enough that a kill often lands inside a write. A file that
// holds anything else (a mix of two states, a cut-off payload, an empty map) was never saved.
#include <string>

#include "platform/Value.h"

namespace savelooptest {

inline constexpr const char* kApiKey = "SAVE-LOOP";

inline std::string payloadFor(long k) {
    std::string p;
    p.reserve(4096);
    for (long i = 0; p.size() < 4000; ++i)
        p += std::to_string(k * 31 + i) + ",";
    return p;
}

inline plat::Value stateFor(long k) {
    return {
        {"counter", k}, {"payload", payloadFor(k)}, {"blob", plat::makeData(payloadFor(k + 1).data(), 512)}};
}

inline bool isSavedState(const plat::Value& v) {
    if (!v.is_object() || !v.contains("counter") || !v["counter"].is_number_integer())
        return false;
    return v == stateFor(v["counter"].get<long>());
}

} // namespace savelooptest
