#pragma once
// The random stream of the property tests: reproducible on every platform,
// unlike the distributions of <random>, so that a seed replays the same
// performance everywhere.

#include <cstdint>

namespace support {

struct Rng {
    std::uint64_t state;

    explicit Rng(std::uint64_t seed)
        : state(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. n-1
    std::int32_t below(std::int32_t n) {
        return n <= 1 ? 0 : static_cast<std::int32_t>(next() % static_cast<std::uint64_t>(n));
    }
    std::int32_t range(std::int32_t lo, std::int32_t hi) { return lo + below(hi - lo + 1); }
    bool chance(std::int32_t per_mille) { return below(1000) < per_mille; }
};

} // namespace support
