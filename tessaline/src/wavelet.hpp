// Morlet continuous wavelet transform of a block of N samples at S scales spaced
// logarithmically between two frequencies, by direct correlation in time.
//
// For one scale, the wavelet value paired with x[n] in output k depends only on
// the offset n − k (the time is formed from the exact float n − k), so each call
// evaluates the exponential, cosine and sine once per scale and offset rather than
// once per term: the taps hold exactly the values the per-term formula gives. The
// correlation then runs offset by offset over every output at once, which keeps
// each output's sum in increasing n and lets the compiler vectorise across
// outputs without changing any result.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "tessaline/src/fpenv.hpp"

namespace tessaline {

// Block sizes and scale counts with an instantiation (every pair of the two).
inline constexpr std::array<std::size_t, 5> kCwtSizes{64, 128, 256, 512, 1024};
inline constexpr std::array<std::size_t, 4> kCwtScales{4, 8, 16, 32};

inline constexpr float kTwoPi = 6.2831855f;
// The wavelet is cut off at 4.0003448 scales from its centre: the float square
// root of 16.0027599334716796875.
inline constexpr float kCwtReach = 4.000344753265380859375f;

enum class CwtError : std::uint8_t {
    None,
    MinFreqNotPositive,    // min_freq is not above 0
    MaxFreqNotAboveMin,    // max_freq is not above min_freq
    MaxFreqAboveNyquist,   // max_freq is not at most sample_rate / 2
};

// The frequency range the scales are built from must be ordered, positive and
// below Nyquist. Written so that NaN fails each test it takes part in.
inline CwtError cwt_range_error(float sample_rate, float min_freq, float max_freq) {
    if (!(min_freq > 0.0f)) return CwtError::MinFreqNotPositive;
    if (!(max_freq > min_freq)) return CwtError::MaxFreqNotAboveMin;
    if (!(max_freq <= 0.5f * sample_rate)) return CwtError::MaxFreqAboveNyquist;
    return CwtError::None;
}

// The `count` (at least 2) scales in seconds whose pseudo-frequencies
// omega0 / (2π · scale) run from max_freq down to min_freq, evenly spaced on a
// logarithmic axis.
inline void cwt_scales(float* scales, std::size_t count, float min_freq, float max_freq, float omega0) {
    const float smallest = std::log(omega0 / (max_freq * kTwoPi));
    const float largest = std::log(omega0 / (min_freq * kTwoPi));
    const float span = largest - smallest;
    for (std::size_t k = 0; k < count; ++k) {
        const float t = static_cast<float>(k) / static_cast<float>(count - 1);
        scales[k] = std::exp(t * span + smallest);
    }
}

// Whether every scale is a normal float: extreme frequencies or omega0 can
// overflow or underflow the scales, and an infinite, zero or NaN scale makes
// the transform NaN (a subnormal one reads as zero where subnormals are flushed).
inline bool cwt_scales_usable(const float* scales, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        if (!(scales[k] >= std::numeric_limits<float>::min() && scales[k] <= std::numeric_limits<float>::max())) {
            return false;
        }
    }
    return true;
}

// Per-call buffers of a transform of N samples, kept by the owner so that a call
// needs no large stack frame (they are 28 KiB at N = 1024).
template <std::size_t N>
struct CwtWorkspace {
    std::array<float, N> signal;          // the block being transformed
    std::array<float, N> re;              // real part of each output's sum
    std::array<float, N> im;              // imaginary part of each output's sum
    std::array<float, 2 * N - 1> tap_re;  // c · (g · h) at offsets −(N−1) … N−1
    std::array<float, 2 * N - 1> tap_im;  // s · (g · h) at the same offsets
};

enum class CwtOutput : std::uint8_t { Magnitude, Power };

template <std::size_t N, std::size_t S>
class Cwt {
    static_assert(N >= 2 && S >= 2, "Cwt needs at least two samples and two scales");

public:
    // Precondition: cwt_range_error(sample_rate, min_freq, max_freq) is None.
    Cwt(float sample_rate, float min_freq, float max_freq, float omega0)
        : sample_rate_(sample_rate), omega0_(omega0) {
        cwt_scales(scales_.data(), S, min_freq, max_freq, omega0);
    }

    static constexpr std::size_t size() { return N; }
    static constexpr std::size_t num_scales() { return S; }
    const std::array<float, S>& scales() const { return scales_; }
    float sample_rate() const { return sample_rate_; }
    float omega0() const { return omega0_; }

    // Pseudo-frequency of each scale in Hz, highest first.
    void frequencies(float* out) const {
        for (std::size_t k = 0; k < S; ++k) out[k] = omega0_ / (scales_[k] * kTwoPi);
    }

    // Samples on each side of the centre that scale i reaches: (4.0003448 · s) · fs
    // truncated, at least 1; very wide wavelets saturate (any reach beyond N − 1
    // covers the whole block the same way).
    std::size_t half_width(std::size_t i) const {
        const float p = (kCwtReach * scales_[i]) * sample_rate_;
        if (!(p >= 1.0f)) return 1;  // truncates to 0, or negative, or NaN
        if (p >= static_cast<float>(N)) return N;
        return static_cast<std::size_t>(p);
    }

    // S × N result, row-major by scale, from the N samples in work.signal.
    void transform(CwtWorkspace<N>& work, float* out, CwtOutput kind) const {
        FlushSubnormals guard;
        const float inv_fs = 1.0f / sample_rate_;
        for (std::size_t i = 0; i < S; ++i) {
            correlate(work, i, inv_fs);
            float* row = out + i * N;
            const float* re = work.re.data();
            const float* im = work.im.data();
            if (kind == CwtOutput::Power) {
                for (std::size_t k = 0; k < N; ++k) row[k] = im[k] * im[k] + re[k] * re[k];
            } else {
                for (std::size_t k = 0; k < N; ++k) row[k] = std::sqrt(im[k] * im[k] + re[k] * re[k]);
            }
        }
    }

private:
    // work.re / work.im = the sums of scale i for every output k:
    //   re_k = Σ_n (c · (g · h)) · x[n],  im_k = −Σ_n (s · (g · h)) · x[n]
    // over n from max(0, k − j) to min(k + j, N − 1) in increasing order, with
    // t = ((n − k) · (1 / fs)) / scale, g = exp((t · −0.5) · t), c, s = cos, sin(t · ω0)
    // and h = 1 / sqrt(scale).
    void correlate(CwtWorkspace<N>& work, std::size_t i, float inv_fs) const {
        const float scale = scales_[i];
        const float h = 1.0f / std::sqrt(scale);
        const std::size_t reach = std::min(half_width(i), N - 1);
        float* __restrict tap_re = work.tap_re.data();
        float* __restrict tap_im = work.tap_im.data();
        for (std::size_t m = 0; m <= 2 * reach; ++m) {
            const float offset = static_cast<float>(m) - static_cast<float>(reach);  // n − k, exact
            const float t = (offset * inv_fs) / scale;
            const float g = std::exp((t * -0.5f) * t);
            const float c = std::cos(t * omega0_);
            const float s = std::sin(t * omega0_);
            tap_re[m] = c * (g * h);
            tap_im[m] = s * (g * h);
        }

        const float* __restrict x = work.signal.data();
        float* __restrict re = work.re.data();
        float* __restrict im = work.im.data();
        std::fill_n(re, N, 0.0f);
        std::fill_n(im, N, 0.0f);
        // Offset n − k = m − reach: outputs k in [first, last) have their sample
        // n = k + m − reach inside the block.
        for (std::size_t m = 0; m <= 2 * reach; ++m) {
            const float a = tap_re[m];
            const float b = tap_im[m];
            const std::size_t first = m < reach ? reach - m : 0;      // k with n >= 0
            const std::size_t last = m > reach ? N - (m - reach) : N;  // k with n <= N − 1
            accumulate(re + first, im + first, x + (first + m - reach), a, b, last - first);
        }
    }

    // r[k] += a · xs[k] and q[k] −= b · xs[k] for the outputs of one offset. The
    // restrict parameters are what tell clang the three rows are apart: it honours
    // restrict only on parameters, and with the pointers local to correlate() it
    // checked their overlap at run time and vectorised two lanes wide (half again
    // slower than GCC).
    static void accumulate(float* __restrict r, float* __restrict q, const float* __restrict xs, float a, float b,
                           std::size_t len) {
        for (std::size_t k = 0; k < len; ++k) {
            r[k] = r[k] + a * xs[k];
            q[k] = q[k] - b * xs[k];
        }
    }

    std::array<float, S> scales_{};  // seconds, increasing (index 0: highest frequency)
    float sample_rate_;              // Hz
    float omega0_;                   // Morlet centre angular frequency
};

}  // namespace tessaline
