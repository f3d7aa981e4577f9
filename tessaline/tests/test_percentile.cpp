/*
 * Checks StreamingPercentile in three ways: against hand-worked marker values, against NaiveP2 as
 * a scalar reference, and against itself at other instruction widths and channel counts. Samples
 * lie row by row, one value per channel, and each update consumes one row; the first five rows
 * only seed the markers. An IsaLimit object selects the width for as long as it lives, so its
 * scope must enclose the updates it is meant to cover. Random streams use fixed seeds, which makes
 * a failure repeatable. The closing tests read the shared allocation counter around the update
 * loop.
 */
#include "tessaline/src/percentile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessaline/tests/alloc_count.hpp"
#include "tessaline/tests/support.hpp"

namespace {

using tessaline::test::fixed_groups;
using tessaline::test::for_each_count;
using tessaline::test::group_rows;
using tessaline::test::kMontages;
using tessaline::test::with_count;

using tessaline::kDynamic;
using tessaline::StreamingPercentile;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// P-square for one channel written out plainly: integer positions, one
// marker at a time, branches where the textbook has them.
struct NaiveP2 {
    double p;
    // q holds the five marker heights, n their actual positions counted from zero, and d the
    // positions they should have. inc is what d gains per sample: 0, 0.25, 0.5, 0.75, 1 for p =
    // 0.5.
    std::array<double, 5> inc, q{}, d{};
    std::array<long long, 5> n{};
    // Never cleared after warm-up: its size staying at five is what tells update that the markers
    // are seeded.
    std::vector<double> first;

    explicit NaiveP2(double p_) : p(p_), inc{0.0, p_ / 2.0, p_, (1.0 + p_) / 2.0, 1.0} {}

    void update(double v) {
        if (first.size() < 5) {
            first.push_back(v);
            if (first.size() == 5) {
                // The fifth sample only seeds the markers: the sorted values become the heights,
                // at positions 0 to 4, and nothing is adjusted yet.
                std::sort(first.begin(), first.end());
                for (int i = 0; i < 5; ++i) {
                    q[i] = first[i];
                    n[i] = i;
                }
                // Four times inc, the ideal positions after five samples. For p = 0.5 this is 0,
                // 1, 2, 3, 4, exactly where the markers start.
                d = {0.0, 2.0 * p, 4.0 * p, 2.0 + 2.0 * p, 4.0};
            }
            return;
        }
        // A value equal to a marker belongs to the cell above it. NaN fails every comparison, so
        // it lands in cell 3: it leaves both extremes alone and advances only the last position.
        int k = v < q[1] ? 0 : v < q[2] ? 1 : v < q[3] ? 2 : 3;
        if (v < q[0]) q[0] = v;
        if (v > q[4]) q[4] = v;
        for (int i = k + 1; i < 5; ++i) n[i] += 1;
        // Desired positions advance for every sample, NaN included, whichever cell it fell in.
        for (int i = 0; i < 5; ++i) d[i] = d[i] + inc[i];
        // Runs in order on purpose: marker i sees the height and position that marker i - 1 has
        // just taken in this same update.
        for (int i = 1; i <= 3; ++i) {
            const double di = d[i] - static_cast<double>(n[i]);
            // A marker moves only if it is at least one place off and the neighbour on that side
            // leaves a free place. This keeps positions strictly increasing, so none of the
            // divisors below can be zero.
            if ((di >= 1.0 && n[i + 1] - n[i] > 1) || (di <= -1.0 && n[i - 1] - n[i] < -1)) {
                const int s = di >= 0.0 ? 1 : -1;
                const double ds = s;
                // Multiplying by this reciprocal does not round like a division, and the results
                // are compared exactly, so the order of operations in the formula matters.
                const double r = 1.0 / static_cast<double>(n[i + 1] - n[i - 1]);
                // Parabolic estimate of the height one place along. With heights 3, 4, 7 at
                // positions 2, 3, 6 and s = 1 it gives 4 + (2 * 3 / 3 + 2 * 1 / 1) / 4 = 5.
                const double c =
                    q[i] + ds * (static_cast<double>(n[i] - n[i - 1] + s) * (q[i + 1] - q[i]) /
                                     static_cast<double>(n[i + 1] - n[i]) +
                                 static_cast<double>(n[i + 1] - n[i] - s) * (q[i] - q[i - 1]) /
                                     static_cast<double>(n[i] - n[i - 1])) *
                                r;
                // The parabola is kept only strictly between its neighbours, so heights stay
                // ordered. Otherwise the marker follows the straight line towards the neighbour on
                // side s: from 3 at position 5 towards 1 at position 2, it drops by 2/3.
                if (q[i - 1] < c && c < q[i + 1]) q[i] = c;
                else q[i] = q[i] + ((q[i + s] - q[i]) * ds) / static_cast<double>(n[i + s] - n[i]);
                n[i] += s;
            }
        }
    }
};

// Splits a row-major buffer into updates of N values. The division drops an incomplete last row.
template <std::size_t N>
void feed(StreamingPercentile<N>& est, const std::vector<double>& x) {
    for (std::size_t r = 0; r < x.size() / N; ++r) est.update(x.data() + r * N);
}

TEST(StreamingPercentile, WorkedExample) {
    StreamingPercentile<1> est(0.5);
    // Four samples are one short of the five needed to seed the markers.
    feed(est, {5, 1, 4, 2});
    EXPECT_FALSE(est.initialized());
    feed(est, {3, 6, 7});
    // The 3 completes the seed 1 to 5. After 6, no marker is a full place off. After 7, marker 3
    // wants 4.5 but sits at 3, so it moves to position 4 and height 5; marker 2 is also one off
    // but is blocked by marker 3 at the next place.
    const std::array<double, 5> h1{1, 2, 3, 5, 7}, n1{0, 1, 2, 4, 6}, d1{0, 1.5, 3.0, 4.5, 6.0};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(est.height(i, 0), h1[i]) << i;
        EXPECT_EQ(est.position(i, 0), n1[i]) << i;
        EXPECT_EQ(est.desired(i), d1[i]) << i;
    }
    feed(est, {8, 9, 10});
    // 8 moves markers 2 and 3, giving heights 1, 2, 4, 6, 8. 9 moves all three inner markers,
    // giving 1, 3, 5, 7, 9. 10 only raises the maximum and the last position.
    const std::array<double, 5> h2{1, 3, 5, 7, 10}, n2{0, 2, 4, 6, 9};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(est.height(i, 0), h2[i]) << i;
        EXPECT_EQ(est.position(i, 0), n2[i]) << i;
    }
    EXPECT_EQ(est.count(), 10u);
}

// Every fixed count, vector and narrower tails alike, at every width the CPU
// has, against the plain version per channel, bit for bit; streams with ties
// and NaN included.
TEST(StreamingPercentile, EveryCountMatchesNaivePerChannel) {
    for_each_count<tessaline::kPercentileChannels>([]<std::size_t N>() {
        for (const tessaline::Isa isa : tessaline::test::cpu_isas())
        for (const double p : {0.08, 0.5, 0.95}) {
            SCOPED_TRACE("channels " + std::to_string(N) + " p " + std::to_string(p) + " " +
                         tessaline::test::isa_name(isa));
            tessaline::IsaLimit limit(isa);
            // The seed depends on the count and p but not on the instruction set, so every width
            // is tested on the same stream.
            std::mt19937 rng(static_cast<unsigned>(N * 7 + p * 100));
            tessaline::test::Normal<double> noise(0.0, 1.0);
            tessaline::test::UniformInt<int> pick(0, 99);
            constexpr std::size_t kRows = 700;
            std::vector<double> x(kRows * N);
            for (std::size_t i = 0; i < x.size(); ++i) {
                // About 1 draw in 100 is NaN and 9 in 100 are rounded to whole numbers to force
                // ties. A zero drawn in the first five rows falls through to the rounded branch.
                const int k = pick(rng);
                // no NaN among the first five rows: they would become heights in the naive version
                x[i] = (k == 0 && i >= 5 * N) ? kNaN : k < 10 ? std::round(noise(rng)) : noise(rng);
            }
            auto est = std::make_unique<StreamingPercentile<N>>(p);
            std::vector<NaiveP2> naive(N, NaiveP2(p));
            for (std::size_t r = 0; r < kRows; ++r) {
                est->update(x.data() + r * N);
                for (std::size_t c = 0; c < N; ++c) naive[c].update(x[r * N + c]);
            }
            for (std::size_t c = 0; c < N; ++c)
                for (std::size_t i = 0; i < 5; ++i) {
                    ASSERT_EQ(est->height(i, c), naive[c].q[i]) << "channel " << c << " marker " << i;
                    ASSERT_EQ(est->position(i, c), static_cast<double>(naive[c].n[i]));
                }
        }
    });
}

TEST(StreamingPercentile, NonFiniteSamplesNeverBecomeHeights) {
    StreamingPercentile<4> est(0.5);
    // Each line is one row across four channels. Channel 1 has just two finite seeds, 4 and 5.
    const std::vector<double> first{kNaN, kInf,  -kInf, kNaN,  //
                                    1.0,  kNaN,  2.0,   kNaN,  //
                                    2.0,  -kInf, 3.0,   kNaN,  //
                                    3.0,  4.0,   kInf,  kNaN,  //
                                    -kInf, 5.0,  1.0,   kNaN};
    feed(est, first);
    // Rows count towards the five needed even where a channel's value is not finite.
    ASSERT_TRUE(est.initialized());
    // channel 0: -inf, 1, 2, 3, NaN -> 1, 1, 2, 3, 3; channel 3 has no finite sample
    const std::array<double, 5> c0{1, 1, 2, 3, 3};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(est.height(i, 0), c0[i]);
        EXPECT_EQ(est.height(i, 3), 0.0);
    }
    std::mt19937 rng(3);
    tessaline::test::Normal<double> noise(0.0, 1.0);
    for (int t = 0; t < 5000; ++t) {
        std::array<double, 4> x{noise(rng), noise(rng), noise(rng), noise(rng)};
        // Every 97th row is non-finite in all channels at once, and channel 3 alternates between
        // the two infinities because t changes parity each time.
        if (t % 97 == 0) x = {kInf, -kInf, kNaN, t % 2 ? kInf : -kInf};
        est.update(x.data());
    }
    for (std::size_t c = 0; c < 4; ++c) {
        for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(std::isfinite(est.height(i, c))) << c << " " << i;
        // The true median of the noise is 0, so the middle marker must have recovered from seeds
        // such as 1, 1, 2, 3, 3.
        EXPECT_LT(std::fabs(est.height(2, c)), 0.15) << c;
    }
}

// Infinities and NaN, which the plain version cannot take: every width agrees
// with the baseline bit for bit.
TEST(StreamingPercentile, EveryWidthAgreesOnNonFinite) {
    for_each_count<tessaline::kPercentileChannels>([]<std::size_t N>() {
        for (const tessaline::Isa isa : tessaline::test::cpu_isas()) {
            SCOPED_TRACE("channels " + std::to_string(N) + " " + tessaline::test::isa_name(isa));
            std::mt19937 rng(static_cast<unsigned>(N));
            tessaline::test::Normal<double> noise(0.0, 1.0);
            tessaline::test::UniformInt<int> pick(0, 49);
            auto wide = std::make_unique<StreamingPercentile<N>>(0.3);
            auto base = std::make_unique<StreamingPercentile<N>>(0.3);
            std::array<double, N> x;
            for (int t = 0; t < 2000; ++t) {
                for (auto& v : x) {
                    const int k = pick(rng);
                    // Unlike the comparison with the plain version, the seeding rows are not
                    // spared: NaN and both infinities may appear from the first row on.
                    v = k == 0 ? kNaN : k == 1 ? kInf : k == 2 ? -kInf : k < 8 ? std::round(noise(rng)) : noise(rng);
                }
                {
                    // The inner braces end this limit before the baseline one is set, so each
                    // estimator runs under its own width within the same step.
                    tessaline::IsaLimit limit(isa);
                    wide->update(x.data());
                }
                tessaline::IsaLimit limit(tessaline::Isa::base);
                base->update(x.data());
            }
            for (std::size_t c = 0; c < N; ++c)
                for (std::size_t i = 0; i < 5; ++i) {
                    // Comparing bits also tells -0.0 from 0.0, which == does not; rounding small
                    // negative noise does produce -0.0.
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(wide->height(i, c)),
                              std::bit_cast<std::uint64_t>(base->height(i, c)))
                        << "channel " << c << " marker " << i;
                    ASSERT_EQ(wide->position(i, c), base->position(i, c));
                }
        }
    });
}

// An estimator of any other count runs the same kernels over storage it is given:
// channel k is channel k of the fixed-count estimator (or 64-channel group) that
// holds it, fed the same channels with the others zero, bit for bit, at every
// width the CPU has; ties, NaN and infinities included.
TEST(StreamingPercentile, AnyCountEqualsTheFixedCountsHoldingIt) {
    for (const std::size_t channels : kMontages) {
        for (const tessaline::Isa isa : tessaline::test::cpu_isas()) {
            SCOPED_TRACE("channels " + std::to_string(channels) + " " + tessaline::test::isa_name(isa));
            tessaline::IsaLimit limit(isa);
            std::mt19937 rng(static_cast<unsigned>(channels));
            tessaline::test::Normal<double> noise(0.0, 1.0);
            tessaline::test::UniformInt<int> pick(0, 99);
            constexpr std::size_t kRows = 600;
            std::vector<double> x(kRows * channels);
            for (double& v : x) {
                const int k = pick(rng);
                v = k == 0 ? kNaN : k == 1 ? kInf : k == 2 ? -kInf : k < 12 ? std::round(noise(rng)) : noise(rng);
            }
            using General = StreamingPercentile<kDynamic>;
            // Filled with ones rather than zeros, so the match below also shows that the
            // constructor does not depend on cleared storage.
            std::vector<double> state(General::storage_size(channels), 1.0);
            General est(state, 0.08);
            ASSERT_EQ(est.channels(), channels);
            for (std::size_t r = 0; r < kRows; ++r) est.update(x.data() + r * channels);
            for (const auto& g : fixed_groups<tessaline::kPercentileChannels>(channels)) {
                // Turns the run-time count g.fixed into the template argument F that the fixed
                // estimator needs.
                with_count<tessaline::kPercentileChannels>(g.fixed, [&]<std::size_t F>() {
                    auto fixed = std::make_unique<StreamingPercentile<F>>(0.08);
                    feed(*fixed, group_rows(x, channels, g));
                    // Only the g.size real channels are compared; the rest of the fixed estimator
                    // holds padding.
                    for (std::size_t k = 0; k < g.size; ++k)
                        for (std::size_t i = 0; i < 5; ++i) {
                            ASSERT_EQ(std::bit_cast<std::uint64_t>(est.height(i, g.first + k)),
                                      std::bit_cast<std::uint64_t>(fixed->height(i, k)))
                                << "channel " << g.first + k << " marker " << i;
                            ASSERT_EQ(est.position(i, g.first + k), fixed->position(i, k));
                        }
                });
            }
            EXPECT_EQ(est.count(), kRows);
            est.reset();
            EXPECT_FALSE(est.initialized());
            EXPECT_EQ(est.count(), 0u);
        }
    }
}

TEST(StreamingPercentile, ResetStartsOver) {
    StreamingPercentile<8> est(0.3);
    std::vector<double> x(8 * 50);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<double>(i));
    feed(est, x);
    std::array<double, 8> before;
    est.percentile(before.data());
    est.reset();
    EXPECT_EQ(est.count(), 0u);
    EXPECT_FALSE(est.initialized());
    // Reset clears the samples but keeps the requested percentile, so the same object can be fed
    // again directly.
    EXPECT_EQ(est.target(), 0.3);
    feed(est, x);
    std::array<double, 8> after;
    est.percentile(after.data());
    // Exact equality: any marker state surviving the reset would show up as a difference in the
    // second pass.
    EXPECT_EQ(before, after);
}

TEST(NoAlloc, StreamingPercentileAnyCount) {
    using General = StreamingPercentile<kDynamic>;
    // 136 is two groups of 64 plus 8 more channels. All three buffers are allocated before the
    // counter is read.
    std::vector<double> state(General::storage_size(136)), x(136), out(136);
    General est(state, 0.5);
    const std::size_t before = test_allocation_count();
    for (std::size_t t = 0; t < 256; ++t) {
        for (std::size_t k = 0; k < 136; ++k) x[k] = std::sin(static_cast<double>(t * 136 + k));
        est.update(x.data());
    }
    // The read-out calls and reset fall inside the counted window too; they share one output
    // buffer because only the allocation count is checked.
    est.percentile(out.data());
    est.min(out.data());
    est.max(out.data());
    est.reset();
    EXPECT_EQ(test_allocation_count(), before);
}

TEST(NoAlloc, StreamingPercentile64) {
    // make_unique itself allocates, so the estimator has to exist before the first reading.
    auto est = std::make_unique<StreamingPercentile<64>>(0.5);
    std::array<double, 64> x{}, out{};
    const std::size_t before = test_allocation_count();
    for (std::size_t t = 0; t < 256; ++t) {
        for (std::size_t k = 0; k < 64; ++k) x[k] = std::sin(static_cast<double>(t * 64 + k));
        est->update(x.data());
    }
    est->percentile(out.data());
    est->min(out.data());
    est->max(out.data());
    est->reset();
    EXPECT_EQ(test_allocation_count(), before);
}

}  // namespace
