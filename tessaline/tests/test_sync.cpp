/*
 * Checks the pieces that relate one clock to another and sample numbers to time. Offset
 * measurements go into a ring buffer that picks the best, latest or median one, while a
 * least-squares line through times and offsets supplies a correction for a given time. The sample
 * clock must turn a sample number into seconds and back without changing it. A final test runs all
 * of this between two readings of an allocation counter.
 */
#include "tessaline/src/sync.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tessaline/tests/alloc_count.hpp"
#include "tessaline/tests/support.hpp"

namespace {

using tessaline::sync::ClockOffset;
using tessaline::sync::LinearDrift;
using tessaline::sync::OffsetBuffer;
using tessaline::sync::SampleClock;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ClockOffset, FromNtpAndQuality) {
    // The offset averages both directions, ((2 - 0) + (3 - 4)) / 2 = 0.5. The round trip leaves
    // out the time between the two middle stamps, (4 - 0) - (3 - 2) = 3, and quality is its
    // inverse.
    const ClockOffset m = ClockOffset::from_ntp(0.0, 2.0, 3.0, 4.0);
    EXPECT_EQ(m.offset, 0.5);
    EXPECT_EQ(m.rtt, 3.0);
    EXPECT_EQ(m.local_time, 4.0);
    EXPECT_EQ(m.quality(), 1.0 / 3.0);
    EXPECT_TRUE(std::isinf(ClockOffset{0, 0, 0}.quality()));
    EXPECT_TRUE(std::isinf(ClockOffset{0, 0, kNaN}.quality()));
    EXPECT_TRUE(std::isinf(ClockOffset{0, 0, -2}.quality()));
}

TEST(OffsetBuffer, BestSkipsNaNWhileANumberIsStored) {
    OffsetBuffer<8> b;
    EXPECT_FALSE(b.best().has_value());
    // A NaN round trip is returned here only because nothing else is stored yet.
    b.add({1, 0, kNaN});
    EXPECT_TRUE(std::isnan(b.best()->rtt));
    b.add({2, 0, 0.5});
    b.add({3, 0, kNaN});
    b.add({4, 0, 0.25});
    // Ties with the entry before it for the shortest round trip, and the one added first wins.
    b.add({5, 0, 0.25});
    EXPECT_EQ(b.best()->offset, 4);
}

TEST(OffsetBuffer, LatestAndMedianAcrossWraps) {
    OffsetBuffer<8> b;
    for (int k = 0; k < 21; ++k) {
        b.add({static_cast<double>(k), static_cast<double>(k), 1.0});
        EXPECT_EQ(b.latest()->offset, k);
        EXPECT_EQ(b.count(), std::min<std::size_t>(k + 1, 8));
    }
    // Offsets 13..20 stored: the upper middle value is 17.
    EXPECT_EQ(b.median()->offset, 17);
    b.reset();
    EXPECT_EQ(b.count(), 0u);
    EXPECT_FALSE(b.latest().has_value());
    EXPECT_FALSE(b.median().has_value());
}

TEST(LinearDrift, LeastSquaresThroughEveryMeasurement) {
    struct Case {
        std::vector<std::pair<double, double>> points;
        double slope, intercept;
    };
    // For the second case the mean time is 1 and the mean offset 8/3; the slope is -3 / 2 = -1.5,
    // and the line meets time 0 at 8/3 + 1.5 = 25/6.
    const Case cases[] = {
        {{{0, 0.1}, {10, 0.3}}, 0.02, 0.1},
        {{{0, 5}, {1, 1}, {2, 2}}, -1.5, 25.0 / 6.0},
        {{{0, 0.001}, {10, 0.002}, {20, 0.003}}, 1e-4, 0.001},
    };
    for (const Case& c : cases) {
        LinearDrift d;
        for (auto [t, o] : c.points) d.add(t, o);
        EXPECT_NEAR(d.slope(), c.slope, 1e-15);
        EXPECT_NEAR(d.intercept(), c.intercept, 1e-14);
    }
}

TEST(LinearDrift, EpochTimestampsKeepTheirDigits) {
    // An exact line at 1.7e9 s: sums relative to the first point keep the slope to
    // rounding, where sums of raw timestamps (~1e18 for t²) would lose it.
    LinearDrift d;
    const double t0 = 1.7e9;
    for (int k = 0; k < 100; ++k) {
        const double t = t0 + 10.0 * k;
        d.add(t, 0.25 + 2e-6 * (t - t0));
    }
    EXPECT_NEAR(d.slope(), 2e-6, 1e-15);
    // Subtracting the time again leaves the predicted offset, 0.251. The margin is wide because
    // doubles near 1.7e9 are about 2.4e-7 apart.
    EXPECT_NEAR(d.correct(t0 + 500.0) - (t0 + 500.0), 0.25 + 2e-6 * 500.0, 1e-6);
}

TEST(LinearDrift, DegenerateCases) {
    LinearDrift d;
    // correct adds the fitted offset to the time: nothing with no points, and with one point that
    // point's offset, as in 5 + 0.5 below.
    EXPECT_EQ(d.correct(5.0), 5.0);
    d.add(3.0, 0.5);
    EXPECT_EQ(d.slope(), 0.0);
    EXPECT_EQ(d.intercept(), 0.5);
    EXPECT_EQ(d.correct(5.0), 5.5);
    d.add(3.0, 1.5);
    EXPECT_EQ(d.slope(), 0.0);  // no spread in time
    EXPECT_EQ(d.count(), 2u);
    d.reset();
    EXPECT_EQ(d.count(), 0u);
    EXPECT_EQ(d.intercept(), 0.0);
}

TEST(SampleClock, TimeToSampleInvertsSampleToTime) {
    const double rates[] = {250.0, 1000.0, 30000.0, 7.3, 0.1, 44100.0, 3.0};
    const double starts[] = {0.0, 1.7e9, -5.25, 0.1};
    std::mt19937_64 rng(3);
    tessaline::test::UniformInt<std::uint64_t> big(0, std::uint64_t{1} << 40);
    for (double rate : rates) {
        for (double start : starts) {
            const SampleClock c(start, rate);
            // Rounding can put a time just below the start of its sample, and plain truncation
            // would then give i - 1. Consecutive small indices and random ones up to 2^40 must
            // both come back unchanged.
            for (std::uint64_t i = 0; i < 20000; ++i) ASSERT_EQ(c.time_to_sample(c.sample_to_time(i)), i);
            for (int k = 0; k < 20000; ++k) {
                const std::uint64_t i = big(rng);
                ASSERT_EQ(c.time_to_sample(c.sample_to_time(i)), i) << rate << " " << start;
            }
        }
    }
}

TEST(SampleClock, TruncatesAndSaturates) {
    const SampleClock c(0.0, 250.0);
    EXPECT_EQ(c.sample_to_time(1000), 4.0);
    // 3.999 * 250 = 999.75, which truncates to 999. Times before the start and NaN give 0, and
    // infinity gives the largest index.
    EXPECT_EQ(c.time_to_sample(3.999), 999u);
    EXPECT_EQ(c.time_to_sample(4.0), 1000u);
    EXPECT_EQ(c.time_to_sample(-1.0), 0u);
    EXPECT_EQ(c.time_to_sample(kNaN), 0u);
    EXPECT_EQ(c.time_to_sample(std::numeric_limits<double>::infinity()), ~std::uint64_t{0});
    EXPECT_EQ(c.time_to_sample_frac(0.002), 0.5);
    EXPECT_FALSE(SampleClock::valid_rate(0.0));
    EXPECT_FALSE(SampleClock::valid_rate(kNaN));
    EXPECT_FALSE(SampleClock::valid_rate(-1.0));
    EXPECT_TRUE(SampleClock::valid_rate(1e-300));
}

TEST(SyncNoAlloc, SelectionAndFittingNeverAllocate) {
    const std::size_t before = test_allocation_count();
    OffsetBuffer<128> b;
    LinearDrift d;
    const SampleClock c(1.7e9, 30000.0);
    double sink = 0.0;
    // 300 rounds overfill the 128 slots, so the wrapped buffer is covered too.
    for (int k = 0; k < 300; ++k) {
        b.add({0.001 * (k % 17), 1.0 * k, 0.01 + 0.001 * (k % 5)});
        d.add(1.0 * k, 0.001 * k);
        sink += b.best()->offset + b.latest()->offset + b.median()->offset + d.correct(1.0 * k);
        sink += static_cast<double>(c.time_to_sample(c.sample_to_time(static_cast<std::uint64_t>(k))));
    }
    EXPECT_EQ(test_allocation_count(), before);
    EXPECT_GT(sink, 0.0);
}

}  // namespace
