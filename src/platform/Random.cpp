#include "platform/Random.h"

#include <mutex>

namespace plat {
namespace {

// The additive feedback generator behind glibc's random() (TYPE_3: x[i] = x[i-3] + x[i-31]),
// kept here so the sequence does not depend on the C library or on other callers of random().
struct State {
    std::mutex mutex;
    int32_t table[31]{};
    int front = 3;
    int rear = 0;

    void seed(uint32_t s) {
        if (s == 0)
            s = 1;
        table[0] = static_cast<int32_t>(s);
        for (int i = 1; i < 31; ++i) {
            // 16807 * x mod (2^31 - 1), by Schrage's method, as the C library seeds.
            const int32_t hi = table[i - 1] / 127773;
            const int32_t lo = table[i - 1] % 127773;
            int32_t word = 16807 * lo - 2836 * hi;
            if (word < 0)
                word += 2147483647;
            table[i] = word;
        }
        front = 3;
        rear = 0;
        for (int i = 0; i < 310; ++i)
            step();
    }

    long step() {
        const uint32_t sum = static_cast<uint32_t>(table[front]) + static_cast<uint32_t>(table[rear]);
        table[front] = static_cast<int32_t>(sum);
        const long result = static_cast<long>(sum >> 1);
        if (++front >= 31)
            front = 0;
        if (++rear >= 31)
            rear = 0;
        return result;
    }

    State() { seed(1); }
};

State& state() {
    static State s;
    return s;
}

} // namespace

void Random::seed(uint32_t seed) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.seed(seed);
}

long Random::next() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.step();
}

double Random::unit() {
    return static_cast<double>(next()) * (1.0 / 2147483648.0);
}

} // namespace plat
