// Riemannian tangent space of symmetric positive definite matrices: the
// affine-invariant logarithm map at a fixed reference P,
//     S = P^½ · log(P^−½ · X · P^−½) · P^½,
// and its inverse, the exponential map X = P^½ · exp(P^−½ · S · P^−½) · P^½,
// so that Euclidean classifiers can work on covariance matrices. A tangent
// matrix travels as its upper triangle, row by row, every element unscaled.
// The Karcher (affine-invariant) mean of a set of SPD matrices is built on the
// two maps.
//
// The matrix functions come from the tridiagonal QL eigensolver
// (eigen_tridiagonal.hpp). Any factor A of the reference, A·Aᵀ = P, gives the
// same map, S = A · log(A⁻¹·X·A⁻ᵀ) · Aᵀ (A differs from P^½ by an orthogonal
// factor, which the logarithm commutes with), so the maps whiten with the
// Cholesky factor L: its triangles halve the work of the products around the
// eigensolver. With V·diag(λ)·Vᵀ = L⁻¹·X·L⁻ᵀ, S = G·diag(log λ)·Gᵀ with G = L·V,
// so only the upper triangle of one congruence is formed. Every matrix these
// maps build is symmetric by construction: its upper triangle is computed and
// mirrored.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "tessaline/src/channels.hpp"
#include "tessaline/src/eigen_tridiagonal.hpp"
#include "tessaline/src/fpenv.hpp"
#include "tessaline/src/isa.hpp"
#include "tessaline/src/linalg.hpp"

namespace tessaline::riemannian {

// Channel counts with a fixed (inline-storage) instantiation; every other
// count from kTangentMinChannels to kTangentMaxChannels takes the kDynamic one.
inline constexpr std::array<std::size_t, 4> kTangentChannels{4, 8, 16, 32};
inline constexpr std::size_t kTangentMinChannels = 2;
inline constexpr std::size_t kTangentMaxChannels = 128;

// Doubles of state and scratch a TangentSpace of order n keeps.
constexpr std::size_t tangent_words(std::size_t n) { return 7 * n * n + 2 * n + linalg::tridiagonal_scratch(n); }

namespace detail {

template <std::size_t N>
constexpr std::size_t order(std::size_t n) {
    return linalg::tridiagonal::order<N>(n);
}

// Up to this order the products below compute whole rows: rows of whole
// vectors beat rows that shrink by one element at a time, with their scalar
// ends. The extra elements are zeros of a triangular factor (a product with a
// zero changes no sum, at most a zero's sign) or elements below the diagonal
// that the mirror then overwrites.
inline constexpr std::size_t kWholeRowsOrder = 24;

// First column of row `row` of an upper triangle worth computing.
constexpr std::size_t first_column(std::size_t n, std::size_t row) { return n <= kWholeRowsOrder ? 0 : row; }

// The lower triangle of m (n x n, row major) made the mirror of the upper.
inline void mirror_upper(std::size_t n, double* m) {
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) m[j * n + i] = m[i * n + j];
    }
}

// out = a · r for r upper triangular (n x n, row major, out overlapping
// neither): row k of out is the sum over i of a(k, i) · (row i of r, from
// column i on), from +0 in increasing i.
template <std::size_t N>
void times_upper(std::size_t n_, const double* a, const double* r, double* out) {
    const std::size_t n = order<N>(n_);
    for (std::size_t k = 0; k < n; ++k) {
        double* ok = out + k * n;
        for (std::size_t j = 0; j < n; ++j) ok[j] = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t from = first_column(n, i);
            linalg::tridiagonal::axpy(ok + from, r + i * n + from, a[k * n + i], n - from);
        }
    }
}

// out = uᵀ · m · u for symmetric m and upper triangular u (so L⁻¹·m·L⁻ᵀ for
// u = L⁻ᵀ), through t (n x n); out may be m. t = uᵀ·m, row i the sum over
// k <= i of u(k, i) · (row k of m); then element (i, j), j >= i, of out the
// sum over k of t(i, k) · u(k, j), both from +0 in increasing k; the lower
// triangle mirrors the upper.
template <std::size_t N>
void whiten(std::size_t n_, const double* u, const double* m, double* t, double* out) {
    const std::size_t n = order<N>(n_);
    for (std::size_t i = 0; i < n; ++i) {
        double* ti = t + i * n;
        for (std::size_t j = 0; j < n; ++j) ti[j] = 0.0;
        for (std::size_t k = 0; k <= i; ++k) linalg::tridiagonal::axpy(ti, m + k * n, u[k * n + i], n);
    }
    // Row i from column i on, or whole at small orders (the mirror, once every
    // row is done, then overwrites its lower part).
    for (std::size_t i = 0; i < n; ++i) {
        double* oi = out + i * n;
        for (std::size_t j = first_column(n, i); j < n; ++j) oi[j] = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t from = first_column(n, k > i ? k : i);
            linalg::tridiagonal::axpy(oi + from, u + k * n + from, t[i * n + k], n - from);
        }
    }
    mirror_upper(n, out);
}

// The Cholesky factor of the symmetric matrix m (its lower triangle read),
// m = L·Lᵀ, as r = Lᵀ (upper triangular, row major; the strict lower triangle
// zero): false when a pivot is not positive (or NaN).
inline bool cholesky_upper(std::size_t n, const double* m, double* r) {
    for (std::size_t e = 0; e < n * n; ++e) r[e] = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        double g = m[j * n + j];
        for (std::size_t k = 0; k < j; ++k) g = g - r[k * n + j] * r[k * n + j];
        if (!(g > 0.0)) return false;
        const double d = std::sqrt(g);
        r[j * n + j] = d;
        for (std::size_t i = j + 1; i < n; ++i) {
            double x = m[i * n + j];
            for (std::size_t k = 0; k < j; ++k) x = x - r[k * n + i] * r[k * n + j];
            r[j * n + i] = x / d;
        }
    }
    return true;
}

// u = r⁻¹ for upper triangular r with a nonzero diagonal (both n x n, row
// major): column j by back substitution.
inline void invert_upper(std::size_t n, const double* r, double* u) {
    for (std::size_t e = 0; e < n * n; ++e) u[e] = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        u[j * n + j] = 1.0 / r[j * n + j];
        for (std::size_t i = j; i-- > 0;) {
            double x = 0.0;
            for (std::size_t k = i + 1; k <= j; ++k) x = x + r[i * n + k] * u[k * n + j];
            u[i * n + j] = -x / r[i * n + i];
        }
    }
}

// out = (Gᵀ)ᵀ · diag(f) · Gᵀ from gt (row k = column k of G): element (i, j),
// j >= i, is the sum over k of (gt(k, i) · f[k]) · gt(k, j) from +0 in
// increasing k; the lower triangle mirrors it.
template <std::size_t N>
void congruence(std::size_t n_, const double* gt, const double* f, double* out) {
    const std::size_t n = order<N>(n_);
    for (std::size_t i = 0; i < n; ++i) {
        double* oi = out + i * n;
        const std::size_t from = first_column(n, i);
        for (std::size_t j = from; j < n; ++j) oi[j] = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const double* gk = gt + k * n;
            linalg::tridiagonal::axpy(oi + from, gk + from, gk[i] * f[k], n - from);
        }
    }
    mirror_upper(n, out);
}

}  // namespace detail

template <std::size_t C>
class TangentSpace {
public:
    TangentSpace() requires(C != kDynamic) = default;
    // `storage` (tangent_words(channels) doubles) must outlive this object.
    TangentSpace(std::size_t channels, std::span<double> storage) requires(C == kDynamic)
        : n_(channels), words_(storage) {}

    constexpr std::size_t channels() const {
        if constexpr (C == kDynamic) return n_;
        else return C;
    }
    constexpr std::size_t vector_length() const { return channels() * (channels() + 1) / 2; }
    bool fitted() const { return fitted_; }

    // Reference P (C x C, row-major, need not be aligned): stores P^½ and P^−½,
    // and the Cholesky factor of P and its inverse, which the maps use. Every
    // eigenvalue must be positive (NaN is not), and so every Cholesky pivot,
    // else NotPositiveDefinite; a failure leaves any earlier reference in force.
    linalg::LinalgError fit(const double* reference) {
        FlushSubnormals guard;
        return dispatch_flattened([&] { return fit_(reference); });
    }

    // Tangent vector of X (C x C, row-major, need not be aligned) into `out`
    // (vector_length() values): S(0,0), S(0,1), …, S(0,C−1), S(1,1), …, S(C−1,C−1).
    // The object's state does not change; only its scratch does.
    linalg::LinalgError transform(const double* matrix, double* out) const {
        FlushSubnormals guard;
        if (!fitted_) return linalg::LinalgError::NumericalInstability;
        return dispatch_flattened([&] { return transform_(matrix, out); });
    }

    // The SPD matrix of a tangent vector (vector_length() values, need not be
    // aligned) into `out` (C x C, row-major). The state does not change.
    linalg::LinalgError inverse_transform(const double* vector, double* out) const {
        FlushSubnormals guard;
        if (!fitted_) return linalg::LinalgError::NumericalInstability;
        return dispatch_flattened([&] { return inverse_transform_(vector, out); });
    }

    // P^½ and P^−½ of the fitted reference (C x C, row-major, symmetric).
    std::span<const double> ref_sqrt() const { return {at(kSqrt), channels() * channels()}; }
    std::span<const double> ref_inv_sqrt() const { return {at(kInvSqrt), channels() * channels()}; }

private:
    linalg::LinalgError fit_(const double* reference) {
        const std::size_t n = channels();
        double* a = at(kX);
        std::memcpy(a, reference, n * n * sizeof(double));
        const linalg::LinalgError err = decompose(a);
        if (err != linalg::LinalgError::None) return err;
        if (!all_positive()) return linalg::LinalgError::NotPositiveDefinite;
        if (!detail::cholesky_upper(n, reference, at(kT))) return linalg::LinalgError::NotPositiveDefinite;
        std::memcpy(at(kUpper), at(kT), n * n * sizeof(double));
        detail::invert_upper(n, at(kUpper), at(kInvUpper));
        const double* values = at(kValues);
        double* f = at(kF);
        for (std::size_t k = 0; k < n; ++k) f[k] = std::sqrt(values[k]);
        detail::congruence<C>(n, at(kZ), f, at(kSqrt));
        for (std::size_t k = 0; k < n; ++k) f[k] = 1.0 / std::sqrt(values[k]);
        detail::congruence<C>(n, at(kZ), f, at(kInvSqrt));
        fitted_ = true;
        return linalg::LinalgError::None;
    }

    linalg::LinalgError transform_(const double* matrix, double* out) const {
        const std::size_t n = channels();
        double* x = at(kX);
        std::memcpy(x, matrix, n * n * sizeof(double));
        whiten(x);
        const linalg::LinalgError err = decompose(x);
        if (err != linalg::LinalgError::None) return err;
        if (!all_positive()) return linalg::LinalgError::NotPositiveDefinite;
        const double* values = at(kValues);
        double* f = at(kF);
        for (std::size_t k = 0; k < n; ++k) f[k] = std::log(values[k]);
        double* s = unwhiten();
        std::size_t k = 0;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i; j < n; ++j) out[k++] = s[i * n + j];
        }
        return linalg::LinalgError::None;
    }

    linalg::LinalgError inverse_transform_(const double* vector, double* out) const {
        const std::size_t n = channels();
        double* tm = at(kX);
        std::size_t k = 0;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i; j < n; ++j) {
                const double v = vector[k++];
                tm[i * n + j] = v;
                tm[j * n + i] = v;
            }
        }
        whiten(tm);
        const linalg::LinalgError err = decompose(tm);
        if (err != linalg::LinalgError::None) return err;
        const double* values = at(kValues);
        double* f = at(kF);
        for (std::size_t e = 0; e < n; ++e) f[e] = std::exp(values[e]);
        std::memcpy(out, unwhiten(), n * n * sizeof(double));
        return linalg::LinalgError::None;
    }

    // Regions of the storage, in units of n² (matrices) then n (rows).
    // kUpper holds Lᵀ and kInvUpper L⁻ᵀ, for the Cholesky factor L of P.
    enum Region { kSqrt, kInvSqrt, kUpper, kInvUpper, kX, kT, kZ, kValues, kF, kScratch };

    double* at(Region r) const {
        const std::size_t n = channels();
        const std::size_t offset = r <= kZ ? static_cast<std::size_t>(r) * n * n
                                           : 7 * n * n + static_cast<std::size_t>(r - kValues) * n;
        return const_cast<double*>(words_.data()) + offset;
    }

    // Eigendecomposition of the symmetric matrix m (consumed) into the
    // eigenvector rows and the values.
    linalg::LinalgError decompose(double* m) const {
        return linalg::eigen_tridiagonal<C>(channels(), m, at(kZ), at(kValues), at(kScratch));
    }

    bool all_positive() const {
        const double* values = at(kValues);
        for (std::size_t k = 0; k < channels(); ++k) {
            if (!(values[k] > 0.0)) return false;
        }
        return true;
    }

    // m = L⁻¹ · m · L⁻ᵀ, symmetric, in place (through the T scratch).
    void whiten(double* m) const { detail::whiten<C>(channels(), at(kInvUpper), m, at(kT), m); }

    // G·diag(f)·Gᵀ, G = L·V with V the eigenvectors, into the X scratch
    // (returned): Gᵀ = Vᵀ·Lᵀ.
    double* unwhiten() const {
        double* gt = at(kT);
        detail::times_upper<C>(channels(), at(kZ), at(kUpper), gt);
        double* out = at(kX);
        detail::congruence<C>(channels(), gt, at(kF), out);
        return out;
    }

    using Words = ChannelArray<double, C == kDynamic ? kDynamic : tangent_words(C)>;

    [[no_unique_address]] std::conditional_t<C == kDynamic, std::size_t, std::array<char, 0>> n_{};
    mutable Words words_;  // P^½, P^−½, then the scratch of one call
    bool fitted_ = false;
};

// Outcome of riemannian_mean.
struct MeanResult {
    enum Kind { Converged, NotConverged, NotSpd } kind;
    std::size_t index;  // the offending matrix for NotSpd
};

// Whether the matrix is finite, symmetric (each pair of mirrored elements
// within 1e-10 of the largest |diagonal element|) and positive definite (its
// Cholesky factorisation, made in `work` (n x n), meets no pivot <= 0).
inline bool symmetric_positive_definite(std::size_t n, const double* m, double* work) {
    double scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) scale = std::fmax(scale, std::fabs(m[i * n + i]));
    for (std::size_t e = 0; e < n * n; ++e) {
        if (!std::isfinite(m[e])) return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            if (!(std::fabs(m[i * n + j] - m[j * n + i]) <= 1e-10 * scale)) return false;
        }
    }
    return detail::cholesky_upper(n, m, work);
}

// The affine-invariant (Karcher) mean of `count` SPD matrices (n x n each,
// consecutive, row-major) into `mean`, by the gradient iteration
//     M ← M^½ · exp(ν · mean_k log(M^−½ · X_k · M^−½)) · M^½
// from the arithmetic mean: each step maps every matrix to the tangent space
// at M, averages the vectors (summed in order, divided by count) and maps ν
// times the average back. The step ν starts at 1 and follows pyriemann's
// rule: times 0.95 after a step that shrank ν·‖average‖ below every earlier
// one, else halved (a full step overshoots when the matrices are far apart).
// Converged when the Frobenius norm of the average tangent matrix at M is at
// most tol times that of M (M is then the result); NotConverged when
// max_iter averages did not get there. NotSpd (with the first index) for a
// matrix that is not finite, symmetric and positive definite, or whose
// transform fails. `ts` is the tangent space the steps refit; `sum` and
// `vec` hold vector_length() values each.
template <std::size_t C>
MeanResult riemannian_mean(TangentSpace<C>& ts, const double* matrices, std::size_t count, double tol,
                           std::uint64_t max_iter, double* mean, double* sum, double* vec) {
    FlushSubnormals guard;
    const std::size_t n = ts.channels();
    const std::size_t nn = n * n;
    const std::size_t len = ts.vector_length();
    for (std::size_t k = 0; k < count; ++k) {
        if (!symmetric_positive_definite(n, matrices + k * nn, mean)) return {MeanResult::NotSpd, k};
    }
    for (std::size_t e = 0; e < nn; ++e) mean[e] = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        for (std::size_t e = 0; e < nn; ++e) mean[e] = mean[e] + matrices[k * nn + e];
    }
    const double inv_count = 1.0 / static_cast<double>(count);
    for (std::size_t e = 0; e < nn; ++e) mean[e] = mean[e] * inv_count;
    double nu = 1.0;
    double best = std::numeric_limits<double>::infinity();
    for (std::uint64_t it = 0; it < max_iter; ++it) {
        if (ts.fit(mean) != linalg::LinalgError::None) return {MeanResult::NotConverged, 0};
        for (std::size_t e = 0; e < len; ++e) sum[e] = 0.0;
        for (std::size_t k = 0; k < count; ++k) {
            if (ts.transform(matrices + k * nn, vec) != linalg::LinalgError::None) return {MeanResult::NotSpd, k};
            for (std::size_t e = 0; e < len; ++e) sum[e] = sum[e] + vec[e];
        }
        double step = 0.0;
        double size = 0.0;
        std::size_t e = 0;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i; j < n; ++j, ++e) {
                sum[e] = sum[e] * inv_count;
                const double w = i == j ? 1.0 : 2.0;
                step = step + w * sum[e] * sum[e];
                size = size + w * mean[i * n + j] * mean[i * n + j];
            }
        }
        const double crit = std::sqrt(step);
        if (crit <= tol * std::sqrt(size)) return {MeanResult::Converged, 0};
        for (std::size_t k = 0; k < len; ++k) sum[k] = nu * sum[k];
        if (ts.inverse_transform(sum, mean) != linalg::LinalgError::None) return {MeanResult::NotConverged, 0};
        const double h = nu * crit / std::sqrt(size);
        if (h < best) {
            best = h;
            nu = 0.95 * nu;
        } else {
            nu = 0.5 * nu;
        }
    }
    return {MeanResult::NotConverged, 0};
}

}  // namespace tessaline::riemannian
