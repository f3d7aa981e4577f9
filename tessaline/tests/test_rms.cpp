#include "tessaline/src/rms.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "tessaline/tests/alloc_count.hpp"
#include "tessaline/tests/support.hpp"

namespace {

using tessaline::kDynamic;
using tessaline::WindowedRms;
using tessaline::test::bits;
using tessaline::test::fixed_groups;
using tessaline::test::group_rows;
using tessaline::test::kMontages;
using tessaline::test::with_count;

// Mean square of channel c over the W rows ending at row `last` (inclusive), in
// double: the value the tracker must match to float rounding.
double window_power(const std::vector<float>& x, std::size_t channels, std::size_t window, std::size_t last,
                    std::size_t c) {
    double sum = 0.0;
    for (std::size_t r = last + 1 - window; r <= last; ++r) {
        const double v = x[r * channels + c];
        sum += v * v;
    }
    return sum / static_cast<double>(window);
}

std::vector<float> noise(std::size_t rows, std::size_t channels, float scale, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    tessaline::test::Normal<float> dist(0.0f, scale);
    std::vector<float> x(rows * channels);
    for (float& v : x) v = dist(rng);
    return x;
}

// Feeds every row and, once the window is full, compares power and rms with the
// double-precision window sum at every step. A sum of W non-negative float terms
// is within W ulps of the exact sum, far inside the tolerance used.
template <std::size_t C, std::size_t W>
void expect_tracks(const std::vector<float>& x, double rel) {
    auto rms = std::make_unique<WindowedRms<C, W>>();
    const std::size_t rows = x.size() / C;
    std::array<float, C> power{}, root{};
    for (std::size_t r = 0; r < rows; ++r) {
        rms->process(x.data() + r * C);
        ASSERT_EQ(rms->count(), std::min(r + 1, W));
        ASSERT_EQ(rms->power(power.data()), r + 1 >= W);
        ASSERT_EQ(rms->rms(root.data()), r + 1 >= W);
        if (r + 1 < W) continue;
        for (std::size_t c = 0; c < C; ++c) {
            const double expected = window_power(x, C, W, r, c);
            ASSERT_GE(power[c], 0.0f);
            ASSERT_NEAR(power[c], expected, rel * expected + 1e-30) << "row " << r << " channel " << c;
            ASSERT_NEAR(root[c], std::sqrt(expected), rel * std::sqrt(expected) + 1e-30);
        }
    }
}

TEST(WindowedRms, MatchesSlidingWindowOverManyTurns) {
    expect_tracks<1, 16>(noise(16 * 9 + 5, 1, 1.0f, 1), 1e-5);
    expect_tracks<4, 32>(noise(32 * 5 + 17, 4, 3.0f, 2), 1e-5);
    expect_tracks<64, 128>(noise(128 * 3 + 1, 64, 0.5f, 3), 1e-5);
}

// A burst of 1e4 followed by 1e-3 noise: the sum that the burst leaves behind
// is 1e14 times larger than the signal's; as soon as the last burst sample has
// left the window the values are those of the small signal alone.
TEST(WindowedRms, BurstLeavesNoTrace) {
    constexpr std::size_t C = 4, W = 64;
    std::vector<float> x = noise(200000, C, 1e-3f, 4);
    const std::size_t burst_start = 1000, burst_end = 1000 + 3 * W + 7;  // ends mid-turn
    for (std::size_t r = burst_start; r < burst_end; ++r)
        for (std::size_t c = 0; c < C; ++c) x[r * C + c] = (r % 2 ? 1e4f : -1e4f) * (1.0f + 0.1f * c);
    auto rms = std::make_unique<WindowedRms<C, W>>();
    std::array<float, C> power{};
    for (std::size_t r = 0; r < x.size() / C; ++r) {
        rms->process(x.data() + r * C);
        if (r + 1 < W) continue;
        ASSERT_TRUE(rms->power(power.data()));
        if (r < burst_end + W - 1 && r >= burst_start) continue;  // burst still in the window
        for (std::size_t c = 0; c < C; ++c) {
            const double expected = window_power(x, C, W, r, c);
            ASSERT_NEAR(power[c], expected, 1e-5 * expected) << "row " << r;
        }
    }
}

TEST(WindowedRms, NonFiniteSampleOnlyAffectsItsWindow) {
    constexpr std::size_t W = 16;
    WindowedRms<1, W> rms;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    float out = 0.0f;
    for (std::size_t i = 0; i < 40; ++i) {
        const float one = 1.0f;
        rms.process(&one);
    }
    rms.process(&inf);
    ASSERT_TRUE(rms.power(&out));
    EXPECT_EQ(out, inf);
    rms.process(&nan);
    rms.power(&out);
    EXPECT_TRUE(std::isnan(out));
    for (std::size_t i = 0; i < W - 1; ++i) {
        const float two = 2.0f;
        rms.process(&two);
    }
    rms.power(&out);
    EXPECT_TRUE(std::isnan(out));  // the NaN is still the oldest sample
    const float two = 2.0f;
    rms.process(&two);
    rms.power(&out);
    EXPECT_EQ(out, 4.0f);
    rms.rms(&out);
    EXPECT_EQ(out, 2.0f);
}

TEST(WindowedRms, ConstantInputAndLinearRise) {
    WindowedRms<1, 32> rms;
    float out = 0.0f;
    const float zero = 0.0f, a = 3.0f;
    for (int i = 0; i < 100; ++i) rms.process(&zero);
    for (std::size_t i = 1; i <= 32; ++i) {
        rms.process(&a);
        rms.power(&out);
        EXPECT_EQ(out, 9.0f * static_cast<float>(i) / 32.0f);  // every partial sum is exact here
    }
    rms.rms(&out);
    EXPECT_EQ(out, 3.0f);
}

TEST(WindowedRms, ResetStartsOver) {
    auto rms = std::make_unique<WindowedRms<8, 16>>();
    const std::vector<float> x = noise(16 * 3 + 5, 8, 1.0f, 5);
    std::array<float, 8> first{}, again{};
    for (std::size_t r = 0; r < x.size() / 8; ++r) rms->process(x.data() + r * 8);
    rms->power(first.data());
    rms->reset();
    EXPECT_EQ(rms->count(), 0u);
    EXPECT_FALSE(rms->power(again.data()));
    for (std::size_t r = 0; r < x.size() / 8; ++r) rms->process(x.data() + r * 8);
    rms->power(again.data());
    EXPECT_EQ(first, again);
}

// A tracker of any other count runs the same kernel over storage it is given:
// channel k is channel k of the fixed-count tracker (or 64-channel group) that
// holds it, fed the same channels with the others zero, bit for bit, at every row.
template <std::size_t W>
void expect_any_count_equals_fixed() {
    for (const std::size_t channels : kMontages) {
        SCOPED_TRACE(channels);
        const std::size_t rows = 3 * W + 5;
        std::vector<float> x = noise(rows, channels, 1.0f, 30 + channels);
        x[(W + 3) * channels + channels / 2] = 1e4f;  // a burst that leaves the window again
        using Rms = WindowedRms<kDynamic, W>;
        std::vector<float> state(Rms::storage_size(channels), 1.0f);
        Rms rms(state, channels);
        ASSERT_EQ(rms.channels(), channels);
        std::vector<float> power(rows * channels), root(rows * channels);
        for (std::size_t r = 0; r < rows; ++r) {
            rms.process(x.data() + r * channels);
            ASSERT_EQ(rms.count(), std::min(r + 1, W));
            ASSERT_EQ(rms.power(power.data() + r * channels), r + 1 >= W);
            rms.rms(root.data() + r * channels);
        }
        for (const auto& g : fixed_groups<tessaline::kRmsChannels>(channels)) {
            with_count<tessaline::kRmsChannels>(g.fixed, [&]<std::size_t F>() {
                auto fixed = std::make_unique<WindowedRms<F, W>>();
                const std::vector<float> in = group_rows(x, channels, g);
                std::array<float, F> p{}, q{};
                for (std::size_t r = 0; r < rows; ++r) {
                    fixed->process(in.data() + r * F);
                    if (!fixed->power(p.data())) continue;
                    fixed->rms(q.data());
                    for (std::size_t k = 0; k < g.size; ++k) {
                        const std::size_t i = r * channels + g.first + k;
                        ASSERT_EQ(bits(power[i]), bits(p[k])) << r << "," << g.first + k;
                        ASSERT_EQ(bits(root[i]), bits(q[k])) << r << "," << g.first + k;
                    }
                }
            });
        }
        rms.reset();
        EXPECT_EQ(rms.count(), 0u);
        EXPECT_FALSE(rms.power(power.data()));
    }
}

TEST(WindowedRms, AnyCountEqualsTheFixedCountsHoldingIt) {
    expect_any_count_equals_fixed<16>();
    expect_any_count_equals_fixed<128>();
}

TEST(WindowedRms, NoAllocationAtAnyCount) {
    using Rms = WindowedRms<kDynamic, 32>;
    std::vector<float> state(Rms::storage_size(136)), out(136);
    Rms rms(state, 136);
    const std::vector<float> x = noise(100, 136, 1.0f, 7);
    const std::size_t before = test_allocation_count();
    float sink = 0.0f;
    for (std::size_t r = 0; r < 100; ++r) {
        rms.process(x.data() + r * 136);
        if (rms.rms(out.data())) sink += out[r % 136];
        rms.power(out.data());
    }
    rms.reset();
    EXPECT_EQ(test_allocation_count(), before);
    EXPECT_GT(sink, 0.0f);
}

TEST(WindowedRms, NoAllocation) {
    auto rms = std::make_unique<WindowedRms<64, 128>>();
    const std::vector<float> x = noise(300, 64, 1.0f, 6);
    std::array<float, 64> out{};
    const std::size_t before = test_allocation_count();
    float sink = 0.0f;
    for (std::size_t r = 0; r < 300; ++r) {
        rms->process(x.data() + r * 64);
        if (rms->rms(out.data())) sink += out[r % 64];
        rms->power(out.data());
    }
    rms->reset();
    EXPECT_EQ(test_allocation_count(), before);
    EXPECT_GT(sink, 0.0f);
}

}  // namespace
