// Small pieces the core tests share.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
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

// Random draws fixed by this file for a given engine. std::mt19937's sequence is
// specified, but the standard distributions are not: libc++ and libstdc++ draw
// different values from the same engine, and a test built by one would see other
// inputs than when built by the other.
template <class R>
std::uint64_t draw64(R& rng) {
    if constexpr (R::max() - R::min() == 0xffffffffu) {
        const std::uint64_t hi = rng() - R::min();
        return hi << 32 | (rng() - R::min());
    } else {
        return rng() - R::min();
    }
}

// Uniform on [0, 1), 53 random bits.
template <class R>
double unit_draw(R& rng) {
    return static_cast<double>(draw64(rng) >> 11) * 0x1p-53;
}

// Normal(mean, sd) by Marsaglia's polar method, in double, then rounded to T.
template <class T = double>
class Normal {
public:
    explicit Normal(T mean = T(0), T sd = T(1)) : mean_(static_cast<double>(mean)), sd_(static_cast<double>(sd)) {}
    template <class R>
    T operator()(R& rng) {
        if (has_spare_) {
            has_spare_ = false;
            return static_cast<T>(mean_ + sd_ * spare_);
        }
        double u, v, s;
        do {
            u = 2.0 * unit_draw(rng) - 1.0;
            v = 2.0 * unit_draw(rng) - 1.0;
            s = u * u + v * v;
        } while (s >= 1.0 || s == 0.0);
        const double f = std::sqrt(-2.0 * std::log(s) / s);
        spare_ = v * f;
        has_spare_ = true;
        return static_cast<T>(mean_ + sd_ * (u * f));
    }

private:
    double mean_, sd_;
    double spare_ = 0.0;
    bool has_spare_ = false;
};

// Uniform on [lo, hi).
template <class T = double>
class UniformReal {
public:
    explicit UniformReal(T lo = T(0), T hi = T(1)) : lo_(static_cast<double>(lo)), hi_(static_cast<double>(hi)) {}
    template <class R>
    T operator()(R& rng) {
        return static_cast<T>(lo_ + (hi_ - lo_) * unit_draw(rng));
    }

private:
    double lo_, hi_;
};

// Uniform on the integers lo ... hi (a modulo's bias is immaterial to the tests).
template <class I = int>
class UniformInt {
public:
    UniformInt(I lo, I hi) : lo_(lo), span_(static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) + 1) {}
    template <class R>
    I operator()(R& rng) {
        const std::uint64_t d = draw64(rng);
        return static_cast<I>(static_cast<std::uint64_t>(lo_) + (span_ == 0 ? d : d % span_));
    }

private:
    I lo_;
    std::uint64_t span_;
};

// n normally distributed values (float unless asked) of standard deviation `scale`, the
// same for a seed.
template <class T = float>
std::vector<T> gaussian(std::size_t n, std::uint32_t seed, T scale = T(1)) {
    std::mt19937 rng(seed);
    Normal<T> d(T(0), scale);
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
