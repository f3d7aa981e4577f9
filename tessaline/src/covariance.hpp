// The covariance of one epoch (samples × channels, any strides): the sample
// covariance and its two shrinkage estimates, Ledoit–Wolf and the oracle
// approximating shrinkage (OAS), with scikit-learn's conventions:
//   - every channel is centred on its epoch mean;
//   - S = Xcᵀ·Xc / n, normalised by the number of samples n (not n − 1);
//   - a shrunk estimate is (1 − s)·S + s·μ·I with μ = tr(S) / p, p channels,
//     the shrinkage s chosen by the estimator from the same centred data:
//       Ledoit–Wolf: b = (Σₜ (Σᵢ xₜᵢ²)² / n − ‖S‖²) / (p·n),
//                    d = (‖S‖² − 2·μ·tr(S) + p·μ²) / p,
//                    s = min(b, d) / d (0 when min(b, d) is 0);
//       OAS:         a = ‖S‖² / p², s = min((a + μ²) / ((n + 1)·(a − μ²/p)), 1)
//                    (1 when the denominator is 0),
//     ‖·‖ the Frobenius norm.
// Each element of Xcᵀ·Xc is one sum from +0 over the samples in order, whatever
// the instruction set, so results do not depend on the CPU. Nothing is
// allocated: the caller sizes the workspace once (workspace_size) for the
// largest epoch it will pass.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

#include "tessaline/src/fpenv.hpp"
#include "tessaline/src/simd.hpp"

namespace tessaline::covariance {

enum class Estimator { Scm, LedoitWolf, Oas };

// A (samples, channels) epoch; strides count elements and may be negative.
struct Epoch {
    const double* data;           // element [0, 0]
    std::size_t samples;
    std::size_t channels;
    std::ptrdiff_t sample_stride;   // between samples
    std::ptrdiff_t channel_stride;  // between channels
};

// Columns of one product tile; rows of the centred copy are padded to a multiple of it.
inline constexpr std::size_t kTile = 8;

constexpr std::size_t padded(std::size_t channels) { return (channels + kTile - 1) / kTile * kTile; }

// Doubles of workspace an epoch of this shape needs: the centred copy, the
// product, and the channel means.
constexpr std::size_t workspace_size(std::size_t samples, std::size_t channels) {
    const std::size_t p = padded(channels);
    return samples * p + p * p + p;
}

namespace detail {

// gram(i, j) = Σₜ x(t, i)·x(t, j) for the tiles on or above the diagonal, each
// sum from +0 in increasing t; x is `samples` rows of `width` values. R rows by
// kTile columns per tile, the columns in vectors of V lanes.
template <std::size_t V, std::size_t R>
[[gnu::always_inline]] inline void gram_tiles(const double* x, std::size_t samples, std::size_t width, double* gram) {
    using Vec = typename tessaline::detail::DoubleVec<V>::type;
    constexpr std::size_t K = kTile / V;
    for (std::size_t i0 = 0; i0 < width; i0 += R) {
        for (std::size_t j0 = i0 / kTile * kTile; j0 < width; j0 += kTile) {
            Vec acc[R][K];
            for (std::size_t r = 0; r < R; ++r) {
                for (std::size_t k = 0; k < K; ++k) acc[r][k] = Vec{} + 0.0;
            }
            for (std::size_t t = 0; t < samples; ++t) {
                const double* row = x + t * width;
                Vec b[K];
                for (std::size_t k = 0; k < K; ++k) std::memcpy(&b[k], row + j0 + k * V, sizeof(Vec));
                for (std::size_t r = 0; r < R; ++r) {
                    const Vec a = Vec{} + row[i0 + r];
                    for (std::size_t k = 0; k < K; ++k) acc[r][k] = acc[r][k] + a * b[k];
                }
            }
            for (std::size_t r = 0; r < R; ++r) {
                for (std::size_t k = 0; k < K; ++k) {
                    std::memcpy(gram + (i0 + r) * width + j0 + k * V, &acc[r][k], sizeof(Vec));
                }
            }
        }
    }
}

#if TESSALINE_AVX_DISPATCH
[[gnu::target("avx")]] inline void gram_tiles_avx(const double* x, std::size_t samples, std::size_t width,
                                                  double* gram) {
    gram_tiles<4, 4>(x, samples, width, gram);
}
#endif

inline void gram(const double* x, std::size_t samples, std::size_t width, double* out) {
#if TESSALINE_AVX_DISPATCH
    if (tessaline::detail::has_avx()) {
        gram_tiles_avx(x, samples, width, out);
        return;
    }
#endif
    gram_tiles<2, 2>(x, samples, width, out);
}

}  // namespace detail

// The estimate of `epoch` (at least two samples and two channels) into `out`,
// channels × channels row-major. `work` holds at least workspace_size(samples,
// channels) doubles.
inline void estimate(const Epoch& epoch, Estimator estimator, std::span<double> work, double* out) {
    FlushSubnormals guard;
    const std::size_t n = epoch.samples;
    const std::size_t c = epoch.channels;
    const std::size_t p = padded(c);
    double* x = work.data();      // centred copy, n rows of p (padding zero)
    double* g = x + n * p;        // Xcᵀ·Xc, p × p, upper tiles
    double* mean = g + p * p;     // channel sums, then means

    // Copy, summing each channel in sample order.
    std::fill(mean, mean + p, 0.0);
    for (std::size_t t = 0; t < n; ++t) {
        const double* src = epoch.data + static_cast<std::ptrdiff_t>(t) * epoch.sample_stride;
        double* dst = x + t * p;
        if (epoch.channel_stride == 1) {
            std::memcpy(dst, src, c * sizeof(double));
        } else {
            for (std::size_t k = 0; k < c; ++k) dst[k] = src[static_cast<std::ptrdiff_t>(k) * epoch.channel_stride];
        }
        for (std::size_t k = c; k < p; ++k) dst[k] = 0.0;
        for (std::size_t k = 0; k < c; ++k) mean[k] = mean[k] + dst[k];
    }
    const double count = static_cast<double>(n);
    for (std::size_t k = 0; k < c; ++k) mean[k] = mean[k] / count;

    // Centre; Ledoit–Wolf also needs Σₜ (Σᵢ xₜᵢ²)².
    double fourth = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        double* row = x + t * p;
        for (std::size_t k = 0; k < c; ++k) row[k] = row[k] - mean[k];
        if (estimator == Estimator::LedoitWolf) {
            double squares = 0.0;
            for (std::size_t k = 0; k < c; ++k) squares = squares + row[k] * row[k];
            fourth = fourth + squares * squares;
        }
    }

    detail::gram(x, n, p, g);
    double trace = 0.0;
    double frobenius = 0.0;  // ‖S‖²
    for (std::size_t i = 0; i < c; ++i) {
        for (std::size_t j = 0; j < c; ++j) {
            const double s = (i <= j ? g[i * p + j] : g[j * p + i]) / count;
            out[i * c + j] = s;
            frobenius = frobenius + s * s;
        }
        trace = trace + out[i * c + i];
    }
    if (estimator == Estimator::Scm) return;

    const double features = static_cast<double>(c);
    const double mu = trace / features;
    double shrinkage = 0.0;
    if (estimator == Estimator::LedoitWolf) {
        double beta = (fourth / count - frobenius) / (features * count);
        const double delta = (frobenius - 2.0 * mu * trace + features * mu * mu) / features;
        beta = std::min(beta, delta);
        shrinkage = beta == 0.0 ? 0.0 : beta / delta;
    } else {
        const double alpha = frobenius / (features * features);
        const double num = alpha + mu * mu;
        const double den = (count + 1.0) * (alpha - mu * mu / features);
        shrinkage = den == 0.0 ? 1.0 : std::min(num / den, 1.0);
    }
    const double keep = 1.0 - shrinkage;
    for (std::size_t e = 0; e < c * c; ++e) out[e] = keep * out[e];
    for (std::size_t i = 0; i < c; ++i) out[i * c + i] = out[i * c + i] + shrinkage * mu;
}

}  // namespace tessaline::covariance
