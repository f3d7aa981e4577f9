// Band power: the PSD and the integration against a direct evaluation of their
// definitions, over the textbook FFT.
#include "tessaline/src/bandpower.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "spectral_reference.hpp"
#include "tessaline/tests/support.hpp"

namespace {

using namespace tessaline;
using namespace tessaline_test;
using tessaline::test::fixed_groups;
using tessaline::test::kMontages;
using tessaline::test::with_count;

// PSD and band power against a direct evaluation of their definitions.
template <std::size_t N, std::size_t C>
void check_band_power(Integration integration) {
    const float fs = 250.0f;
    auto mbp = std::make_unique<MultiBandPower<N, C>>(fs, integration);
    auto work = std::make_unique<typename MultiBandPower<N, C>::Work>();
    const std::vector<float> x = noise(N * C, 42);

    std::array<float, C> out{};
    // Limits are judged before the computed state: with no PSD yet, a valid band gives
    // NotComputed, while a negative low or a NaN high gives its own error. NaN fails every ordered
    // comparison, so it cannot count as above the low limit.
    EXPECT_EQ(mbp->band_power({8.0f, 12.0f}, out.data()), BandError::NotComputed);
    EXPECT_EQ(mbp->band_power({-1.0f, 12.0f}, out.data()), BandError::NegativeLow);
    EXPECT_EQ(mbp->band_power({1.0f, std::nanf("")}, out.data()), BandError::NotAboveLow);
    mbp->compute(x.data(), *work);
    ASSERT_TRUE(mbp->computed());

    std::array<float, N> w;
    fill_window(WindowType::Hann, w.data(), N);
    float u = -0.0f;
    for (float v : w) u = u + v * v;
    EXPECT_EQ(mbp->window_power(), u);
    // The squares of a symmetric Hann window sum to 3(N - 1)/8: for N = 256 that is 95.625, with
    // 0.256 allowed for rounding. The periodic form would give 96 and miss that margin.
    EXPECT_NEAR(u, 3.0f * (N - 1) / 8.0f, 1e-3f * N);
    // Density is |X|² over fs·u. The factors are formed as reciprocals and multiplied in, since
    // dividing each bin instead could change the last bit and fail the bit comparison.
    const float p = fs * u, s1 = 1.0f / p, s2 = 2.0f / p;
    std::vector<std::vector<float>> psd(C, std::vector<float>(N / 2 + 1));
    for (std::size_t c = 0; c < C; ++c) {
        std::vector<Cx> spec(N);
        for (std::size_t i = 0; i < N; ++i) spec[i] = {w[i] * x[c * N + i], 0.0f};
        naive_forward(spec);
        for (std::size_t k = 0; k <= N / 2; ++k) {
            // A real signal's bins above N/2 mirror those below, so their power is folded in by
            // doubling. Bins 0 and N/2 have no separate mirror image and keep the single factor
            // s1.
            psd[c][k] = (spec[k].re * spec[k].re + spec[k].im * spec[k].im) * ((k == 0 || k == N / 2) ? s1 : s2);
            EXPECT_TRUE(same_bits(mbp->psd(c, k), psd[c][k])) << c << " " << k;
        }
    }

    const float df = mbp->frequency_resolution();
    EXPECT_EQ(df, fs * (1.0f / static_cast<float>(N)));
    // At N = 256 these bands become bins 8 to 13, 0 to 1, 8 to 9 (narrower than one bin), 102 to
    // 128 (the top clipped at N/2), and 133 to 128, which is empty because 130 Hz lies above the
    // 125 Hz Nyquist limit. The empty band is no error: it reports None and a power of zero.
    for (auto [lo, hi] : {std::pair{8.0f, 12.0f}, std::pair{0.0f, 0.1f}, std::pair{8.1f, 8.2f},
                          std::pair{100.0f, 1e6f}, std::pair{130.0f, 200.0f}}) {
        ASSERT_EQ(mbp->band_power({lo, hi}, out.data()), BandError::None);
        // The edges are rounded outwards to whole bins, not interpolated: with df = 0.9765625, 8
        // Hz is 8.192 bins and goes down to 8, 12 Hz is 12.288 bins and goes up to 13.
        const std::size_t start = static_cast<std::size_t>(std::floor(lo / df));
        const std::size_t stop = std::min<std::size_t>(static_cast<std::size_t>(std::ceil(hi / df)), N / 2);
        for (std::size_t c = 0; c < C; ++c) {
            float expected = 0.0f;
            if (start < stop) {
                float a;
                if (integration == Integration::Trapezoid) {
                    // End bins weigh half and inner bins one: for bins 8 to 13, half of 8, then 9
                    // to 12 whole, then half of 13. The order of the additions matters, as the
                    // result is compared bit for bit.
                    a = 0.0f + 0.5f * psd[c][start];
                    for (std::size_t k = start + 1; k < stop; ++k) a = a + psd[c][k];
                    a = a + 0.5f * psd[c][stop];
                } else {
                    a = -0.0f;
                    // The plain sum leaves the stop bin out: bins 8 to 12 in the same example, one
                    // for each interval the trapezoid spans.
                    for (std::size_t k = start; k < stop; ++k) a = a + psd[c][k];
                }
                expected = df * a;
            }
            EXPECT_TRUE(same_bits(out[c], expected)) << lo << "-" << hi << " channel " << c;
        }
    }
    mbp->reset();
    EXPECT_EQ(mbp->band_power({8.0f, 12.0f}, out.data()), BandError::NotComputed);
}

TEST(MultiBandPower, DensityAndIntegrationFollowTheirDefinitions) {
    check_band_power<256, 1>(Integration::Trapezoid);
    check_band_power<256, 4>(Integration::Trapezoid);
    check_band_power<512, 8>(Integration::Sum);
    check_band_power<1024, 64>(Integration::Trapezoid);
}

TEST(MultiBandPower, CountsSaturate) {
    // Converting a float outside the target range to an integer is undefined in C++, so the helper
    // has to clamp: NaN and negatives to 0, infinity and 1e30, both beyond 2^64 (about 1.8e19), to
    // the maximum.
    EXPECT_EQ(saturate_to_count(std::nanf("")), 0u);
    EXPECT_EQ(saturate_to_count(-3.0f), 0u);
    EXPECT_EQ(saturate_to_count(7.0f), 7u);
    EXPECT_EQ(saturate_to_count(std::numeric_limits<float>::infinity()), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturate_to_count(1e30f), std::numeric_limits<std::uint64_t>::max());
}

constexpr std::pair<float, float> kBands[] = {{0.0f, 4.0f}, {8.0f, 12.0f}, {8.1f, 8.2f}, {12.0f, 30.0f},
                                               {100.0f, 1e6f}, {130.0f, 200.0f}};

// An object of any other count runs the same kernels over a PSD it is given:
// channel k is channel k of the fixed-count object (or 64-channel group) that
// holds it, fed the same channels with the others zero, bit for bit, in every bin
// and every band.
template <std::size_t N>
void expect_any_count_equals_fixed(Integration integration) {
    using General = MultiBandPower<N, kDynamic>;
    auto work = std::make_unique<typename General::Work>();
    for (const std::size_t channels : kMontages) {
        SCOPED_TRACE(channels);
        const std::vector<float> x = noise(N * channels, static_cast<unsigned>(channels));
        // The object works on storage the caller owns. Filling it with 1 instead of 0 shows that
        // NotComputed does not depend on finding a zeroed buffer.
        std::vector<float> psd(General::storage_size(channels), 1.0f);
        General mbp(psd, 250.0f, integration);
        ASSERT_EQ(mbp.channels(), channels);
        std::vector<float> out(channels);
        EXPECT_EQ(mbp.band_power({8.0f, 12.0f}, out.data()), BandError::NotComputed);
        mbp.compute(x.data(), *work);
        for (const auto& g : fixed_groups<kBandPowerChannels>(channels)) {
            // g.fixed is a runtime number, and with_count turns it into the template argument F.
            // An ASSERT that fails in here returns from this lambda only, not from the loop over
            // groups.
            with_count<kBandPowerChannels>(g.fixed, [&]<std::size_t F>() {
                auto fixed = std::make_unique<MultiBandPower<N, F>>(250.0f, integration);
                auto fixed_work = std::make_unique<typename MultiBandPower<N, F>::Work>();
                // The fixed object takes F channels, so those past g.size stay zero; the
                // comparisons below stop at g.size and ignore them.
                std::vector<float> in(F * N, 0.0f);
                std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(g.first * N), g.size * N, in.begin());
                fixed->compute(in.data(), *fixed_work);
                for (std::size_t k = 0; k < g.size; ++k)
                    for (std::size_t bin = 0; bin <= N / 2; ++bin)
                        ASSERT_TRUE(same_bits(mbp.psd(g.first + k, bin), fixed->psd(k, bin))) << g.first + k;
                std::array<float, F> want{};
                for (const auto& [lo, hi] : kBands) {
                    ASSERT_EQ(mbp.band_power({lo, hi}, out.data()), BandError::None);
                    ASSERT_EQ(fixed->band_power({lo, hi}, want.data()), BandError::None);
                    for (std::size_t k = 0; k < g.size; ++k)
                        ASSERT_TRUE(same_bits(out[g.first + k], want[k])) << lo << "-" << hi << " " << g.first + k;
                }
            });
        }
        mbp.reset();
        EXPECT_EQ(mbp.band_power({8.0f, 12.0f}, out.data()), BandError::NotComputed);
    }
}

TEST(MultiBandPower, AnyCountEqualsTheFixedCountsHoldingIt) {
    expect_any_count_equals_fixed<256>(Integration::Trapezoid);
    expect_any_count_equals_fixed<512>(Integration::Sum);
    expect_any_count_equals_fixed<1024>(Integration::Trapezoid);
}

TEST(NoAlloc, MultiBandPowerAnyCount) {
    using General = MultiBandPower<512, kDynamic>;
    std::vector<float> psd(General::storage_size(72)), band(72);
    General mbp(psd, 250.0f);
    auto work = std::make_unique<General::Work>();
    const std::vector<float> x = noise(72 * 512, 4);
    // The count is taken after the buffers exist, so it covers compute, band_power and reset
    // alone, the very first compute included.
    const std::size_t before = test_allocation_count();
    for (int r = 0; r < 4; ++r) {
        mbp.compute(x.data(), *work);
        mbp.band_power({8.0f, 12.0f}, band.data());
    }
    mbp.reset();
    EXPECT_EQ(test_allocation_count(), before);
    // Channel 71 is the last one, so a positive value shows that the measured calls did real work
    // right to the end.
    EXPECT_GT(band[71], 0.0f);
}

TEST(NoAlloc, MultiBandPower) {
    auto mbp = std::make_unique<MultiBandPower<1024, 8>>(250.0f);
    auto work = std::make_unique<MultiBandPower<1024, 8>::Work>();
    const std::vector<float> x = noise(8 * 1024, 3);
    std::array<float, 8> band{};
    // One compute runs before the count is taken, so here only the later calls are held to zero
    // allocations.
    mbp->compute(x.data(), *work);
    const std::size_t before = test_allocation_count();
    for (int r = 0; r < 4; ++r) {
        mbp->compute(x.data(), *work);
        mbp->band_power({8.0f, 12.0f}, band.data());
    }
    mbp->reset();
    EXPECT_EQ(test_allocation_count(), before);
    EXPECT_GT(band[0], 0.0f);
}

}  // namespace
