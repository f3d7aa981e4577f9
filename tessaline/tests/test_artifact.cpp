/*
 * Checks two per-channel artifact detectors: one flags a sample by its amplitude and its jump from
 * the previous sample, the other by its distance from a running mean in standard deviations. Short
 * hand-worked sequences pin the limits, calibration, freezing and reset. Longer seeded random
 * streams then compare implementations with each other: each instruction set against the base one,
 * kDynamic variants on caller storage against fixed counts, and the z-score flags against a plain
 * double-precision reference. Detector and reference must receive the same samples in the same
 * order, since both carry their statistics from step to step. The last test checks that the
 * detectors do not allocate.
 */
#include "tessaline/src/artifact.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "tessaline/tests/alloc_count.hpp"
#include "tessaline/tests/support.hpp"

namespace {

using tessaline::ArtifactDetector;
using tessaline::kDynamic;
using tessaline::ZscoreArtifact;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Amplitude limit 100, jump limit 50, both strict. 140 exceeds the amplitude limit; 100 sits on it
// and is only 40 away from 140, so it passes; the first 40 is flagged for its jump of 60. The NaN
// is not flagged, and neither is the 40 after it, which has no finite neighbour to jump from.
TEST(ArtifactDetector, WorkedSequence) {
    ArtifactDetector<1> det(100.0f, 50.0f);
    const float in[] = {80, 140, 100, 40, 40, kNaN, 40};
    const bool want[] = {false, true, false, true, false, false, false};
    for (int t = 0; t < 7; ++t) {
        // Starts as the opposite of the expected answer, so a detect that failed to write the flag
        // would be noticed.
        bool flag = !want[t];
        EXPECT_EQ(det.detect(&in[t], &flag), want[t] ? 1u : 0u) << t;
        EXPECT_EQ(flag, want[t]) << t;
    }
    det.reset();
    EXPECT_FALSE(det.has_previous());
    bool flag;
    const float quiet = 0.0f;
    det.detect(&quiet, &flag);
    EXPECT_FALSE(flag);  // no gradient test on the first sample after reset
}

// An infinite limit switches its test off, because no value is strictly greater than infinity. The
// first detector sees jumps of up to 198 with amplitudes below 100; the second sees infinite
// amplitudes that stay put between calls.
TEST(ArtifactDetector, DisabledLimitsNeverFire) {
    ArtifactDetector<4> amplitude_only(100.0f, kInf), gradient_only(kInf, 50.0f);
    const std::array<std::array<float, 4>, 3> rows{{{0, 0, 0, 0}, {90, -90, 99, -99}, {-90, 90, -99, 99}}};
    std::array<bool, 4> flags;
    for (const auto& r : rows) EXPECT_EQ(amplitude_only.detect(r.data(), flags.data()), 0u);
    const std::array<float, 4> big{1e30f, -1e30f, kInf, -kInf};
    EXPECT_EQ(gradient_only.detect(big.data(), flags.data()), 0u);
    EXPECT_EQ(gradient_only.detect(big.data(), flags.data()), 0u);  // inf - inf is NaN: not a jump
}

TEST(ArtifactDetector, DynamicMatchesFixed) {
    std::mt19937 rng(5);
    tessaline::test::Normal<float> noise(0.0f, 2.0f);
    ArtifactDetector<8> fixed(3.0f, 2.5f);
    // The kDynamic detector works on this vector and takes its channel count from the size. The
    // fill of 7 is deliberate: if it were taken for a real previous sample, the first row would
    // show jumps beyond 2.5 that the fixed variant does not have.
    std::vector<float> previous(8, 7.0f);
    ArtifactDetector<kDynamic> dyn(previous, 3.0f, 2.5f);
    ASSERT_EQ(dyn.channels(), 8u);
    for (int t = 0; t < 500; ++t) {
        std::array<float, 8> x;
        for (float& v : x) v = noise(rng);
        // A NaN now and then, in a channel that varies with t, so that both variants also have to
        // agree on the sample following one.
        if (t % 50 == 3) x[t % 8] = kNaN;
        std::array<bool, 8> a, b;
        ASSERT_EQ(fixed.detect(x.data(), a.data()), dyn.detect(x.data(), b.data()));
        ASSERT_EQ(a, b) << t;
    }
}

// The samples 1, 2, 3 give mean 2 and variance (1 + 0 + 1) / 2 = 1, so z is simply x - 2. With a
// limit of 3, the value 5 lies on it and passes, while 6 gives z = 4 and is flagged.
TEST(ZscoreArtifact, WorkedCase) {
    ZscoreArtifact<1> det(3.0f, 3);
    for (float v : {1.0f, 2.0f}) det.update(&v);
    EXPECT_TRUE(det.calibrating());
    double z = -1.0;
    const float probe = 9.0f;
    EXPECT_FALSE(det.zscore(&probe, &z));
    // During calibration zscore returns false and leaves the output as it was, hence the -1 put
    // there beforehand.
    EXPECT_EQ(z, -1.0);
    const float three = 3.0f;
    det.update(&three);
    EXPECT_FALSE(det.calibrating());
    const float two = 2.0f, four = 4.0f, five = 5.0f, six = 6.0f;
    ASSERT_TRUE(det.zscore(&two, &z));
    EXPECT_EQ(z, 0.0);
    det.zscore(&four, &z);
    EXPECT_EQ(z, 2.0);
    bool flag = true;
    EXPECT_EQ(det.detect(&five, &flag), 0u);
    EXPECT_FALSE(flag);
    EXPECT_EQ(det.detect(&six, &flag), 1u);
    EXPECT_TRUE(flag);
}

// A non-finite sample still raises the count but enters as the current mean, so it adds nothing to
// the sum of squares. Channel 0 sees 1, 3, NaN: the mean stays 2, while the divisor grows from 1
// to 2 and sd falls from sqrt(2) to 1.
TEST(ZscoreArtifact, NonFiniteSampleLeavesStatistics) {
    ZscoreArtifact<4> det(2.0f, 2);
    const std::array<std::array<float, 4>, 3> rows{{{1, 2, 3, 4}, {3, 2, 5, 0}, {kNaN, kInf, -kInf, 2}}};
    for (const auto& r : rows) det.update(r.data());
    EXPECT_EQ(det.count(), 3u);
    std::array<double, 4> mean, sd;
    det.mean(mean.data());
    det.std_dev(sd.data());
    EXPECT_EQ(mean[0], 2.0);
    EXPECT_EQ(mean[1], 2.0);
    EXPECT_EQ(mean[2], 4.0);
    EXPECT_EQ(sd[0], 1.0);  // m2 = 2, count - 1 = 2
    EXPECT_EQ(sd[1], 0.0);
    for (double v : sd) EXPECT_TRUE(std::isfinite(v));
}

// Every vector width gives the baseline's bits, non-finite samples and a channel
// count with a narrower tail included.
template <std::size_t N>
void check_update_paths(tessaline::Isa isa) {
    SCOPED_TRACE(tessaline::test::isa_name(isa));
    ZscoreArtifact<N> vec(3.0f, 10), base(3.0f, 10);
    std::mt19937 gen(N);
    tessaline::test::Normal<float> dist(0.0f, 50.0f);
    std::array<float, N> x;
    std::array<bool, N> fv, fb;
    for (int step = 0; step < 2000; ++step) {
        for (std::size_t k = 0; k < N; ++k) {
            const int pick = static_cast<int>(gen() % 200);
            // Out of 200 draws, on average one each is NaN, +inf, -inf and a subnormal float; the
            // rest are normal. The row is built once and handed to both detectors, so they cannot
            // drift apart through the generator.
            x[k] = pick == 0 ? kNaN : pick == 1 ? kInf : pick == 2 ? -kInf : pick == 3 ? 1e-40f : dist(gen);
        }
        std::size_t nv, nb;
        {
            // The limit holds for its enclosing block, so each detector keeps to its own
            // instruction set although the two alternate step by step.
            tessaline::IsaLimit limit(isa);
            nv = vec.update_and_detect(x.data(), fv.data());
        }
        {
            tessaline::IsaLimit limit(tessaline::Isa::base);
            nb = base.update_and_detect(x.data(), fb.data());
        }
        EXPECT_EQ(nv, nb);
        ASSERT_EQ(fv, fb) << "step " << step;
    }
    std::array<double, N> mv, mb, sv, sb;
    vec.mean(mv.data());
    base.mean(mb.data());
    vec.std_dev(sv.data());
    base.std_dev(sb.data());
    for (std::size_t k = 0; k < N; ++k) {
        // Compared as integers because == would accept -0 for +0 and reject equal NaNs. After 2000
        // updates, a rounding difference in one step could still show here even if it never
        // changed a flag.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(mv[k]), std::bit_cast<std::uint64_t>(mb[k])) << k;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(sv[k]), std::bit_cast<std::uint64_t>(sb[k])) << k;
    }
}

TEST(ZscoreArtifact, VectorAndBaselineUpdatesAgree) {
    for (const tessaline::Isa isa : tessaline::test::cpu_isas()) {
        check_update_paths<1>(isa);
        check_update_paths<4>(isa);
        check_update_paths<7>(isa);
        check_update_paths<8>(isa);
        check_update_paths<64>(isa);
    }
}

// 1 and 3 give mean 2 and variance (1 + 1) / 1 = 2. The 100 sent while frozen must leave no trace,
// a second freeze must change nothing, and after unfreeze the same value counts as the third
// sample.
TEST(ZscoreArtifact, FreezeCapturesAndIgnoresUpdates) {
    ZscoreArtifact<1> det(1.0f, 0);
    for (float v : {1.0f, 3.0f}) det.update(&v);
    det.freeze();
    const float far = 100.0f;
    det.update(&far);
    EXPECT_EQ(det.count(), 2u);
    det.freeze();
    double m, s;
    det.mean(&m);
    det.std_dev(&s);
    EXPECT_EQ(m, 2.0);
    EXPECT_EQ(s, std::sqrt(2.0));
    det.unfreeze();
    det.update(&far);
    EXPECT_EQ(det.count(), 3u);
    det.reset();
    EXPECT_FALSE(det.frozen());
    EXPECT_EQ(det.count(), 0u);
}

// A ZscoreArtifact of `channels` channels on storage of its own (the fixed
// variants ignore the count).
template <std::size_t N>
struct ZscoreOwner {
    ZscoreArtifact<N> det;
    ZscoreOwner(std::size_t, float t, std::uint64_t min_samples) : det(t, min_samples) {}
};
template <>
struct ZscoreOwner<kDynamic> {
    // Must stay declared before det: members are initialised in declaration order, and det is
    // constructed on this storage.
    std::vector<double> storage;
    ZscoreArtifact<kDynamic> det;
    ZscoreOwner(std::size_t channels, float t, std::uint64_t min_samples)
        : storage(ZscoreArtifact<kDynamic>::kDoubles * channels), det(storage, t, min_samples) {}
};

// The flag decided on squares (with the exact quotient near the limit) against
// the quotient as written, per channel in double: samples placed on the limit
// to the last float, constant, tiny and huge channels, non-finite samples,
// running and frozen statistics, odd thresholds.
template <std::size_t N>
void check_flags_match_quotient(std::size_t channels) {
    // The reference: a running mean and sum of squared deviations per channel, updated one sample
    // at a time with no vector code or shortcuts.
    struct Plain {
        std::vector<double> mean, m2;
        std::uint64_t n = 0;
        explicit Plain(std::size_t c) : mean(c), m2(c) {}
        void update(const float* x) {
            n = n + 1;
            for (std::size_t k = 0; k < mean.size(); ++k) {
                // Replacing a non-finite value by the mean makes delta zero, so mean and m2 keep
                // their values while n still advances.
                const double v = std::isfinite(x[k]) ? static_cast<double>(x[k]) : mean[k];
                const double delta = v - mean[k];
                mean[k] = mean[k] + delta / static_cast<double>(n);
                // One factor uses the new mean and delta uses the old one, so the order of these
                // lines matters. With mean 1 after one sample, v = 3 gives delta 2, mean 2 and m2
                // = (3 - 2) * 2 = 2.
                m2[k] = m2[k] + (v - mean[k]) * delta;
            }
        }
        double sigma(std::size_t k) const {
            return std::sqrt(n >= 2 ? m2[k] / static_cast<double>(n - 1) : 0.0);
        }
    };
    const auto flag = [](float t, double mu, double sigma, float x) {
        const double z = (static_cast<double>(x) - mu) / sigma;
        // Sigma must be positive, so a constant channel is never flagged, whatever its sample. A
        // NaN on either side makes the comparison false, and a limit of -1 flags every non-NaN
        // sample of a channel with finite mean and positive sigma.
        return sigma > 0.0 && static_cast<double>(t) < std::fabs(z);
    };
    const float scale[8] = {1.0f, 1e-30f, 1e30f, 1.0f, 3.0f, 1e-3f, 1.0f, 1e6f};
    for (const tessaline::Isa isa : tessaline::test::cpu_isas())
    for (const float t : {3.0f, 1.5f, 1e-20f, 0.0f, -1.0f, kInf, kNaN}) {
        SCOPED_TRACE(t);
        SCOPED_TRACE(tessaline::test::isa_name(isa));
        tessaline::IsaLimit limit(isa);
        tessaline::FlushSubnormals guard;  // the reference sees what the core sees
        ZscoreOwner<N> owner(channels, t, 2);
        ZscoreArtifact<N>& det = owner.det;
        Plain plain(channels);
        std::mt19937 rng(7);
        tessaline::test::Normal<float> noise(0.0f, 1.0f);
        tessaline::test::UniformInt<int> pick(0, 19);
        std::vector<float> x(channels);
        // A plain bool array, since std::vector<bool> packs its elements and cannot supply the
        // bool pointer that detect writes through.
        const std::unique_ptr<bool[]> got = std::make_unique<bool[]>(channels);
        std::size_t near = 0, flagged = 0;
        for (int step = 0; step < 3000; ++step) {
            // From step 2000 the reference is no longer updated either, so its values remain those
            // the detector captured.
            const bool frozen = step >= 2000;
            if (step == 2000) det.freeze();
            for (std::size_t k = 0; k < channels; ++k) {
                const int kind = pick(rng);
                // Taken before this step's update. In the frozen phase these are exactly the
                // statistics the sample is judged by, which makes the placement on the limit
                // sharpest there.
                const double mu = plain.mean[k], sigma = plain.sigma(k);
                if (k % 8 == 6) {
                    x[k] = 5.0f;  // constant: sigma stays 0
                } else if (kind < 6 && std::isfinite(t)) {
                    // on the limit, to a float either side
                    float at = static_cast<float>(mu + (kind % 2 ? 1.0 : -1.0) * static_cast<double>(t) * sigma);
                    // Odd kinds lie above the mean and even ones below; kind / 2 moves the sample
                    // 0, 1 or 2 floats further in that direction. Kind 5, for example, is mean + t
                    // * sigma rounded to float, then two floats up.
                    for (int u = kind / 2; u > 0; --u) at = std::nextafter(at, kind % 2 ? kInf : -kInf);
                    x[k] = at;
                    ++near;
                } else if (kind == 6 || kind == 7) {
                    x[k] = kind == 6 ? kInf : kNaN;
                } else {
                    x[k] = noise(rng) * scale[k % 8];
                }
            }
            std::size_t count;
            if (frozen) {
                count = det.detect(x.data(), got.get());
            } else if (step % 2) {
                // The combined call must judge the sample by statistics that already include it,
                // just as the separate update and detect on even steps do. The reference is
                // therefore updated before its flags are computed.
                count = det.update_and_detect(x.data(), got.get());
                plain.update(x.data());
            } else {
                det.update(x.data());
                plain.update(x.data());
                count = det.detect(x.data(), got.get());
            }
            std::size_t want_count = 0;
            for (std::size_t k = 0; k < channels; ++k) {
                // The 2 matches the minimum sample count given to the owner; before that the
                // detector is calibrating and flags nothing.
                const bool want = plain.n >= 2 && flag(t, plain.mean[k], plain.sigma(k), x[k]);
                ASSERT_EQ(got[k], want) << "step " << step << " channel " << k << " x " << x[k];
                want_count += want;
            }
            ASSERT_EQ(count, want_count) << step;
            flagged += count;
        }
        // Makes sure the run really tested the limit: with 3 channels about 3000 * 3 * 6 / 20 =
        // 2700 samples are placed near it. Zero, negative and non-finite limits are left out.
        if (t > 0.0f && std::isfinite(t)) {
            EXPECT_GT(near, 1000u);
            EXPECT_GT(flagged, 100u);
        }
    }
}

TEST(ZscoreArtifact, FlagsMatchQuotientAsWritten) { check_flags_match_quotient<8>(8); }

// Counts without a fixed variant, beyond one group of 64 channels included.
TEST(ZscoreArtifact, DynamicFlagsMatchQuotientAsWritten) {
    for (const std::size_t channels : {3u, 22u, 136u}) {
        SCOPED_TRACE(channels);
        check_flags_match_quotient<kDynamic>(channels);
    }
}

// The same stream through a fixed variant and a kDynamic one of the same count,
// on the vector and the baseline path: every answer the same bits.
template <std::size_t N>
void check_dynamic_matches_fixed() {
    for (const tessaline::Isa isa : tessaline::test::cpu_isas()) {
        SCOPED_TRACE(tessaline::test::isa_name(isa));
        tessaline::IsaLimit limit(isa);
        ZscoreArtifact<N> fixed(2.0f, 5);
        ZscoreOwner<kDynamic> owner(N, 2.0f, 5);
        ZscoreArtifact<kDynamic>& dyn = owner.det;
        ASSERT_EQ(dyn.channels(), N);
        std::mt19937 gen(N);
        tessaline::test::Normal<float> dist(0.0f, 3.0f);
        std::array<float, N> x;
        std::array<bool, N> ff, fd;
        std::array<double, N> zf{}, zd{}, mf, md, sf, sd;
        for (int step = 0; step < 600; ++step) {
            // Steps 300 to 399 run on frozen statistics, 400 resumes them, and 500 starts a second
            // calibration. Both detectors must switch before the step's sample is fed.
            if (step == 300) fixed.freeze(), dyn.freeze();
            if (step == 400) fixed.unfreeze(), dyn.unfreeze();
            if (step == 500) fixed.reset(), dyn.reset();
            for (std::size_t k = 0; k < N; ++k) x[k] = gen() % 100 == 0 ? kNaN : dist(gen);
            ASSERT_EQ(fixed.update_and_detect(x.data(), ff.data()), dyn.update_and_detect(x.data(), fd.data()));
            ASSERT_EQ(ff, fd) << step;
            const bool scored = fixed.zscore(x.data(), zf.data());
            ASSERT_EQ(scored, dyn.zscore(x.data(), zd.data()));
            fixed.mean(mf.data());
            dyn.mean(md.data());
            fixed.std_dev(sf.data());
            dyn.std_dev(sd.data());
            for (std::size_t k = 0; k < N; ++k) {
                // With a minimum of 5 samples there is no score on steps 0 to 3, nor on the first
                // four after the reset; the z buffers hold nothing new then.
                if (scored) {
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(zf[k]), std::bit_cast<std::uint64_t>(zd[k])) << step;
                }
                ASSERT_EQ(std::bit_cast<std::uint64_t>(mf[k]), std::bit_cast<std::uint64_t>(md[k])) << step;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(sf[k]), std::bit_cast<std::uint64_t>(sd[k])) << step;
            }
            ASSERT_EQ(fixed.count(), dyn.count());
        }
    }
}

TEST(ZscoreArtifact, DynamicMatchesFixed) {
    check_dynamic_matches_fixed<1>();
    check_dynamic_matches_fixed<8>();
    check_dynamic_matches_fixed<64>();
    check_dynamic_matches_fixed<70>();  // beyond one group of 64, with a scalar tail
}

// z exactly on the limit is not flagged, the next float beyond it is: mean 2
// and sigma 1 from 1, 2, 3, running and frozen.
TEST(ZscoreArtifact, LimitItselfIsNotFlagged) {
    // These limits make 2 + t and 2 - t exact floats, such as 3.5 and 0.5 for 1.5, so z equals t
    // without rounding. Channels 0 and 2 sit on the limit; 1 and 3 are one float outside it.
    for (const float t : {1.5f, 3.0f, 0.25f}) {
        for (const bool frozen : {false, true}) {
            ZscoreArtifact<4> det(t, 3);
            for (const float v : {1.0f, 2.0f, 3.0f}) {
                const std::array<float, 4> row{v, v, v, v};
                det.update(row.data());
            }
            if (frozen) det.freeze();
            const float up = 2.0f + t, down = 2.0f - t;
            const std::array<float, 4> x{up, std::nextafter(up, kInf), down, std::nextafter(down, -kInf)};
            std::array<bool, 4> got;
            EXPECT_EQ(det.detect(x.data(), got.data()), 2u) << t << " " << frozen;
            EXPECT_EQ(got, (std::array<bool, 4>{false, true, false, true})) << t << " " << frozen;
        }
    }
}

TEST(NoAlloc, Artifact64AndDynamic) {
    std::vector<float> previous(37);
    std::vector<double> zscore_storage(ZscoreArtifact<kDynamic>::kDoubles * 37);
    std::array<float, 64> x{};
    std::array<bool, 64> flags{};
    // Read after the caller's buffers exist but before the detectors do, so their constructors are
    // covered as well as their calls.
    const std::size_t before = test_allocation_count();
    ArtifactDetector<64> fixed(2.0f, 1.0f);
    ArtifactDetector<kDynamic> dyn(previous, 2.0f, 1.0f);
    ZscoreArtifact<64> z(2.0f, 10);
    ZscoreArtifact<kDynamic> zd(zscore_storage, 2.0f, 10);
    std::array<double, 64> scores{};
    std::size_t flagged = 0;
    for (std::size_t t = 0; t < 256; ++t) {
        // A sine of amplitude 4 passes the amplitude limit of 2 regularly, so the flagging path
        // runs too. The kDynamic detectors have 37 channels and use just the front of these
        // 64-entry arrays.
        for (std::size_t k = 0; k < 64; ++k) x[k] = std::sin(static_cast<float>(t * 3 + k)) * 4.0f;
        flagged += fixed.detect(x.data(), flags.data()) + dyn.detect(x.data(), flags.data());
        z.update(x.data());
        flagged += z.detect(x.data(), flags.data());
        z.zscore(x.data(), scores.data());
        flagged += zd.update_and_detect(x.data(), flags.data());
        zd.zscore(x.data(), scores.data());
        zd.mean(scores.data());
        zd.std_dev(scores.data());
    }
    z.freeze();
    z.reset();
    zd.freeze();
    zd.unfreeze();
    zd.reset();
    fixed.reset();
    EXPECT_EQ(test_allocation_count(), before);
    // Shows that the loop did flag samples, so the unchanged count was not measured on idle
    // detectors.
    EXPECT_GT(flagged, 0u);
}

}  // namespace
