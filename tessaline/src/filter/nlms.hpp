// Normalised LMS: the LMS update with its step divided by the power in the window,
// which makes convergence independent of the reference's amplitude.
//
// Per sample, with d_j the reference sample j steps back (d_0 the newest):
//   y = 0 + w[0]·d_0 + … + w[N − 1]·d_{N−1}   (in that order)
//   P = 0 + d_0·d_0 + … + d_{N−1}·d_{N−1}     (same loop, same order)
//   e = desired − y
//   s = (μ / (P + ε))·e
//   w[j] = (d_j·s) + w[j]                     for every j
// each product, quotient and sum rounded to single precision. As in LmsFilter the
// weights are stored oldest-tap first.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "tessaline/src/channels.hpp"
#include "tessaline/src/filter/line.hpp"
#include "tessaline/src/filter/lms.hpp"
#include "tessaline/src/fpenv.hpp"

namespace tessaline {

// Whether ε keeps every step finite: the step's factor μ / (P + ε) is largest on a
// silent window (P = 0), where it is μ / ε. A subnormal ε is read as zero by the
// processing loop (it flushes subnormals), so it counts as no ε at all.
inline bool nlms_epsilon_usable(float mu, float epsilon) {
    return epsilon >= std::numeric_limits<float>::min() && std::isfinite(mu / epsilon);
}

template <std::size_t N>
class NlmsFilter {
    static constexpr std::size_t kLine = N == kDynamic ? kDynamic : adaptive_line_capacity(N);

public:
    NlmsFilter(float mu, float epsilon) requires(N != kDynamic) : line_(N - 1), mu_(mu), epsilon_(epsilon) {
        static_assert(N >= 1);
    }
    // `weights` (n values) and `line_storage` (adaptive_line_capacity(n) values) must
    // outlive the filter.
    NlmsFilter(std::span<float> weights, std::span<float> line_storage, float mu, float epsilon)
        requires(N == kDynamic)
        : rweights_(weights), line_(line_storage, weights.size() - 1), mu_(mu), epsilon_(epsilon) {}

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
                    power = power + x[i] * x[i];
                }
                const float e = desired[s] - y;
                const float step = (mu_ / (power + epsilon_)) * e;
                for (std::size_t i = 0; i < taps; ++i) w[i] = (x[i] * step) + w[i];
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
    float epsilon() const { return epsilon_; }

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
    float epsilon_;                    // keeps the step finite on a silent window
};

}  // namespace tessaline
