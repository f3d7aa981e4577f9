// Matrix kernels, the CSP and the tangent space against longhand references:
// the Jacobi solver with a full triangle scan per rotation and the
// generalized problem with every product written out, so the bookkeeping that
// makes the library fast (per-row pivot maxima, products fused row by row,
// triangular zeros skipped) is shown not to change a single bit.
#include "tessaline/src/csp.hpp"
#include "tessaline/src/linalg.hpp"
#include "tessaline/src/riemannian.hpp"

#include <gtest/gtest.h>

#if TESSALINE_X86_DISPATCH
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tessaline/tests/alloc_count.hpp"
#include "tessaline/tests/support.hpp"

namespace {

using tessaline::linalg::EigenWorkspace;
using tessaline::linalg::GeneralizedWorkspace;
using tessaline::linalg::LinalgError;
using tessaline::linalg::Matrix;

using Dense = std::vector<double>;  // row-major n x n

// Calls the lambda once per listed order, left to right. The order is passed as a template
// argument because the fixed-size workspaces need it at compile time. An ASSERT inside the lambda
// leaves only that one call, so later orders still run.
template <std::size_t... N, class F>
void for_orders(F&& f) {
    (f.template operator()<N>(), ...);
}

// ---------------------------------------------------------------- references

struct RefEigen {
    // When this is not None, values and vectors are empty, so a caller has to check it before
    // reading them.
    LinalgError error = LinalgError::None;
    Dense values;
    Dense vectors;  // columns
    // Counts single rotations, not sweeps. After a failed convergence it equals the budget.
    std::uint64_t rotations = 0;
};

// Classical Jacobi exactly as described: full scan of the strict upper
// triangle for the first largest element, one rotation per iteration.
RefEigen ref_eigen(Dense a, std::size_t n, std::uint64_t budget, double tol) {
    RefEigen r;
    Dense v(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
    double scale = 0.0;
    // The tolerance is relative to the largest diagonal magnitude of the input, read once before
    // the first rotation. A covariance scaled by 1e-10 therefore stops at a threshold scaled the
    // same way. With an all-zero diagonal the scale becomes 1 and the tolerance is absolute.
    for (std::size_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(a[i * n + i]));
    if (scale == 0.0) scale = 1.0;
    bool ok = false;
    // Convergence is tested at the top of each pass, so a matrix that needs k rotations needs a
    // budget of k + 1. With a budget of 0 even a diagonal matrix fails.
    for (std::uint64_t it = 0; it < budget; ++it) {
        std::size_t p = 0, q = 1;
        // The search starts from element (0, 1), so n must be at least 2. The strict comparison
        // keeps the first of several equal magnitudes. A NaN elsewhere is passed over because
        // comparisons with it are false, while a NaN in the starting element stays selected.
        double m = std::fabs(a[1]);
        for (std::size_t i = 0; i + 1 < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                if (std::fabs(a[i * n + j]) > m) {
                    m = std::fabs(a[i * n + j]);
                    p = i;
                    q = j;
                }
        if (m < tol * scale) {
            ok = true;
            break;
        }
        double c, s;
        const double app = a[p * n + p], aqq = a[q * n + q], apq = a[p * n + q];
        // Equal diagonal entries call for a turn of exactly 45 degrees. The general formula
        // reaches the same angle, but its rounding need not match the library's cosine and sine of
        // pi/4, so the branch matters for bit equality.
        if (app == aqq) {
            c = std::cos(std::numbers::pi / 4);
            s = std::sin(std::numbers::pi / 4);
        } else {
            // Takes the smaller root for the tangent, which keeps the angle within 45 degrees. For
            // diagonal entries 2 and 4 with 1 between them, theta is 1, t is 0.4142, c is 0.9239
            // and s is 0.3827; the new diagonal becomes 1.5858 and 4.4142, whose sum is still 6.
            const double theta = (aqq - app) / (2.0 * apq);
            const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
            c = 1.0 / std::sqrt(t * t + 1.0);
            s = t * c;
        }
        // The three old values were copied first, since both updates need them after the first one
        // has been overwritten. The parentheses fix the order of the additions and with it the
        // rounding.
        a[p * n + p] = s * s * aqq + (c * c * app - 2.0 * c * s * apq);
        a[q * n + q] = c * c * aqq + (s * s * app + 2.0 * c * s * apq);
        // The eliminated pair is set to zero outright. Computing it would leave a rounding residue
        // that the pivot search could pick up again.
        a[p * n + q] = 0.0;
        a[q * n + p] = 0.0;
        // Each remaining row is read through its elements in columns p and q, and the results are
        // written to both mirror positions. For input that is symmetric only to rounding, reading
        // the other triangle would give different bits.
        for (std::size_t k = 0; k < n; ++k) {
            if (k == p || k == q) continue;
            const double akp = a[k * n + p], akq = a[k * n + q];
            a[k * n + p] = a[p * n + k] = c * akp - s * akq;
            a[k * n + q] = a[q * n + k] = c * akq + s * akp;
        }
        // Accumulates the rotation into columns p and q of the eigenvector matrix. Unlike the loop
        // above, rows p and q take part here too.
        for (std::size_t k = 0; k < n; ++k) {
            const double vkp = v[k * n + p], vkq = v[k * n + q];
            v[k * n + p] = c * vkp - s * vkq;
            v[k * n + q] = c * vkq + s * vkp;
        }
        ++r.rotations;
    }
    if (!ok) {
        r.error = LinalgError::ConvergenceFailed;
        return r;
    }
    r.values.resize(n);
    for (std::size_t i = 0; i < n; ++i) r.values[i] = a[i * n + i];
    for (std::size_t i = 0; i < n; ++i) {
        // Selection sort into descending order, moving each eigenvector column along with its
        // value. The strict comparison takes the first of equal values, but the swaps can still
        // reorder entries further on, so a stable sort would not be a substitute.
        std::size_t j = i;
        for (std::size_t k = i + 1; k < n; ++k)
            if (r.values[k] > r.values[j]) j = k;
        if (j != i) {
            std::swap(r.values[i], r.values[j]);
            for (std::size_t k = 0; k < n; ++k) std::swap(v[k * n + i], v[k * n + j]);
        }
    }
    r.vectors = v;
    return r;
}

// The sum starts from zero and takes k in ascending order, with a multiplication and then an
// addition per term. This order defines the expected bits; a kernel may vectorise across columns
// but not regroup one element's sum.
Dense ref_matmul(const Dense& a, const Dense& b, std::size_t n) {
    Dense out(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double acc = 0.0;
            for (std::size_t k = 0; k < n; ++k) acc = acc + a[i * n + k] * b[k * n + j];
            out[i * n + j] = acc;
        }
    return out;
}

Dense transpose(const Dense& a, std::size_t n) {
    Dense t(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) t[j * n + i] = a[i * n + j];
    return t;
}

// Cholesky whitening, full products, back-transform and normalisation, longhand.
RefEigen ref_generalized(const Dense& a, const Dense& b, std::size_t n, std::uint64_t budget, double reg,
                         double tol) {
    RefEigen r;
    // The ridge is added to the diagonal of a copy, so the caller's metric stays unchanged for the
    // other runs.
    Dense bp = b;
    for (std::size_t i = 0; i < n; ++i) bp[i * n + i] += reg;
    Dense l(n * n, 0.0);
    // Factors the ridged metric into L times its transpose, one column at a time. Only the
    // diagonal and the lower triangle are read, which is why tests that plant a NaN in a metric
    // put it below the diagonal.
    for (std::size_t i = 0; i < n; ++i) {
        double g = bp[i * n + i];
        for (std::size_t k = 0; k < i; ++k) g = g - l[i * n + k] * l[i * n + k];
        // NaN needs its own test because it is not <= 0. A pivot whose root is below 1e-15 is
        // refused as well, since later rows are divided by that root. A zero metric with no ridge
        // fails at the first pivot; with a ridge of 2 the pivot is 2 and passes.
        if (g <= 0.0 || std::isnan(g) || std::sqrt(g) < 1e-15) {
            r.error = LinalgError::NotPositiveDefinite;
            return r;
        }
        l[i * n + i] = std::sqrt(g);
        for (std::size_t j = i + 1; j < n; ++j) {
            double x = bp[j * n + i];
            for (std::size_t k = 0; k < i; ++k) x = x - l[j * n + k] * l[i * n + k];
            l[j * n + i] = x / l[i * n + i];
        }
    }
    // Inverts L by forward substitution, solving for one column of the identity at a time. Entries
    // above the diagonal come out as zero, because their right-hand side and all earlier unknowns
    // are zero.
    Dense inv(n * n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        Dense y(n, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            double x = i == j ? 1.0 : 0.0;
            for (std::size_t k = 0; k < i; ++k) x = x - l[i * n + k] * y[k];
            y[i] = x / l[i * n + i];
        }
        for (std::size_t i = 0; i < n; ++i) inv[i * n + j] = y[i];
    }
    // Substituting w = L⁻ᵀ y turns a·w = λ·b·w into an ordinary symmetric problem for y. In one
    // dimension with a = 6 and b = 2, the whitened value is 6 / (√2 · √2) = 3, the generalized
    // eigenvalue. The left product is formed first, and that grouping is part of the expected
    // bits.
    const Dense inv_t = transpose(inv, n);
    const Dense c = ref_matmul(ref_matmul(inv, a, n), inv_t, n);
    r = ref_eigen(c, n, budget, tol);
    if (r.error != LinalgError::None) return r;
    // Maps the eigenvectors back from whitened coordinates. The eigenvalues need no change.
    Dense w = ref_matmul(inv_t, r.vectors, n);
    for (std::size_t j = 0; j < n; ++j) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum = sum + w[i * n + j] * w[i * n + j];
        // Columns are scaled to unit Euclidean length, not to unit length in the metric b. A
        // column with a norm of 1e-15 or less is left as it is, which avoids dividing by almost
        // nothing.
        const double norm = std::sqrt(sum);
        if (norm > 1e-15)
            for (std::size_t i = 0; i < n; ++i) w[i * n + j] = w[i * n + j] / norm;
    }
    r.vectors = w;
    return r;
}

// ---------------------------------------------------------------- inputs

// Sample covariance of `rows` correlated random vectors, times `unit`.
Dense covariance(std::size_t n, std::size_t rows, std::uint64_t seed, double unit = 1.0) {
    // The mixing matrix and the samples come from one seeded generator, so the same arguments
    // repeat the same matrix and the order of the draws matters.
    std::mt19937_64 rng(seed);
    tessaline::test::Normal<double> noise(0.0, 1.0);
    Dense mix(n * n);
    for (double& m : mix) m = noise(rng);
    Dense x(rows * n), mean(n, 0.0);
    for (std::size_t r = 0; r < rows; ++r) {
        Dense z(n);
        for (double& v : z) v = noise(rng);
        for (std::size_t i = 0; i < n; ++i) {
            double acc = z[i];
            // Each channel is its own noise plus 0.3 times a random mixture of all channels, which
            // gives the covariance sizeable off-diagonal entries.
            for (std::size_t k = 0; k < n; ++k) acc += 0.3 * mix[i * n + k] * z[k];
            x[r * n + i] = acc;
            mean[i] += acc / static_cast<double>(rows);
        }
    }
    // Uses the unbiased divisor rows - 1, so at least two rows are needed. Full rank needs more
    // rows than channels, and the callers that factor the result or take logarithms depend on
    // that.
    Dense c(n * n, 0.0);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                c[i * n + j] += (x[r * n + i] - mean[i]) * (x[r * n + j] - mean[j]) / static_cast<double>(rows - 1);
    // The factor applies to the covariance, not to the samples: 1e-10 corresponds to samples
    // scaled by 1e-5.
    for (double& v : c) v *= unit;
    return c;
}

// Gives each solver run its own copy of the input, because the solver rotates the matrix in place.
// The workspace is on the heap: one matrix of order 64 alone takes 32 KiB.
template <std::size_t N>
std::unique_ptr<EigenWorkspace<N>> eigen_of(const Dense& a) {
    auto ws = std::make_unique<EigenWorkspace<N>>();
    std::copy(a.begin(), a.end(), ws->a.data.begin());
    return ws;
}

template <std::size_t N>
void expect_same_eigen(const EigenWorkspace<N>& ws, const RefEigen& ref) {
    // The solver's k-th row is compared with the reference's k-th column, hence the swapped
    // indices. EXPECT_EQ on doubles is exact equality with no tolerance, so signs of the vectors
    // must agree too.
    for (std::size_t k = 0; k < N; ++k) {
        EXPECT_EQ(ws.values[k], ref.values[k]) << "value " << k;
        for (std::size_t i = 0; i < N; ++i) ASSERT_EQ(ws.vt(k, i), ref.vectors[i * N + k]) << k << "," << i;
    }
}

// ---------------------------------------------------------------- Jacobi

// Every bit-for-bit test runs each instruction set the CPU has.
using tessaline::Isa;
using tessaline::IsaLimit;
using tessaline::test::cpu_isas;
using tessaline::test::isa_name;

// The reference runs once per matrix and each instruction set is held to that same result. The
// three units put the entries far apart in magnitude, which would expose a convergence threshold
// that is not relative.
TEST(Jacobi, MatchesLonghandReferenceBitForBit) {
    for_orders<2, 4, 8, 16, 24, 32, 64>([]<std::size_t N>() {
        for (const double unit : {1.0, 1e-10, 1e6}) {
            const Dense a = covariance(N, 3 * N + 20, 7 * N, unit);
            // The reference counts rotations while the solver takes sweeps, so the sweep limit is
            // converted to give both the same allowance.
            const RefEigen ref = ref_eigen(a, N, tessaline::linalg::rotation_budget(30, N), 1e-10);
            ASSERT_EQ(ref.error, LinalgError::None);
            for (const Isa isa : cpu_isas()) {
                // The limit lasts for one pass of the loop and is lifted by its destructor, so the
                // next instruction set starts from the processor's own level.
                const IsaLimit limit(isa);
                SCOPED_TRACE("order " + std::to_string(N) + " unit " + std::to_string(unit) + isa_name(isa));
                auto ws = eigen_of<N>(a);
                ASSERT_EQ(tessaline::linalg::eigen_symmetric(*ws, 30, 1e-10), LinalgError::None);
                expect_same_eigen(*ws, ref);
            }
        }
    });
}

// Near the top of the double range the rotations overflow and NaNs appear in
// the matrix, which the pivot search passes over: both paths still agree on
// every bit of the outcome.
TEST(Jacobi, OverflowingRotationsAgreeOnBothPaths) {
    for_orders<16, 32>([]<std::size_t N>() {
        Dense a = covariance(N, 3 * N, 17, 1e307);
        // These entries are so close to the largest double that doubling one gives infinity. The
        // order is even, so the anti-diagonal misses the main diagonal, and i and N - 1 - i have
        // opposite parity, which gives mirror elements opposite signs.
        for (std::size_t i = 0; i < N; ++i) a[i * N + (N - 1 - i)] = i % 2 ? 1.7e308 : -1.7e308;
        auto base = eigen_of<N>(a);
        LinalgError e_base;
        {
            const IsaLimit limit(Isa::base);
            // The base run supplies the expected outcome, error code included. The longhand
            // reference is not used here.
            e_base = tessaline::linalg::eigen_symmetric(*base, 3, 1e-10);
        }
        // Bits, except that a NaN is any NaN: which operand's NaN a sum of two
        // passes on is the compiler's choice of operand order.
        auto same = [](double u, double v) {
            if (std::isnan(u) && std::isnan(v)) return true;
            return std::bit_cast<std::uint64_t>(u) == std::bit_cast<std::uint64_t>(v);
        };
        // Confirms that the chosen input really produces NaNs. Otherwise the comparison below
        // would pass without touching the case.
        bool nan = false;
        for (std::size_t e = 0; e < N * N; ++e) nan |= std::isnan(base->a.data[e]);
        EXPECT_TRUE(nan) << N;  // the case this is about
        for (const Isa isa : cpu_isas()) {
            const IsaLimit limit(isa);
            auto other = eigen_of<N>(a);
            EXPECT_EQ(tessaline::linalg::eigen_symmetric(*other, 3, 1e-10), e_base) << N << isa_name(isa);
            // Compares all elements of both arrays, not only sorted results, so the paths must
            // also agree on what they leave behind after a failure.
            for (std::size_t e = 0; e < N * N; ++e) {
                ASSERT_TRUE(same(other->a.data[e], base->a.data[e])) << N << " " << e << isa_name(isa);
                ASSERT_TRUE(same(other->vt.data[e], base->vt.data[e])) << N << " " << e << isa_name(isa);
            }
        }
    });
}

#if TESSALINE_X86_DISPATCH
// Exactly what the row maxima must hold: the first largest magnitude of row
// k's upper part, NaN passed over (-1 and n when there is none).
std::pair<double, std::size_t> exact_row_max(const Dense& a, std::size_t n, std::size_t k) {
    // Starting at -1 lets a row of zeros win with magnitude 0 at its first column. The last row
    // has nothing right of the diagonal and returns -1 and n, the same as a row holding only NaNs
    // there.
    double m = -1.0;
    std::size_t at = n;
    for (std::size_t j = k + 1; j < n; ++j) {
        const double v = std::fabs(a[k * n + j]);
        if (v > m) {
            m = v;
            at = j;
        }
    }
    return {m, at};
}

// The 512-bit refresh of row maxima after a rotation (p, q), rows 0 … 15, and
// the rescans it asks for.
[[gnu::target("avx512f")]] void refresh_wide(const Dense& a, std::size_t p, std::size_t q, double* max,
                                             std::size_t* arg) {
    // Only magnitudes matter for the row maxima, so the two changed columns are gathered as
    // absolute values, one entry per row.
    constexpr std::size_t n = 16;
    double vp[n], vq[n];
    for (std::size_t k = 0; k < n; ++k) {
        vp[k] = std::fabs(a[k * n + p]);
        vq[k] = std::fabs(a[k * n + q]);
    }
    // Bit k stands for row k. In rows above p both changed columns lie right of the diagonal; in
    // rows between p and q only column q does. For p = 2 and q = 5 the masks are binary 11 and
    // 11000, rows 0 to 1 and 3 to 4. Row p and the rows from q on are in neither.
    const std::uint64_t above = (std::uint64_t{1} << p) - 1;
    const std::uint64_t between = ((std::uint64_t{1} << q) - 1) & ~((std::uint64_t{2} << p) - 1);
    // Sixteen rows are handled as two blocks of eight lanes, and the masks are shifted so that
    // each block sees its own rows in the low bits. The maxima and their column numbers are
    // updated in registers and must be stored before the rescans below read them.
    for (std::size_t b = 0; b < 2; ++b) {
        __m512d mx = _mm512_loadu_pd(max + 8 * b);
        __m512i ag = _mm512_loadu_si512(arg + 8 * b);
        const __mmask8 rescan = tessaline::linalg::detail::refresh_block(
            _mm512_loadu_pd(vp + 8 * b), _mm512_loadu_pd(vq + 8 * b), static_cast<__mmask8>(above >> (8 * b)),
            static_cast<__mmask8>(between >> (8 * b)), _mm512_set1_epi64(static_cast<long long>(p)),
            _mm512_set1_epi64(static_cast<long long>(q)), mx, ag);
        _mm512_storeu_pd(max + 8 * b, mx);
        _mm512_storeu_si512(arg + 8 * b, ag);
        for (std::size_t i = 0; i < 8; ++i) {
            // A set bit asks for a scan of that row. This happens when the old maximum may have
            // shrunk and its replacement cannot be told from the two new values alone.
            if (rescan >> i & 1) {
                // Until the scan, the entry is a bound on the row.
                EXPECT_GE(max[8 * b + i], exact_row_max(a, n, 8 * b + i).first) << "row " << 8 * b + i;
                std::tie(max[8 * b + i], arg[8 * b + i]) = exact_row_max(a, n, 8 * b + i);
            }
        }
    }
}

// After columns p and q change, the refreshed maxima (with the rescans asked
// for) are exactly the rows' maxima, ties and NaNs included, and the entry of
// a row still to be rescanned bounds it: random rows drawn from a few values
// so that ties are common.
TEST(Jacobi, WideRowMaximaRefreshIsExact) {
    // refresh_wide executes 512-bit instructions, so the test has to leave before calling it on a
    // processor without them.
    if (!::tessaline::isa_allows(::tessaline::Isa::avx512)) GTEST_SKIP() << "no AVX-512 here";
    constexpr std::size_t n = 16;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double pool[] = {0.0, 0.5, -0.5, 1.0, -1.0, 2.0, nan};
    std::mt19937 gen(5);
    tessaline::test::UniformInt<std::size_t> pick(0, std::size(pool) - 1);
    for (int trial = 0; trial < 20000; ++trial) {
        // p is at most 14, which keeps the modulus for q at 1 or more. For p = 14 the modulus is 1
        // and q can only be 15.
        const std::size_t p = gen() % (n - 1);
        const std::size_t q = p + 1 + gen() % (n - 1 - p);
        Dense a(n * n);
        for (double& v : a) v = pool[pick(gen)];
        double max[n];
        std::size_t arg[n];
        // The maxima are exact before the columns change. The refresh relies on this, as it
        // combines the old entry of a row with its new values.
        for (std::size_t k = 0; k < n; ++k) std::tie(max[k], arg[k]) = exact_row_max(a, n, k);
        // Changes just the upper-triangle elements that the two masks cover: column p above row p,
        // and column q above row q except in row p.
        for (std::size_t k = 0; k < q; ++k) {
            if (k < p) a[k * n + p] = pool[pick(gen)];
            if (k != p) a[k * n + q] = pool[pick(gen)];
        }
        refresh_wide(a, p, q, max, arg);
        for (std::size_t k = 0; k < q; ++k) {
            // Row p is in neither mask, so the refresh makes no promise about it.
            if (k == p) continue;
            const auto [m, at] = exact_row_max(a, n, k);
            ASSERT_EQ(max[k], m) << "trial " << trial << " row " << k << " p " << p << " q " << q;
            ASSERT_EQ(arg[k], at) << "trial " << trial << " row " << k << " p " << p << " q " << q;
        }
    }
}
#endif

// A budget that runs out fails the same way on both paths, however far the
// rotations got.
TEST(Jacobi, ExhaustedBudgetFailsOnBothPaths) {
    constexpr std::size_t N = 32;
    // One sweep at order 32 is 496 rotations, too few for this dense matrix to reach the
    // tolerance.
    const Dense a = covariance(N, 120, 12);
    for (const Isa isa : cpu_isas()) {
        const IsaLimit limit(isa);
        SCOPED_TRACE(isa_name(isa));
        auto ws = eigen_of<N>(a);
        EXPECT_EQ(tessaline::linalg::eigen_symmetric(*ws, 1, 1e-10), LinalgError::ConvergenceFailed);
    }
}

// Whitened products are symmetric only to rounding; the solver reads the
// triangle each rotation names, exactly as the longhand version does.
TEST(Jacobi, SlightlyAsymmetricInputMatchesReference) {
    for_orders<16, 32>([]<std::size_t N>() {
        const Dense a = covariance(N, 5 * N, 3);
        const Dense b = covariance(N, 5 * N, 4);
        // In exact arithmetic b·a·b is symmetric. Here the elements (i, j) and (j, i) are rounded
        // along different routes, so some pairs differ in their last bits.
        const Dense m = ref_matmul(ref_matmul(b, a, N), b, N);
        bool asymmetric = false;
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = 0; j < N; ++j) asymmetric |= m[i * N + j] != m[j * N + i];
        // If rounding happened to give a symmetric matrix, the test could not tell which triangle
        // the solver reads.
        ASSERT_TRUE(asymmetric);
        const RefEigen ref = ref_eigen(m, N, tessaline::linalg::rotation_budget(50, N), 1e-12);
        std::vector<std::unique_ptr<EigenWorkspace<N>>> done;
        for (const Isa isa : cpu_isas()) {
            const IsaLimit limit(isa);
            SCOPED_TRACE("order " + std::to_string(N) + isa_name(isa));
            auto ws = eigen_of<N>(m);
            ASSERT_EQ(tessaline::linalg::eigen_symmetric(*ws, 50, 1e-12), LinalgError::None);
            expect_same_eigen(*ws, ref);
            done.push_back(std::move(ws));
        }
        // The rotated matrix itself is left the same, mirror elements included.
        for (const auto& ws : done) {
            // The reference does not return its rotated matrix, so the runs are compared with the
            // first of them, both triangles included.
            for (std::size_t e = 0; e < N * N; ++e) ASSERT_EQ(ws->a.data[e], done[0]->a.data[e]) << N << " " << e;
        }
    });
}

// Many equal magnitudes: the pivot must be the first of them in row order.
// Small orders scan the whole triangle, larger ones keep row maxima: both.
TEST(Jacobi, TiesPickTheFirstPivotInRowOrder) {
    for_orders<4, 8, 16, 32, 64>([]<std::size_t N>() {
        Dense a(N * N, 0.0);
        // Off the diagonal all magnitudes are 1 and the sign depends on i + j, which keeps the
        // matrix symmetric. The diagonal alternates between 4 and 5, so pairs with equal and with
        // unequal diagonal entries both occur.
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = 0; j < N; ++j)
                a[i * N + j] = i == j ? 4.0 + static_cast<double>(i % 2) : ((i + j) % 3 == 0 ? 1.0 : -1.0);
        const RefEigen ref = ref_eigen(a, N, tessaline::linalg::rotation_budget(30, N), 1e-10);
        for (const Isa isa : cpu_isas()) {
            const IsaLimit limit(isa);
            SCOPED_TRACE("order " + std::to_string(N) + isa_name(isa));
            auto ws = eigen_of<N>(a);
            ASSERT_EQ(tessaline::linalg::eigen_symmetric(*ws, 30, 1e-10), LinalgError::None);
            expect_same_eigen(*ws, ref);
        }
    });
}

// No rotation is needed, so only the sort acts. From 1, 3, -2, 3 the first swap gives 3, 1, -2, 3,
// the second 3, 3, -2, 1 and the third 3, 3, 1, -2; the columns end up in the order 1, 3, 0, 2.
TEST(Jacobi, DiagonalMatrixIsSortedWithPermutedIdentity) {
    const Dense a{1, 0, 0, 0, 0, 3, 0, 0, 0, 0, -2, 0, 0, 0, 0, 3};
    auto ws = eigen_of<4>(a);
    ASSERT_EQ(tessaline::linalg::eigen_symmetric(*ws, 1, 1e-10), LinalgError::None);
    EXPECT_EQ(ws->values, (std::array<double, 4>{3, 3, 1, -2}));
    // First 3 stays first (strict comparisons): columns 1, 3, 0, 2 of the identity.
    const std::array<std::size_t, 4> from{1, 3, 0, 2};
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(ws->vt(k, i), i == from[k] ? 1.0 : 0.0);
}

// The identity is already diagonal, yet the call fails: finding that out takes one pass of the
// budget, as in ref_eigen.
TEST(Jacobi, ZeroBudgetAlwaysFails) {
    auto ws = eigen_of<4>(Dense{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    EXPECT_EQ(tessaline::linalg::eigen_symmetric(*ws, 0, 1e-10), LinalgError::ConvergenceFailed);
}

// The upper block with 2 on the diagonal and 1 beside it has eigenvalues 3 and 1. One 45-degree
// rotation puts 1 in the first place and 3 in the second, and the sort then moves 3 to the front
// with its vector, (1, 1) divided by √2.
TEST(Jacobi, EqualDiagonalRotatesByAQuarterTurn) {
    const Dense a{2, 1, 0, 0, 1, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    auto ws = eigen_of<4>(a);
    ASSERT_EQ(tessaline::linalg::eigen_symmetric(*ws, 1, 1e-10), LinalgError::None);
    EXPECT_NEAR(ws->values[0], 3.0, 1e-15);
    for (std::size_t k = 1; k < 4; ++k) EXPECT_NEAR(ws->values[k], 1.0, 1e-15);
    EXPECT_NEAR(std::fabs(ws->vt(0, 0)), std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(ws->vt(0, 0), ws->vt(0, 1), 1e-15);
    EXPECT_EQ(ws->vt(0, 2), 0.0);
    const Dense b = a;
    // A budget of 6 is one sweep at order 4. One rotation makes the matrix diagonal and the next
    // pass detects it.
    EXPECT_EQ(ref_eigen(b, 4, 6, 1e-10).rotations, 1u);
}

// Left to itself, Jacobi never pivots on a NaN away from (0, 1): the rest
// converges around it and the result would look like a success.
TEST(Jacobi, NonFiniteInputFails) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The positions are row-major indices: 6 is element (1, 2), 1 is (0, 1), 5 is the diagonal
    // element (1, 1) and 11 is (2, 3). Off the diagonal only the upper element is changed, so the
    // mirror below stays finite.
    for (const auto& [at, value] : {std::pair{1 * 4 + 2, nan}, std::pair{1, nan}, std::pair{5, nan},
                                    std::pair{5, inf}, std::pair{2 * 4 + 3, -inf}}) {
        Dense a = covariance(4, 30, 5);
        a[static_cast<std::size_t>(at)] = value;
        auto ws = eigen_of<4>(a);
        EXPECT_EQ(tessaline::linalg::eigen_symmetric(*ws, 30, 1e-10), LinalgError::ConvergenceFailed) << at;
    }
    Dense a = covariance(4, 30, 5);
    a[1 * 4 + 2] = a[2 * 4 + 1] = nan;
    EXPECT_EQ(ref_eigen(a, 4, 180, 1e-10).error, LinalgError::None);  // what the guard prevents
}

// max_iter counts sweeps: an 8-channel covariance needs far more than 30
// rotations, and 30 sweeps are plenty. A single-rotation budget of 30 fails.
TEST(Jacobi, BudgetCountsSweeps) {
    constexpr std::size_t N = 8;
    const Dense a = covariance(N, 300, 9);
    // The generous budget measures how many rotations the matrix really takes, which shows that
    // the failure with 30 comes from the budget and not from the input.
    const RefEigen unlimited = ref_eigen(a, N, 1'000'000, 1e-10);
    ASSERT_EQ(unlimited.error, LinalgError::None);
    EXPECT_GT(unlimited.rotations, 30u);
    EXPECT_EQ(ref_eigen(a, N, 30, 1e-10).error, LinalgError::ConvergenceFailed);
    auto ws = eigen_of<N>(a);
    EXPECT_EQ(tessaline::linalg::eigen_symmetric(*ws, 30, 1e-10), LinalgError::None);
    // A sweep covers each pair once, and 8 channels have 8 · 7 / 2 = 28 pairs. The largest sweep
    // count must saturate; a wrapped product could become a small budget.
    EXPECT_EQ(tessaline::linalg::rotation_budget(30, N), 30u * 28u);
    EXPECT_EQ(tessaline::linalg::rotation_budget(std::numeric_limits<std::uint64_t>::max(), N),
              std::numeric_limits<std::uint64_t>::max());
}

// The convergence test is relative: a covariance in volts² gives the same
// vectors and the eigenvalues scaled, to rounding.
TEST(Jacobi, ScaleInvariantConvergence) {
    constexpr std::size_t N = 8;
    const Dense a = covariance(N, 300, 10);
    Dense small = a;
    // Multiplying by 1e-10 rounds each element, so the two problems are not exact multiples of
    // each other and the results are compared with tolerances.
    for (double& v : small) v *= 1e-10;
    auto unit = eigen_of<N>(a);
    auto volts = eigen_of<N>(small);
    ASSERT_EQ(tessaline::linalg::eigen_symmetric(*unit, 30, 1e-10), LinalgError::None);
    ASSERT_EQ(tessaline::linalg::eigen_symmetric(*volts, 30, 1e-10), LinalgError::None);
    for (std::size_t k = 0; k < N; ++k) {
        // The bound is 1e-12 of the largest scaled eigenvalue: a factor of 1e-10 for the scale and
        // 1e-12 for the precision.
        EXPECT_NEAR(volts->values[k], 1e-10 * unit->values[k], 1e-22 * unit->values[0]);
        for (std::size_t i = 0; i < N; ++i) EXPECT_NEAR(volts->vt(k, i), unit->vt(k, i), 1e-9);
    }
}

// ---------------------------------------------------------------- products

TEST(Matrix, ProductWithIdentityAndAddition) {
    Matrix<4> a;
    // The values run from -7.5 to 7.5 in steps of 1 and are exact in binary. Products with 0 and 1
    // and the doubling are exact too, so equality can be demanded.
    for (std::size_t e = 0; e < 16; ++e) a.data[e] = static_cast<double>(e) - 7.5;
    EXPECT_EQ(a.matmul(Matrix<4>::identity()).data, a.data);
    EXPECT_EQ(Matrix<4>::identity().matmul(a).data, a.data);
    const Matrix<4> twice = a.add(a);
    for (std::size_t e = 0; e < 16; ++e) EXPECT_EQ(twice.data[e], 2.0 * a.data[e]);
    Matrix<2, 3> r;
    r.data = {1, 2, 3, 4, 5, 6};
    Matrix<3, 2> s;
    s.data = {7, 8, 9, 10, 11, 12};
    // The first element is 1·7 + 2·9 + 3·11 = 58. The inner dimension is 3 and the result is 2 x
    // 2.
    EXPECT_EQ(r.matmul(s).data, (std::array<double, 4>{58, 64, 139, 154}));
}

// All instruction sets write into the same output matrix, and each result is compared before the
// next run overwrites it.
TEST(Matrix, ProductMatchesLonghandAtEveryOrder) {
    for_orders<4, 8, 16, 32, 64>([]<std::size_t N>() {
        const Dense a = covariance(N, N + 5, N), b = covariance(N, N + 5, N + 1);
        auto x = std::make_unique<Matrix<N>>(), y = std::make_unique<Matrix<N>>(), z = std::make_unique<Matrix<N>>();
        std::copy(a.begin(), a.end(), x->data.begin());
        std::copy(b.begin(), b.end(), y->data.begin());
        const Dense want = ref_matmul(a, b, N);
        for (const Isa isa : cpu_isas()) {
            const IsaLimit limit(isa);
            tessaline::linalg::matmul<N, N, N>(x->data.data(), y->data.data(), z->data.data());
            for (std::size_t e = 0; e < N * N; ++e) ASSERT_EQ(z->data[e], want[e]) << N << " " << e << isa_name(isa);
        }
    });
}

// Odd row counts, a single row and widths that fill part of the registers.
TEST(Matrix, RectangularProductsMatchLonghand) {
    auto check = []<std::size_t R, std::size_t K, std::size_t C>() {
        std::vector<double> a(R * K), b(K * C), out(R * C);
        // Sine and cosine values are not exact in binary, so nearly every product rounds and a
        // changed order of summation would show.
        for (std::size_t e = 0; e < a.size(); ++e) a[e] = std::sin(0.7 * static_cast<double>(e) + 0.1);
        for (std::size_t e = 0; e < b.size(); ++e) b[e] = std::cos(1.3 * static_cast<double>(e) - 0.2) * 1e3;
        for (const Isa isa : cpu_isas()) {
            const IsaLimit limit(isa);
            tessaline::linalg::matmul<R, K, C>(a.data(), b.data(), out.data());
            for (std::size_t i = 0; i < R; ++i)
                for (std::size_t j = 0; j < C; ++j) {
                    double want = 0.0;
                    for (std::size_t k = 0; k < K; ++k) want = want + a[i * K + k] * b[k * C + j];
                    ASSERT_EQ(out[i * C + j], want) << R << "x" << K << "x" << C << isa_name(isa);
                }
        }
    };
    // The widths 64, 24, 8, 40 and 72 are multiples of eight, while 7 and 6 are not. The row
    // counts include one, two, three, four and six.
    check.template operator()<1, 64, 64>();
    check.template operator()<3, 5, 24>();
    check.template operator()<6, 7, 8>();
    check.template operator()<2, 3, 40>();
    check.template operator()<3, 5, 7>();
    check.template operator()<4, 3, 6>();
    check.template operator()<2, 2, 72>();
}

TEST(Reconstruct, UnchangedEigenvaluesGiveTheMatrixBack) {
    constexpr std::size_t N = 8;
    const Dense a = covariance(N, 100, 12);
    auto ws = eigen_of<N>(a);
    ASSERT_EQ(tessaline::linalg::eigen_symmetric(*ws, 50, 1e-12), LinalgError::None);
    Matrix<N> v;
    // This entry point expects eigenvectors as columns, so the solver's rows are transposed first.
    for (std::size_t k = 0; k < N; ++k)
        for (std::size_t i = 0; i < N; ++i) v(i, k) = ws->vt(k, i);
    const Matrix<N> back = tessaline::riemannian::reconstruct_from_eigen(v, ws->values);
    // Within the decomposition's own tolerance (1e-12 of the largest eigenvalue).
    for (std::size_t e = 0; e < N * N; ++e) EXPECT_NEAR(back.data[e], a[e], 1e-12 * ws->values[0]);
}

TEST(Reconstruct, MatchesLonghandOnBothPaths) {
    for_orders<8, 32>([]<std::size_t N>() {
        const Dense a = covariance(N, 4 * N, 13);
        auto ws = eigen_of<N>(a);
        ASSERT_EQ(tessaline::linalg::eigen_symmetric(*ws, 50, 1e-12), LinalgError::None);
        std::array<double, N> f;
        // The logarithm needs positive eigenvalues, which 4N samples of N channels provide. Using
        // it instead of the eigenvalues themselves tests a general spectrum.
        for (std::size_t k = 0; k < N; ++k) f[k] = std::log(ws->values[k]);
        auto out = std::make_unique<Matrix<N>>();
        for (const Isa isa : cpu_isas()) {
            const IsaLimit limit(isa);
            tessaline::riemannian::reconstruct_from_eigen_rows<N>(ws->vt.data.data(), f.data(), out->data.data());
            for (std::size_t i = 0; i < N; ++i)
                for (std::size_t j = 0; j < N; ++j) {
                    double want = 0.0;
                    // The vector element is multiplied by the spectral value first and by the
                    // second element afterwards. The other grouping can round differently.
                    for (std::size_t k = 0; k < N; ++k) want = want + (ws->vt(k, i) * f[k]) * ws->vt(k, j);
                    ASSERT_EQ((*out)(i, j), want) << N << " " << i << "," << j << isa_name(isa);
                }
        }
    });
}

// ---------------------------------------------------------------- generalized

template <std::size_t N>
std::unique_ptr<GeneralizedWorkspace<N>> generalized_of(const Dense& a, const Dense& b) {
    auto ws = std::make_unique<GeneralizedWorkspace<N>>();
    std::copy(a.begin(), a.end(), ws->a.data.begin());
    std::copy(b.begin(), b.end(), ws->b.data.begin());
    return ws;
}

// The library side hands out one eigenvector at a time, written into a buffer of N doubles, while
// the reference stores them as columns. Eigenvalues need no conversion.
template <std::size_t N>
void expect_same_generalized(const GeneralizedWorkspace<N>& ws, const RefEigen& ref) {
    std::array<double, N> w;
    for (std::size_t k = 0; k < N; ++k) {
        EXPECT_EQ(ws.eigen.values[k], ref.values[k]) << "value " << k;
        tessaline::linalg::generalized_vector(ws, k, w.data());
        for (std::size_t i = 0; i < N; ++i) ASSERT_EQ(w[i], ref.vectors[i * N + k]) << k << "," << i;
    }
}

TEST(Generalized, MatchesLonghandReferenceBitForBit) {
    for_orders<4, 8, 16, 32, 64>([]<std::size_t N>() {
        for (const double unit : {1.0, 1e-10}) {
            SCOPED_TRACE("order " + std::to_string(N) + " unit " + std::to_string(unit));
            // The metric is the sum of both covariances, the form that CSP uses. Without a ridge
            // the eigenvalues would lie between 0 and 1, the share of the variance that belongs to
            // the first class.
            const Dense s1 = covariance(N, 4 * N, 100 + N, unit);
            const Dense s2 = covariance(N, 4 * N, 200 + N, unit);
            Dense sum(N * N);
            for (std::size_t e = 0; e < N * N; ++e) sum[e] = s1[e] + s2[e];
            // The ridge scales with the unit. A fixed 1e-6 would swamp covariances of the order of
            // 1e-10.
            const double reg = 1e-6 * unit;
            const RefEigen ref =
                ref_generalized(s1, sum, N, tessaline::linalg::rotation_budget(30, N), reg, 1e-10);
            ASSERT_EQ(ref.error, LinalgError::None);
            for (const Isa isa : cpu_isas()) {
                const IsaLimit limit(isa);
                SCOPED_TRACE(isa_name(isa));
                auto ws = generalized_of<N>(s1, sum);
                ASSERT_EQ(tessaline::linalg::generalized_eigen(*ws, 30, reg, 1e-10), LinalgError::None);
                expect_same_generalized(*ws, ref);
            }
        }
    });
}

// A run-time order runs the same classical Jacobi: the longhand reference's
// bits at orders with and without a fixed instantiation.
TEST(Generalized, RunTimeOrderMatchesLonghandReferenceBitForBit) {
    for (const std::size_t n : {2u, 3u, 8u, 9u, 19u, 22u, 64u, 72u}) {
        for (const double unit : {1.0, 1e-10}) {
            SCOPED_TRACE("order " + std::to_string(n) + " unit " + std::to_string(unit));
            const Dense s1 = covariance(n, 4 * n, 100 + n, unit);
            const Dense s2 = covariance(n, 4 * n, 200 + n, unit);
            Dense sum(n * n);
            for (std::size_t e = 0; e < n * n; ++e) sum[e] = s1[e] + s2[e];
            const double reg = 1e-6 * unit;
            const RefEigen ref = ref_generalized(s1, sum, n, tessaline::linalg::rotation_budget(30, n), reg, 1e-10);
            ASSERT_EQ(ref.error, LinalgError::None);
            for (const Isa isa : cpu_isas()) {
                SCOPED_TRACE(isa_name(isa));
                const IsaLimit limit(isa);
                using Dynamic = GeneralizedWorkspace<tessaline::kDynamic>;
                // The run-time workspace works in storage supplied by the caller: a number of
                // doubles it reports for the order, and n indices. Both vectors are declared
                // before it and so outlive it.
                std::vector<double> storage(Dynamic::doubles(n));
                std::vector<std::size_t> indices(n);
                Dynamic ws(n, storage, indices);
                std::copy(s1.begin(), s1.end(), ws.a.data.begin());
                std::copy(sum.begin(), sum.end(), ws.b.data.begin());
                ASSERT_EQ(tessaline::linalg::generalized_eigen(ws, 30, reg, 1e-10), LinalgError::None);
                std::vector<double> w(n);
                for (std::size_t k = 0; k < n; ++k) {
                    EXPECT_EQ(ws.eigen.values[k], ref.values[k]) << "value " << k;
                    tessaline::linalg::generalized_vector(ws, k, w.data());
                    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(w[i], ref.vectors[i * n + k]) << k << "," << i;
                }
            }
        }
    }
}

// The vector kernels at every lane count, whatever this CPU runs: wider
// vectors than it has are split by the compiler, so the eight-lane
// instantiations that only AVX-512 runs are checked here too.
TEST(Generalized, FactorisationGivesTheSameBitsAtEveryLaneCount) {
    for (const std::size_t n : {8u, 16u, 24u, 64u}) {
        Dense a = covariance(n, 4 * n, 300 + n);
        Dense failing = a;
        // The negative diagonal entry makes the factorisation fail halfway, since the small ridge
        // cannot lift it above zero. The NaN sits in the last row below the diagonal, so it spoils
        // only the last pivot.
        failing[(n / 2) * n + n / 2] = -1.0;
        Dense nan = a;
        nan[(n - 1) * n + 1] = std::numeric_limits<double>::quiet_NaN();
        for (const Dense* m : {&a, &failing, &nan}) {
            // Reloads the input and clears the second output on each call, because the
            // factorisation overwrites b in place. On success b holds L⁻¹ and f its transpose.
            auto factor_with = [&]<std::size_t V>(Dense& b, Dense& f) {
                b = *m;
                f.assign(n * n, 0.0);
                return tessaline::linalg::detail::factor_and_invert_lanes<V>(b.data(), 1e-6, f.data(), n);
            };
            Dense b1, f1;
            // The one-lane run is the baseline for the others, and only the unmodified matrix may
            // factor.
            const bool ok = factor_with.template operator()<1>(b1, f1);
            EXPECT_EQ(ok, m == &a) << n;
            auto check = [&]<std::size_t V>() {
                Dense b, f;
                ASSERT_EQ(factor_with.template operator()<V>(b, f), ok) << n << " lanes " << V;
                // After a refusal the arrays may hold partial results whose extent can depend on
                // the lane count, so just the verdict is compared.
                if (!ok) return;
                for (std::size_t e = 0; e < n * n; ++e) {
                    // Comparing bit patterns is stricter than ==, which treats the two signed
                    // zeros as equal.
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(b[e]), std::bit_cast<std::uint64_t>(b1[e]))
                        << n << " lanes " << V << " L⁻¹ " << e;
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(f[e]), std::bit_cast<std::uint64_t>(f1[e]))
                        << n << " lanes " << V << " L⁻ᵀ " << e;
                }
            };
            check.template operator()<2>();
            check.template operator()<4>();
            check.template operator()<8>();
        }
    }
}

TEST(Matrix, ProductGivesTheSameBitsAtEveryLaneCount) {
    // 64 columns divide evenly by each lane count tested, while the three rows leave an odd one
    // over.
    constexpr std::size_t R = 3, K = 9, C = 64;
    std::vector<double> a(R * K), b(K * C), want(R * C);
    for (std::size_t e = 0; e < a.size(); ++e) a[e] = std::sin(0.3 * static_cast<double>(e) + 0.5);
    for (std::size_t e = 0; e < b.size(); ++e) b[e] = std::cos(0.9 * static_cast<double>(e)) * 1e5;
    for (std::size_t i = 0; i < R; ++i)
        for (std::size_t j = 0; j < C; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < K; ++k) sum = sum + a[i * K + k] * b[k * C + j];
            want[i * C + j] = sum;
        }
    auto check = [&]<std::size_t V>() {
        std::vector<double> out(R * C);
        tessaline::linalg::detail::product_rows<V, R, K, C>(tessaline::linalg::detail::RowMajor<K>{a.data()},
                                                            b.data(), out.data());
        for (std::size_t e = 0; e < R * C; ++e) ASSERT_EQ(out[e], want[e]) << "lanes " << V << " " << e;
    };
    check.template operator()<1>();
    check.template operator()<2>();
    check.template operator()<4>();
    check.template operator()<8>();
}

// Metrics the factorisation refuses, at an order the 512-bit path serves:
// both paths refuse them, wherever the failing pivot lies.
TEST(Generalized, NotPositiveDefiniteOnBothPaths) {
    constexpr std::size_t N = 16;
    const Dense a = covariance(N, 60, 23);
    // The failing pivot is the first, one in the second group of eight, or the last. The NaN lies
    // in the last row, in columns 0, 4 and 7.
    for (const std::size_t at : {std::size_t{0}, std::size_t{9}, N - 1}) {
        Dense metric = covariance(N, 60, 24);
        Dense nan_metric = metric;
        metric[at * N + at] = -1.0;
        nan_metric[(N - 1) * N + at / 2] = std::numeric_limits<double>::quiet_NaN();
        for (const Isa isa : cpu_isas()) {
            const IsaLimit limit(isa);
            SCOPED_TRACE(std::to_string(at) + isa_name(isa));
            for (const Dense* b : {&metric, &nan_metric}) {
                auto ws = generalized_of<N>(a, *b);
                // The ridge is zero, so nothing is added that could repair the metric before it is
                // factored.
                EXPECT_EQ(tessaline::linalg::generalized_eigen(*ws, 30, 0.0, 1e-10),
                          LinalgError::NotPositiveDefinite);
            }
        }
    }
}

TEST(Generalized, IdentityMetricGivesPlainEigenvalues) {
    constexpr std::size_t N = 8;
    const Dense a = covariance(N, 60, 21);
    // With the identity as metric its factor is the identity as well, so whitening leaves the
    // matrix unchanged and the eigenvalues must be the ordinary ones.
    Dense id(N * N, 0.0);
    for (std::size_t i = 0; i < N; ++i) id[i * N + i] = 1.0;
    auto ws = generalized_of<N>(a, id);
    ASSERT_EQ(tessaline::linalg::generalized_eigen(*ws, 30, 0.0, 1e-10), LinalgError::None);
    auto plain = eigen_of<N>(a);
    ASSERT_EQ(tessaline::linalg::eigen_symmetric(*plain, 30, 1e-10), LinalgError::None);
    std::array<double, N> w;
    for (std::size_t k = 0; k < N; ++k) {
        EXPECT_NEAR(ws->eigen.values[k], plain->values[k], 1e-12 * plain->values[0]);
        tessaline::linalg::generalized_vector(*ws, k, w.data());
        double norm = 0.0;
        for (double x : w) norm += x * x;
        EXPECT_NEAR(norm, 1.0, 1e-14);
    }
}

TEST(Generalized, NotPositiveDefiniteMetrics) {
    const Dense a = covariance(4, 30, 22);
    const Dense zero(16, 0.0);
    auto ws = generalized_of<4>(a, zero);
    EXPECT_EQ(tessaline::linalg::generalized_eigen(*ws, 30, 0.0, 1e-10), LinalgError::NotPositiveDefinite);
    Dense negative(16, 0.0);
    // The third diagonal entry is -1, and the ridge of 0.5 used below only raises it to -0.5,
    // which is still refused.
    for (std::size_t i = 0; i < 4; ++i) negative[i * 4 + i] = i == 2 ? -1.0 : 1.0;
    ws = generalized_of<4>(a, negative);
    EXPECT_EQ(tessaline::linalg::generalized_eigen(*ws, 30, 0.5, 1e-10), LinalgError::NotPositiveDefinite);
    Dense nan_b = negative;
    // Restores the bad diagonal entry, so the NaN is the only reason left for the refusal.
    nan_b[2 * 4 + 2] = 1.0;
    nan_b[3 * 4 + 1] = std::numeric_limits<double>::quiet_NaN();
    ws = generalized_of<4>(a, nan_b);
    EXPECT_EQ(tessaline::linalg::generalized_eigen(*ws, 30, 0.0, 1e-10), LinalgError::NotPositiveDefinite);
    // b = 0 with a ridge: a·w = λ·reg·w.
    ws = generalized_of<4>(a, zero);
    ASSERT_EQ(tessaline::linalg::generalized_eigen(*ws, 30, 2.0, 1e-10), LinalgError::None);
    auto plain = eigen_of<4>(a);
    ASSERT_EQ(tessaline::linalg::eigen_symmetric(*plain, 30, 1e-10), LinalgError::None);
    // With a zero metric and a ridge of 2 the problem is a·w = 2λ·w, so each eigenvalue is half
    // the ordinary one.
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(ws->eigen.values[k], plain->values[k] / 2.0, 1e-13);
}

// ---------------------------------------------------------------- CSP

template <std::size_t C>
Dense noise_trial(std::size_t rows, std::uint64_t seed, std::size_t loud_channel, double unit = 1.0) {
    // White noise with one channel four times as loud, which gives that channel sixteen times the
    // variance of the others. Here unit scales the samples, so the covariance scales with its
    // square: 1e-5 gives 1e-10.
    std::mt19937_64 rng(seed);
    tessaline::test::Normal<double> noise(0.0, 1.0);
    Dense x(rows * C);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < C; ++c) x[r * C + c] = unit * noise(rng) * (c == loud_channel ? 4.0 : 1.0);
    return x;
}

TEST(Csp, FiltersAreTheLonghandGeneralizedVectorsWithRelativeRidge) {
    constexpr std::size_t C = 8, K = 6;
    for (const double unit : {1.0, 1e-5}) {
        auto csp = std::make_unique<tessaline::csp::AdaptiveCsp<C, K>>();
        const Dense t1 = noise_trial<C>(300, 1, 2, unit), t2 = noise_trial<C>(300, 2, 5, unit);
        // Fed in pieces: the accumulators see the same rows in the same order.
        csp->update_class1(t1.data(), 100);
        csp->update_class1(t1.data() + 100 * C, 200);
        csp->update_class2(t2.data(), 300);
        EXPECT_EQ(csp->samples_since_update(), 600u);
        ASSERT_EQ(csp->recompute_filters(), tessaline::csp::CspError::None);
        EXPECT_EQ(csp->samples_since_update(), 0u);

        // Rebuilds the class covariances with the library's own accumulator, one row at a time, so
        // that the reference problem starts from the same bits as the filters under test.
        tessaline::OnlineCov<C> c1, c2;
        for (std::size_t r = 0; r < 300; ++r) {
            c1.update(t1.data() + r * C);
            c2.update(t2.data() + r * C);
        }
        Dense s1(C * C), s2(C * C), sum(C * C);
        c1.covariance(s1.data());
        c2.covariance(s2.data());
        // The ridge is 1e-6 of the mean channel variance. With one loud channel each class has a
        // trace near 7 + 16 = 23, so the sum is about 46 and the ridge about 5.75e-6 at unit 1.
        // Adding the covariances before taking the trace is part of the expected rounding.
        double trace = 0.0;
        for (std::size_t e = 0; e < C * C; ++e) sum[e] = s1[e] + s2[e];
        for (std::size_t i = 0; i < C; ++i) trace = trace + sum[i * C + i];
        const RefEigen ref = ref_generalized(s1, sum, C, tessaline::linalg::rotation_budget(30, C),
                                             1e-6 * (trace / C), 1e-10);
        ASSERT_EQ(ref.error, tessaline::linalg::LinalgError::None);
        // Six filters out of eight are the three largest and the three smallest eigenvalues,
        // because both ends separate the classes; columns 3 and 4 are left out.
        const std::array<std::size_t, K> columns{0, 1, 2, 5, 6, 7};
        for (std::size_t r = 0; r < K; ++r)
            for (std::size_t c = 0; c < C; ++c)
                EXPECT_EQ(csp->filters()(r, c), ref.vectors[c * C + columns[r]]) << r << "," << c;
        // Class 1 is loud on channel 2: the first filter weighs it most.
        std::size_t loudest = 0;
        for (std::size_t c = 1; c < C; ++c)
            if (std::fabs(csp->filters()(0, c)) > std::fabs(csp->filters()(0, loudest))) loudest = c;
        EXPECT_EQ(loudest, 2u);

        std::array<double, K> out;
        // One sample in gives one number per filter, the dot product of the sample with that
        // filter row. No mean is removed, and the sum runs over the channels in ascending order.
        ASSERT_EQ(csp->apply(t1.data(), out.data()), tessaline::csp::CspError::None);
        for (std::size_t k = 0; k < K; ++k) {
            double acc = 0.0;
            for (std::size_t c = 0; c < C; ++c) acc = acc + csp->filters()(k, c) * t1[c];
            EXPECT_EQ(out[k], acc);
        }
    }
}

TEST(Csp, RefusalsLeaveTheStateAlone) {
    tessaline::csp::CspConfig config;
    auto csp = std::make_unique<tessaline::csp::AdaptiveCsp<4, 2>>(config);
    std::array<double, 4> sample{};
    std::array<double, 2> out{};
    // Before the first successful computation both forms of apply have no filters to use and must
    // say so.
    EXPECT_EQ(csp->apply(sample.data(), out.data()), tessaline::csp::CspError::FiltersNotReady);
    EXPECT_EQ(csp->apply_block(sample.data(), 1, out.data()), tessaline::csp::CspError::FiltersNotReady);
    // 99 samples per class are one short of the default minimum. The single rows added further
    // down bring both classes to 100, where the computation is accepted.
    const Dense t = noise_trial<4>(99, 3, 0);
    csp->update_class1(t.data(), 99);
    csp->update_class2(t.data(), 99);
    EXPECT_EQ(csp->recompute_filters(), tessaline::csp::CspError::InsufficientData);
    EXPECT_FALSE(csp->ready());
    csp->update_class1(t.data(), 1);
    csp->update_class2(t.data(), 1);
    ASSERT_EQ(csp->recompute_filters(), tessaline::csp::CspError::None);
    const auto filters = csp->filters();
    // An eigenproblem that fails (NaN in class 1) keeps the old filters.
    std::array<double, 4> bad{std::numeric_limits<double>::quiet_NaN(), 0, 0, 0};
    // The NaN enters the running statistics of class 1 for good, so computing again would not
    // help. Only reset() clears it.
    csp->update_class1(bad.data(), 1);
    EXPECT_EQ(csp->recompute_filters(), tessaline::csp::CspError::EigenDecompositionFailed);
    EXPECT_TRUE(csp->ready());
    EXPECT_EQ(csp->filters().data, filters.data);
    csp->reset();
    EXPECT_FALSE(csp->ready());
    EXPECT_EQ(csp->class1_count(), 0u);
    EXPECT_EQ(csp->class2_count(), 0u);
}

TEST(Csp, UpdateIntervalRecomputesAutomatically) {
    tessaline::csp::CspConfig config;
    // Two separate conditions apply: each class needs 50 samples, and an automatic attempt is made
    // only after 120 new samples in total.
    config.min_samples = 50;
    config.update_interval = 120;
    auto csp = std::make_unique<tessaline::csp::AdaptiveCsp<4, 4>>(config);
    const Dense t1 = noise_trial<4>(100, 4, 1), t2 = noise_trial<4>(100, 5, 3);
    csp->update_class1(t1.data(), 100);  // 100 < 120: no attempt
    EXPECT_FALSE(csp->ready());
    csp->update_class2(t2.data(), 40);  // 140 >= 120, but class 2 is short: the attempt fails
    EXPECT_FALSE(csp->ready());
    EXPECT_EQ(csp->samples_since_update(), 140u);
    // The failed attempt did not clear the counter, so this update tries again at once. Class 2
    // now has 100 samples, the filters are computed and only then does the counter return to zero.
    csp->update_class2(t2.data() + 40 * 4, 60);
    EXPECT_TRUE(csp->ready());
    EXPECT_EQ(csp->samples_since_update(), 0u);
}

// ---------------------------------------------------------------- tangent space

TEST(TangentSpace, ScaledIdentityReference) {
    // The tangent vector has 4 · 5 / 2 = 10 entries, one for each element of the upper triangle.
    // Before a reference is fitted, both directions refuse.
    auto ts = std::make_unique<tessaline::riemannian::TangentSpace<4>>();
    std::array<double, 10> v{};
    std::array<double, 16> m{};
    EXPECT_EQ(ts->transform(m.data(), v.data()), LinalgError::NumericalInstability);
    EXPECT_EQ(ts->inverse_transform(v.data(), m.data()), LinalgError::NumericalInstability);
    for (std::size_t i = 0; i < 4; ++i) m[i * 4 + i] = 2.0;
    ASSERT_EQ(ts->fit(m.data()), LinalgError::None);
    // The reference maps to the zero vector: whitening it by itself gives the identity, whose
    // logarithm is zero.
    ASSERT_EQ(ts->transform(m.data(), v.data()), LinalgError::None);
    for (double x : v) EXPECT_NEAR(x, 0.0, 1e-15);
    // With the reference 2I and the input 2eI, the whitened matrix is eI, its logarithm is I, and
    // scaling back gives 2I.
    for (std::size_t i = 0; i < 4; ++i) m[i * 4 + i] = 2.0 * std::exp(1.0);
    ASSERT_EQ(ts->transform(m.data(), v.data()), LinalgError::None);
    // The triangle is packed row by row with rows of 4, 3, 2 and 1 entries, so the diagonal
    // elements are at 0, 4, 7 and 9.
    for (std::size_t k = 0; k < 10; ++k) EXPECT_NEAR(v[k], (k == 0 || k == 4 || k == 7 || k == 9) ? 2.0 : 0.0, 1e-14);
}

TEST(TangentSpace, FailedFitKeepsTheReference) {
    auto ts = std::make_unique<tessaline::riemannian::TangentSpace<4>>();
    const Dense p = covariance(4, 50, 31);
    ASSERT_EQ(ts->fit(p.data()), LinalgError::None);
    const std::vector<double> before(ts->ref_sqrt().begin(), ts->ref_sqrt().end());
    Dense singular = p;
    // Clearing the last row and column makes one eigenvalue zero, and a reference needs all of
    // them positive for the inverse square root.
    for (std::size_t i = 0; i < 4; ++i) singular[i * 4 + 3] = singular[3 * 4 + i] = 0.0;
    EXPECT_EQ(ts->fit(singular.data()), LinalgError::NotPositiveDefinite);
    Dense nan_diag = p;
    // Index 5 is the diagonal element (1, 1). This fit fails in the eigenvalue solver, before
    // positivity can be judged, hence the different error.
    nan_diag[5] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(ts->fit(nan_diag.data()), LinalgError::ConvergenceFailed);
    // Checked after both failures, so neither may have written a partial result over the fitted
    // reference.
    EXPECT_EQ(std::vector<double>(ts->ref_sqrt().begin(), ts->ref_sqrt().end()), before);
}

TEST(TangentSpace, RoundTripAndLonghandArithmetic) {
    for_orders<4, 8, 16, 32>([]<std::size_t N>() {
        SCOPED_TRACE("channels " + std::to_string(N));
        auto ts = std::make_unique<tessaline::riemannian::TangentSpace<N>>();
        const Dense p = covariance(N, 5 * N, 40 + N, 1e-10), x = covariance(N, 5 * N, 50 + N, 1e-10);
        ASSERT_EQ(ts->fit(p.data()), LinalgError::None);
        std::vector<double> v(N * (N + 1) / 2);
        ASSERT_EQ(ts->transform(x.data(), v.data()), LinalgError::None);

        // Longhand by the classical Jacobi route: P^-½ from the reference's
        // decomposition, the four products. The tangent space's own solver
        // agrees to rounding.
        const std::uint64_t budget = tessaline::linalg::rotation_budget(50, N);
        const RefEigen pe = ref_eigen(p, N, budget, 1e-12);
        // Applies a scalar function to a symmetric matrix through its eigenvalues, leaving the
        // eigenvectors as they are.
        auto fn = [&](const RefEigen& e, auto f) {
            Dense out(N * N, 0.0);
            for (std::size_t i = 0; i < N; ++i)
                for (std::size_t j = 0; j < N; ++j) {
                    double acc = 0.0;
                    for (std::size_t k = 0; k < N; ++k)
                        acc = acc + (e.vectors[i * N + k] * f(e.values[k])) * e.vectors[j * N + k];
                    out[i * N + j] = acc;
                }
            return out;
        };
        const Dense sq = fn(pe, [](double l) { return std::sqrt(l); });
        const Dense isq = fn(pe, [](double l) { return 1.0 / std::sqrt(l); });
        // Whitens x by the reference. The logarithm of this matrix, multiplied on both sides by
        // the square root of the reference, is the tangent matrix s.
        const RefEigen me = ref_eigen(ref_matmul(ref_matmul(isq, x, N), isq, N), N, budget, 1e-12);
        ASSERT_EQ(me.error, LinalgError::None);
        const Dense s = ref_matmul(ref_matmul(sq, fn(me, [](double l) { return std::log(l); }), N), sq, N);
        double s_largest = 0.0;
        for (double e : s) s_largest = std::max(s_largest, std::fabs(e));
        // This index walks the upper triangle row by row in the packed order. Off-diagonal entries
        // are compared as they stand, without the √2 weight that some conventions apply.
        std::size_t at = 0;
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = i; j < N; ++j) {
                // The second term of the bound covers elements that are small through
                // cancellation, where an error relative to their own size would be too strict.
                ASSERT_NEAR(v[at], s[i * N + j], 1e-7 * std::fabs(s[i * N + j]) + 1e-8 * s_largest) << i << "," << j;
                ++at;
            }

        std::vector<double> back(N * N);
        // Mapping the tangent vector back must return x, within a bound relative to its largest
        // entry.
        ASSERT_EQ(ts->inverse_transform(v.data(), back.data()), LinalgError::None);
        double largest = 0.0;
        for (double e : x) largest = std::max(largest, std::fabs(e));
        for (std::size_t e = 0; e < N * N; ++e) EXPECT_NEAR(back[e], x[e], 1e-8 * largest);
    });
}

// The run-time-shaped CSP computes what the fixed one computes: the same bits.
TEST(Csp, RunTimeShapeGivesTheFixedFiltersBitForBit) {
    using Dynamic = tessaline::csp::AdaptiveCsp<tessaline::kDynamic, tessaline::kDynamic>;
    for_orders<16, 64>([]<std::size_t C>() {
        SCOPED_TRACE("channels " + std::to_string(C));
        const Dense t1 = noise_trial<C>(300, 11, 2), t2 = noise_trial<C>(300, 12, 5);
        auto fixed = std::make_unique<tessaline::csp::AdaptiveCsp<C, 6>>(tessaline::csp::CspConfig{});
        // The run-time shape owns no memory; the sizes come from its own static functions, and
        // both buffers must outlive the object.
        std::vector<double> doubles(Dynamic::storage_doubles(C, 6));
        std::vector<std::size_t> indices(Dynamic::storage_indices(C));
        Dynamic general(tessaline::csp::CspConfig{}, C, 6, doubles, indices);
        ASSERT_EQ(general.channels(), C);
        ASSERT_EQ(general.num_filters(), 6u);
        for (auto* trial : {&t1, &t2}) {
            // Comparing addresses tells the two trials apart, so each goes to its own class in
            // both objects.
            const bool first = trial == &t1;
            if (first) {
                fixed->update_class1(trial->data(), 300);
                general.update_class1(trial->data(), 300);
            } else {
                fixed->update_class2(trial->data(), 300);
                general.update_class2(trial->data(), 300);
            }
        }
        ASSERT_EQ(fixed->recompute_filters(), tessaline::csp::CspError::None);
        ASSERT_EQ(general.recompute_filters(), tessaline::csp::CspError::None);
        for (std::size_t k = 0; k < 6; ++k)
            for (std::size_t c = 0; c < C; ++c) ASSERT_EQ(general.filters().row(k)[c], fixed->filters().row(k)[c]);
        std::array<double, 6> a, b;
        ASSERT_EQ(fixed->apply(t1.data(), a.data()), tessaline::csp::CspError::None);
        ASSERT_EQ(general.apply(t1.data(), b.data()), tessaline::csp::CspError::None);
        EXPECT_EQ(a, b);
        // A block is each of its samples through apply(), in both shapes.
        constexpr std::size_t rows = 5;
        std::vector<double> fixed_block(rows * 6), general_block(rows * 6);
        ASSERT_EQ(fixed->apply_block(t2.data(), rows, fixed_block.data()), tessaline::csp::CspError::None);
        ASSERT_EQ(general.apply_block(t2.data(), rows, general_block.data()), tessaline::csp::CspError::None);
        // The single-sample results of the fixed object serve as the expected values for both
        // block outputs, which are stored row by row with six values per row.
        for (std::size_t r = 0; r < rows; ++r) {
            ASSERT_EQ(fixed->apply(t2.data() + r * C, a.data()), tessaline::csp::CspError::None);
            for (std::size_t k = 0; k < 6; ++k) {
                EXPECT_EQ(fixed_block[r * 6 + k], a[k]);
                EXPECT_EQ(general_block[r * 6 + k], a[k]);
            }
        }
    });
}

TEST(NoAlloc, RunTimeShapedCsp) {
    using Dynamic = tessaline::csp::AdaptiveCsp<tessaline::kDynamic, tessaline::kDynamic>;
    // At 72 channels the caller's storage is allocated before the counter is read, while the
    // constructor runs after it and so is held to the same rule as the updates and the
    // eigenproblem.
    constexpr std::size_t C = 72;
    std::vector<double> doubles(Dynamic::storage_doubles(C, 6));
    std::vector<std::size_t> indices(Dynamic::storage_indices(C));
    const Dense t1 = noise_trial<C>(200, 6, 1), t2 = noise_trial<C>(200, 7, 2);
    std::vector<double> features(6);
    const std::size_t before = test_allocation_count();
    Dynamic csp(tessaline::csp::CspConfig{}, C, 6, doubles, indices);
    csp.update_class1(t1.data(), 200);
    csp.update_class2(t2.data(), 200);
    EXPECT_EQ(csp.recompute_filters(), tessaline::csp::CspError::None);
    EXPECT_EQ(csp.apply(t1.data(), features.data()), tessaline::csp::CspError::None);
    csp.reset();
    EXPECT_EQ(test_allocation_count(), before);
}

// ---------------------------------------------------------------- no allocation

TEST(NoAlloc, CovarianceMethods) {
    // Both objects are created before the counter is read, because make_unique itself allocates.
    // The measured part then covers a full cycle of each: updating, solving, applying and
    // resetting the CSP, and fitting and mapping in both directions for the tangent space.
    auto csp = std::make_unique<tessaline::csp::AdaptiveCsp<64, 6>>(tessaline::csp::CspConfig{});
    auto ts = std::make_unique<tessaline::riemannian::TangentSpace<32>>();
    const Dense t1 = noise_trial<64>(200, 6, 1), t2 = noise_trial<64>(200, 7, 2);
    const Dense p = covariance(32, 100, 8), x = covariance(32, 100, 9);
    // 528 is 32 · 33 / 2, the length of the packed upper triangle for 32 channels.
    std::vector<double> v(528), back(32 * 32), features(6);
    const std::size_t before = test_allocation_count();
    csp->update_class1(t1.data(), 200);
    csp->update_class2(t2.data(), 200);
    EXPECT_EQ(csp->recompute_filters(), tessaline::csp::CspError::None);
    EXPECT_EQ(csp->apply(t1.data(), features.data()), tessaline::csp::CspError::None);
    csp->reset();
    EXPECT_EQ(ts->fit(p.data()), LinalgError::None);
    EXPECT_EQ(ts->transform(x.data(), v.data()), LinalgError::None);
    EXPECT_EQ(ts->inverse_transform(v.data(), back.data()), LinalgError::None);
    EXPECT_EQ(test_allocation_count(), before);
}

}  // namespace
