// Small pieces the core tests share.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "tessaline/src/isa.hpp"

namespace tessaline::test {

// The instruction sets this CPU runs, widest first: a kernel run under an
// IsaLimit at each of them must give the same bits.
inline std::vector<Isa> cpu_isas() {
    std::vector<Isa> isas;
    for (int i = static_cast<int>(cpu_isa()); i >= 0; --i) isas.push_back(static_cast<Isa>(i));
    return isas;
}

// For failure messages: " (at most <set>)".
inline std::string isa_name(Isa isa) {
    constexpr const char* names[] = {"base", "avx", "avx2", "avx512"};
    return std::string(" (at most ") + names[static_cast<int>(isa)] + ")";
}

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

// n normally distributed values (float unless asked) of standard deviation `scale`, the
// same for a seed.
template <class T = float>
std::vector<T> gaussian(std::size_t n, std::uint32_t seed, T scale = T(1)) {
    std::mt19937 rng(seed);
    std::normal_distribution<T> d(T(0), scale);
    std::vector<T> x(n);
    for (T& v : x) v = d(rng);
    return x;
}

// Calls f.template operator()<Counts[i]>() for the entry of Counts equal to `count`.
template <const auto& Counts, class F>
void with_count(std::size_t count, F&& f) {
    for_each_count<Counts>([&]<std::size_t N>() {
        if (N == count) f.template operator()<N>();
    });
}

// Channel counts of real montages, none of them a fixed count: BCI IV-2b, 10-20
// clinical, BCI IV-2a, a 64 cap less two, BioSemi 64 + 8 and 128 + 8 EXG.
inline constexpr std::array<std::size_t, 6> kMontages{3, 19, 22, 62, 72, 136};

// Channels first .. first + size - 1 of a stack of objects of a fixed count.
struct Group {
    std::size_t first;  // first channel of the group
    std::size_t size;   // channels in it
    std::size_t fixed;  // the fixed count that holds it
};

// The objects of fixed counts that a general variant of `channels` channels must
// match channel for channel: the smallest count of Counts that holds them all or,
// beyond the largest, as many of the largest as it takes, the last one part full.
template <const auto& Counts>
std::vector<Group> fixed_groups(std::size_t channels) {
    const std::size_t largest = Counts[Counts.size() - 1];
    if (channels <= largest) return {{0, channels, *std::find_if(Counts.begin(), Counts.end(), [&](std::size_t n) {
                                          return n >= channels;
                                      })}};
    std::vector<Group> groups;
    for (std::size_t first = 0; first < channels; first += largest)
        groups.push_back({first, std::min(largest, channels - first), largest});
    return groups;
}

// The group's channels of `rows` rows of `channels` values, each row widened to the
// group's fixed count with zeros.
template <class T>
std::vector<T> group_rows(const std::vector<T>& x, std::size_t channels, const Group& g) {
    const std::size_t rows = x.size() / channels;
    std::vector<T> out(rows * g.fixed, T{});
    for (std::size_t r = 0; r < rows; ++r)
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(r * channels + g.first), g.size,
                    out.begin() + static_cast<std::ptrdiff_t>(r * g.fixed));
    return out;
}

}  // namespace tessaline::test
