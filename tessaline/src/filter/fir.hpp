// Transversal (FIR) filter with caller-supplied taps, for streaming use.
//
// Output t is y = 0 + taps[0]·x[t] + taps[1]·x[t − 1] + … + taps[N − 1]·x[t − N + 1],
// summed in that order with each product and sum rounded to single precision;
// samples before the first one after construction or reset are zeros. Speed comes
// from computing several outputs at once, one per vector lane, each lane running
// that same sum: the order of no sum is changed.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include "tessaline/src/channels.hpp"
#include "tessaline/src/filter/line.hpp"
#include "tessaline/src/fpenv.hpp"

namespace tessaline {

// Tap counts with a fixed (inline-storage) instantiation; any other count uses the
// kDynamic one.
inline constexpr std::array<std::size_t, 4> kFirTaps{8, 16, 32, 64};

// Samples appended to the line between two moves of its history to the front.
inline constexpr std::size_t kFirBlock = 256;

// Values of line storage a filter of `taps` taps uses: the history and at least a
// block; a long filter takes a longer block so that moving its history stays a small
// share of the work.
constexpr std::size_t fir_line_capacity(std::size_t taps) { return taps - 1 + std::max(kFirBlock, taps); }

namespace detail {

// out[i] = Σ_j taps[j]·x[i − j] in order of j, for i in [0, m); x[−n + 1 .. −1] must
// hold the history.
inline void fir_run(const float* taps, std::size_t n, const float* x, float* out, std::size_t m) {
    constexpr std::size_t kGroup = 8;  // vectors of outputs in flight: 32 outputs
    std::size_t i = 0;
    for (; i + 4 * kGroup <= m; i += 4 * kGroup) {
        f32x4 acc[kGroup] = {};
        for (std::size_t j = 0; j < n; ++j) {
            const f32x4 t = splat4(taps[j]);
            const float* p = x + i - j;
#pragma GCC unroll 8
            for (std::size_t k = 0; k < kGroup; ++k) acc[k] = acc[k] + t * load4(p + 4 * k);
        }
#pragma GCC unroll 8
        for (std::size_t k = 0; k < kGroup; ++k) store4(out + i + 4 * k, acc[k]);
    }
    for (; i + 4 <= m; i += 4) {
        f32x4 acc = {};
        for (std::size_t j = 0; j < n; ++j) acc = acc + splat4(taps[j]) * load4(x + i - j);
        store4(out + i, acc);
    }
    for (; i < m; ++i) {
        float y = 0.0f;
        for (std::size_t j = 0; j < n; ++j) y = y + taps[j] * x[i - j];
        out[i] = y;
    }
}

}  // namespace detail

template <std::size_t N>
class FirFilter {
    static constexpr std::size_t kLine = N == kDynamic ? kDynamic : fir_line_capacity(N);

public:
    // `taps` holds N values, tap 0 (the newest sample's) first.
    explicit FirFilter(const float* taps) requires(N != kDynamic) : line_(N - 1) {
        static_assert(N >= 1);
        std::copy_n(taps, N, taps_.data());
    }
    // `taps` (the filter's n taps) is copied into `tap_storage` (n values); the
    // history lives in `line_storage` (fir_line_capacity(n) values). Both must outlive
    // the filter.
    FirFilter(std::span<float> tap_storage, std::span<float> line_storage, const float* taps)
        requires(N == kDynamic)
        : taps_(tap_storage), line_(line_storage, tap_storage.size() - 1) {
        std::copy_n(taps, tap_storage.size(), taps_.data());
    }

    // Filters n samples; the history carries over to the next call.
    void process(const float* in, float* out, std::size_t n) {
        FlushSubnormals guard;
        while (n != 0) {
            const std::size_t m = line_.append(in, n);
            detail::fir_run(taps_.data(), num_taps(), line_.data() + (line_.end() - m), out, m);
            in += m;
            out += m;
            n -= m;
        }
    }

    constexpr std::size_t num_taps() const { return taps_.size(); }
    const float* taps() const { return taps_.data(); }
    // The last num_taps() − 1 input samples, oldest first (zeros before the first).
    const float* history() const { return line_.recent(); }

    void reset() { line_.reset(); }

private:
    ChannelArray<float, N> taps_;  // tap 0 multiplies the newest sample
    SampleLine<kLine> line_;       // input history, then the samples of the current call
};

}  // namespace tessaline
