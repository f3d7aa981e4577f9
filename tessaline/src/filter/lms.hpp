// Least-mean-squares adaptive transversal filter, for noise and artifact cancellation.
//
// Per sample, with d_j the reference sample j steps back (d_0 the newest):
//   y = 0 + w[0]·d_0 + … + w[N − 1]·d_{N−1}   (in that order)
//   e = desired − y
//   w[j] = ((μ·e)·d_j) + w[j]                 for every j
// each product and sum rounded to single precision.
//
// The weights are stored oldest-tap first (w[N − 1] … w[0]) so that they line up
// with the ascending history: the update then runs over two ascending arrays and
// vectorises, and the output sum walks both downwards, still in order of j.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include "tessaline/src/channels.hpp"
#include "tessaline/src/filter/line.hpp"
#include "tessaline/src/fpenv.hpp"

namespace tessaline {

// Tap counts with a fixed (inline-storage) instantiation, for LMS and NLMS; any other
// count uses the kDynamic one.
inline constexpr std::array<std::size_t, 4> kAdaptiveTaps{8, 16, 32, 64};

// Samples appended to the history between two moves of it to the front.
inline constexpr std::size_t kAdaptiveBlock = 256;

// Values of history storage an adaptive filter of `taps` taps uses.
constexpr std::size_t adaptive_line_capacity(std::size_t taps) {
    return taps - 1 + std::max(kAdaptiveBlock, taps);
}

template <std::size_t N>
class LmsFilter {
    static constexpr std::size_t kLine = N == kDynamic ? kDynamic : adaptive_line_capacity(N);

public:
    explicit LmsFilter(float mu) requires(N != kDynamic) : line_(N - 1), mu_(mu) { static_assert(N >= 1); }
    // `weights` (n values) and `line_storage` (adaptive_line_capacity(n) values) must
    // outlive the filter.
    LmsFilter(std::span<float> weights, std::span<float> line_storage, float mu) requires(N == kDynamic)
        : rweights_(weights), line_(line_storage, weights.size() - 1), mu_(mu) {}

    // Adapts over n samples of the reference `in` and the `desired` signal, writing
    // the filter output and the error (desired − output) of each.
    void process(const float* in, const float* desired, float* out, float* error, std::size_t n) {
        FlushSubnormals guard;
        const std::size_t taps = num_taps();
        float* w = rweights_.data();
        while (n != 0) {
            const std::size_t m = line_.append(in, n);
            const float* window = line_.data() + (line_.end() - m) - (taps - 1);
            for (std::size_t s = 0; s < m; ++s) {
                const float* x = window + s;  // x[taps − 1] is the newest sample
                float y = 0.0f;
                for (std::size_t i = taps; i-- > 0;) y = y + w[i] * x[i];
                const float e = desired[s] - y;
                const float g = mu_ * e;
                for (std::size_t i = 0; i < taps; ++i) w[i] = (g * x[i]) + w[i];
                out[s] = y;
                error[s] = e;
            }
            in += m;
            desired += m;
            out += m;
            error += m;
            n -= m;
        }
    }

    constexpr std::size_t num_taps() const { return rweights_.size(); }
    float mu() const { return mu_; }

    // The weights, w[0] (the newest sample's) first.
    void weights(float* out) const {
        const std::size_t taps = num_taps();
        for (std::size_t j = 0; j < taps; ++j) out[j] = rweights_[taps - 1 - j];
    }

    void reset() {
        rweights_.fill(0.0f);
        line_.reset();
    }

private:
    ChannelArray<float, N> rweights_;  // w[N − 1] first, w[0] last
    SampleLine<kLine> line_;           // reference history, then the current call's samples
    float mu_;                         // step size
};

}  // namespace tessaline
