// The tridiagonal QL eigensolver behind the tangent space, against the
// classical Jacobi of linalg.hpp at the fixed orders and against its own
// defining identities (A·v = λ·v, VᵀV = I) at run-time orders; and the
// tangent space's general variant and Karcher mean.
#include "tessaline/src/eigen_tridiagonal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "tessaline/src/riemannian.hpp"
#include "tessaline/tests/alloc_count.hpp"
#include "tessaline/tests/support.hpp"

namespace {

using tessaline::kDynamic;
using tessaline::linalg::LinalgError;
using Dense = std::vector<double>;

// Q·diag(w)·Qᵀ with Q a random orthogonal matrix (Gram–Schmidt of Gaussian
// columns) and w log-spaced from `unit` to `unit`·cond: exactly symmetric.
Dense spd(std::size_t n, double cond, std::uint64_t seed, double unit = 1.0) {
    std::mt19937_64 rng(seed);
    tessaline::test::Normal<double> noise(0.0, 1.0);
    Dense q(n * n);
    for (double& x : q) x = noise(rng);
    for (std::size_t k = 0; k < n; ++k) {  // rows of q orthonormal
        // The projection uses row k as already reduced by the earlier rows, not as first drawn,
        // which keeps the rows closer to orthogonal under rounding.
        for (std::size_t j = 0; j < k; ++j) {
            double d = 0.0;
            for (std::size_t i = 0; i < n; ++i) d += q[k * n + i] * q[j * n + i];
            for (std::size_t i = 0; i < n; ++i) q[k * n + i] -= d * q[j * n + i];
        }
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += q[k * n + i] * q[k * n + i];
        for (std::size_t i = 0; i < n; ++i) q[k * n + i] /= std::sqrt(s);
    }
    Dense a(n * n, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        // The exponent runs from 0 to 1, so n = 3 and cond = 100 give 1, 10 and 100 times unit.
        // Order 1 is treated apart because it would divide 0 by 0.
        const double w = unit * std::pow(cond, n == 1 ? 0.0 : static_cast<double>(k) / static_cast<double>(n - 1));
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) a[i * n + j] += q[k * n + i] * w * q[k * n + j];
    }
    // The sums for (i, j) and (j, i) multiply in a different order and can round differently.
    // Copying the upper half over the lower makes the symmetry exact.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) a[j * n + i] = a[i * n + j];
    return a;
}

// Row k of vt is the eigenvector that belongs to values[k]. The pairing matters, as the solver
// promises no sorted order here.
struct Decomposition {
    LinalgError error;
    Dense vt;
    Dense values;
};

// N is either the order itself or kDynamic, with n the order in both cases. The matrix is taken by
// value, so the caller still holds the input unchanged for the residual check whatever the solver
// does to its copy.
template <std::size_t N>
Decomposition decompose(Dense a, std::size_t n) {
    Decomposition d{LinalgError::None, Dense(n * n), Dense(n)};
    Dense scratch(tessaline::linalg::tridiagonal_scratch(n));
    d.error = tessaline::linalg::eigen_tridiagonal<N>(n, a.data(), d.vt.data(), d.values.data(), scratch.data());
    return d;
}

// The largest absolute entry, used as the scale of a matrix for tolerances. It is 0 for an empty
// matrix, and a NaN entry is passed over because the comparison inside std::max is false.
double largest(const Dense& a) {
    double m = 0.0;
    for (double x : a) m = std::max(m, std::fabs(x));
    return m;
}

// Residual ‖A·v − λ·v‖ and orthonormality of the rows, relative to ‖A‖.
void expect_decomposes(const Dense& a, std::size_t n, const Decomposition& d) {
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(d.error, LinalgError::None);
    const double scale = largest(a);
    for (std::size_t k = 0; k < n; ++k) {
        const double* v = d.vt.data() + k * n;
        for (std::size_t i = 0; i < n; ++i) {
            double av = 0.0;
            for (std::size_t j = 0; j < n; ++j) av += a[i * n + j] * v[j];
            ASSERT_NEAR(av, d.values[k] * v[i], 1e-12 * n * scale) << "vector " << k << " row " << i;
        }
        // Going up to l = k covers each pair of rows once, plus each row with itself, whose
        // product must be 1.
        for (std::size_t l = 0; l <= k; ++l) {
            double dot = 0.0;
            for (std::size_t i = 0; i < n; ++i) dot += v[i] * d.vt[l * n + i];
            ASSERT_NEAR(dot, k == l ? 1.0 : 0.0, 1e-13 * n);
        }
    }
}

TEST(EigenTridiagonal, DecomposesAtEveryOrderAndConditioning) {
    for (std::size_t n : {2, 3, 5, 19, 22, 62, 72, 128}) {
        // With cond 1 all eigenvalues coincide and any orthonormal basis is a valid answer. That
        // is why the check uses the defining identities and not particular vectors.
        for (double cond : {1.0, 10.0, 1e6, 1e12}) {
            // The tolerance scales with the matrix, so at 1e-10 a solver that compared against a
            // fixed absolute size would be noticed.
            for (double unit : {1.0, 1e-10}) {
                SCOPED_TRACE(testing::Message() << "n " << n << " cond " << cond << " unit " << unit);
                const Dense a = spd(n, cond, 7 * n + 1, unit);
                expect_decomposes(a, n, decompose<kDynamic>(a, n));
            }
        }
    }
}

// The classical Jacobi (eigen_symmetric) and the new solver agree on the
// eigenvalues and on matrix functions of them, at the fixed orders.
TEST(EigenTridiagonal, AgreesWithClassicalJacobi) {
    auto check = []<std::size_t N>() {
        for (double cond : {10.0, 1e3, 1e6}) {
            SCOPED_TRACE(testing::Message() << "order " << N << " cond " << cond);
            const Dense a = spd(N, cond, 100 + N);
            auto ws = std::make_unique<tessaline::linalg::EigenWorkspace<N>>();
            std::copy(a.begin(), a.end(), ws->a.data.begin());
            ASSERT_EQ(tessaline::linalg::eigen_symmetric(*ws, 50, 1e-12), LinalgError::None);
            const Decomposition d = decompose<N>(a, N);
            expect_decomposes(a, N, d);
            // Only the copy is sorted, into the descending order in which the Jacobi values are
            // compared. d.values must keep its order because the logarithm below pairs it with the
            // rows of d.vt.
            Dense values = d.values;
            std::sort(values.begin(), values.end(), std::greater<>());
            for (std::size_t k = 0; k < N; ++k) EXPECT_NEAR(values[k], ws->values[k], 1e-12 * cond);
            // log(A) both ways.
            for (std::size_t i = 0; i < N; ++i) {
                for (std::size_t j = 0; j < N; ++j) {
                    // Each term holds an eigenvector twice, so its sign cancels, and the sum does
                    // not depend on the order of the eigenvalues. The two solvers can therefore be
                    // compared without matching up their vectors.
                    double jacobi = 0.0, ql = 0.0;
                    for (std::size_t k = 0; k < N; ++k) {
                        jacobi += ws->vt(k, i) * std::log(ws->values[k]) * ws->vt(k, j);
                        ql += d.vt[k * N + i] * std::log(d.values[k]) * d.vt[k * N + j];
                    }
                    ASSERT_NEAR(ql, jacobi, 1e-9 * std::log(cond + 1.0)) << i << "," << j;
                }
            }
        }
    };
    check.operator()<4>();
    check.operator()<8>();
    check.operator()<16>();
    check.operator()<32>();
}

TEST(EigenTridiagonal, FixedAndRunTimeOrdersGiveTheSameBits) {
    const Dense a = spd(16, 1e4, 5);
    const Decomposition fixed = decompose<16>(a, 16), general = decompose<kDynamic>(a, 16);
    EXPECT_EQ(fixed.values, general.values);
    EXPECT_EQ(fixed.vt, general.vt);
}

TEST(EigenTridiagonal, SpecialInputs) {
    // Diagonal and zero matrices: exact, the identity as vectors.
    const Dense diag{3.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, 2.0};
    const Decomposition d = decompose<kDynamic>(diag, 3);
    ASSERT_EQ(d.error, LinalgError::None);
    // The values stay in diagonal order, 3, -1, 2, and are not sorted.
    EXPECT_EQ(d.values, (Dense{3.0, -1.0, 2.0}));
    EXPECT_EQ(d.vt, (Dense{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    const Decomposition z = decompose<kDynamic>(Dense(9, 0.0), 3);
    ASSERT_EQ(z.error, LinalgError::None);
    EXPECT_EQ(z.values, Dense(3, 0.0));
    // Non-finite input is refused, as by eigen_symmetric.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        Dense a = spd(5, 10.0, 3);
        a[7] = a[5 + 2] = bad;
        EXPECT_EQ(decompose<kDynamic>(a, 5).error, LinalgError::ConvergenceFailed);
    }
    // Huge and tiny scales decompose like unit scale.
    for (double unit : {1e-150, 1e150}) {
        // Squares of such entries lie near 1e-300 or 1e304, close to the ends of the double range,
        // so sums of squares leave little room unless the input is scaled.
        const Dense a = spd(6, 100.0, 4, unit);
        expect_decomposes(a, 6, decompose<kDynamic>(a, 6));
    }
}

// ---------------------------------------------------------------- tangent space, general orders

struct GeneralTangent {
    explicit GeneralTangent(std::size_t n)
        : words(tessaline::riemannian::tangent_words(n)), ts(n, std::span<double>(words)) {}
    // Must stay ahead of ts: members are initialised in declaration order, and ts receives a span
    // over this vector.
    Dense words;
    tessaline::riemannian::TangentSpace<kDynamic> ts;
};

TEST(TangentSpaceGeneral, MatchesTheFixedVariantBitForBit) {
    auto fixed = std::make_unique<tessaline::riemannian::TangentSpace<16>>();
    GeneralTangent general(16);
    const Dense p = spd(16, 1e3, 1), x = spd(16, 1e2, 2);
    ASSERT_EQ(fixed->fit(p.data()), LinalgError::None);
    ASSERT_EQ(general.ts.fit(p.data()), LinalgError::None);
    // A symmetric matrix of order 16 has 16·17/2 = 136 independent entries, the length of a
    // tangent vector. The full matrices take 256.
    Dense a(136), b(136), ma(256), mb(256);
    ASSERT_EQ(fixed->transform(x.data(), a.data()), LinalgError::None);
    ASSERT_EQ(general.ts.transform(x.data(), b.data()), LinalgError::None);
    EXPECT_EQ(a, b);
    ASSERT_EQ(fixed->inverse_transform(a.data(), ma.data()), LinalgError::None);
    // Both variants get the same vector a, so this comparison tests the inverse map alone.
    ASSERT_EQ(general.ts.inverse_transform(a.data(), mb.data()), LinalgError::None);
    EXPECT_EQ(ma, mb);
}

// The maps run compiled for the widest vector instructions the CPU has; the
// baseline build gives the same bits, at a fixed order and a run-time one.
TEST(TangentSpaceGeneral, EveryInstructionSetGivesTheSameBits) {
    for (std::size_t n : {16, 22, 64}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        const Dense p = spd(n, 1e5, 3 * n), x = spd(n, 1e3, 3 * n + 1);
        auto run = [&](tessaline::Isa widest) {
            // Created before any work and alive until the lambda returns, so the fit and both maps
            // of this run fall under the limit.
            tessaline::IsaLimit limit(widest);
            GeneralTangent g(n);
            auto fixed = std::make_unique<tessaline::riemannian::TangentSpace<16>>();
            auto& ts = g.ts;
            Dense v(n * (n + 1) / 2), back(n * n), root(n * n);
            EXPECT_EQ(ts.fit(p.data()), LinalgError::None);
            EXPECT_EQ(ts.transform(x.data(), v.data()), LinalgError::None);
            EXPECT_EQ(ts.inverse_transform(v.data(), back.data()), LinalgError::None);
            // The square root of the reference is compared too, so a difference arising in the fit
            // shows up directly and not just through the maps.
            std::copy(ts.ref_sqrt().begin(), ts.ref_sqrt().end(), root.begin());
            // The fixed variant exists here for order 16 only. It has to agree with the general
            // one under the same limit.
            if (n == 16) {
                Dense w(v.size());
                EXPECT_EQ(fixed->fit(p.data()), LinalgError::None);
                EXPECT_EQ(fixed->transform(x.data(), w.data()), LinalgError::None);
                EXPECT_EQ(w, v);
            }
            return std::vector<Dense>{v, back, root};
        };
        EXPECT_EQ(run(tessaline::Isa::base), run(tessaline::cpu_isa()));
    }
}

TEST(TangentSpaceGeneral, RoundTripAndRefusals) {
    for (std::size_t n : {2, 3, 19, 22, 62, 72, 128}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        GeneralTangent g(n);
        const Dense p = spd(n, 1e4, n), x = spd(n, 1e3, n + 1);
        Dense v(n * (n + 1) / 2), back(n * n);
        // Has to come before the fit: without a reference point the map must refuse.
        EXPECT_EQ(g.ts.transform(x.data(), v.data()), LinalgError::NumericalInstability);
        ASSERT_EQ(g.ts.fit(p.data()), LinalgError::None);
        ASSERT_EQ(g.ts.transform(x.data(), v.data()), LinalgError::None);
        ASSERT_EQ(g.ts.inverse_transform(v.data(), back.data()), LinalgError::None);
        for (std::size_t e = 0; e < n * n; ++e) ASSERT_NEAR(back[e], x[e], 1e-9 * largest(x));
        Dense negative = x;
        // Negating a positive definite matrix makes all its eigenvalues negative.
        for (double& e : negative) e = -e;
        // Tried while the reference from p is still in place, so the refusal is due to the
        // argument. The failing fit comes last.
        EXPECT_EQ(g.ts.transform(negative.data(), v.data()), LinalgError::NotPositiveDefinite);
        EXPECT_EQ(g.ts.fit(negative.data()), LinalgError::NotPositiveDefinite);
    }
}

TEST(RiemannianMean, OfCommutingMatricesIsTheGeometricMean) {
    // diag(1, 4) and diag(4, 1): the mean is 2·I.
    GeneralTangent g(2);
    // The two matrices lie one after the other, row by row. They commute, so each diagonal entry
    // of the mean is the geometric mean of its entries, sqrt(1·4) = 2.
    const Dense m{1.0, 0.0, 0.0, 4.0, 4.0, 0.0, 0.0, 1.0};
    // The sum and vec buffers have tangent length, 2·3/2 = 3 for order 2.
    Dense mean(4), sum(3), vec(3);
    const auto r = tessaline::riemannian::riemannian_mean(g.ts, m.data(), 2, 1e-12, 50, mean.data(), sum.data(),
                                                          vec.data());
    ASSERT_EQ(r.kind, tessaline::riemannian::MeanResult::Converged);
    EXPECT_NEAR(mean[0], 2.0, 1e-12);
    EXPECT_NEAR(mean[3], 2.0, 1e-12);
    EXPECT_NEAR(mean[1], 0.0, 1e-12);
    // With no iterations allowed, the same input must be reported as not converged.
    const auto none = tessaline::riemannian::riemannian_mean(g.ts, m.data(), 2, 1e-12, 0, mean.data(),
                                                             sum.data(), vec.data());
    EXPECT_EQ(none.kind, tessaline::riemannian::MeanResult::NotConverged);
    // The matrix with rows 1, 2 and 2, 1 has eigenvalues 3 and -1. The index in the result counts
    // from 0, so 1 names the second matrix.
    const Dense bad{1.0, 0.0, 0.0, 1.0, 1.0, 2.0, 2.0, 1.0};  // the second is indefinite
    const auto refused = tessaline::riemannian::riemannian_mean(g.ts, bad.data(), 2, 1e-12, 50, mean.data(),
                                                                sum.data(), vec.data());
    EXPECT_EQ(refused.kind, tessaline::riemannian::MeanResult::NotSpd);
    EXPECT_EQ(refused.index, 1u);
}

TEST(NoAlloc, TangentSpaceGeneralAndMean) {
    GeneralTangent g(22);
    const Dense p = spd(22, 1e3, 1), x = spd(22, 1e3, 2);
    Dense stack(3 * 22 * 22);
    // The stack is filled before counting starts, because spd itself allocates.
    for (std::size_t k = 0; k < 3; ++k) {
        const Dense m = spd(22, 10.0, 10 + k);
        std::copy(m.begin(), m.end(), stack.begin() + static_cast<std::ptrdiff_t>(k * 22 * 22));
    }
    Dense v(253), back(22 * 22), mean(22 * 22), sum(253), vec(253);
    // All buffers exist by now, with 253 = 22·23/2 for the tangent vectors. The fit, both maps and
    // the whole mean iteration must run in the memory they were given.
    const std::size_t before = test_allocation_count();
    EXPECT_EQ(g.ts.fit(p.data()), LinalgError::None);
    EXPECT_EQ(g.ts.transform(x.data(), v.data()), LinalgError::None);
    EXPECT_EQ(g.ts.inverse_transform(v.data(), back.data()), LinalgError::None);
    const auto r = tessaline::riemannian::riemannian_mean(g.ts, stack.data(), 3, 1e-10, 50, mean.data(), sum.data(),
                                                          vec.data());
    EXPECT_EQ(r.kind, tessaline::riemannian::MeanResult::Converged);
    EXPECT_EQ(test_allocation_count(), before);
}

}  // namespace
