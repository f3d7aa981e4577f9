// Small pieces the core tests share.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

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

}  // namespace tessaline::test
