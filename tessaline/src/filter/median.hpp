// Sliding-window median of the last 3, 5 or 7 samples, for impulsive noise.
//
// Each median comes from a fixed compare-and-swap network (a sorting network of that
// size, of which only the middle output is kept), so there is no sorting routine and
// no data-dependent branch. The first W − 1 windows after construction or reset
// count zeros in place of the samples not yet seen.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "tessaline/src/filter/line.hpp"
#include "tessaline/src/fpenv.hpp"

namespace tessaline {

// The supported window sizes; there is no general variant.
inline constexpr std::array<std::size_t, 3> kMedianWindows{3, 5, 7};

// Samples appended to the line between two moves of its history to the front.
inline constexpr std::size_t kMedianBlock = 256;

namespace detail {

// Exchanges a and b when a > b. Written once for scalars and lanes, so a sample gets
// the same median whichever path computes it (NaN included: it never compares
// greater, so it stays where it is).
template <class V>
inline void compare_swap(V& a, V& b) {
    const auto swap = a > b;
    const V lo = swap ? b : a;
    const V hi = swap ? a : b;
    a = lo;
    b = hi;
}

// The middle of v[0..W) after a sorting network for W values; the exchanges that
// cannot reach the middle output are dropped by the compiler.
template <std::size_t W, class V>
inline V median_of(V* v) {
    if constexpr (W == 3) {
        compare_swap(v[0], v[2]);
        compare_swap(v[0], v[1]);
        compare_swap(v[1], v[2]);
    } else if constexpr (W == 5) {
        compare_swap(v[0], v[3]);
        compare_swap(v[1], v[4]);
        compare_swap(v[0], v[2]);
        compare_swap(v[1], v[3]);
        compare_swap(v[0], v[1]);
        compare_swap(v[2], v[4]);
        compare_swap(v[1], v[2]);
        compare_swap(v[3], v[4]);
        compare_swap(v[2], v[3]);
    } else {
        static_assert(W == 7, "networks exist for 3, 5 and 7 values");
        compare_swap(v[0], v[6]);
        compare_swap(v[2], v[3]);
        compare_swap(v[4], v[5]);
        compare_swap(v[0], v[2]);
        compare_swap(v[1], v[4]);
        compare_swap(v[3], v[6]);
        compare_swap(v[0], v[1]);
        compare_swap(v[2], v[5]);
        compare_swap(v[3], v[4]);
        compare_swap(v[1], v[2]);
        compare_swap(v[4], v[6]);
        compare_swap(v[2], v[3]);
        compare_swap(v[4], v[5]);
        compare_swap(v[1], v[2]);
        compare_swap(v[3], v[4]);
        compare_swap(v[5], v[6]);
    }
    return v[W / 2];
}

// out[i] = median of x[i − W + 1 .. i], for i in [0, m).
template <std::size_t W>
inline void median_run(const float* x, float* out, std::size_t m) {
    const float* first = x - (W - 1);  // oldest sample of output 0's window
    std::size_t i = 0;
    constexpr std::size_t kGroup = 4;  // vectors of outputs in flight: 16 outputs
    for (; i + 4 * kGroup <= m; i += 4 * kGroup) {
#pragma GCC unroll 4
        for (std::size_t k = 0; k < kGroup; ++k) {
            f32x4 v[W];
            for (std::size_t w = 0; w < W; ++w) v[w] = load4(first + i + 4 * k + w);
            store4(out + i + 4 * k, median_of<W>(v));
        }
    }
    for (; i < m; ++i) {
        float v[W];
        for (std::size_t w = 0; w < W; ++w) v[w] = first[i + w];
        out[i] = median_of<W>(v);
    }
}

}  // namespace detail

template <std::size_t W>
class MedianFilter {
    static_assert(W == 3 || W == 5 || W == 7, "window size must be 3, 5 or 7");

public:
    MedianFilter() : line_(W - 1) {}

    static constexpr std::size_t window_size() { return W; }

    // Filters n samples; the window carries over to the next call.
    void process(const float* in, float* out, std::size_t n) {
        FlushSubnormals guard;
        while (n != 0) {
            const std::size_t m = line_.append(in, n);
            detail::median_run<W>(line_.data() + (line_.end() - m), out, m);
            filled_ = std::min(W, filled_ + m);
            in += m;
            out += m;
            n -= m;
        }
    }

    // Samples seen since construction or reset, up to W.
    std::size_t filled() const { return filled_; }

    void reset() {
        line_.reset();
        filled_ = 0;
    }

private:
    SampleLine<W - 1 + kMedianBlock> line_;  // the last W − 1 samples, then the current call's
    std::size_t filled_ = 0;                 // samples seen, saturating at W
};

}  // namespace tessaline
