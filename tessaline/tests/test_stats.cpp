/*
 * Checks streaming mean, variance and covariance accumulators against two separate calculations on
 * the same data. ScalarWelford repeats the one-pass recurrence in plain loops and must be matched
 * exactly, while Reference makes two passes over the recording and is matched within a tolerance
 * by expect_close. The exact check catches a changed order of rounding; the loose one catches a
 * wrong recurrence that both sides might share. Further tests cover too few samples, flat or NaN
 * channels, reset, and variants whose channel count and storage arrive at run time.
 */
#include "tessaline/src/stats.hpp"
#include "tessaline/tests/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <span>
#include <vector>

namespace {

using tessaline::test::for_each_count;

using tessaline::kDynamic;
using tessaline::OnlineCov;
using tessaline::OnlineStats;

// Calls f.template operator()<Counts[i]>() for every entry of a count table.
// Row-major recording, rows x cols, with per-channel offsets far from zero so
// a one-pass sum-of-squares formula would visibly lose precision.
std::vector<double> recording(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    tessaline::test::Normal<double> noise(0.0, 1.0);
    std::vector<double> x(rows * cols);
    for (std::size_t r = 0; r < rows; ++r) {
        const double common = noise(rng);  // shared component so channels correlate
        for (std::size_t c = 0; c < cols; ++c) {
            const double offset = 1000.0 * static_cast<double>(c + 1);
            const double scale = 0.5 + static_cast<double>(c % 5);
            // Each channel mixes 0.6 of the common term with unit noise of its own, so two
            // channels correlate at about 0.36 / 1.36 = 0.26. The degenerate-channel test relies
            // on these correlations being positive. The scale runs from 0.5 to 4.5 and repeats
            // every five channels.
            x[r * cols + c] = offset + scale * (0.6 * common + noise(rng));
        }
    }
    return x;
}

// The Welford recurrence written out one element at a time, as plain scalar
// code: the library's (vectorisable) updates must reproduce it bit for bit.
// The full co-moment matrix is not exactly symmetric (d_old[i] * d_new[j] and
// d_old[j] * d_new[i] round differently), which is why both triangles are kept.
struct ScalarWelford {
    std::vector<double> mean;  // cols
    std::vector<double> m2;    // cols * cols, row-major

    ScalarWelford(const std::vector<double>& x, std::size_t rows, std::size_t cols)
        : mean(cols, 0.0), m2(cols * cols, 0.0) {
        std::vector<double> d_old(cols), d_new(cols);
        for (std::size_t r = 0; r < rows; ++r) {
            // n counts the current row too. For one channel fed 1 then 2, the mean goes 1, 1.5 and
            // m2 goes 0, 0.5, because the second row has d_old = 1 and d_new = 0.5. Dividing 0.5
            // by 2 - 1 gives the variance 0.5.
            const double n = static_cast<double>(r + 1);
            for (std::size_t i = 0; i < cols; ++i) {
                d_old[i] = x[r * cols + i] - mean[i];
                mean[i] = mean[i] + d_old[i] / n;
            }
            // Needs the updated means, so it runs after the loop that moves them. Using d_old on
            // both sides would overstate the co-moments.
            for (std::size_t j = 0; j < cols; ++j) d_new[j] = x[r * cols + j] - mean[j];
            for (std::size_t i = 0; i < cols; ++i)
                for (std::size_t j = 0; j < cols; ++j) m2[i * cols + j] = m2[i * cols + j] + d_old[i] * d_new[j];
        }
    }
};

// Two-pass reference: mean first, then centred (n - 1) co-moments.
struct Reference {
    std::vector<double> mean;  // cols
    std::vector<double> cov;   // cols * cols, row-major
    std::vector<double> corr;  // cols * cols, row-major

    // Needs at least two rows, because the co-moments are divided by rows - 1, and some spread in
    // each channel, because the correlation divides by the square root of two variances.
    Reference(const std::vector<double>& x, std::size_t rows, std::size_t cols)
        : mean(cols, 0.0), cov(cols * cols, 0.0), corr(cols * cols, 0.0) {
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) mean[c] += x[r * cols + c];
        for (double& m : mean) m /= static_cast<double>(rows);
        // Starts only once the means are final, so every deviation is taken from the same centre,
        // unlike in the streaming form.
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t i = 0; i < cols; ++i)
                for (std::size_t j = 0; j < cols; ++j)
                    cov[i * cols + j] += (x[r * cols + i] - mean[i]) * (x[r * cols + j] - mean[j]);
        for (double& v : cov) v /= static_cast<double>(rows - 1);
        for (std::size_t i = 0; i < cols; ++i)
            for (std::size_t j = 0; j < cols; ++j)
                corr[i * cols + j] = cov[i * cols + j] / std::sqrt(cov[i * cols + i] * cov[j * cols + j]);
    }
};

// The streaming updates round differently from the two passes: over kRows rows
// their difference reaches about 1e-11 of the value on some inputs.
void expect_close(double got, double want, const std::string& what) {
    // The tolerance is relative above 1 and absolute below: a mean near 1000 may be off by 5e-8, a
    // correlation near 0.26 by 5e-11.
    EXPECT_NEAR(got, want, 5e-11 * std::max(1.0, std::fabs(want))) << what;
}

// The bound in expect_close is stated for this many rows, so a longer recording may need a wider
// one.
constexpr std::size_t kRows = 2000;

TEST(OnlineStats, MatchesTwoPassReferenceForEveryCount) {
    for_each_count<tessaline::kOnlineStatsChannels>([]<std::size_t N>() {
        SCOPED_TRACE("channels " + std::to_string(N));
        const auto x = recording(kRows, N, 11 + N);
        const Reference ref(x, kRows, N);
        const ScalarWelford welford(x, kRows, N);
        OnlineStats<N> s;
        for (std::size_t r = 0; r < kRows; ++r) s.update(x.data() + r * N);
        ASSERT_EQ(s.count(), kRows);
        const std::array<double, N> sd = s.std_dev();
        for (std::size_t k = 0; k < N; ++k) {
            // The scalar recurrence must be matched exactly. Entry k * N + k of its matrix, on the
            // diagonal, is the sum of squares for channel k.
            EXPECT_EQ(s.mean(k), welford.mean[k]) << k;
            EXPECT_EQ(s.variance(k), welford.m2[k * N + k] / static_cast<double>(kRows - 1)) << k;
            expect_close(s.mean(k), ref.mean[k], "mean " + std::to_string(k));
            expect_close(s.variance(k), ref.cov[k * N + k], "variance " + std::to_string(k));
            expect_close(sd[k], std::sqrt(ref.cov[k * N + k]), "std_dev " + std::to_string(k));
        }
    });
}

TEST(OnlineStats, ScalarStream) {
    OnlineStats<1> s;
    for (double v : {1.0, 2.0, 3.0, 4.0, 5.0}) s.update(v);
    EXPECT_EQ(s.count(), 5u);
    EXPECT_DOUBLE_EQ(s.mean(0), 3.0);
    // The squared distances from the mean 3 are 4, 1, 0, 1, 4; their sum 10 over n - 1 = 4 gives
    // 2.5.
    EXPECT_DOUBLE_EQ(s.variance(0), 2.5);
    EXPECT_DOUBLE_EQ(s.std_dev()[0], std::sqrt(2.5));
}

TEST(OnlineStats, NoVarianceBeforeTwoSamples) {
    OnlineStats<4> s;
    const std::array<double, 4> row{7.0, -1.0, 0.5, 1e9};
    // With no samples or just one, n - 1 isn't a usable divisor, and the expected variance is 0
    // rather than NaN.
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(s.variance(k), 0.0);
    s.update(row);
    EXPECT_EQ(s.count(), 1u);
    for (std::size_t k = 0; k < 4; ++k) {
        // The first update moves the mean from 0 by the whole value divided by 1, so it equals the
        // input exactly, even for 1e9 beside 0.5.
        EXPECT_EQ(s.mean(k), row[k]);
        EXPECT_EQ(s.variance(k), 0.0);
        EXPECT_EQ(s.std_dev()[k], 0.0);
    }
}

// The general variant runs the same template code as a fixed count, so it must
// agree bit for bit; an odd count (no fixed instantiation) is checked against
// the reference.
TEST(OnlineStats, DynamicMatchesFixedAndReference) {
    const auto x8 = recording(kRows, 8, 5);
    OnlineStats<8> fixed;
    // Filled with -1 so that the general variant has to clear the memory it is given; leftovers
    // would pull its results away from the fixed variant's. The first eight values hold the means,
    // the last eight the sums of squares.
    std::vector<double> storage(16, -1.0);
    const std::span<double> halves(storage);
    OnlineStats<kDynamic> dyn(halves.first(8), halves.last(8));
    ASSERT_EQ(dyn.channels(), 8u);
    for (std::size_t r = 0; r < kRows; ++r) {
        fixed.update(x8.data() + r * 8);
        dyn.update(x8.data() + r * 8);
    }
    std::array<double, 8> sd_dyn;
    // The general variant has no compile-time count to size an array with, so it writes channels()
    // values into a caller's buffer instead of returning them.
    dyn.std_dev(sd_dyn.data());
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(dyn.mean(k), fixed.mean(k));
        EXPECT_EQ(dyn.variance(k), fixed.variance(k));
        EXPECT_EQ(sd_dyn[k], fixed.std_dev()[k]);
    }

    const auto x3 = recording(kRows, 3, 6);
    const Reference ref(x3, kRows, 3);
    // Left unset, so the constructor has to zero both before the first update reads them.
    std::array<double, 3> mean, m2;
    OnlineStats<kDynamic> odd(mean, m2);
    for (std::size_t r = 0; r < kRows; ++r) odd.update(x3.data() + r * 3);
    for (std::size_t k = 0; k < 3; ++k) {
        expect_close(odd.mean(k), ref.mean[k], "mean");
        expect_close(odd.variance(k), ref.cov[k * 3 + k], "variance");
    }
}

TEST(OnlineStats, ResetReturnsToFreshState) {
    const auto x = recording(50, 4, 9);
    OnlineStats<4> used;
    for (std::size_t r = 0; r < 50; ++r) used.update(x.data() + r * 4);
    // Feeding the same rows again after reset must give what an unused object gives; a stale
    // count, mean or sum would change the result.
    used.reset();
    EXPECT_EQ(used.count(), 0u);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(used.mean(k), 0.0);
        EXPECT_EQ(used.variance(k), 0.0);
    }
    OnlineStats<4> fresh;
    for (std::size_t r = 0; r < 50; ++r) {
        used.update(x.data() + r * 4);
        fresh.update(x.data() + r * 4);
    }
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(used.mean(k), fresh.mean(k));
        EXPECT_EQ(used.variance(k), fresh.variance(k));
    }
}

TEST(OnlineCov, MatchesTwoPassReferenceForEveryCount) {
    for_each_count<tessaline::kOnlineCovChannels>([]<std::size_t C>() {
        SCOPED_TRACE("channels " + std::to_string(C));
        static_assert(OnlineCov<C>::channels() == C);
        const auto x = recording(kRows, C, 101 + C);
        const Reference ref(x, kRows, C);
        const ScalarWelford welford(x, kRows, C);
        OnlineCov<C> s;
        for (std::size_t r = 0; r < kRows; ++r) s.update(x.data() + r * C);
        ASSERT_EQ(s.count(), kRows);
        std::vector<double> cov(C * C), corr(C * C);
        s.covariance(cov.data());
        s.correlation(corr.data());
        for (std::size_t i = 0; i < C; ++i) {
            expect_close(s.mean()[i], ref.mean[i], "mean " + std::to_string(i));
            for (std::size_t j = 0; j < C; ++j) {
                const std::size_t e = i * C + j;
                const std::string at = std::to_string(i) + "," + std::to_string(j);
                expect_close(cov[e], ref.cov[e], "cov " + at);
                // The single-entry call and the whole-matrix call must agree exactly, not just
                // closely.
                EXPECT_EQ(s.covariance(i, j), cov[e]) << at;
                EXPECT_EQ(s.m2()[e], welford.m2[e]) << at;
                // The mean doesn't depend on j, so one comparison per row i is enough.
                if (j == 0) {
                    EXPECT_EQ(s.mean()[i], welford.mean[i]) << i;
                }
                expect_close(corr[e], ref.corr[e], "corr " + at);
            }
        }
    });
}

TEST(OnlineCov, ZerosBeforeTwoSamples) {
    OnlineCov<4> s;
    std::array<double, 16> cov, corr;
    const std::array<double, 4> row{1.0, -2.0, 3.0, 4.5};
    // Checks with zero samples, then with one. The update comes last in the body, so two samples
    // are in once the loop ends.
    for (int fed = 0; fed < 2; ++fed) {
        SCOPED_TRACE("samples " + std::to_string(fed));
        // The expected result is 0, so an entry left unwritten would still show -1.
        cov.fill(-1.0);
        corr.fill(-1.0);
        s.covariance(cov.data());
        s.correlation(corr.data());
        for (std::size_t e = 0; e < 16; ++e) {
            EXPECT_EQ(cov[e], 0.0);
            EXPECT_EQ(corr[e], 0.0);
            EXPECT_EQ(s.covariance(e / 4, e % 4), 0.0);
        }
        s.update(row.data());
    }
    // Both samples were the same row, so the second deviation is 0 and the mean is still exact.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(s.mean()[i], row[i]);
}

// A channel with no usable spread (flat, or poisoned by NaN) has an all-zero
// correlation row and column, diagonal included; the others keep 1 on the
// diagonal and their correlations with each other.
TEST(OnlineCov, DegenerateChannelHasZeroCorrelation) {
    struct Case {
        const char* name;
        double value;  // what channel 2 carries at every sample (row 3 for NaN)
        bool only_once;
    };
    const Case cases[] = {
        {"constant", 42.0, false},
        {"nan", std::numeric_limits<double>::quiet_NaN(), true},
    };
    constexpr std::size_t C = 8, kBad = 2;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto x = recording(300, C, 77);
        // A constant 42 makes the first mean exactly 42 and later deviations 0, so the channel's
        // sum of squares is 0. A single NaN at row 3 instead sticks in the mean and co-moments of
        // channel 2; entries for two other channels don't use it and stay finite.
        for (std::size_t r = 0; r < 300; ++r)
            if (!tc.only_once || r == 3) x[r * C + kBad] = tc.value;
        OnlineCov<C> s;
        for (std::size_t r = 0; r < 300; ++r) s.update(x.data() + r * C);
        std::array<double, C * C> corr;
        s.correlation(corr.data());
        for (std::size_t i = 0; i < C; ++i) {
            for (std::size_t j = 0; j < C; ++j) {
                // Pairs of healthy channels come out near 0.26, well inside the open range from 0
                // to 1.
                const double rho = corr[i * C + j];
                if (i == kBad || j == kBad)
                    EXPECT_EQ(rho, 0.0) << i << "," << j;
                else if (i == j)
                    EXPECT_NEAR(rho, 1.0, 1e-12) << i;
                else
                    EXPECT_TRUE(rho > 0.0 && rho < 1.0) << i << "," << j << " = " << rho;
            }
        }
    }
}

TEST(OnlineCov, ResetReturnsToFreshState) {
    const auto x = recording(60, 16, 3);
    OnlineCov<16> used;
    for (std::size_t r = 0; r < 60; ++r) used.update(x.data() + r * 16);
    // The whole matrix is cleared, off-diagonal entries included, and the second run must then
    // match an unused object exactly.
    used.reset();
    EXPECT_EQ(used.count(), 0u);
    for (std::size_t e = 0; e < 16 * 16; ++e) EXPECT_EQ(used.m2()[e], 0.0);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(used.mean()[i], 0.0);
    OnlineCov<16> fresh;
    for (std::size_t r = 0; r < 60; ++r) {
        used.update(x.data() + r * 16);
        fresh.update(x.data() + r * 16);
    }
    for (std::size_t e = 0; e < 16 * 16; ++e) EXPECT_EQ(used.m2()[e], fresh.m2()[e]);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(used.mean()[i], fresh.mean()[i]);
}

// The general variant runs the same recurrence: at a fixed count it gives the
// fixed variant's bits, and at any other count the scalar recurrence's.
TEST(OnlineCov, GeneralVariantIsTheSameRecurrence) {
    for (const std::size_t c : {2u, 3u, 16u, 22u, 64u, 72u}) {
        SCOPED_TRACE("channels " + std::to_string(c));
        const auto x = recording(kRows, c, 303 + c);
        const ScalarWelford welford(x, kRows, c);
        // One block holds c * c co-moments, then c means, then 2 * c further values, c * (c + 3)
        // in all. For c = 3 that is 9 + 3 + 6 = 18, with the parts starting at 0, 9 and 12.
        std::vector<double> storage(c * (c + 3));
        OnlineCov<tessaline::kDynamic> s(std::span<double>(storage.data(), c * c),
                                         std::span<double>(storage.data() + c * c, c),
                                         std::span<double>(storage.data() + c * (c + 1), 2 * c));
        ASSERT_EQ(s.channels(), c);
        for (std::size_t r = 0; r < kRows; ++r) s.update(x.data() + r * c);
        ASSERT_EQ(s.count(), kRows);
        for (std::size_t e = 0; e < c * c; ++e) EXPECT_EQ(s.m2()[e], welford.m2[e]) << e;
        for (std::size_t i = 0; i < c; ++i) EXPECT_EQ(s.mean()[i], welford.mean[i]) << i;
        if (c == 16) {
            OnlineCov<16> fixed;
            for (std::size_t r = 0; r < kRows; ++r) fixed.update(x.data() + r * c);
            std::vector<double> a(c * c), b(c * c);
            fixed.correlation(a.data());
            s.correlation(b.data());
            EXPECT_EQ(a, b);
            fixed.covariance(a.data());
            s.covariance(b.data());
            EXPECT_EQ(a, b);
        }
        // Comes last because it wipes the sums that the checks above read.
        s.reset();
        EXPECT_EQ(s.count(), 0u);
        for (std::size_t e = 0; e < c * c; ++e) EXPECT_EQ(s.m2()[e], 0.0);
    }
}

}  // namespace
