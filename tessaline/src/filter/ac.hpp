// AC coupling: a one-pole, one-zero DC blocker, y = α·y_prev + (x − x_prev).
//
// Cheaper than a biquad high-pass when only the offset has to go. The pole α is
// exp(−2π·cutoff / sample_rate) in single precision.
#pragma once

#include <cmath>
#include <cstddef>

#include "tessaline/src/fpenv.hpp"

namespace tessaline {

enum class AcCouplerError {
    None,
    SampleRate,    // sample_rate ≤ 0
    Cutoff,        // not 0 < cutoff < Nyquist
    Unrealisable,  // the pole rounds to 1: the filter would pass DC unchanged for ever
};

struct AcCouplerDesign {
    AcCouplerError error;  // None when `alpha` holds the pole
    float alpha;
};

// Refusals are written as comparisons, so a NaN argument is not refused by them.
inline AcCouplerDesign ac_coupler_pole(float sample_rate, float cutoff) {
    if (sample_rate <= 0.0f) return {AcCouplerError::SampleRate, 0.0f};
    if (cutoff <= 0.0f || cutoff >= 0.5f * sample_rate) return {AcCouplerError::Cutoff, 0.0f};
    const float alpha = std::exp((-6.2831855f * cutoff) / sample_rate);
    // A pole of exactly 1 makes y the running sum of the input's differences, that is
    // x itself less the first sample: nothing is removed, ever.
    if (alpha == 1.0f) return {AcCouplerError::Unrealisable, 0.0f};
    return {AcCouplerError::None, alpha};
}

class AcCoupler {
public:
    explicit AcCoupler(float alpha) : alpha_(alpha) {}

    // Filters n samples; the two state values carry over to the next call.
    void process(const float* in, float* out, std::size_t n) {
        FlushSubnormals guard;
        float x_prev = x_prev_;
        float y_prev = y_prev_;
        for (std::size_t i = 0; i < n; ++i) {
            const float x = in[i];
            const float y = (alpha_ * y_prev) + (x - x_prev);
            x_prev = x;
            y_prev = y;
            out[i] = y;
        }
        x_prev_ = x_prev;
        y_prev_ = y_prev;
    }

    float alpha() const { return alpha_; }
    float x_prev() const { return x_prev_; }
    float y_prev() const { return y_prev_; }

    void reset() {
        x_prev_ = 0.0f;
        y_prev_ = 0.0f;
    }

private:
    float alpha_;          // the pole
    float x_prev_ = 0.0f;  // previous input sample
    float y_prev_ = 0.0f;  // previous output sample
};

}  // namespace tessaline
