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

// Widest epoch read in place: above it the product dominates, and centring
// inside its inner loop costs more than making the centred copy saves.
inline constexpr std::size_t kInPlaceChannels = 32;

// Whether the epoch is read where it lies, centred on the fly, instead of
// through a centred copy: its channels adjacent, a whole number of tiles, and
// at most kInPlaceChannels of them.
constexpr bool read_in_place(const Epoch& epoch) {
    return epoch.channel_stride == 1 && epoch.channels % kTile == 0 && epoch.channels <= kInPlaceChannels;
}

// Doubles of workspace an epoch of this shape needs at most: the centred copy,
// the product, and the channel means.
constexpr std::size_t workspace_size(std::size_t samples, std::size_t channels) {
    const std::size_t p = padded(channels);
    return samples * p + p * p + p;
}

// Doubles of workspace this epoch needs (no copy when it is read in place).
constexpr std::size_t workspace_size(const Epoch& epoch) {
    const std::size_t p = padded(epoch.channels);
    return (read_in_place(epoch) ? 0 : epoch.samples * p) + p * p + p;
}

namespace detail {

// gram(i, j) = Σₜ (x(t, i) − m(i))·(x(t, j) − m(j)) for the tiles on or above
// the diagonal, each sum from +0 in increasing t; x is `samples` rows of
// `width` values, `stride` apart, and m the means (Centre) or zero (the rows
// already centred). R rows by kTile columns per tile, the columns in vectors
// of V lanes. Each centred value is the one difference a centred copy would
// hold, so both ways give the same bits.
template <std::size_t V, std::size_t R, bool Centre>
[[gnu::always_inline]] inline void gram_tiles(const double* x, std::size_t samples, std::ptrdiff_t stride,
                                              std::size_t width, const double* mean, double* gram) {
    using Vec = typename tessaline::detail::DoubleVec<V>::type;
    constexpr std::size_t K = kTile / V;
    for (std::size_t i0 = 0; i0 < width; i0 += R) {
        for (std::size_t j0 = i0 / kTile * kTile; j0 < width; j0 += kTile) {
            Vec acc[R][K];
            for (std::size_t r = 0; r < R; ++r) {
                for (std::size_t k = 0; k < K; ++k) acc[r][k] = Vec{} + 0.0;
            }
            Vec mb[K];
            double ma[R];
            if constexpr (Centre) {
                for (std::size_t k = 0; k < K; ++k) std::memcpy(&mb[k], mean + j0 + k * V, sizeof(Vec));
                for (std::size_t r = 0; r < R; ++r) ma[r] = mean[i0 + r];
            }
            for (std::size_t t = 0; t < samples; ++t) {
                const double* row = x + static_cast<std::ptrdiff_t>(t) * stride;
                Vec b[K];
                for (std::size_t k = 0; k < K; ++k) std::memcpy(&b[k], row + j0 + k * V, sizeof(Vec));
                if constexpr (Centre) {
                    for (std::size_t k = 0; k < K; ++k) b[k] = b[k] - mb[k];
                }
                for (std::size_t r = 0; r < R; ++r) {
                    double ar = row[i0 + r];
                    if constexpr (Centre) ar = ar - ma[r];
                    const Vec a = Vec{} + ar;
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

#if TESSALINE_X86_DISPATCH
template <bool Centre>
[[gnu::target("avx")]] inline void gram_tiles_avx(const double* x, std::size_t samples, std::ptrdiff_t stride,
                                                  std::size_t width, const double* mean, double* gram) {
    gram_tiles<4, 4, Centre>(x, samples, stride, width, mean, gram);
}
#endif

template <bool Centre>
inline void gram(const double* x, std::size_t samples, std::ptrdiff_t stride, std::size_t width, const double* mean,
                 double* out) {
#if TESSALINE_X86_DISPATCH
    if (::tessaline::isa_allows(::tessaline::Isa::avx)) {
        gram_tiles_avx<Centre>(x, samples, stride, width, mean, out);
        return;
    }
#endif
    gram_tiles<2, 2, Centre>(x, samples, stride, width, mean, out);
}

}  // namespace detail

// The estimate of `epoch` (at least two samples and two channels) into `out`,
// channels × channels row-major. `work` holds at least workspace_size(epoch)
// doubles.
inline void estimate(const Epoch& epoch, Estimator estimator, std::span<double> work, double* out) {
    FlushSubnormals guard;
    const std::size_t n = epoch.samples;
    const std::size_t c = epoch.channels;
    const std::size_t p = padded(c);
    const bool in_place = read_in_place(epoch);
    double* g = work.data();      // Xcᵀ·Xc, p × p, upper tiles
    double* mean = g + p * p;     // channel sums, then means
    double* x = mean + p;         // the centred copy (unless read in place), n rows of p (padding zero)
    const double count = static_cast<double>(n);
    double fourth = 0.0;          // Ledoit–Wolf's Σₜ (Σᵢ xₜᵢ²)²

    // Each channel summed in sample order, then its mean.
    std::fill(mean, mean + p, 0.0);
    for (std::size_t t = 0; t < n; ++t) {
        const double* src = epoch.data + static_cast<std::ptrdiff_t>(t) * epoch.sample_stride;
        for (std::size_t k = 0; k < c; ++k) mean[k] = mean[k] + src[static_cast<std::ptrdiff_t>(k) * epoch.channel_stride];
    }
    for (std::size_t k = 0; k < c; ++k) mean[k] = mean[k] / count;

    if (in_place) {
        if (estimator == Estimator::LedoitWolf) {
            for (std::size_t t = 0; t < n; ++t) {
                const double* src = epoch.data + static_cast<std::ptrdiff_t>(t) * epoch.sample_stride;
                double squares = 0.0;
                for (std::size_t k = 0; k < c; ++k) {
                    const double v = src[k] - mean[k];
                    squares = squares + v * v;
                }
                fourth = fourth + squares * squares;
            }
        }
        detail::gram<true>(epoch.data, n, epoch.sample_stride, p, mean, g);
    } else {
        // The centred copy, its padding zero.
        for (std::size_t t = 0; t < n; ++t) {
            const double* src = epoch.data + static_cast<std::ptrdiff_t>(t) * epoch.sample_stride;
            double* row = x + t * p;
            for (std::size_t k = 0; k < c; ++k) row[k] = src[static_cast<std::ptrdiff_t>(k) * epoch.channel_stride] - mean[k];
            for (std::size_t k = c; k < p; ++k) row[k] = 0.0;
            if (estimator == Estimator::LedoitWolf) {
                double squares = 0.0;
                for (std::size_t k = 0; k < c; ++k) squares = squares + row[k] * row[k];
                fourth = fourth + squares * squares;
            }
        }
        detail::gram<false>(x, n, static_cast<std::ptrdiff_t>(p), p, nullptr, g);
    }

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
