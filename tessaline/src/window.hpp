// Symmetric tapering windows and their figures of merit.
//
// Coefficients are computed in double precision from the closed forms and rounded
// to float once, so a table filled from window_coefficient holds exactly the values
// a per-sample evaluation would give.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tessaline/src/fpenv.hpp"

namespace tessaline {

enum class WindowType : std::uint8_t { Rectangular = 0, Hann = 1, Hamming = 2, Blackman = 3, BlackmanHarris = 4 };

// Why a coefficient cannot be computed.
enum class WindowError : std::uint8_t { None, EmptyWindow, IndexOutOfRange };

// The length test comes first: an empty window has no valid index.
constexpr WindowError check_window_index(std::uint64_t index, std::uint64_t length) {
    if (length == 0) return WindowError::EmptyWindow;
    if (index >= length) return WindowError::IndexOutOfRange;
    return WindowError::None;
}

// Coefficient `index` of the window of `length` samples; the fraction is
// index / (length − 1), so both ends carry the same value. Requires
// check_window_index(index, length) == None (the result is meaningless otherwise,
// but always defined).
inline float window_coefficient(WindowType type, std::uint64_t index, std::uint64_t length) {
    if (length <= 1) return 1.0f;
    const double c = static_cast<double>(index) / static_cast<double>(length - 1);
    double w = 1.0;
    switch (type) {
        case WindowType::Rectangular:
            w = 1.0;
            break;
        case WindowType::Hann:
            w = (1.0 - std::cos(c * 6.283185307179586)) * 0.5;
            break;
        case WindowType::Hamming:
            w = std::cos(c * 6.283185307179586) * (-0.46) + 0.54;
            break;
        case WindowType::Blackman:
            w = (std::cos(c * 6.283185307179586) * (-0.5) + 0.42) + std::cos(c * 12.566370614359172) * 0.08;
            break;
        case WindowType::BlackmanHarris:
            w = ((std::cos(c * 6.283185307179586) * (-0.48829) + 0.35875) +
                 std::cos(c * 12.566370614359172) * 0.14128) +
                std::cos(c * 18.84955592153876) * (-0.01168);
            break;
    }
    // The Blackman ends come out near −1.4e-17: a taper never goes negative.
    if (w < 0.0) return 0.0f;
    return static_cast<float>(w);
}

// Mean coefficient: Σw / N in double, coefficients widened from float, in index order.
inline double coherent_gain(WindowType type, std::uint64_t length) {
    if (length == 0) return 0.0;
    double sum = 0.0;
    for (std::uint64_t i = 0; i < length; ++i) sum += static_cast<double>(window_coefficient(type, i, length));
    return sum / static_cast<double>(length);
}

// Equivalent noise bandwidth in bins: N·Σw² / (Σw)², 0 for a window summing to 0.
inline double equivalent_noise_bandwidth(WindowType type, std::uint64_t length) {
    if (length == 0) return 0.0;
    double s = 0.0;
    double q = 0.0;
    for (std::uint64_t i = 0; i < length; ++i) {
        const double w = static_cast<double>(window_coefficient(type, i, length));
        s += w;
        q += w * w;
    }
    if (s == 0.0) return 0.0;
    return (q * static_cast<double>(length)) / (s * s);
}

// out[i] = w[i] · x[i] (single-precision products) for the window of length n.
// `x` need not be aligned for float (an array view can start at any byte).
inline void apply_window(WindowType type, const float* x, float* out, std::size_t n) {
    FlushSubnormals guard;
    for (std::size_t i = 0; i < n; ++i) {
        float v;
        std::memcpy(&v, x + i, sizeof v);
        out[i] = window_coefficient(type, i, n) * v;
    }
}

// Fills out[0 .. length) with the window's coefficients.
inline void fill_window(WindowType type, float* out, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) out[i] = window_coefficient(type, i, length);
}

}  // namespace tessaline
