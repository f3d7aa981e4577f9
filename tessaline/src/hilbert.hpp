// Analytic signal of a block through the FFT, and what follows from it: the Hilbert
// transform (90°-shifted signal), instantaneous amplitude, phase and frequency.
//
// Assumes a narrowband signal: band-pass filter first, or amplitude and frequency
// mix the components. Each call works on one whole block and keeps nothing.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "tessaline/src/fft.hpp"
#include "tessaline/src/fpenv.hpp"

namespace tessaline {

inline constexpr std::array<std::size_t, 6> kHilbertSizes{64, 128, 256, 512, 1024, 2048};

inline constexpr float kPiF = 3.1415927f;

template <std::size_t N>
class HilbertTransform {
public:
    // Per-call scratch: the spectrum, then the analytic signal. The gaps keep the
    // arrays off a common 4 KiB alignment (see kAliasGap).
    struct Work {
        std::array<float, N> spec_re;
        std::array<float, kAliasGap> gap1_;
        std::array<float, N> spec_im;
        std::array<float, kAliasGap> gap2_;
        std::array<float, N> re;  // analytic signal, real part
        std::array<float, kAliasGap> gap3_;
        std::array<float, N> im;  // analytic signal, imaginary part
    };

    static constexpr std::size_t size() { return N; }

    // z = x + i·H(x) into work.re / work.im.
    static void analytic_signal(const float* x, Work& w) {
        FlushSubnormals guard;
        float* re = w.spec_re.data();
        float* im = w.spec_im.data();
        Fft<N>::forward(x, nullptr, re, im);
        im[0] = 0.0f;
        for (std::size_t k = 1; k < N / 2; ++k) {
            re[k] = re[k] + re[k];
            im[k] = im[k] + im[k];
        }
        im[N / 2] = 0.0f;
        for (std::size_t k = N / 2 + 1; k < N; ++k) {
            re[k] = 0.0f;
            im[k] = 0.0f;
        }
        Fft<N>::inverse(re, im, w.re.data(), w.im.data());
    }

    static void transform(const float* x, float* out, Work& w) {
        analytic_signal(x, w);
        for (std::size_t n = 0; n < N; ++n) out[n] = w.im[n];
    }

    static void instantaneous_amplitude(const float* x, float* out, Work& w) {
        analytic_signal(x, w);
        FlushSubnormals guard;
        for (std::size_t n = 0; n < N; ++n) out[n] = std::sqrt(w.im[n] * w.im[n] + w.re[n] * w.re[n]);
    }

    static void instantaneous_phase(const float* x, float* out, Work& w) {
        analytic_signal(x, w);
        FlushSubnormals guard;
        for (std::size_t n = 0; n < N; ++n) out[n] = std::atan2(w.im[n], w.re[n]);
    }

    // N − 1 values in Hz: the phase, unwrapped (one 2π correction per step at most),
    // differenced, times fs, over 2π.
    static void instantaneous_frequency(const float* x, float sample_rate, float* out, Work& w) {
        analytic_signal(x, w);
        FlushSubnormals guard;
        float* phase = w.spec_re.data();  // the spectrum is no longer needed
        float* unwrapped = w.spec_im.data();
        for (std::size_t n = 0; n < N; ++n) phase[n] = std::atan2(w.im[n], w.re[n]);
        unwrapped[0] = phase[0];
        float c = 0.0f;
        for (std::size_t n = 1; n < N; ++n) {
            float d = phase[n] - phase[n - 1];
            if (d > kPiF) {
                d = d - kTwoPiF;
            } else if (d < -kPiF) {
                d = d + kTwoPiF;
            }
            c = c + d;
            unwrapped[n] = phase[0] + c;
        }
        for (std::size_t n = 0; n + 1 < N; ++n) out[n] = ((unwrapped[n + 1] - unwrapped[n]) * sample_rate) / kTwoPiF;
    }
};

}  // namespace tessaline
