// The symmetric eigendecomposition behind the Riemannian tangent space:
// Householder reduction to tridiagonal form, the reflections accumulated into
// an orthogonal matrix, then implicit QL iterations with Wilkinson-like shifts
// (each a chase of plane rotations) whose rotations are applied to that
// matrix's rows. About 9·n³ operations against the 20 to 30·n³ of classical
// Jacobi with one rotation per search, and every inner loop runs along a
// contiguous row, element by element, so the compiler keeps it in vector
// lanes without reassociating any sum.
//
// The order is a template parameter where it is fixed (the loops are then
// specialised to it) or kDynamic with the order passed at run time; the
// arithmetic is the same either way. Storage is the caller's: the matrix, the
// eigenvector rows and 3·n doubles of scratch. Nothing here allocates.
#pragma once

#include <cmath>
#include <cstddef>

#include "tessaline/src/channels.hpp"
#include "tessaline/src/linalg.hpp"

namespace tessaline::linalg {

// QL iterations allowed per eigenvalue before the decomposition gives up.
inline constexpr int kQlIterations = 60;

// Doubles of scratch eigen_tridiagonal needs at order n.
constexpr std::size_t tridiagonal_scratch(std::size_t n) { return 3 * n; }

namespace tridiagonal {

template <std::size_t N>
constexpr std::size_t order(std::size_t n) {
    if constexpr (N == kDynamic) return n;
    else return N;
}

// y[j] = y[j] + s·x[j]
inline void axpy(double* __restrict y, const double* __restrict x, double s, std::size_t len) {
    for (std::size_t j = 0; j < len; ++j) y[j] = y[j] + s * x[j];
}

// Householder reduction of the symmetric n x n matrix a (both triangles, row
// major) to tridiagonal form: d the diagonal, e[k] the element (k, k + 1),
// e[n − 1] = 0. Reflection k, H = I − beta[k]·v·vᵀ acting on indices k + 1 …
// n − 1, keeps v in row k of a from column k + 1 on. p is scratch (n values).
template <std::size_t N>
void reduce(std::size_t n_, double* a, double* d, double* e, double* beta, double* p) {
    const std::size_t n = order<N>(n_);
    for (std::size_t k = 0; k + 2 < n; ++k) {
        const std::size_t m = n - k - 1;
        double* v = a + k * n + k + 1;
        d[k] = a[k * n + k];
        double ss = 0.0;
        for (std::size_t j = 0; j < m; ++j) ss = ss + v[j] * v[j];
        if (ss == 0.0) {
            e[k] = 0.0;
            beta[k] = 0.0;
            continue;
        }
        const double norm = std::sqrt(ss);
        const double x0 = v[0];
        const double alpha = x0 >= 0.0 ? -norm : norm;
        v[0] = x0 - alpha;
        e[k] = alpha;
        const double b = 1.0 / (-alpha * v[0]);
        beta[k] = b;
        // p = b·A'v, A' the trailing block (symmetric, so row j is column j).
        double* sub = a + (k + 1) * n + k + 1;
        for (std::size_t j = 0; j < m; ++j) p[j] = 0.0;
        for (std::size_t j = 0; j < m; ++j) axpy(p, sub + j * n, b * v[j], m);
        double vp = 0.0;
        for (std::size_t j = 0; j < m; ++j) vp = vp + v[j] * p[j];
        const double half = 0.5 * b * vp;
        for (std::size_t j = 0; j < m; ++j) p[j] = p[j] - half * v[j];
        // A' = A' − v·wᵀ − w·vᵀ, w = p: element (i, j) and (j, i) get the
        // same two products, so A' stays exactly symmetric.
        for (std::size_t i = 0; i < m; ++i) {
            double* row = sub + i * n;
            const double vi = v[i];
            const double wi = p[i];
            for (std::size_t j = 0; j < m; ++j) row[j] = row[j] - (vi * p[j] + wi * v[j]);
        }
    }
    if (n >= 2) {
        d[n - 2] = a[(n - 2) * n + n - 2];
        e[n - 2] = a[(n - 2) * n + n - 1];
    }
    d[n - 1] = a[(n - 1) * n + n - 1];
    e[n - 1] = 0.0;
}

// qt = Qᵀ for Q = H_0 · H_1 ⋯ H_(n−3), the reflections reduce() left in a:
// Q is accumulated from the last reflection back (each touches a trailing
// block only), then transposed so that its columns are rows. u is scratch.
template <std::size_t N>
void accumulate(std::size_t n_, const double* a, const double* beta, double* q, double* u) {
    const std::size_t n = order<N>(n_);
    for (std::size_t e = 0; e < n * n; ++e) q[e] = 0.0;
    for (std::size_t i = 0; i < n; ++i) q[i * n + i] = 1.0;
    for (std::size_t k = n >= 3 ? n - 3 : 0; n >= 3; --k) {
        const double b = beta[k];
        if (b != 0.0) {
            const std::size_t m = n - k - 1;
            const double* v = a + k * n + k + 1;
            double* sub = q + (k + 1) * n + k + 1;
            for (std::size_t j = 0; j < m; ++j) u[j] = 0.0;
            for (std::size_t i = 0; i < m; ++i) axpy(u, sub + i * n, v[i], m);
            for (std::size_t i = 0; i < m; ++i) axpy(sub + i * n, u, -(b * v[i]), m);
        }
        if (k == 0) break;
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const double t = q[i * n + j];
            q[i * n + j] = q[j * n + i];
            q[j * n + i] = t;
        }
    }
}

// Rows lo and hi of the eigenvector matrix (len values each) turned by the
// rotation (c, s):  lo ← c·lo − s·hi,  hi ← s·lo + c·hi.
inline void rotate_rows(double* __restrict lo, double* __restrict hi, double c, double s, std::size_t len) {
    for (std::size_t k = 0; k < len; ++k) {
        const double x = lo[k];
        const double y = hi[k];
        hi[k] = s * x + c * y;
        lo[k] = c * x - s * y;
    }
}

// Implicit QL on the tridiagonal (d, e), each sweep's rotations applied to the
// rows of qt. False when an eigenvalue needs more than kQlIterations.
template <std::size_t N>
bool ql(std::size_t n_, double* d, double* e, double* qt) {
    const std::size_t n = order<N>(n_);
    for (std::size_t l = 0; l < n; ++l) {
        int iterations = 0;
        for (;;) {
            std::size_t m = l;
            for (; m + 1 < n; ++m) {
                const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
                if (std::fabs(e[m]) + dd == dd) break;
            }
            if (m == l) break;
            if (++iterations > kQlIterations) return false;
            // |g| stays below 1/ε here: e[l] is not negligible beside d[l], d[l + 1].
            double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            double r = std::sqrt(g * g + 1.0);
            g = d[m] - d[l] + e[l] / (g + std::copysign(r, g));
            double s = 1.0;
            double c = 1.0;
            double p = 0.0;
            bool deflated = false;
            std::size_t i = m;
            while (i-- > l) {
                const double f = s * e[i];
                const double b = c * e[i];
                // After the scaling f and g are at most about n: their squares
                // cannot overflow, and only where they underflow (far below
                // anything that moves an eigenvalue) is hypot's care needed.
                r = std::sqrt(f * f + g * g);
                if (r < 1e-150) r = std::hypot(f, g);
                e[i + 1] = r;
                if (r == 0.0) {
                    d[i + 1] = d[i + 1] - p;
                    e[m] = 0.0;
                    deflated = true;
                    break;
                }
                s = f / r;
                c = g / r;
                g = d[i + 1] - p;
                r = (d[i] - g) * s + 2.0 * c * b;
                p = s * r;
                d[i + 1] = g + p;
                g = c * r - b;
                // Turned at once: the vector work on the rows overlaps the
                // next rotation's chain of square root and divisions.
                rotate_rows(qt + i * n, qt + (i + 1) * n, c, s, n);
            }
            if (deflated) continue;
            d[l] = d[l] - p;
            e[l] = g;
            e[m] = 0.0;
        }
    }
    return true;
}

}  // namespace tridiagonal

// Eigendecomposition of the symmetric n x n matrix in a (row major, both
// triangles, exactly symmetric; consumed): on success row k of vt (n x n) is
// the unit eigenvector of values[k], in no particular order. The matrix is
// first scaled by a power of two (exact) so that its largest element is near
// 1, which keeps every norm and rotation clear of overflow and underflow.
// ConvergenceFailed for input holding a NaN or an infinity, or when an
// eigenvalue needs more than kQlIterations iterations. `scratch` holds
// tridiagonal_scratch(n) doubles.
template <std::size_t N>
LinalgError eigen_tridiagonal(std::size_t n_, double* a, double* vt, double* values, double* scratch) {
    const std::size_t n = tridiagonal::order<N>(n_);
    double largest = 0.0;
    for (std::size_t e = 0; e < n * n; ++e) {
        const double m = std::fabs(a[e]);
        if (!(m <= largest)) {
            if (!std::isfinite(m)) return LinalgError::ConvergenceFailed;
            largest = m;
        }
    }
    int exponent = 0;
    if (largest > 0.0) {
        exponent = std::ilogb(largest);
        const double down = std::ldexp(1.0, -exponent);
        for (std::size_t e = 0; e < n * n; ++e) a[e] = a[e] * down;
    }
    double* off = scratch;
    double* beta = scratch + n;
    double* work = scratch + 2 * n;
    tridiagonal::reduce<N>(n, a, values, off, beta, work);
    tridiagonal::accumulate<N>(n, a, beta, vt, work);
    if (!tridiagonal::ql<N>(n, values, off, vt)) return LinalgError::ConvergenceFailed;
    const double up = std::ldexp(1.0, exponent);
    for (std::size_t k = 0; k < n; ++k) values[k] = values[k] * up;
    return LinalgError::None;
}

}  // namespace tessaline::linalg
