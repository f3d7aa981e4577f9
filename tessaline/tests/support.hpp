// Small pieces the core tests share.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace tessaline::test {

// Calls f.template operator()<Counts[i]>() for every entry of the constexpr
// array Counts: one run of a test per instantiated channel count.
template <const auto& Counts, class F>
void for_each_count(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f.template operator()<Counts[I]>(), ...);
    }(std::make_index_sequence<Counts.size()>{});
}

// A float's bits, so that "identical" means identical: NaN payloads and -0 included.
inline std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// n normally distributed floats of standard deviation `scale`, the same for a seed.
inline std::vector<float> gaussian(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> x(n);
    for (float& v : x) v = d(rng);
    return x;
}

}  // namespace tessaline::test
