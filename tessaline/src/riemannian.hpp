// Riemannian tangent space of symmetric positive definite matrices: the
// affine-invariant logarithm map at a fixed reference P,
//     S = P^½ · log(P^−½ · X · P^−½) · P^½,
// and its inverse, the exponential map X = P^½ · exp(P^−½ · S · P^−½) · P^½,
// so that Euclidean classifiers can work on covariance matrices. A tangent
// matrix travels as its upper triangle, row by row, every element unscaled.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tessaline/src/fpenv.hpp"
#include "tessaline/src/linalg.hpp"

namespace tessaline::riemannian {

// Channel counts with an instantiation.
inline constexpr std::array<std::size_t, 4> kTangentChannels{4, 8, 16, 32};

inline constexpr std::uint64_t kTangentSweeps = 50;   // Jacobi sweeps per eigendecomposition
inline constexpr double kTangentTolerance = 1e-12;    // Jacobi convergence, relative to scale

template <std::size_t C>
class TangentSpace {
public:
    static constexpr std::size_t kVectorLength = C * (C + 1) / 2;

    static constexpr std::size_t channels() { return C; }
    static constexpr std::size_t vector_length() { return kVectorLength; }
    bool fitted() const { return fitted_; }

    // Reference P (C x C, row-major, need not be aligned): stores P^½ and P^−½.
    // Every eigenvalue must be positive (NaN is not), else NotPositiveDefinite;
    // a failure leaves any earlier reference in force.
    linalg::LinalgError fit(const double* reference) {
        FlushSubnormals guard;
        linalg::EigenWorkspace<C>& e = ws_.eigen;
        std::memcpy(e.a.data.data(), reference, sizeof e.a.data);
        const linalg::LinalgError err = linalg::eigen_symmetric(e, kTangentSweeps, kTangentTolerance);
        if (err != linalg::LinalgError::None) return err;
        if (!all_positive(e.values)) return linalg::LinalgError::NotPositiveDefinite;
        double* f = ws_.values.data();
        for (std::size_t k = 0; k < C; ++k) f[k] = std::sqrt(e.values[k]);
        reconstruct_from_eigen_rows<C>(e.vt.data.data(), f, ref_sqrt_.data.data());
        for (std::size_t k = 0; k < C; ++k) f[k] = 1.0 / std::sqrt(e.values[k]);
        reconstruct_from_eigen_rows<C>(e.vt.data.data(), f, ref_inv_sqrt_.data.data());
        fitted_ = true;
        return linalg::LinalgError::None;
    }

    // Tangent vector of X (C x C, row-major, need not be aligned) into `out`
    // (kVectorLength values): S(0,0), S(0,1), …, S(0,C−1), S(1,1), …, S(C−1,C−1).
    // The object's state does not change; only its scratch does.
    linalg::LinalgError transform(const double* matrix, double* out) const {
        FlushSubnormals guard;
        if (!fitted_) return linalg::LinalgError::NumericalInstability;
        std::memcpy(ws_.x.data.data(), matrix, sizeof ws_.x.data);
        linalg::EigenWorkspace<C>& e = ws_.eigen;
        whiten(ws_.x.data.data(), e.a.data.data());
        const linalg::LinalgError err = linalg::eigen_symmetric(e, kTangentSweeps, kTangentTolerance);
        if (err != linalg::LinalgError::None) return err;
        if (!all_positive(e.values)) return linalg::LinalgError::NotPositiveDefinite;
        double* f = ws_.values.data();
        for (std::size_t k = 0; k < C; ++k) f[k] = std::log(e.values[k]);
        double* lg = ws_.t.data.data();
        reconstruct_from_eigen_rows<C>(e.vt.data.data(), f, lg);
        // S = (P^½ · Lg) · P^½, of which only the upper triangle is wanted:
        // the whole product costs less than the triangle element by element
        // where a row of sums fills whole registers, and each element is the
        // same sum either way.
        double* s = lg;
        unwhiten(lg, s);
        std::size_t at = 0;
        for (std::size_t i = 0; i < C; ++i) {
            for (std::size_t j = i; j < C; ++j) out[at++] = s[i * C + j];
        }
        return linalg::LinalgError::None;
    }

    // The SPD matrix of a tangent vector (kVectorLength values, need not be
    // aligned) into `out` (C x C, row-major). The state does not change.
    linalg::LinalgError inverse_transform(const double* vector, double* out) const {
        FlushSubnormals guard;
        if (!fitted_) return linalg::LinalgError::NumericalInstability;
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(vector);
        double* tm = ws_.x.data.data();
        std::size_t at = 0;
        for (std::size_t i = 0; i < C; ++i) {
            for (std::size_t j = i; j < C; ++j) {
                double v;
                std::memcpy(&v, bytes + at * sizeof v, sizeof v);
                tm[i * C + j] = v;
                tm[j * C + i] = v;
                ++at;
            }
        }
        linalg::EigenWorkspace<C>& e = ws_.eigen;
        whiten(tm, e.a.data.data());
        const linalg::LinalgError err = linalg::eigen_symmetric(e, kTangentSweeps, kTangentTolerance);
        if (err != linalg::LinalgError::None) return err;
        double* f = ws_.values.data();
        for (std::size_t k = 0; k < C; ++k) f[k] = std::exp(e.values[k]);
        double* ex = ws_.t.data.data();
        reconstruct_from_eigen_rows<C>(e.vt.data.data(), f, ex);
        unwhiten(ex, out);
        return linalg::LinalgError::None;
    }

    const linalg::Matrix<C>& ref_sqrt() const { return ref_sqrt_; }
    const linalg::Matrix<C>& ref_inv_sqrt() const { return ref_inv_sqrt_; }

private:
    // Scratch of one call; never part of the object's observable state.
    struct Workspace {
        linalg::Matrix<C> x;               // the input, then P^½ · f(M)
        linalg::Matrix<C> t;               // P^−½ · input, then f(M), then S
        std::array<double, C> values{};    // f(λ)
        linalg::EigenWorkspace<C> eigen;   // M and its decomposition
    };

    static bool all_positive(const std::array<double, C>& values) {
        for (const double v : values) {
            if (!(v > 0.0)) return false;
        }
        return true;
    }

    // out = (P^½ · m) · P^½, through ws_.x (which m must not be); m is read
    // whole before out is written, so the two may be the same.
    void unwhiten(const double* m, double* out) const {
        double* left = ws_.x.data.data();
        linalg::matmul<C, C, C>(ref_sqrt_.data.data(), m, left);
        linalg::matmul<C, C, C>(left, ref_sqrt_.data.data(), out);
    }

    // m = (P^−½ · x) · P^−½; x is left as it was.
    void whiten(const double* x, double* m) const {
        double* t = ws_.t.data.data();
        linalg::matmul<C, C, C>(ref_inv_sqrt_.data.data(), x, t);
        linalg::matmul<C, C, C>(t, ref_inv_sqrt_.data.data(), m);
    }

    linalg::Matrix<C> ref_sqrt_;      // P^½ of the fitted reference
    linalg::Matrix<C> ref_inv_sqrt_;  // P^−½ of the fitted reference
    bool fitted_ = false;
    mutable Workspace ws_;
};

}  // namespace tessaline::riemannian
