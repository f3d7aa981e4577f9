// Least-mean-squares adaptive transversal filter, for noise and artifact cancellation:
// the shared adaptive filter with the step factor c = μ·e, so that
//   w[j] = ((μ·e)·d_j) + w[j]
// each product and sum rounded to single precision.
#pragma once

#include <cstddef>

#include "tessaline/src/filter/adaptive.hpp"

namespace tessaline {

struct LmsRule {
    static constexpr bool kUsesPower = false;
    float mu;  // step size

    float factor(float e, float) const { return mu * e; }
};

template <std::size_t N>
using LmsFilter = AdaptiveFilter<N, LmsRule>;

}  // namespace tessaline
