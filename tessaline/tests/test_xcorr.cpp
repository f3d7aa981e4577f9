// Correlation sums against a naive reference, bit for bit: every lane of the vector
// paths must add its terms in increasing n from +0, whatever the lengths and lags.
#include "tessaline/src/xcorr.hpp"
#include "tessaline/tests/alloc_count.hpp"
#include "tessaline/tests/support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using tessaline::test::bits;

using tessaline::Normalization;

// Compares the library's correlation with a plain double loop, by bit pattern where order of
// addition matters and by hand-worked values where scaling does. The noise vectors come from fixed
// seeds, so both sides see the same input on a rerun. The remaining tests cover normalisation,
// peak search, the conversion between index and lag, and the absence of allocations.
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> noise(std::size_t n, std::uint32_t seed) { return tessaline::test::gaussian(n, seed); }

// r[lag] for lags first .. first + count - 1, the obvious way.
std::vector<float> naive(const std::vector<float>& x, const std::vector<float>& y, std::ptrdiff_t first,
                         std::size_t count) {
    // Signed copies of the sizes let i + lag go below zero and be rejected by the range test; in
    // std::size_t it would wrap to a huge index.
    const auto n = static_cast<std::ptrdiff_t>(x.size());
    const auto m = static_cast<std::ptrdiff_t>(y.size());
    std::vector<float> out(count);
    for (std::size_t k = 0; k < count; ++k) {
        const std::ptrdiff_t lag = first + static_cast<std::ptrdiff_t>(k);
        float s = 0.0f;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            if (i + lag >= 0 && i + lag < m) s = s + x[static_cast<std::size_t>(i)] * y[static_cast<std::size_t>(i + lag)];
        }
        out[k] = s;
    }
    return out;
}

void expect_bits(const std::vector<float>& got, const std::vector<float>& want) {
    // A fatal assertion leaves this helper at once, so the loop below cannot index past the
    // shorter vector.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // NaNs may differ in sign and payload without meaning anything, so a NaN matches any NaN.
        // Other values are compared by bits, which also tells -0 from +0.
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "at " << i;
        } else {
            EXPECT_EQ(bits(got[i]), bits(want[i])) << "at " << i;
        }
    }
}

struct Lengths {
    std::size_t n, m;
};

class CorrelateKernel : public ::testing::TestWithParam<Lengths> {};

// Both vector widths (and so both prefix/suffix layouts) against the reference.
TEST_P(CorrelateKernel, EveryPathSumsInOrder) {
    const auto [n, m] = GetParam();
    const std::vector<float> x = noise(n, 1), y = noise(m, 2);
    const std::ptrdiff_t first = -static_cast<std::ptrdiff_t>(m) - 3;  // includes lags with no pair
    const std::size_t count = n + m + 6;
    const std::vector<float> want = naive(x, y, first, count);
    for (const tessaline::Isa isa : tessaline::test::cpu_isas()) {
        SCOPED_TRACE(tessaline::test::isa_name(isa));
        tessaline::IsaLimit limit(isa);
        // The filler 123 exposes an entry the kernel leaves unwritten: a lag with no pair must
        // still be stored, as +0.
        std::vector<float> got(count, 123.0f);
        tessaline::correlate(x.data(), n, y.data(), m, first, count, got.data());
        expect_bits(got, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, CorrelateKernel,
                         ::testing::Values(Lengths{1, 1}, Lengths{3, 50}, Lengths{50, 3}, Lengths{16, 16},
                                           Lengths{31, 33}, Lengths{64, 64}, Lengths{100, 7}, Lengths{7, 100},
                                           Lengths{257, 129}, Lengths{129, 257}, Lengths{64, 200},
                                           Lengths{300, 64}, Lengths{1031, 517}));

// A non-finite sample only reaches the sums whose pairs include it: the vector
// paths never multiply by a sample outside a lane's own range.
TEST(Correlate, NonFiniteSamplesStayInTheirOwnSums) {
    std::vector<float> x = noise(90, 3), y = noise(70, 4);
    // x[5] enters the sums for lags -5 to 64 and y[60] those for lags -29 to 60. Together they
    // spoil lags -29 to 64, so 94 of the 159 sums are non-finite and 65 stay finite.
    x[5] = kInf;
    y[60] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> got(159);
    tessaline::correlate(x.data(), x.size(), y.data(), y.size(), -69, 159, got.data());
    expect_bits(got, naive(x, y, -69, 159));
    // Without this count the test would still pass if every sum, in the reference as well, were
    // non-finite.
    std::size_t finite = 0;
    for (float v : got) finite += std::isfinite(v) ? 1u : 0u;
    EXPECT_GT(finite, 0u);
}

TEST(Xcorr, NormalisationsAndMirror) {
    const std::vector<float> x{1.0f, 2.0f}, y{3.0f, 4.0f};
    std::vector<float> out(3);
    // The raw sums are 2*3 = 6, 1*3 + 2*4 = 11 and 1*4 = 4 for lags -1, 0 and 1. Biased divides
    // each by the length 2.
    tessaline::xcorr(x.data(), 2, y.data(), 2, Normalization::Biased, out.data());
    expect_bits(out, {3.0f, 5.5f, 2.0f});
    // Unbiased divides by the number of pairs instead, here 1, 2 and 1, so the outer sums come
    // back unscaled.
    tessaline::xcorr(x.data(), 2, y.data(), 2, Normalization::Unbiased, out.data());
    expect_bits(out, {6.0f, 5.5f, 4.0f});

    const std::vector<float> s = noise(77, 5);
    std::vector<float> a(153);
    tessaline::autocorr(s.data(), s.size(), Normalization::Coeff, a.data());
    // With 77 samples there are 2 * 77 - 1 = 153 lags and lag 0 sits at index 76, where the value
    // must be exactly 1.
    EXPECT_EQ(a[76], 1.0f);
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(bits(a[i]), bits(a[a.size() - 1 - i]));
}

TEST(Xcorr, CoeffDivisorWhenTheEnergyProductOverflows) {
    // Each energy is 2e20, which fits a float, but their product 4e40 does not. The divisor must
    // still come out as 2e20, giving 2e20 / 2e20 = 1 at lag 0 and 1e20 / 2e20 = 0.5 beside it.
    const std::vector<float> x{1e10f, 1e10f};
    std::vector<float> out(3);
    tessaline::xcorr(x.data(), 2, x.data(), 2, Normalization::Coeff, out.data());
    EXPECT_FLOAT_EQ(out[1], 1.0f);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
}

TEST(FindPeak, TiesNaNAndInfinities) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> a{1.0f, 3.0f, 3.0f, 2.0f}, b{nan, nan}, c{nan, -1.0f};
    // On a tie the lowest index wins. A vector of NaNs yields -infinity, and a NaN in front does
    // not hide a later number.
    EXPECT_EQ(tessaline::find_peak(a.data(), a.size()).index, 1u);
    EXPECT_EQ(tessaline::find_peak(b.data(), b.size()).value, -kInf);
    EXPECT_EQ(tessaline::find_peak(c.data(), c.size()).index, 1u);
}

TEST(Lags, ThirtyTwoBitArithmetic) {
    static_assert(tessaline::index_to_lag(9, 8) == 2);
    static_assert(tessaline::lag_to_index(2, 8) == 9);
    static_assert(tessaline::lag_to_index(-7, 8) == 0);
    static_assert(tessaline::index_to_lag(0, 8) == -7);
    // The index is reduced to 32 bits first, so 2^32 + 5 counts as 5, and 5 - (3 - 1) = 3.
    static_assert(tessaline::index_to_lag((std::uint64_t{1} << 32) + 5, 3) == 3);
    // A lag before the first one is not clamped: -10 + 2 = -8.
    static_assert(tessaline::lag_to_index(-10, 3) == -8);
}

}  // namespace

namespace {

// No allocation in the sums: the counting operator new of test_no_alloc.cpp must
// not move across them.
TEST(NoAlloc, Correlation) {
    const std::vector<float> x = noise(300, 7), y = noise(200, 8);
    std::vector<float> out(599);
    // Read after the vectors are built, so their own allocations do not count.
    const std::size_t before = test_allocation_count();
    float sink = 0.0f;
    for (int step = 0; step < 16; ++step) {
        tessaline::xcorr(x.data(), x.size(), y.data(), y.size(), Normalization::Coeff, out.data());
        tessaline::autocorr(x.data(), x.size(), Normalization::Unbiased, out.data());
        sink += out[static_cast<std::size_t>(step)] + tessaline::find_peak(out.data(), 599).value;
    }
    EXPECT_EQ(test_allocation_count(), before);
    EXPECT_TRUE(std::isfinite(sink));
}

}  // namespace
