/*
 * Checks the envelope follower against a recurrence written out by hand: rectify the sample,
 * choose the attack or release coefficient, then move the envelope part of the way towards the
 * rectified value. The comparisons are exact, so the reference code has to keep the same order of
 * float operations as the code it checks. Fixed channel counts are tied to the longhand form
 * first, and run-time counts are then tied to the fixed ones. The remaining tests cover in-place
 * processing, reset and heap use.
 */
#include "tessaline/src/envelope.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "tessaline/tests/alloc_count.hpp"
#include "tessaline/tests/support.hpp"

namespace {

using tessaline::EnvelopeFollower;
using tessaline::kDynamic;
using tessaline::test::bits;
using tessaline::test::fixed_groups;
using tessaline::test::group_rows;
using tessaline::test::kMontages;
using tessaline::test::with_count;
using tessaline::Rectification;
using tessaline::envelope_coefficient;

// The generator is rebuilt from the seed on each call, so equal arguments give equal samples and a
// failing index can be reproduced.
std::vector<float> noise(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    tessaline::test::Normal<float> dist(0.0f, 2.0f);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

TEST(EnvelopeCoefficient, OnePoleFromTimeConstant) {
    // 1 − e^(−2π/2.5) and 1 − e^(−2π/25), each step rounded to float
    EXPECT_EQ(envelope_coefficient(250.0f, 0.01f), 1.0f - std::exp(-6.2831855f / (250.0f * 0.01f)));
    EXPECT_NEAR(envelope_coefficient(250.0f, 0.01f), 0.9189974f, 1e-6f);
    EXPECT_NEAR(envelope_coefficient(250.0f, 0.1f), 0.2222323f, 1e-6f);
    // A zero or negative time constant means no smoothing: with k = 1 the step (r - e) * 1 + e
    // lands on the rectified input.
    EXPECT_EQ(envelope_coefficient(250.0f, 0.0f), 1.0f);
    EXPECT_EQ(envelope_coefficient(250.0f, -1.0f), 1.0f);
    // extremes stay inside [0, 1]
    EXPECT_EQ(envelope_coefficient(std::numeric_limits<float>::infinity(), 1.0f), 0.0f);
    // The product 1e-60 underflows to 0 in float, so the exponent becomes minus infinity, its
    // exponential 0 and the coefficient 1.
    EXPECT_EQ(envelope_coefficient(1e-30f, 1e-30f), 1.0f);
}

// The per-channel recurrence written out longhand for one channel.
float longhand_step(float x, float& e, float attack, float release, Rectification kind) {
    // Squared mode tracks power, so its envelope is in squared input units.
    const float r = kind == Rectification::Squared ? x * x : std::fabs(x);
    // On a tie the release coefficient is taken, which does no harm because r - e is then 0.
    const float k = r > e ? attack : release;
    // With e = 1, r = 3 and k = 0.5 this gives 2. Rewriting it as k * r + (1 - k) * e would round
    // differently and break the exact comparisons.
    e = (r - e) * k + e;
    return e;
}

template <std::size_t C>
void expect_longhand(Rectification kind) {
    const float attack = envelope_coefficient(250.0f, 0.01f);
    const float release = envelope_coefficient(250.0f, 0.1f);
    EnvelopeFollower<C> env(attack, release, kind);
    const std::size_t rows = 300;
    const std::vector<float> x = noise(rows * C, 7 + C);
    std::array<float, C> ref{}, out{};
    for (std::size_t r = 0; r < rows; ++r) {
        env.process(x.data() + r * C, out.data());
        for (std::size_t c = 0; c < C; ++c) {
            // longhand_step advances ref[c] as a side effect, so it must run exactly once per
            // sample and channel.
            ASSERT_EQ(out[c], longhand_step(x[r * C + c], ref[c], attack, release, kind)) << r << "," << c;
            // The stored state and the last output are the same number, not two separately rounded
            // ones.
            ASSERT_EQ(env.envelope()[c], out[c]);
        }
    }
}

TEST(EnvelopeFollower, MatchesLonghandRecurrence) {
    expect_longhand<1>(Rectification::Absolute);
    expect_longhand<4>(Rectification::Squared);
    expect_longhand<64>(Rectification::Absolute);
    expect_longhand<64>(Rectification::Squared);
}

TEST(EnvelopeFollower, StepAttackThenRelease) {
    const float attack = envelope_coefficient(250.0f, 0.01f);
    const float release = envelope_coefficient(250.0f, 0.1f);
    EnvelopeFollower<1> env(attack, release, Rectification::Absolute);
    float one = 1.0f, zero = 0.0f, out = 0.0f;
    env.process(&one, &out);
    // From a zero envelope the first step is (1 - 0) * attack + 0, which is the attack coefficient
    // itself.
    EXPECT_EQ(out, attack);
    for (int i = 0; i < 200; ++i) env.process(&one, &out);
    // The settled level is read back rather than taken as 1, since rounding may stop the approach
    // just short of it.
    const float top = out;
    env.process(&zero, &out);
    EXPECT_EQ(out, (0.0f - top) * release + top);
}

TEST(EnvelopeFollower, OutputMayAliasInput) {
    EnvelopeFollower<8> a(0.5f, 0.25f, Rectification::Squared), b(0.5f, 0.25f, Rectification::Squared);
    const std::vector<float> x = noise(8 * 20, 9);
    for (std::size_t r = 0; r < 20; ++r) {
        std::array<float, 8> buf{}, out{};
        // The row is copied because the in-place call overwrites it, while b still needs the
        // original samples.
        for (std::size_t c = 0; c < 8; ++c) buf[c] = x[r * 8 + c];
        a.process(buf.data(), buf.data());
        b.process(x.data() + r * 8, out.data());
        ASSERT_EQ(buf, out);
    }
    a.reset();
    for (std::size_t c = 0; c < 8; ++c) EXPECT_EQ(a.envelope()[c], 0.0f);
}

// A follower of any other count runs the same kernel over storage it is given:
// channel k is channel k of the fixed-count follower (or 64-channel group) that
// holds it, fed the same channels with the others zero, bit for bit.
TEST(EnvelopeFollower, AnyCountEqualsTheFixedCountsHoldingIt) {
    const float attack = envelope_coefficient(250.0f, 0.01f);
    const float release = envelope_coefficient(250.0f, 0.1f);
    for (const std::size_t channels : kMontages) {
        for (const Rectification kind : {Rectification::Absolute, Rectification::Squared}) {
            SCOPED_TRACE(channels);
            constexpr std::size_t kRows = 200;
            const std::vector<float> x = noise(kRows * channels, 20 + channels);
            // The state starts at 1 on purpose. The fixed followers start from zero, so a follower
            // that kept what it found in its storage would differ from the first row on.
            std::vector<float> state(channels, 1.0f), out(kRows * channels);
            EnvelopeFollower<kDynamic> env(state, attack, release, kind);
            ASSERT_EQ(env.channels(), channels);
            for (std::size_t r = 0; r < kRows; ++r) env.process(x.data() + r * channels, out.data() + r * channels);
            for (const auto& g : fixed_groups<tessaline::kEnvelopeChannels>(channels)) {
                // Turns the run-time count g.fixed into the template argument F, which the fixed
                // follower needs at compile time.
                with_count<tessaline::kEnvelopeChannels>(g.fixed, [&]<std::size_t F>() {
                    EnvelopeFollower<F> fixed(attack, release, kind);
                    const std::vector<float> in = group_rows(x, channels, g);
                    std::array<float, F> o{};
                    for (std::size_t r = 0; r < kRows; ++r) {
                        fixed.process(in.data() + r * F, o.data());
                        // Only the first g.size channels belong to this group; the rest of the F
                        // channels are zero padding and have no counterpart in out.
                        for (std::size_t k = 0; k < g.size; ++k)
                            ASSERT_EQ(bits(out[r * channels + g.first + k]), bits(o[k])) << r << "," << g.first + k;
                    }
                });
            }
            env.reset();
            for (std::size_t c = 0; c < channels; ++c) ASSERT_EQ(env.envelope()[c], 0.0f);
        }
    }
}

TEST(EnvelopeFollower, NoAllocationAtAnyCount) {
    const std::vector<float> x = noise(72 * 100, 11);
    std::vector<float> state(72), out(72);
    EnvelopeFollower<kDynamic> env(state, 0.9f, 0.2f, Rectification::Squared);
    // Read after the vectors and the follower exist, so only process and reset are measured.
    const std::size_t before = test_allocation_count();
    float sink = 0.0f;
    for (std::size_t r = 0; r < 100; ++r) {
        env.process(x.data() + r * 72, out.data());
        // Reading a different channel each row makes the result depend on the processing; squared
        // envelopes cannot be negative, so terms cannot cancel.
        sink += out[r % 72];
    }
    env.reset();
    EXPECT_EQ(test_allocation_count(), before);
    EXPECT_GT(sink, 0.0f);
}

TEST(EnvelopeFollower, NoAllocation) {
    const std::vector<float> x = noise(64 * 100, 10);
    std::array<float, 64> out{};
    // Here the count is read before construction, so building a fixed follower must not allocate
    // either.
    const std::size_t before = test_allocation_count();
    EnvelopeFollower<64> env(0.9f, 0.2f, Rectification::Absolute);
    float sink = 0.0f;
    for (std::size_t r = 0; r < 100; ++r) {
        env.process(x.data() + r * 64, out.data());
        sink += out[r % 64];
    }
    env.reset();
    EXPECT_EQ(test_allocation_count(), before);
    EXPECT_GT(sink, 0.0f);
}

}  // namespace
