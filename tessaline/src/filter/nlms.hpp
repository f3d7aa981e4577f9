// Normalised LMS: the LMS update with its step divided by the power in the window,
// which makes convergence independent of the reference's amplitude. The shared
// adaptive filter with the step factor
//   c = (μ / (P + ε))·e,   P = 0 + d_0·d_0 + … + d_{N−1}·d_{N−1}
// so that w[j] = (d_j·c) + w[j], each product, quotient and sum rounded to single
// precision.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "tessaline/src/filter/adaptive.hpp"

namespace tessaline {

// Whether ε keeps every step finite: the step's factor μ / (P + ε) is largest on a
// silent window (P = 0), where it is μ / ε. A subnormal ε is read as zero by the
// processing loop (it flushes subnormals), so it counts as no ε at all.
inline bool nlms_epsilon_usable(float mu, float epsilon) {
    return epsilon >= std::numeric_limits<float>::min() && std::isfinite(mu / epsilon);
}

struct NlmsRule {
    static constexpr bool kUsesPower = true;
    float mu;       // step size
    float epsilon;  // keeps the step finite on a silent window

    float factor(float e, float power) const { return (mu / (power + epsilon)) * e; }
};

template <std::size_t N>
using NlmsFilter = AdaptiveFilter<N, NlmsRule>;

}  // namespace tessaline
