// Biquad (second-order section) cascades and their Butterworth designs.
//
// Filtering is single precision, direct form I, each product and sum rounded in the
// order written. Designs are computed in double precision and rounded to float once,
// so the cascade's response is the analogue prototype's to float precision.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>

#include "tessaline/src/complex_ops.hpp"
#include "tessaline/src/fpenv.hpp"

namespace tessaline {

// One section's coefficients; the leading feedback coefficient a0 is normalised to 1.
struct BiquadCoeffs {
    float b0;  // feed-forward, current input
    float b1;  // feed-forward, previous input
    float b2;  // feed-forward, input before that
    float a1;  // feedback, previous output
    float a2;  // feedback, output before that
};

// One section's delay line.
struct BiquadState {
    float x1 = 0.0f;  // previous input
    float x2 = 0.0f;  // input before that
    float y1 = 0.0f;  // previous output
    float y2 = 0.0f;  // output before that
};

// y = b0·x + b1·x1 + b2·x2 − a1·y1 − a2·y2, evaluated left to right.
inline float biquad_step(const BiquadCoeffs& c, BiquadState& s, float x) {
    const float y = c.b0 * x + c.b1 * s.x1 + c.b2 * s.x2 - c.a1 * s.y1 - c.a2 * s.y2;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

// A cascade of Sections biquads; each section's output feeds the next.
template <std::size_t Sections>
class IirCascade {
public:
    explicit IirCascade(const std::array<BiquadCoeffs, Sections>& coeffs) : coeffs_(coeffs) {}

    // Filters n samples; the delay lines carry over to the next call.
    void process(const float* in, float* out, std::size_t n) {
        FlushSubnormals guard;
        std::array<BiquadState, Sections> state = state_;  // kept in registers in the loop
        for (std::size_t i = 0; i < n; ++i) {
            float v = in[i];
            for (std::size_t k = 0; k < Sections; ++k) v = biquad_step(coeffs_[k], state[k], v);
            out[i] = v;
        }
        state_ = state;
    }

    void reset() { state_ = {}; }

    const std::array<BiquadCoeffs, Sections>& coeffs() const { return coeffs_; }
    const std::array<BiquadState, Sections>& state() const { return state_; }

private:
    std::array<BiquadCoeffs, Sections> coeffs_;  // per-section coefficients
    std::array<BiquadState, Sections> state_{};  // per-section delay lines
};

// ---- Butterworth designs (4th order: two sections) ----

enum class IirDesignError {
    None,
    CutoffOutOfRange,  // lowpass/highpass: not 0 < cutoff < Nyquist
    BandOutOfRange,    // bandpass: not 0 < low < high < Nyquist
    Unrealisable,      // the float coefficients are unstable or miss the design's gain
};

struct IirDesign {
    IirDesignError error;                 // None when `sections` holds a design
    std::array<BiquadCoeffs, 2> sections; // lower-Q section first
};

inline float nyquist(float sample_rate) { return 0.5f * sample_rate; }

namespace detail {

// Pole-pair quality factors of the 4th-order Butterworth prototype: 1 / (2 cos θ)
// for θ = π/8 and 3π/8.
inline constexpr std::array<double, 2> kButterworth4Q{0.54119610014619698, 1.3065629648763766};

inline BiquadCoeffs rounded(double b0, double b1, double b2, double a1, double a2) {
    return {static_cast<float>(b0), static_cast<float>(b1), static_cast<float>(b2), static_cast<float>(a1),
            static_cast<float>(a2)};
}

// Bilinear transform with the cutoff prewarped: the standard second-order lowpass or
// highpass section at quality factor q.
inline BiquadCoeffs shelf_section(double sample_rate, double cutoff, double q, bool highpass) {
    const double w = 2.0 * std::numbers::pi * cutoff / sample_rate;
    const double c = std::cos(w);
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    const double edge = highpass ? 1.0 + c : 1.0 - c;
    const double b0 = 0.5 * edge / a0;
    const double b1 = (highpass ? -edge : edge) / a0;
    return rounded(b0, b1, b0, -2.0 * c / a0, (1.0 - alpha) / a0);
}

// Largest pole magnitude of 1 + a1·z⁻¹ + a2·z⁻², in double from the float coefficients.
inline double pole_radius(const BiquadCoeffs& c) {
    const double a1 = c.a1, a2 = c.a2;
    const double disc = a1 * a1 - 4.0 * a2;
    if (disc < 0.0) return std::sqrt(a2);  // complex pair: |z|² = a2
    const double r = std::sqrt(disc);
    return std::max(std::fabs(-a1 + r), std::fabs(-a1 - r)) * 0.5;
}

// Gain of the cascade at z on the unit circle, in double from the float coefficients.
inline double cascade_gain(const std::array<BiquadCoeffs, 2>& sections, std::complex<double> z) {
    const std::complex<double> zi = cdiv(1.0, z);
    std::complex<double> h = 1.0;
    for (const BiquadCoeffs& c : sections) {
        const double b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
        h *= cdiv(b0 + b1 * zi + b2 * zi * zi, 1.0 + a1 * zi + a2 * zi * zi);
    }
    return std::abs(h);
}

// Float coefficients cannot carry every design: at cutoffs tiny or huge against the
// sample rate the rounded poles leave the unit circle, or the gain drifts far from
// the design's. Written so that NaN coefficients (from NaN arguments) pass.
inline IirDesign realisable(const std::array<BiquadCoeffs, 2>& sections, std::complex<double> reference) {
    for (const BiquadCoeffs& c : sections) {
        if (pole_radius(c) >= 1.0) return {IirDesignError::Unrealisable, {}};
    }
    if (std::fabs(cascade_gain(sections, reference) - 1.0) > 0.01) return {IirDesignError::Unrealisable, {}};
    return {IirDesignError::None, sections};
}

}  // namespace detail

// Refusals are written so that NaN arguments are not refused. A design that float
// coefficients cannot realise is refused as Unrealisable (unit gain checked at DC for
// lowpass, at Nyquist for highpass, at the band centre for bandpass).
inline IirDesign butterworth_lowpass(float sample_rate, float cutoff) {
    const float ny = nyquist(sample_rate);
    if (cutoff <= 0.0f || cutoff >= ny) return {IirDesignError::CutoffOutOfRange, {}};
    return detail::realisable({detail::shelf_section(sample_rate, cutoff, detail::kButterworth4Q[0], false),
                               detail::shelf_section(sample_rate, cutoff, detail::kButterworth4Q[1], false)},
                              1.0);
}

inline IirDesign butterworth_highpass(float sample_rate, float cutoff) {
    const float ny = nyquist(sample_rate);
    if (cutoff <= 0.0f || cutoff >= ny) return {IirDesignError::CutoffOutOfRange, {}};
    return detail::realisable({detail::shelf_section(sample_rate, cutoff, detail::kButterworth4Q[0], true),
                               detail::shelf_section(sample_rate, cutoff, detail::kButterworth4Q[1], true)},
                              -1.0);
}

// The 2nd-order Butterworth lowpass prototype moved to the band [low, high]: 4th
// order, −3 dB at both (prewarped) edges, unit gain at their geometric centre.
inline IirDesign butterworth_bandpass(float sample_rate, float low_cutoff, float high_cutoff) {
    const float ny = nyquist(sample_rate);
    if (low_cutoff >= high_cutoff || low_cutoff <= 0.0f || high_cutoff >= ny) {
        return {IirDesignError::BandOutOfRange, {}};
    }
    using cplx = std::complex<double>;
    const double pi = std::numbers::pi;
    // Analogue edges for the bilinear map s = (1 − z⁻¹) / (1 + z⁻¹).
    const double fs = sample_rate;
    const double w1 = std::tan(pi * double{low_cutoff} / fs);
    const double w2 = std::tan(pi * double{high_cutoff} / fs);
    const double bw = w2 - w1;
    const double w0sq = w1 * w2;
    // Upper prototype pole e^{i3π/4}; each splits into two band-pass poles.
    const cplx p = cplx(-std::numbers::sqrt2 / 2.0, std::numbers::sqrt2 / 2.0) * (bw / 2.0);
    const cplx root = detail::csqrt(p * p - w0sq);
    const std::array<cplx, 2> analog{p + root, p - root};
    // Unit magnitude of each section at the digital centre frequency.
    const cplx zc = std::polar(1.0, 2.0 * std::atan(std::sqrt(w0sq)));
    std::array<BiquadCoeffs, 2> sections;
    for (std::size_t k = 0; k < 2; ++k) {
        const cplx z = detail::cdiv(1.0 + analog[k], 1.0 - analog[k]);
        const double a1 = -2.0 * z.real();
        const double a2 = std::norm(z);
        const cplx zi = detail::cdiv(1.0, zc);
        const double gain = std::abs(detail::cdiv(1.0 + a1 * zi + a2 * zi * zi, 1.0 - zi * zi));
        sections[k] = detail::rounded(gain, 0.0, -gain, a1, a2);
    }
    return detail::realisable(sections, zc);
}

}  // namespace tessaline
