/*
 * Checks a continuous wavelet transform over fixed-size blocks against a direct evaluation of its
 * formula, with exact equality. expect_longhand builds a transform, copies noise into the
 * workspace's signal, runs it for magnitude and for power, and compares each output with longhand,
 * which reads the scales from the same object. Other tests pin down the scale spacing, the
 * half-widths, the range checks and the absence of allocation.
 */
#include "tessaline/src/wavelet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "tessaline/src/fpenv.hpp"
#include "tessaline/tests/alloc_count.hpp"
#include "tessaline/tests/support.hpp"

namespace {

using tessaline::Cwt;
using tessaline::CwtError;
using tessaline::CwtOutput;
using tessaline::CwtWorkspace;

std::vector<float> noise(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    tessaline::test::Normal<float> dist(0.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

// The transform as its formula reads: every term evaluates its own exponential,
// cosine and sine, and each output sums n in increasing order. The library
// computes the taps once per offset and runs offsets over all outputs at once;
// the results must be identical bit for bit.
template <std::size_t N, std::size_t S>
std::vector<float> longhand(const Cwt<N, S>& cwt, const std::vector<float>& x, CwtOutput kind) {
    // Lives to the end of the function so that all terms are computed under one floating-point
    // mode.
    tessaline::FlushSubnormals guard;
    std::vector<float> out(S * N);
    const float fs = cwt.sample_rate();
    const float w0 = cwt.omega0();
    const float inv_fs = 1.0f / fs;
    for (std::size_t i = 0; i < S; ++i) {
        const float s = cwt.scales()[i];
        // Half the width of the window in samples. For omega0 = 6, a frequency of 30 and fs = 250,
        // the scale is about 0.03183, p about 31.8 and j 31.
        const float p = (4.000344753265380859375f * s) * fs;
        std::uint64_t j = 0;  // saturating truncation
        // Converting a float of 2^64 or more to a 64-bit integer is undefined, so such values take
        // the maximum. Anything not above 0, NaN included, leaves j at 0, which then becomes 1.
        if (p >= 18446744073709551616.0f) j = std::numeric_limits<std::uint64_t>::max();
        else if (p > 0.0f) j = static_cast<std::uint64_t>(p);
        if (j == 0) j = 1;
        for (std::size_t k = 0; k < N; ++k) {
            // Both ends are clamped to the block without wrapping: k - j is taken only when k >=
            // j, and k + j only when j is below N, since a saturated j could overflow. N = 64, j =
            // 31, k = 10 gives n from 0 to 41.
            const std::size_t lo = k >= j ? k - j : 0;
            const std::size_t hi = j >= N ? N - 1 : std::min<std::size_t>(k + j, N - 1);
            float re = 0.0f, im = 0.0f;
            for (std::size_t n = lo; n <= hi; ++n) {
                // The grouping of these operations is part of the reference; regrouping them can
                // change the last bit and break the exact comparison.
                const float t = ((static_cast<float>(n) - static_cast<float>(k)) * inv_fs) / s;
                const float g = std::exp((t * -0.5f) * t);
                const float c = std::cos(t * w0);
                const float d = std::sin(t * w0);
                const float h = 1.0f / std::sqrt(s);
                re = re + (c * (g * h)) * x[n];
                im = im - (d * (g * h)) * x[n];
            }
            const float pw = im * im + re * re;
            out[i * N + k] = kind == CwtOutput::Power ? pw : std::sqrt(pw);
        }
    }
    return out;
}

template <std::size_t N, std::size_t S>
void expect_longhand(float fs, float fmin, float fmax, float omega0, std::uint64_t seed) {
    const Cwt<N, S> cwt(fs, fmin, fmax, omega0);
    auto work = std::make_unique<CwtWorkspace<N>>();
    const std::vector<float> x = noise(N, seed);
    // Copied once and used for both kinds, so transform has to leave the signal as it found it.
    std::copy(x.begin(), x.end(), work->signal.begin());
    for (CwtOutput kind : {CwtOutput::Magnitude, CwtOutput::Power}) {
        std::vector<float> out(S * N);
        cwt.transform(*work, out.data(), kind);
        const std::vector<float> ref = longhand(cwt, x, kind);
        for (std::size_t e = 0; e < S * N; ++e) ASSERT_EQ(out[e], ref[e]) << "scale " << e / N << " k " << e % N;
    }
}

TEST(Cwt, MatchesPerTermFormulaBitForBit) {
    expect_longhand<256, 8>(250.0f, 8.0f, 30.0f, 6.0f, 1);
    expect_longhand<64, 4>(1000.0f, 40.0f, 500.0f, 5.0f, 2);
    // wide wavelets: the low scales reach past the whole block (saturated half-width)
    expect_longhand<64, 16>(250.0f, 0.5f, 100.0f, 6.0f, 3);
    expect_longhand<128, 32>(100.0f, 1.0f, 50.0f, 12.0f, 4);
}

TEST(Cwt, ScalesFrequenciesAndHalfWidths) {
    const Cwt<256, 8> cwt(250.0f, 8.0f, 30.0f, 6.0f);
    // Frequencies fall by a constant factor, (30 / 8)^(1/7) or about 1.208, and the half-widths
    // grow to match: the last scale, 0.1194, gives about 119.4 samples, truncated to 119.
    const std::array<float, 8> expected_freq{30.0f, 24.84f, 20.56f, 17.03f, 14.10f, 11.67f, 9.66f, 8.0f};
    const std::array<std::size_t, 8> expected_j{31, 38, 46, 56, 67, 81, 98, 119};
    std::array<float, 8> freq{};
    cwt.frequencies(freq.data());
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_NEAR(freq[i], expected_freq[i], 0.01f);
        EXPECT_EQ(cwt.half_width(i), expected_j[i]);
        if (i > 0) {
            EXPECT_NEAR(std::log(cwt.scales()[i] / cwt.scales()[i - 1]), std::log(30.0 / 8.0) / 7, 1e-5);
        }
    }
    EXPECT_NEAR(cwt.scales()[0], 0.0318f, 0.0001f);
    EXPECT_NEAR(cwt.scales()[7], 0.1194f, 0.0001f);
    // Compared exactly, so the rounding of the trip through log and exp is checked too.
    EXPECT_EQ(cwt.scales()[0], std::exp(std::log(6.0f / (30.0f * 6.2831855f))));
}

TEST(Cwt, HalfWidthIsAtLeastOneAndSaturates) {
    // 4 · scale · fs below 1 truncates to 0 and becomes 1
    const Cwt<64, 4> narrow(1000.0f, 400.0f, 500.0f, 0.5f);
    // The scale is about 0.000159, which puts the product near 0.64.
    EXPECT_EQ(narrow.half_width(0), 1u);
    const Cwt<64, 4> wide(250.0f, 0.01f, 100.0f, 6.0f);
    // The lowest frequency asks for roughly 95,000 samples, but the half-width stops at the block
    // length.
    EXPECT_EQ(wide.half_width(3), 64u);
}

TEST(Cwt, RangeChecksRefuseNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(tessaline::cwt_range_error(250.0f, 8.0f, 30.0f), CwtError::None);
    EXPECT_EQ(tessaline::cwt_range_error(250.0f, 8.0f, 125.0f), CwtError::None);
    EXPECT_EQ(tessaline::cwt_range_error(250.0f, 0.0f, 30.0f), CwtError::MinFreqNotPositive);
    // NaN fails every ordered comparison, so a check has to ask whether a value is good, not
    // whether it is bad. A NaN or negative rate is reported through the check against half the
    // rate.
    EXPECT_EQ(tessaline::cwt_range_error(250.0f, nan, 30.0f), CwtError::MinFreqNotPositive);
    EXPECT_EQ(tessaline::cwt_range_error(250.0f, 30.0f, 30.0f), CwtError::MaxFreqNotAboveMin);
    EXPECT_EQ(tessaline::cwt_range_error(250.0f, 8.0f, nan), CwtError::MaxFreqNotAboveMin);
    EXPECT_EQ(tessaline::cwt_range_error(250.0f, 8.0f, 126.0f), CwtError::MaxFreqAboveNyquist);
    EXPECT_EQ(tessaline::cwt_range_error(nan, 8.0f, 30.0f), CwtError::MaxFreqAboveNyquist);
    EXPECT_EQ(tessaline::cwt_range_error(-250.0f, 8.0f, 30.0f), CwtError::MaxFreqAboveNyquist);
}

TEST(Cwt, NoAllocation) {
    auto work = std::make_unique<CwtWorkspace<1024>>();
    std::vector<float> out(32 * 1024);
    const std::vector<float> x = noise(1024, 5);
    std::copy(x.begin(), x.end(), work->signal.begin());
    const std::size_t before = test_allocation_count();
    const Cwt<1024, 32> cwt(250.0f, 1.0f, 100.0f, 6.0f);
    cwt.transform(*work, out.data(), CwtOutput::Power);
    std::array<float, 32> freq{};
    cwt.frequencies(freq.data());
    EXPECT_EQ(test_allocation_count(), before);
    // A positive power in mid-block at scale index 5 shows that the counted run really wrote
    // output.
    EXPECT_GT(out[5 * 1024 + 512], 0.0f);
}

}  // namespace
