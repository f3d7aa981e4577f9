// Small dense linear algebra in double precision: fixed-size row-major
// matrices, the matrix product, the symmetric eigendecomposition by classical
// Jacobi rotations, and the symmetric-definite generalized eigenproblem
// (Cholesky whitening, then Jacobi). The adaptive CSP and the Riemannian
// tangent space are built on these.
//
// Every matrix of order 64 is 32 KiB and the generalized problem needs five of
// them, so the solvers never hold matrices in their own frames: they work in a
// workspace that the caller owns (the objects that use them keep one in their
// state) and use a few scalars of stack. Nothing here allocates.
//
// Sums are accumulated from +0 in the order each function states, so results
// do not depend on how the loops are vectorised (always across independent
// outputs, never by reassociating one sum).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tessaline/src/channels.hpp"
#include "tessaline/src/simd.hpp"

namespace tessaline::linalg {

enum class LinalgError {
    None,
    NotPositiveDefinite,   // Cholesky pivot not positive, or an eigenvalue that must be positive is not
    ConvergenceFailed,     // the Jacobi budget ran out before the off-diagonal part vanished
    NumericalInstability,  // the tangent space was used before a reference was fitted
};

// The kind's printed name, as it reaches the caller's messages.
constexpr const char* name(LinalgError e) {
    switch (e) {
        case LinalgError::None: return "None";
        case LinalgError::NotPositiveDefinite: return "NotPositiveDefinite";
        case LinalgError::ConvergenceFailed: return "ConvergenceFailed";
        case LinalgError::NumericalInstability: return "NumericalInstability";
    }
    return "Unknown";
}

// R x C doubles, row-major: element (i, j) is data[i * C + j].
template <std::size_t R, std::size_t C = R>
struct Matrix {
    static_assert(R >= 1 && C >= 1, "a matrix needs at least one row and one column");
    std::array<double, R * C> data{};

    static constexpr std::size_t rows() { return R; }
    static constexpr std::size_t cols() { return C; }
    double& operator()(std::size_t i, std::size_t j) { return data[i * C + j]; }
    double operator()(std::size_t i, std::size_t j) const { return data[i * C + j]; }
    double* row(std::size_t i) { return data.data() + i * C; }
    const double* row(std::size_t i) const { return data.data() + i * C; }

    static Matrix identity() requires(R == C) {
        Matrix m;
        for (std::size_t i = 0; i < R; ++i) m(i, i) = 1.0;
        return m;
    }

    // By value, for small orders; the solvers use the out-parameter forms below.
    Matrix add(const Matrix& b) const;
    template <std::size_t K>
    Matrix<R, K> matmul(const Matrix<C, K>& b) const;
};

namespace detail {

// Column block of the product kernel: sixteen accumulators (eight SSE
// registers, enough independent additions to cover their latency) when the
// width allows, else eight, else the whole (narrow) row.
template <std::size_t C>
inline constexpr std::size_t kProductBlock = C % 16 == 0 ? 16 : C % 8 == 0 ? 8 : C;

}  // namespace detail

// out = a + b, element by element. `out` may be `a` or `b`.
template <std::size_t R, std::size_t C>
void add(const double* a, const double* b, double* out) {
    for (std::size_t e = 0; e < R * C; ++e) out[e] = a[e] + b[e];
}

// out = a · b, a R x K, b K x C, all row-major; out must not overlap a or b.
// out(i, j) = sum over k of a(i, k) · b(k, j), from +0, k = 0, 1, ... in order.
// Each output is its own sum: a block of them is carried in registers while k
// runs, which changes the schedule but not any element's arithmetic.
#if TESSALINE_X86_DISPATCH
namespace detail {
// Widths the 512-bit product serves (linalg_avx512.hpp): whole registers, at
// most eight of them per row.
template <std::size_t C>
inline constexpr bool kProductAvx512 = C % 8 == 0 && C <= 64;
template <std::size_t R, std::size_t K, std::size_t C>
[[gnu::target("avx512f")]] void matmul_avx512(const double* a, const double* b, double* out);
}  // namespace detail
#endif

// Where the CPU runs AVX-512, widths that are a multiple of eight take a
// 512-bit version of the same sums (allow_wide = false keeps this one).
template <std::size_t R, std::size_t K, std::size_t C>
void matmul(const double* a, const double* b, double* out, bool allow_wide = true) {
#if TESSALINE_X86_DISPATCH
    if constexpr (detail::kProductAvx512<C>) {
        if (allow_wide && ::tessaline::isa_allows(::tessaline::Isa::avx512)) {
            detail::matmul_avx512<R, K, C>(a, b, out);
            return;
        }
    }
#else
    (void)allow_wide;
#endif
    constexpr std::size_t B = detail::kProductBlock<C>;
    for (std::size_t i = 0; i < R; ++i) {
        const double* ai = a + i * K;
        double* oi = out + i * C;
        for (std::size_t j0 = 0; j0 < C; j0 += B) {
            double acc[B];
            for (std::size_t j = 0; j < B; ++j) acc[j] = 0.0;
            for (std::size_t k = 0; k < K; ++k) {
                const double aik = ai[k];
                const double* bk = b + k * C + j0;
                for (std::size_t j = 0; j < B; ++j) acc[j] = acc[j] + aik * bk[j];
            }
            for (std::size_t j = 0; j < B; ++j) oi[j0 + j] = acc[j];
        }
    }
}

template <std::size_t R, std::size_t C>
void add(const Matrix<R, C>& a, const Matrix<R, C>& b, Matrix<R, C>& out) {
    add<R, C>(a.data.data(), b.data.data(), out.data.data());
}

template <std::size_t R, std::size_t K, std::size_t C>
void matmul(const Matrix<R, K>& a, const Matrix<K, C>& b, Matrix<R, C>& out) {
    matmul<R, K, C>(a.data.data(), b.data.data(), out.data.data());
}

template <std::size_t R, std::size_t C>
Matrix<R, C> Matrix<R, C>::add(const Matrix& b) const {
    Matrix out;
    linalg::add(*this, b, out);
    return out;
}

template <std::size_t R, std::size_t C>
template <std::size_t K>
Matrix<R, K> Matrix<R, C>::matmul(const Matrix<C, K>& b) const {
    Matrix<R, K> out;
    linalg::matmul(*this, b, out);
    return out;
}

// ---------------------------------------------------------------- Jacobi

// Orders up to this scan the whole upper triangle for each pivot; larger ones
// keep per-row maxima (see eigen_symmetric).
inline constexpr std::size_t kWholeScanOrder = 8;

// Working storage of eigen_symmetric for order N.
template <std::size_t N>
struct EigenWorkspace {
    Matrix<N> a;                        // in: the symmetric matrix; rotated in place
    Matrix<N> vt;                       // out: row k is the unit eigenvector of values[k]
    std::array<double, N> values{};     // out: eigenvalues, descending
    std::array<double, N> row_max{};    // largest |a(i, j)|, j > i, of row i (-1: none)
    std::array<std::size_t, N> row_arg{};  // first column holding it (N: none)
};

// A square matrix of run-time order n over caller-owned storage, with the
// accessors the solvers use on a Matrix.
struct MatrixView {
    std::span<double> data;  // n * n, row-major
    std::size_t n = 0;
    double* row(std::size_t i) { return data.data() + i * n; }
    const double* row(std::size_t i) const { return data.data() + i * n; }
};

// The same storage for an order chosen at run time, viewing what the owner
// allocated once: doubles(n) doubles and n indices.
template <>
struct EigenWorkspace<kDynamic> {
    static constexpr std::size_t doubles(std::size_t n) { return 2 * n * n + 2 * n; }
    EigenWorkspace(std::size_t order, std::span<double> storage, std::span<std::size_t> indices)
        : n(order),
          a{storage.subspan(0, n * n), n},
          vt{storage.subspan(n * n, n * n), n},
          values(storage.subspan(2 * n * n, n)),
          row_max(storage.subspan(2 * n * n + n, n)),
          row_arg(indices.first(n)) {}
    std::size_t n;
    MatrixView a;
    MatrixView vt;
    std::span<double> values;
    std::span<double> row_max;
    std::span<std::size_t> row_arg;
};

// The order of a workspace: N, or the run-time order of a kDynamic one.
template <class Workspace>
constexpr std::size_t order(const Workspace& ws) {
    if constexpr (requires { ws.n; }) return ws.n;
    else if constexpr (requires { ws.values; }) return std::tuple_size_v<decltype(ws.values)>;
    else return std::tuple_size_v<decltype(ws.scratch)>;
}

namespace detail {
// The order a kernel runs at: O when it is fixed, else the run-time n.
template <std::size_t O>
constexpr std::size_t dim(std::size_t n) {
    if constexpr (O == kDynamic) return n;
    else return (void)n, O;
}
}  // namespace detail

// Rotations allowed for `sweeps` sweeps over the n(n - 1)/2 off-diagonal pairs,
// saturating rather than wrapping.
constexpr std::uint64_t rotation_budget(std::uint64_t sweeps, std::size_t n) {
    const std::uint64_t pairs = static_cast<std::uint64_t>(n) * (n - 1) / 2;
    if (pairs != 0 && sweeps > std::numeric_limits<std::uint64_t>::max() / pairs) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return sweeps * pairs;
}

namespace detail {

// Running first maximum: (m, at) takes (v, j) when v is strictly larger, so
// the earliest of equal values stays and NaN never enters.
inline void keep_larger(double v, std::size_t j, double& m, std::size_t& at) {
    if (v > m) {
        m = v;
        at = j;
    }
}

// The largest of |x[0]|, …, |x[len − 1]| (x[j] itself when Abs is false and
// every x[j] is >= 0 or -1) and the first index holding it; -1 and `len` when
// there is none (NaN is passed over). Which way each comparison goes is data
// with no pattern, so on x86-64 the maxima and their indices are kept by
// masks in four SSE2 lanes instead of branches; merging the lanes by value,
// then by index, gives exactly the first largest element.
template <bool Abs>
inline void first_max(const double* x, std::size_t len, double& max, std::size_t& arg) {
#if defined(__SSE2__)
    // Merges lane pair (om, oi) into (m, i) by value, then by index, without
    // branches.
    auto merge = [](__m128d& m, __m128d& i, __m128d om, __m128d oi) {
        const __m128d better =
            _mm_or_pd(_mm_cmpgt_pd(om, m), _mm_and_pd(_mm_cmpeq_pd(om, m), _mm_cmplt_pd(oi, i)));
        m = _mm_or_pd(_mm_and_pd(better, om), _mm_andnot_pd(better, m));
        i = _mm_or_pd(_mm_and_pd(better, oi), _mm_andnot_pd(better, i));
    };
    const __m128d sign = _mm_set1_pd(-0.0);
    if (len >= 8) {
        // Eight lanes. A lane's maximum is a max instruction (v when v > m, so
        // NaN never enters: the same choice as a strict comparison), which is
        // all the loop carries; beside it each lane keeps the start of the
        // block where its maximum was last raised, and the lane's offset in
        // the block turns that into the index at the end.
        __m128d m[4];
        __m128d at[4];
        for (int r = 0; r < 4; ++r) {
            m[r] = _mm_set1_pd(-1.0);
            at[r] = _mm_setzero_pd();
        }
        auto take = [&](std::size_t j) {
            const __m128d base = _mm_set1_pd(static_cast<double>(j));
            for (int r = 0; r < 4; ++r) {
                __m128d v = _mm_loadu_pd(x + j + 2 * r);
                if constexpr (Abs) v = _mm_andnot_pd(sign, v);
                const __m128d g = _mm_cmpgt_pd(v, m[r]);  // false for NaN
                m[r] = _mm_max_pd(v, m[r]);               // m[r] when v is NaN
                at[r] = _mm_or_pd(_mm_and_pd(g, base), _mm_andnot_pd(g, at[r]));
            }
        };
        std::size_t j = 0;
        for (; j + 8 <= len; j += 8) take(j);
        if (j < len) take(len - 8);  // the last eight, overlapping what was seen: changes nothing seen
        for (int r = 0; r < 4; ++r) at[r] = _mm_add_pd(at[r], _mm_set_pd(2.0 * r + 1.0, 2.0 * r));
        merge(m[0], at[0], m[1], at[1]);
        merge(m[2], at[2], m[3], at[3]);
        merge(m[0], at[0], m[2], at[2]);
        merge(m[0], at[0], _mm_unpackhi_pd(m[0], m[0]), _mm_unpackhi_pd(at[0], at[0]));
        max = _mm_cvtsd_f64(m[0]);
        // A lane never raised holds -1 and no index: every element was NaN (or -1).
        arg = max > -1.0 ? static_cast<std::size_t>(_mm_cvttsd_si64(at[0])) : len;
        return;
    }
    if (len >= 4) {
        __m128d m01 = _mm_set1_pd(-1.0);
        __m128d m23 = m01;
        __m128d i01 = _mm_set1_pd(static_cast<double>(len));
        __m128d i23 = i01;
        // Takes x[j … j + 3], whose indices are in j01 and j23, into the
        // lanes; a block seen twice changes nothing.
        auto take = [&](std::size_t j, __m128d j01, __m128d j23) {
            __m128d v01 = _mm_loadu_pd(x + j);
            __m128d v23 = _mm_loadu_pd(x + j + 2);
            if constexpr (Abs) {
                v01 = _mm_andnot_pd(sign, v01);
                v23 = _mm_andnot_pd(sign, v23);
            }
            const __m128d g01 = _mm_cmpgt_pd(v01, m01);  // false for NaN
            const __m128d g23 = _mm_cmpgt_pd(v23, m23);
            m01 = _mm_max_pd(v01, m01);
            m23 = _mm_max_pd(v23, m23);
            i01 = _mm_or_pd(_mm_and_pd(g01, j01), _mm_andnot_pd(g01, i01));
            i23 = _mm_or_pd(_mm_and_pd(g23, j23), _mm_andnot_pd(g23, i23));
        };
        take(0, _mm_set_pd(1.0, 0.0), _mm_set_pd(3.0, 2.0));
        if (len > 4) {  // the last four, overlapping what was seen
            const double last = static_cast<double>(len - 4);
            take(len - 4, _mm_set_pd(last + 1.0, last), _mm_set_pd(last + 3.0, last + 2.0));
        }
        merge(m01, i01, m23, i23);
        merge(m01, i01, _mm_unpackhi_pd(m01, m01), _mm_unpackhi_pd(i01, i01));
        max = _mm_cvtsd_f64(m01);
        arg = static_cast<std::size_t>(_mm_cvttsd_si64(i01));  // a small whole number
        return;
    }
#endif
    double m = -1.0;
    std::size_t at = len;
    for (std::size_t j = 0; j < len; ++j) keep_larger(Abs ? std::fabs(x[j]) : x[j], j, m, at);
    max = m;
    arg = at;
}

// Row i of the strict upper triangle: the largest magnitude and the first
// column holding it (-1 and N when every element is NaN).
template <std::size_t O>
inline void scan_row(const double* a, std::size_t i, double& max, std::size_t& arg, std::size_t n = O) {
    const std::size_t N = dim<O>(n);
    const std::size_t len = N - i - 1;
    std::size_t at;
    first_max<true>(a + i * N + i + 1, len, max, at);
    arg = at == len ? N : i + 1 + at;
}

// The rotation's update of the eigenvector rows p and q of vt (columns p and
// q of V): V(k, p) ← c·V(k, p) − s·V(k, q), V(k, q) ← c·V(k, q) + s·V(k, p),
// two k at once in SSE2 lanes (same operations, same rounding).
template <std::size_t O>
inline void rotate_vectors(double* vt, std::size_t p, std::size_t q, double c, double s, std::size_t n = O) {
    const std::size_t N = dim<O>(n);
    double* vp = vt + p * N;
    double* vq = vt + q * N;
    std::size_t k = 0;
#if defined(__SSE2__)
    const __m128d vc = _mm_set1_pd(c);
    const __m128d vs = _mm_set1_pd(s);
    for (; k + 2 <= N; k += 2) {
        const __m128d u = _mm_loadu_pd(vp + k);
        const __m128d w = _mm_loadu_pd(vq + k);
        _mm_storeu_pd(vp + k, _mm_sub_pd(_mm_mul_pd(vc, u), _mm_mul_pd(vs, w)));
        _mm_storeu_pd(vq + k, _mm_add_pd(_mm_mul_pd(vc, w), _mm_mul_pd(vs, u)));
    }
#endif
    for (; k < N; ++k) {
        const double u = vp[k];
        const double w = vq[k];
        vp[k] = c * u - s * w;
        vq[k] = c * w + s * u;
    }
}

// The rotation's update of columns p and q (and, mirrored, rows p and q) for
// every row k:
//     A(k, p) ← c·A(k, p) − s·A(k, q),   A(k, q) ← c·A(k, q) + s·A(k, p).
// Rows are independent, so two are done at once in SSE2 lanes (same
// operations, same rounding). Rows p and q of A themselves write only A(p, p),
// A(p, q), A(q, p) and A(q, q), and no other row reads those.
template <std::size_t O>
inline void rotate_columns(double* a, std::size_t p, std::size_t q, double c, double s, std::size_t n = O) {
    const std::size_t N = dim<O>(n);
    double* ap = a + p * N;
    double* aq = a + q * N;
    std::size_t k = 0;
#if defined(__SSE2__)
    const __m128d vc = _mm_set1_pd(c);
    const __m128d vs = _mm_set1_pd(s);
    for (; k + 2 <= N; k += 2) {
        double* a0 = a + k * N;
        double* a1 = a0 + N;
        const __m128d x = _mm_loadh_pd(_mm_load_sd(a0 + p), a1 + p);
        const __m128d y = _mm_loadh_pd(_mm_load_sd(a0 + q), a1 + q);
        const __m128d nx = _mm_sub_pd(_mm_mul_pd(vc, x), _mm_mul_pd(vs, y));
        const __m128d ny = _mm_add_pd(_mm_mul_pd(vc, y), _mm_mul_pd(vs, x));
        _mm_storel_pd(a0 + p, nx);
        _mm_storeh_pd(a1 + p, nx);
        _mm_storel_pd(a0 + q, ny);
        _mm_storeh_pd(a1 + q, ny);
        _mm_storeu_pd(ap + k, nx);
        _mm_storeu_pd(aq + k, ny);
    }
#endif
    for (; k < N; ++k) {
        double* ak = a + k * N;
        const double x = ak[p];
        const double y = ak[q];
        const double nx = c * x - s * y;
        const double ny = c * y + s * x;
        ak[p] = nx;
        ap[k] = nx;
        ak[q] = ny;
        aq[k] = ny;
    }
}

// Row k changed only in column c (c != the row's current argmax): the row's
// maximum moves there if the new magnitude is larger, or equal and earlier.
inline void offer(double v, std::size_t c, double& max, std::size_t& arg) {
    if (v >= max) {
        if (v > max || c < arg) {
            max = v;
            arg = c;
        }
    }
}

// Row k < p after the rotation (p, q): its upper part changed in columns p
// and q only. Returns true when the row must be scanned again.
inline bool refresh_above(double vp, double vq, std::size_t p, std::size_t q, double& max, std::size_t& arg) {
    if (arg == p || arg == q) {
        // The maximum sat in column p or q, so every element before that
        // column is below it and none after it is above: if a new value
        // reaches it, the new maximum is in column p or q.
        const double old = max;
        if (vp >= vq && vp >= old) {
            max = vp;
            arg = p;
        } else if (vq > vp && (vq > old || (vq == old && arg == q))) {
            max = vq;
            arg = q;
        } else {
            return true;
        }
    } else {
        offer(vp, p, max, arg);
        offer(vq, q, max, arg);
    }
    return false;
}

// Row p < k < q after the rotation (p, q): its upper part changed in column q
// only. Returns true when the row must be scanned again.
inline bool refresh_between(double vq, std::size_t q, double& max, std::size_t& arg) {
    if (arg == q) {
        if (vq >= max) {
            max = vq;
            return false;
        }
        return true;
    }
    offer(vq, q, max, arg);
    return false;
}

// The row maxima after the rotation (p, q), from the elements it changed:
// rows above p changed in columns p and q, rows between p and q in column q
// (their upper parts); rows below q not in their upper parts; rows p and q
// throughout (the caller rescans those). Each row's outcome is the scalar
// rule above; two rows at a time in SSE2 lanes, the choices made by masks
// (which way they go is data with no pattern), and the rare rows whose
// maximum left them rescanned afterwards.
template <std::size_t O>
inline void refresh_rows(const double* a, std::size_t p, std::size_t q, double* row_max, std::size_t* row_arg,
                         std::size_t n = O) {
    const std::size_t N = dim<O>(n);
    const double* ap = a + p * N;
    const double* aq = a + q * N;
    for (std::size_t k = 0; k < p; ++k) {
        if (refresh_above(std::fabs(ap[k]), std::fabs(aq[k]), p, q, row_max[k], row_arg[k])) {
            scan_row<O>(a, k, row_max[k], row_arg[k], N);
        }
    }
    for (std::size_t k = p + 1; k < q; ++k) {
        if (refresh_between(std::fabs(aq[k]), q, row_max[k], row_arg[k])) scan_row<O>(a, k, row_max[k], row_arg[k], N);
    }
}


// theta >= 0 ? 1 : -1 (so 1 for -0, -1 for NaN). The sign goes either way
// with no pattern and is known only after a division: selected by a mask,
// since a mispredicted branch there throws away the work begun on the
// rotation.
inline double sign_or_one(double theta) {
#if defined(__SSE2__)
    const __m128d ge = _mm_cmpge_sd(_mm_set_sd(theta), _mm_setzero_pd());
    return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(ge, _mm_set_sd(1.0)), _mm_andnot_pd(ge, _mm_set_sd(-1.0))));
#else
    return theta >= 0.0 ? 1.0 : -1.0;
#endif
}

// The rotation (c, s) that zeroes a(p, q), from app = a(p, p), aqq = a(q, q)
// and apq = a(p, q): a quarter turn when the diagonal elements are equal.
inline void jacobi_angle(double app, double aqq, double apq, double& c, double& s) {
    const double quarter_pi = 0.78539816339744830962;
    if (app == aqq) {
        c = std::cos(quarter_pi);
        s = std::sin(quarter_pi);
    } else {
        const double theta = (aqq - app) / (2.0 * apq);
        const double sigma = sign_or_one(theta);
        const double t = sigma / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        c = 1.0 / std::sqrt(t * t + 1.0);
        s = t * c;
    }
}

// A rotation (p, q): its cosine and sine and the new diagonal pair (a(p, q)
// becomes 0), from app = a(p, p), aqq = a(q, q) and apq = a(p, q).
struct JacobiRotation {
    double c;
    double s;
    double pp;
    double qq;
};

// The eigenvector update of a rotation, held back one iteration: nothing
// waits for it, so it fills the time the next angle's divisions and square
// roots take (the rotations of V still apply in order).
struct HeldRotation {
    bool held = false;
    std::size_t p = 0;
    std::size_t q = 0;
    double c = 0.0;
    double s = 0.0;
};

inline JacobiRotation jacobi_rotation(double app, double aqq, double apq) {
    JacobiRotation r;
    jacobi_angle(app, aqq, apq, r.c, r.s);
    const double c2 = r.c * r.c;
    const double s2 = r.s * r.s;
    const double cs2 = 2.0 * r.c * r.s;
    r.pp = s2 * aqq + (c2 * app - cs2 * apq);
    r.qq = c2 * aqq + (s2 * app + cs2 * apq);
    return r;
}

// Sets vt to the identity and finds the convergence scale. False for input
// holding a NaN or an infinity: a NaN is never chosen as pivot, so rotations
// would spread it while the finite part converged, and an infinite diagonal
// would make any matrix pass the test.
template <std::size_t O>
bool jacobi_prepare(EigenWorkspace<O>& ws, double& scale) {
    const std::size_t N = order(ws);
    const double* a = ws.a.data.data();
    double* vt = ws.vt.data.data();
    for (std::size_t e = 0; e < N * N; ++e) vt[e] = 0.0;
    for (std::size_t i = 0; i < N; ++i) vt[i * N + i] = 1.0;
    for (std::size_t e = 0; e < N * N; ++e) {
        if (!std::isfinite(a[e])) return false;
    }
    scale = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
        const double d = std::fabs(a[i * N + i]);
        if (d > scale) scale = d;
    }
    if (scale == 0.0) scale = 1.0;
    return true;
}

// The rotations, one pivot at a time, until the largest off-diagonal
// magnitude is below threshold (true) or the budget runs out (false).
template <std::size_t O>
bool jacobi_rotations(EigenWorkspace<O>& ws, std::uint64_t budget, double threshold) {
    const std::size_t N = order(ws);
    double* a = ws.a.data.data();
    double* vt = ws.vt.data.data();
    double* row_max = ws.row_max.data();
    std::size_t* row_arg = ws.row_arg.data();

    // Small orders scan the whole triangle: fewer elements than the bookkeeping touches.
    const bool scan_whole = N <= kWholeScanOrder;
    if (!scan_whole) {
        for (std::size_t i = 0; i + 1 < N; ++i) scan_row<O>(a, i, row_max[i], row_arg[i], N);
        // The last row has no upper part: as "none" it is never chosen, and
        // with it the pivot search reads a whole number of SSE blocks.
        row_max[N - 1] = -1.0;
        row_arg[N - 1] = N;
    }

    bool converged = false;
    HeldRotation vectors;
    for (std::uint64_t it = 0; it < budget; ++it) {
        // First largest element in row order: (0, 1) unless a row holds a larger one.
        double m = std::fabs(a[1]);
        std::size_t p = 0;
        std::size_t q = 1;
        if (scan_whole) {
            // Once the search is under way a larger element is rare. Said so, the
            // test stays a branch: made a branch-free select, each of the n(n − 1)/2
            // steps would wait on the one before.
            for (std::size_t i = 0; i + 1 < N; ++i) {
                for (std::size_t j = i + 1; j < N; ++j) {
                    const double v = std::fabs(a[i * N + j]);
                    if (v > m) [[unlikely]] {
                        m = v;
                        p = i;
                        q = j;
                    }
                }
            }
        } else {
            double largest;
            std::size_t row;
            first_max<false>(row_max, N, largest, row);
            if (largest > m) {
                m = largest;
                p = row;
                q = row_arg[row];
            }
        }
        if (m < threshold) {
            converged = true;
            break;
        }

        const auto [c, s, new_pp, new_qq] = jacobi_rotation(a[p * N + p], a[q * N + q], a[p * N + q]);
        if (vectors.held) rotate_vectors<O>(vt, vectors.p, vectors.q, vectors.c, vectors.s, N);
        vectors = HeldRotation{true, p, q, c, s};
        // Every row at once, rows p and q included: what those two compute
        // lands only in the 2 x 2 pivot block, which is then set to its new
        // diagonal and zeros.
        // A fixed trip count keeps the loop free of mispredicted exits.
        rotate_columns<O>(a, p, q, c, s, N);
        a[p * N + p] = new_pp;
        a[q * N + q] = new_qq;
        a[p * N + q] = 0.0;
        a[q * N + p] = 0.0;
        if (!scan_whole) {
            // Rows above p changed in columns p and q, rows between p and q in
            // column q (their upper parts); rows below q not in their upper
            // parts; rows p and q throughout.
            refresh_rows<O>(a, p, q, row_max, row_arg, N);
            scan_row<O>(a, p, row_max[p], row_arg[p], N);
            if (q + 1 < N) scan_row<O>(a, q, row_max[q], row_arg[q], N);
        }
    }
    if (vectors.held) rotate_vectors<O>(vt, vectors.p, vectors.q, vectors.c, vectors.s, N);
    return converged;
}

// Eigenvalues from the diagonal in descending order, a selection sort that
// keeps the first of equal values first, and the eigenvector rows with them.
template <std::size_t O>
void jacobi_sort(EigenWorkspace<O>& ws) {
    const std::size_t N = order(ws);
    const double* a = ws.a.data.data();
    double* vt = ws.vt.data.data();
    double* values = ws.values.data();
    for (std::size_t i = 0; i < N; ++i) values[i] = a[i * N + i];
    for (std::size_t i = 0; i < N; ++i) {
        std::size_t best = i;
        for (std::size_t j = i + 1; j < N; ++j) {
            if (values[j] > values[best]) best = j;
        }
        if (best != i) {
            const double v = values[i];
            values[i] = values[best];
            values[best] = v;
            double* ri = vt + i * N;
            double* rb = vt + best * N;
            for (std::size_t k = 0; k < N; ++k) {
                const double x = ri[k];
                ri[k] = rb[k];
                rb[k] = x;
            }
        }
    }
}

#if TESSALINE_X86_DISPATCH
// The same rotations with 512-bit instructions (linalg_avx512.hpp), for the
// orders they serve; the caller checks that the CPU runs them.
template <std::size_t N>
inline constexpr bool kJacobiAvx512 = N % 8 == 0 && N > kWholeScanOrder;
template <std::size_t N>
[[gnu::target("avx512f")]] bool jacobi_rotations_avx512(EigenWorkspace<N>& ws, std::uint64_t budget,
                                                         double threshold);
#endif

}  // namespace detail

// Eigendecomposition of the symmetric matrix in ws.a by classical Jacobi: each
// rotation zeroes the off-diagonal element of largest magnitude (the first in
// row order among equals; only the upper triangle is searched), until that
// magnitude is below tol · s, s the largest |diagonal element| of the input
// (1 when that is 0), so the test means the same for a covariance in volts²
// as in unit scale. At most max_sweeps · n(n − 1)/2 rotations: an ordinary
// covariance needs about four per off-diagonal pair.
//
// Above order kWholeScanOrder the pivot search keeps each row's maximum and
// updates it from the few elements a rotation changes (rows p and q are
// rescanned, other rows only when their maximum sat in column p or q), so a
// rotation costs O(n) instead of a scan of the whole triangle; the pivot
// chosen is the same. Where the CPU runs AVX-512, orders that are a multiple
// of eight take a 512-bit version of the same steps (allow_wide = false keeps
// the baseline one); both give the same bits.
//
// On success ws.values holds the eigenvalues in descending order (a selection
// sort keeps the first of equal values first) and row k of ws.vt the unit
// eigenvector of values[k]. ConvergenceFailed when the budget runs out (always
// when max_sweeps is 0) and for input holding a NaN or an infinity.
template <std::size_t N>
LinalgError eigen_symmetric(EigenWorkspace<N>& ws, std::uint64_t max_sweeps, double tol, bool allow_wide = true) {
    static_assert(N >= 2, "Jacobi needs at least one off-diagonal pair");  // and a run-time order is at least 2
    double scale;
    if (!detail::jacobi_prepare(ws, scale)) return LinalgError::ConvergenceFailed;
    const double threshold = tol * scale;
    const std::uint64_t budget = rotation_budget(max_sweeps, order(ws));
    const bool converged = [&] {
#if TESSALINE_X86_DISPATCH
        if constexpr (detail::kJacobiAvx512<N>) {
            if (allow_wide && ::tessaline::isa_allows(::tessaline::Isa::avx512)) {
                return detail::jacobi_rotations_avx512(ws, budget, threshold);
            }
        }
#else
        (void)allow_wide;
#endif
        return detail::jacobi_rotations(ws, budget, threshold);
    }();
    if (!converged) return LinalgError::ConvergenceFailed;
    detail::jacobi_sort(ws);
    return LinalgError::None;
}

// ---------------------------------------------------------------- generalized

// Working storage of generalized_eigen for order N. The caller writes a and b
// into `a` and `b`; both are consumed.
template <std::size_t N>
struct GeneralizedWorkspace {
    Matrix<N> a;               // in: a
    Matrix<N> b;               // in: b; then L⁻¹
    Matrix<N> factor;          // L, then L⁻ᵀ
    std::array<double, N> scratch{};  // one row of L⁻¹ · a
    EigenWorkspace<N> eigen;   // the whitened matrix L⁻¹ · a · L⁻ᵀ and its decomposition
};

// The same for an order chosen at run time: doubles(n) doubles and n indices
// that the owner allocated once.
template <>
struct GeneralizedWorkspace<kDynamic> {
    static constexpr std::size_t doubles(std::size_t n) {
        return 3 * n * n + n + EigenWorkspace<kDynamic>::doubles(n);
    }
    GeneralizedWorkspace(std::size_t order, std::span<double> storage, std::span<std::size_t> indices)
        : n(order),
          a{storage.subspan(0, n * n), n},
          b{storage.subspan(n * n, n * n), n},
          factor{storage.subspan(2 * n * n, n * n), n},
          scratch(storage.subspan(3 * n * n, n)),
          eigen(n, storage.subspan(3 * n * n + n), indices) {}
    std::size_t n;
    MatrixView a;
    MatrixView b;
    MatrixView factor;
    std::span<double> scratch;
    EigenWorkspace<kDynamic> eigen;
};

namespace detail {

#if TESSALINE_X86_DISPATCH
// The same steps with 512-bit instructions (linalg_avx512.hpp).
template <std::size_t N>
[[gnu::target("avx512f")]] bool factor_and_invert_avx512(double* b, double reg, double* factor);
#endif

// The Cholesky factorisation b + reg·I = L·Lᵀ, reading the lower triangle of
// b, then L⁻¹ into b and L⁻ᵀ into factor. False (b and factor then hold
// partial results) when a pivot is not positive, is NaN, or has a square root
// below 1e-15 (absolute).
template <std::size_t O>
bool factor_and_invert(double* b, double reg, double* factor, bool allow_wide = true, std::size_t n = O) {
#if TESSALINE_X86_DISPATCH
    if constexpr (kJacobiAvx512<O>) {
        if (allow_wide && ::tessaline::isa_allows(::tessaline::Isa::avx512)) return factor_and_invert_avx512<O>(b, reg, factor);
    }
#else
    (void)allow_wide;
#endif
    const std::size_t N = dim<O>(n);
    double* bm = b;
    double* l = factor;

    // Cholesky, column by column.
    for (std::size_t e = 0; e < N * N; ++e) l[e] = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
        const double* li = l + i * N;
        double g = bm[i * N + i] + reg;
        for (std::size_t k = 0; k < i; ++k) g = g - li[k] * li[k];
        if (!(g > 0.0)) return false;
        const double d = std::sqrt(g);
        if (d < 1e-15) return false;
        l[i * N + i] = d;
        for (std::size_t j = i + 1; j < N; ++j) {
            const double* lj = l + j * N;
            double x = bm[j * N + i];
            for (std::size_t k = 0; k < i; ++k) x = x - lj[k] * li[k];
            l[j * N + i] = x / d;
        }
    }

    // L⁻¹ by forward substitution, one column per unit vector, into b. Entries
    // above the diagonal are +0, as the substitution gives them; below, the
    // terms with a zero y(k) (k < j) leave the running value unchanged, since
    // every off-diagonal L is finite once the factorisation has passed.
    double* inv = bm;
    for (std::size_t e = 0; e < N * N; ++e) inv[e] = 0.0;
    for (std::size_t j = 0; j < N; ++j) {
        for (std::size_t i = j; i < N; ++i) {
            const double* li = l + i * N;
            double x = i == j ? 1.0 : 0.0;
            for (std::size_t k = j; k < i; ++k) x = x - li[k] * inv[k * N + j];
            inv[i * N + j] = x / li[i];
        }
    }
    // L is no longer needed: keep L⁻ᵀ in its place.
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = 0; j < N; ++j) l[i * N + j] = inv[j * N + i];
    }
    return true;
}

// C = (L⁻¹ · a) · L⁻ᵀ into ws.eigen.a, from L⁻¹ in ws.b and L⁻ᵀ in ws.factor,
// one row at a time: row i of the first product is all that row i of the
// second needs.
// out = x · m for a row x of n values and m n x n: out(j) = sum over k of
// x(k) · m(k, j), from +0 in increasing k, as matmul<1, n, n> computes it.
inline void row_product(const double* x, const double* m, double* out, std::size_t n) {
    constexpr std::size_t B = 8;
    for (std::size_t j0 = 0; j0 < n; j0 += B) {
        const std::size_t width = n - j0 < B ? n - j0 : B;
        double acc[B] = {};
        for (std::size_t k = 0; k < n; ++k) {
            const double xk = x[k];
            const double* mk = m + k * n + j0;
            for (std::size_t j = 0; j < width; ++j) acc[j] = acc[j] + xk * mk[j];
        }
        for (std::size_t j = 0; j < width; ++j) out[j0 + j] = acc[j];
    }
}

template <std::size_t N>
void whiten(GeneralizedWorkspace<N>& ws, bool allow_wide = true) {
    const double* inv = ws.b.data.data();
    const double* inv_t = ws.factor.data.data();
    const double* am = ws.a.data.data();
    double* cm = ws.eigen.a.data.data();
    double* t = ws.scratch.data();
    if constexpr (N == kDynamic) {
        const std::size_t n = ws.n;
        for (std::size_t i = 0; i < n; ++i) {
            row_product(inv + i * n, am, t, n);
            row_product(t, inv_t, cm + i * n, n);
        }
    } else {
        for (std::size_t i = 0; i < N; ++i) {
            matmul<1, N, N>(inv + i * N, am, t, allow_wide);
            matmul<1, N, N>(t, inv_t, cm + i * N, allow_wide);
        }
    }
}

}  // namespace detail

// Solves a·w = λ·(b + reg·I)·w for symmetric a and b (their lower triangles
// are what the factorisation reads): Cholesky b + reg·I = L·Lᵀ, then the
// eigendecomposition of C = (L⁻¹·a)·L⁻ᵀ with the same budget and tolerance as
// eigen_symmetric. Generalized eigenvector k is L⁻ᵀ·y_k; generalized_vector()
// forms any of them, normalised to unit Euclidean length.
//
// NotPositiveDefinite when a Cholesky pivot is not positive, is NaN, or has a
// square root below 1e-15 (absolute); ConvergenceFailed from the eigen step.
// On success ws.eigen.values holds the eigenvalues in descending order.
//
// Where the CPU runs AVX-512, orders that are a multiple of eight factorise and
// invert with 512-bit instructions too (allow_wide = false keeps the baseline
// throughout); both give the same bits.
template <std::size_t N>
LinalgError generalized_eigen(GeneralizedWorkspace<N>& ws, std::uint64_t max_sweeps, double reg, double tol,
                              bool allow_wide = true) {
    if (!detail::factor_and_invert<N>(ws.b.data.data(), reg, ws.factor.data.data(), allow_wide, order(ws))) {
        return LinalgError::NotPositiveDefinite;
    }
    detail::whiten(ws, allow_wide);
    return eigen_symmetric(ws.eigen, max_sweeps, tol, allow_wide);
}

// Generalized eigenvector k after a successful generalized_eigen, into w (N
// values): w = L⁻ᵀ · y_k, w(i) = sum over j of L⁻ᵀ(i, j) · y_k(j) from +0 in
// increasing j, then divided by its Euclidean norm (squares added in order)
// when that norm is above 1e-15. Unit length, not (b + reg·I)-orthonormal.
template <std::size_t O>
void generalized_vector(const GeneralizedWorkspace<O>& ws, std::size_t k, double* w) {
    const std::size_t N = order(ws);
    const double* inv = ws.b.data.data();  // L⁻¹: row j is column j of L⁻ᵀ
    const double* y = ws.eigen.vt.row(k);
    // A run-time order sums in w itself, then normalises it in place.
    double fixed_acc[O == kDynamic ? 1 : O];
    double* acc = O == kDynamic ? w : fixed_acc;
    for (std::size_t i = 0; i < N; ++i) acc[i] = 0.0;
    for (std::size_t j = 0; j < N; ++j) {
        const double yj = y[j];
        const double* col = inv + j * N;
        for (std::size_t i = 0; i < N; ++i) acc[i] = acc[i] + col[i] * yj;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < N; ++i) sum = sum + acc[i] * acc[i];
    const double norm = std::sqrt(sum);
    if (norm > 1e-15) {
        for (std::size_t i = 0; i < N; ++i) w[i] = acc[i] / norm;
    } else {
        for (std::size_t i = 0; i < N; ++i) w[i] = acc[i];
    }
}

#if TESSALINE_X86_DISPATCH
namespace detail {
template <std::size_t N>
[[gnu::target("avx512f")]] void reconstruct_avx512(const double* vt, const double* values, double* out);
}  // namespace detail
#endif

}  // namespace tessaline::linalg

namespace tessaline::riemannian {

// f(A) = V · diag(f(λ)) · Vᵀ from an eigendecomposition held as rows
// (vt row k = eigenvector k, values[k] = f(λ_k)), into out (N x N, not
// overlapping vt): out(i, j) = sum over k of (V(i, k) · values[k]) · V(j, k),
// from +0 in increasing k.
template <std::size_t N>
void reconstruct_from_eigen_rows(const double* vt, const double* values, double* out, bool allow_wide = true) {
#if TESSALINE_X86_DISPATCH
    if constexpr (linalg::detail::kProductAvx512<N>) {
        if (allow_wide && ::tessaline::isa_allows(::tessaline::Isa::avx512)) {
            linalg::detail::reconstruct_avx512<N>(vt, values, out);
            return;
        }
    }
#else
    (void)allow_wide;
#endif
    constexpr std::size_t B = linalg::detail::kProductBlock<N>;
    for (std::size_t i = 0; i < N; ++i) {
        double* oi = out + i * N;
        for (std::size_t j0 = 0; j0 < N; j0 += B) {
            double acc[B];
            for (std::size_t j = 0; j < B; ++j) acc[j] = 0.0;
            for (std::size_t k = 0; k < N; ++k) {
                const double* vk = vt + k * N;
                const double w = vk[i] * values[k];
                for (std::size_t j = 0; j < B; ++j) acc[j] = acc[j] + w * vk[j0 + j];
            }
            for (std::size_t j = 0; j < B; ++j) oi[j0 + j] = acc[j];
        }
    }
}

// The same with the eigenvectors in the columns of `vectors`, by value (small
// orders; the tangent space uses the row form on its own workspace).
template <std::size_t N>
linalg::Matrix<N> reconstruct_from_eigen(const linalg::Matrix<N>& vectors, const std::array<double, N>& values) {
    linalg::Matrix<N> vt;
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t k = 0; k < N; ++k) vt(k, i) = vectors(i, k);
    }
    linalg::Matrix<N> out;
    reconstruct_from_eigen_rows<N>(vt.data.data(), values.data(), out.data.data());
    return out;
}

}  // namespace tessaline::riemannian

// The 512-bit kernels declared above.
#include "tessaline/src/linalg_avx512.hpp"
