// The adaptive transversal filter that LMS and NLMS share. Per sample, with d_j the
// reference sample j steps back (d_0 the newest):
//   y = 0 + w[0]·d_0 + … + w[N − 1]·d_{N−1}   (in that order)
//   e = desired − y
//   w[j] = (c·d_j) + w[j]                     for every j
// each product and sum rounded to single precision, where the update rule gives the
// step factor c from e (and, for rules that need it, the window's power
// P = 0 + d_0·d_0 + … + d_{N−1}·d_{N−1}, summed in the same loop and order as y).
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

// Rule: a small value type with `static constexpr bool kUsesPower` and
// `float factor(float error, float power) const` (power is 0 unless kUsesPower).
template <std::size_t N, class Rule>
class AdaptiveFilter {
    static constexpr std::size_t kLine = N == kDynamic ? kDynamic : adaptive_line_capacity(N);

public:
    // The rule's parameters, in its field order (μ, then ε for NLMS).
    template <class... P>
        requires(N != kDynamic && requires(P... p) { Rule{p...}; })
    explicit AdaptiveFilter(P... rule_params) : line_(N - 1), rule_{rule_params...} {
        static_assert(N >= 1);
    }
    // `weights` (n values) and `line_storage` (adaptive_line_capacity(n) values) must
    // outlive the filter.
    template <class... P>
        requires(N == kDynamic && requires(P... p) { Rule{p...}; })
    AdaptiveFilter(std::span<float> weights, std::span<float> line_storage, P... rule_params)
        : rweights_(weights), line_(line_storage, weights.size() - 1), rule_{rule_params...} {}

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
                float power = 0.0f;
                for (std::size_t i = taps; i-- > 0;) {
                    y = y + w[i] * x[i];
                    if constexpr (Rule::kUsesPower) power = power + x[i] * x[i];
                }
                const float e = desired[s] - y;
                const float c = rule_.factor(e, power);
                for (std::size_t i = 0; i < taps; ++i) w[i] = (c * x[i]) + w[i];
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
    const Rule& rule() const { return rule_; }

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
    Rule rule_;                        // the step factor's parameters
};

}  // namespace tessaline
