/*
 * Feeds rows of samples to the streaming threshold, zero-crossing and adaptive detectors and
 * compares the results with plain per-channel loops. A seeded recording passes row by row through
 * a runner, which flattens the detector output into a list that must equal the one built by the
 * matching reference. Detectors carry state from row to row, so rows must arrive in order, and the
 * split tests require a copied detector to continue where its source stopped. Run-time sized
 * detectors work on storage supplied by the caller and must agree with the fixed ones or the
 * references. The closing tests count allocations while a detector runs.
 */
#include "tessaline/src/detector.hpp"

#include <gtest/gtest.h>

#include "tessaline/tests/alloc_count.hpp"
#include "tessaline/tests/support.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using tessaline::test::for_each_count;
using tessaline::test::bits;

using tessaline::CrossingDirection;
using tessaline::DetectorEvent;
using tessaline::kDynamic;
using tessaline::ThresholdDetector;
using tessaline::ZeroCrossingDetector;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// (sample index, channel, amplitude bits): bitwise so that "identical" means identical.
using Event = std::tuple<std::size_t, std::uint32_t, std::uint32_t>;

// Row-major rows x cols of unit noise with a sprinkling of NaN and exact zeros.
std::vector<float> recording(std::size_t rows, std::size_t cols, std::uint32_t seed) {
    std::mt19937 rng(seed);
    tessaline::test::Normal<float> noise(0.0f, 1.0f);
    tessaline::test::UniformInt<int> pick(0, 199);
    std::vector<float> x(rows * cols);
    for (float& v : x) {
        // A pick of 0 gives NaN and 1 gives an exact zero. Noise is drawn only for the other
        // picks, from the same generator, so changing these cases shifts every value that follows.
        const int p = pick(rng);
        v = p == 0 ? kNaN : p == 1 ? 0.0f : noise(rng);
    }
    return x;
}

// Feeds rows row_begin to row_end - 1 one at a time. The recorded index is the absolute row, not
// the offset into the piece, so the lists of consecutive pieces can be joined and compared with
// the list of a whole run.
template <std::size_t N>
std::vector<Event> run_threshold(ThresholdDetector<N>& det, const float* x, std::size_t row_begin,
                                 std::size_t row_end, std::size_t cols) {
    std::vector<Event> events;
    // One slot per channel is enough because a channel yields at most one event per row.
    std::vector<DetectorEvent> out(cols);
    for (std::size_t r = row_begin; r < row_end; ++r) {
        const std::size_t n = det.process_sample_all(x + r * cols, out.data());
        EXPECT_LE(n, cols);
        for (std::size_t e = 0; e < n; ++e) events.emplace_back(r, out[e].channel, bits(out[e].amplitude));
    }
    return events;
}

// One channel at a time, the obvious way; events then ordered by (sample, channel).
std::vector<Event> naive_threshold(const std::vector<float>& x, std::size_t cols, float threshold,
                                   std::uint32_t refractory) {
    const std::size_t rows = x.size() / cols;
    std::vector<std::vector<bool>> fired(rows, std::vector<bool>(cols, false));
    for (std::size_t c = 0; c < cols; ++c) {
        std::uint32_t hold = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            // A held sample is used up without being compared. With refractory 2, an event at row
            // 0 skips rows 1 and 2, and row 3 can fire again. NaN fails the comparison below, so
            // it never fires, yet it still counts the hold-off down.
            if (hold > 0) {
                --hold;
            } else if (std::fabs(x[r * cols + c]) > threshold) {
                fired[r][c] = true;
                hold = refractory;
            }
        }
    }
    // The flags were filled column by column. This second pass reads them row by row, which gives
    // the order in which the detector emits events: by sample, then by ascending channel.
    std::vector<Event> events;
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            if (fired[r][c]) events.emplace_back(r, static_cast<std::uint32_t>(c), bits(x[r * cols + c]));
    return events;
}

TEST(ThresholdDetector, SingleChannelCases) {
    struct Case {
        const char* name;
        float threshold;
        std::uint32_t refractory;
        std::vector<float> samples;
        std::vector<std::pair<std::size_t, float>> events;  // (sample index, amplitude)
    };
    // In the first case sample 0 fires and sets the hold-off to 2, samples 1 and 2 use it up,
    // sample 3 fires and sample 4 is held again. In the negative case -5 fires, the hold-off of 1
    // swallows the 5, 1 is too small, and -3.5 fires on its magnitude but is reported with its
    // sign.
    const Case cases[] = {
        {"hold-off skips two samples", 3.0f, 2, {4, 4, 4, 4, 4}, {{0, 4.0f}, {3, 4.0f}}},
        {"no hold-off", 3.0f, 0, {4, 4, 2, 4}, {{0, 4.0f}, {1, 4.0f}, {3, 4.0f}}},
        {"equal to threshold is not an event", 3.0f, 0, {3, -3, 3.0001f}, {{2, 3.0001f}}},
        {"negative amplitude reported signed", 3.0f, 1, {-5, 5, 1, -3.5f}, {{0, -5.0f}, {3, -3.5f}}},
        // NaN at 1 and 2 still count the hold-off down, so 4 can fire; NaN at 3 is armed and stays quiet.
        {"NaN never fires but counts down", 3.0f, 2, {5, kNaN, kNaN, kNaN, 5}, {{0, 5.0f}, {4, 5.0f}}},
        {"infinity fires", 3.0f, 0, {-kInf, 1}, {{0, -kInf}}},
        {"below threshold never fires", 10.0f, 0, {9.9f, -9.9f, 0, 0}, {}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new detector for each case, so no hold-off leaks from one case into the next.
        ThresholdDetector<1> det(tc.threshold, tc.refractory);
        EXPECT_EQ(det.channels(), 1u);
        EXPECT_EQ(det.threshold(), tc.threshold);
        EXPECT_EQ(det.refractory(), tc.refractory);
        std::vector<Event> want;
        // The tables leave out the channel, which is 0 throughout with a single channel.
        for (const auto& [i, amp] : tc.events) want.emplace_back(i, 0u, bits(amp));
        EXPECT_EQ(run_threshold(det, tc.samples.data(), 0, tc.samples.size(), 1), want);
    }
}

// Whole recording, and the same recording cut at arbitrary points (each piece
// continued by a copy of the detector), against the per-channel reference.
TEST(ThresholdDetector, MultichannelWholeAndSplitMatchReference) {
    for_each_count<tessaline::kDetectorChannels>([]<std::size_t N>() {
        SCOPED_TRACE("channels " + std::to_string(N));
        constexpr std::size_t kRows = 1500;
        const auto x = recording(kRows, N, 21 + N);
        const auto want = naive_threshold(x, N, 1.5f, 7);
        // Two empty lists would compare equal, so the reference must contain events for the
        // comparisons below to mean something.
        ASSERT_FALSE(want.empty());

        ThresholdDetector<N> whole(1.5f, 7);
        EXPECT_EQ(run_threshold(whole, x.data(), 0, kRows, N), want);

        // Pieces 0-1, 1-2, 97-98 and 1499-1500 are a single row long, shorter than the hold-off of
        // 7. A hold-off begun just before such a cut has to survive more than one copy to come out
        // right.
        const std::size_t cuts[] = {0, 1, 2, 97, 98, 500, 1499, kRows};
        ThresholdDetector<N> piece(1.5f, 7);
        std::vector<Event> split;
        for (std::size_t c = 0; c + 1 < std::size(cuts); ++c) {
            // The piece runs on a copy, which is then copied back. The hold-off counters must
            // travel with the detector both ways, otherwise a channel would fire too early after a
            // cut.
            ThresholdDetector<N> next = piece;
            const auto part = run_threshold(next, x.data(), cuts[c], cuts[c + 1], N);
            split.insert(split.end(), part.begin(), part.end());
            piece = next;
        }
        EXPECT_EQ(split, want);
    });
}

TEST(ThresholdDetector, DynamicMatchesFixed) {
    constexpr std::size_t kRows = 1200;
    // Three channels (no fixed instantiation) against the first three columns of the fixed 4.
    {
        const auto x4 = recording(kRows, 4, 5);
        std::vector<float> x3;
        // Takes the first three values of each four-wide row, so column c of x3 holds the same
        // samples as column c of x4.
        for (std::size_t r = 0; r < kRows; ++r) x3.insert(x3.end(), &x4[r * 4], &x4[r * 4] + 3);
        ThresholdDetector<4> fixed(1.2f, 3);
        // The counters start at 99 instead of 0. If construction let that content stand as
        // hold-off, the early events would be missing and the lists would differ from those of the
        // fixed detector.
        std::vector<std::uint32_t> counters(3, 99u);
        ThresholdDetector<kDynamic> dyn(counters, 1.2f, 3);
        ASSERT_EQ(dyn.channels(), 3u);
        std::vector<Event> fixed_first3;
        // Channels do not influence each other, so dropping channel 3 from the fixed result leaves
        // just what a three-channel detector should report.
        for (const Event& e : run_threshold(fixed, x4.data(), 0, kRows, 4))
            if (std::get<1>(e) < 3) fixed_first3.push_back(e);
        EXPECT_EQ(run_threshold(dyn, x3.data(), 0, kRows, 3), fixed_first3);
        // Rearmed, as the reference starts: a channel that fired in the last rows is
        // still refractory otherwise.
        dyn.reset();
        EXPECT_EQ(run_threshold(dyn, x3.data(), 0, kRows, 3), naive_threshold(x3, 3, 1.2f, 3));
    }
    // Same count both ways: same template code, same events.
    {
        const auto x = recording(kRows, 8, 6);
        ThresholdDetector<8> fixed(0.9f, 4);
        // The array has no initial values here, so agreement with the fixed detector depends on
        // construction setting the counters before the first row is read.
        std::array<std::uint32_t, 8> counters;
        ThresholdDetector<kDynamic> dyn(counters, 0.9f, 4);
        EXPECT_EQ(run_threshold(dyn, x.data(), 0, kRows, 8), run_threshold(fixed, x.data(), 0, kRows, 8));
    }
}

TEST(ThresholdDetector, ResetRearmsEveryChannel) {
    // With a hold-off of 100 the second loud row has to stay silent, so the four events after the
    // reset can come only from the rearming.
    ThresholdDetector<4> det(1.0f, 100);
    const std::array<float, 4> loud{2, -2, 2, -2};
    std::array<DetectorEvent, 4> out;
    EXPECT_EQ(det.process_sample_all(loud.data(), out.data()), 4u);
    EXPECT_EQ(det.process_sample_all(loud.data(), out.data()), 0u);
    det.reset();
    // Reset clears the hold-off but keeps the configuration.
    EXPECT_EQ(det.threshold(), 1.0f);
    EXPECT_EQ(det.refractory(), 100u);
    // ASSERT, because the loop below reads all four output slots. Events must come in ascending
    // channel order with their signs kept.
    ASSERT_EQ(det.process_sample_all(loud.data(), out.data()), 4u);
    for (std::uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(out[k].channel, k);
        EXPECT_EQ(out[k].amplitude, loud[k]);
    }
}

// Collects one flag per sample. The detector is passed by reference and keeps its last sample, so
// a second call continues the first unless it is reset in between.
std::vector<bool> crossings_of(ZeroCrossingDetector<1>& det, const std::vector<float>& samples) {
    std::vector<bool> result;
    for (float v : samples) {
        // Starting from true makes a missing write visible: the detector has to store false as
        // well as true.
        bool c = true;
        det.detect(&v, &c);
        result.push_back(c);
    }
    return result;
}

TEST(ZeroCrossingDetector, SingleChannelCases) {
    constexpr auto Any = CrossingDirection::Any;
    constexpr auto Rising = CrossingDirection::Rising;
    constexpr auto Falling = CrossingDirection::Falling;
    struct Case {
        const char* name;
        float threshold;
        CrossingDirection direction;
        std::vector<float> samples;
        std::vector<bool> crossed;
    };
    // A crossing is judged between directly neighbouring samples. In the dead band case 0.05 lies
    // inside the band of 0.1, so neither 1 to 0.05 nor 0.05 to -1 counts, and the earlier 1 is not
    // remembered across the gap. In "NaN after positive", 1 to NaN crosses because only one side
    // is positive, NaN to -1 does not because neither is, and -1 to 1 does.
    const Case cases[] = {
        {"alternating", 0.0f, Any, {1, -1, 1, -1}, {false, true, true, true}},
        {"rising only", 0.0f, Rising, {1, -1, 1, -1}, {false, false, true, false}},
        {"falling only", 0.0f, Falling, {1, -1, 1, -1}, {false, true, false, true}},
        {"dead band sample breaks the pair", 0.1f, Any, {1.0f, 0.05f, -1.0f}, {false, false, false}},
        {"band edge is inside", 0.5f, Any, {1, -0.5f, 0.5f, -1}, {false, false, false, false}},
        // |0| <= 0: zero sits in the band even when the band has no width.
        {"zero is inside a zero band", 0.0f, Any, {1, 0, -1, -0.0f, 1}, {false, false, false, false, false}},
        // A negative half-width disables the band: every sample, zero included, is outside.
        {"no band: zero is non-positive", -1.0f, Any, {1, 0, -0.0f, 1}, {false, true, false, true}},
        {"no band: rising from zero", -1.0f, Rising, {0, 1, 0, 1}, {false, true, false, true}},
        {"no band: falling to zero", -1.0f, Falling, {0, 1, 0, 1}, {false, false, true, false}},
        {"rising from just below", 0.0f, Rising, {-1e-30f, 2, 3, -2}, {false, true, false, false}},
        {"same sign never crosses", 0.0f, Any, {1, 2, 3, 0.5f}, {false, false, false, false}},
        // NaN lies outside the band and is not positive.
        {"NaN after positive", 0.1f, Any, {1, kNaN, -1, 1}, {false, true, false, true}},
        {"NaN is neither rising nor falling", 0.1f, Rising, {-1, kNaN, 1}, {false, false, false}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ZeroCrossingDetector<1> det(tc.threshold, tc.direction);
        EXPECT_EQ(det.threshold(), tc.threshold);
        EXPECT_EQ(det.direction(), tc.direction);
        // A detector has no previous row until its first call, and each case with samples must
        // leave it initialized. This is why every expected list starts with false.
        EXPECT_FALSE(det.initialized());
        EXPECT_EQ(crossings_of(det, tc.samples), tc.crossed);
        EXPECT_TRUE(det.initialized());
    }
}

TEST(ZeroCrossingDetector, ResetForgetsHistory) {
    ZeroCrossingDetector<1> det(0.0f);
    EXPECT_EQ(crossings_of(det, {1, -1}), (std::vector<bool>{false, true}));
    // The last sample seen was -1. If it were kept, the 1 that follows would be flagged as a
    // crossing.
    det.reset();
    EXPECT_FALSE(det.initialized());
    // -1 -> 1 would cross, but the first row after reset only primes.
    EXPECT_EQ(crossings_of(det, {1, -1}), (std::vector<bool>{false, true}));
}

// Appends one flag per channel for each row, so the result is row-major like the input and the
// pieces of a split run can be joined end to end.
template <std::size_t N>
std::vector<bool> run_crossing(ZeroCrossingDetector<N>& det, const float* x, std::size_t row_begin,
                               std::size_t row_end, std::size_t cols) {
    std::vector<bool> all;
    for (std::size_t r = row_begin; r < row_end; ++r) {
        // A plain array, since std::vector<bool> packs its bits and cannot supply a bool pointer.
        // It holds 64 flags, so cols must not exceed 64.
        bool crossed[64];
        det.detect(x + r * cols, crossed);
        all.insert(all.end(), crossed, crossed + cols);
    }
    return all;
}

std::vector<bool> naive_crossing(const std::vector<float>& x, std::size_t cols, float threshold,
                                 CrossingDirection d) {
    const std::size_t rows = x.size() / cols;
    std::vector<bool> all(rows * cols, false);
    for (std::size_t c = 0; c < cols; ++c) {
        // Starts at row 1: the first row has no predecessor, so its flags stay false, just as a
        // new detector only primes on it.
        for (std::size_t r = 1; r < rows; ++r) {
            const float p = x[(r - 1) * cols + c], v = x[r * cols + c];
            // For NaN the comparison is false, so NaN counts as outside the band and takes part in
            // the test below.
            const bool in_p = std::fabs(p) <= threshold, in_v = std::fabs(v) <= threshold;
            if (in_p || in_v) continue;
            // Positive and non-positive are kept as separate flags because NaN is neither. For 0.5
            // followed by NaN, Any sees pos_p differ from pos_v and reports a crossing, while
            // Falling needs nonpos_v and reports none.
            const bool pos_p = p > 0.0f, pos_v = v > 0.0f;
            const bool nonpos_p = p <= 0.0f, nonpos_v = v <= 0.0f;
            all[r * cols + c] = d == CrossingDirection::Any      ? pos_p != pos_v
                                : d == CrossingDirection::Rising ? nonpos_p && pos_v
                                                                 : pos_p && nonpos_v;
        }
    }
    return all;
}

TEST(ZeroCrossingDetector, MultichannelWholeAndSplitMatchReference) {
    for_each_count<tessaline::kDetectorChannels>([]<std::size_t N>() {
        constexpr std::size_t kRows = 800;
        const auto x = recording(kRows, N, 31 + N);
        for (CrossingDirection d : {CrossingDirection::Any, CrossingDirection::Rising, CrossingDirection::Falling}) {
            SCOPED_TRACE("channels " + std::to_string(N) + " direction " + std::to_string(static_cast<int>(d)));
            const auto want = naive_crossing(x, N, 0.3f, d);
            ZeroCrossingDetector<N> whole(0.3f, d);
            EXPECT_EQ(run_crossing(whole, x.data(), 0, kRows, N), want);

            // The first piece only primes the detector. The first row of each later piece is
            // compared with the last row of the piece before, so the stored row and the
            // initialized state must both survive the copy.
            const std::size_t cuts[] = {0, 1, 2, 3, 250, 251, 799, kRows};
            ZeroCrossingDetector<N> piece(0.3f, d);
            std::vector<bool> split;
            for (std::size_t c = 0; c + 1 < std::size(cuts); ++c) {
                ZeroCrossingDetector<N> next = piece;
                const auto part = run_crossing(next, x.data(), cuts[c], cuts[c + 1], N);
                split.insert(split.end(), part.begin(), part.end());
                piece = next;
            }
            EXPECT_EQ(split, want);
        }
    });
}

TEST(ZeroCrossingDetector, DynamicMatchesFixed) {
    constexpr std::size_t kRows = 600;
    const auto x4 = recording(kRows, 4, 8);
    std::vector<float> x3;
    for (std::size_t r = 0; r < kRows; ++r) x3.insert(x3.end(), &x4[r * 4], &x4[r * 4] + 3);
    ZeroCrossingDetector<4> fixed4(0.2f, CrossingDirection::Falling);
    // The history storage starts at 5, a positive value outside the band of 0.2. With Falling, a
    // first row of -1 would be reported as a crossing if that 5 counted as a previous sample,
    // whereas the fixed detector reports nothing on row 0.
    std::vector<float> prev3(3, 5.0f);
    ZeroCrossingDetector<kDynamic> dyn3(prev3, 0.2f, CrossingDirection::Falling);
    ASSERT_EQ(dyn3.channels(), 3u);
    const auto all4 = run_crossing(fixed4, x4.data(), 0, kRows, 4);
    std::vector<bool> first3;
    // Keeps columns 0 to 2 of each four-wide row of flags, matching the layout of the
    // three-channel run.
    for (std::size_t r = 0; r < kRows; ++r) first3.insert(first3.end(), all4.begin() + r * 4, all4.begin() + r * 4 + 3);
    EXPECT_EQ(run_crossing(dyn3, x3.data(), 0, kRows, 3), first3);

    const auto x8 = recording(kRows, 8, 9);
    ZeroCrossingDetector<8> fixed8(0.2f);
    // No initial values here either: the first row must prime the detector without its result
    // depending on what the storage held.
    std::array<float, 8> prev8;
    ZeroCrossingDetector<kDynamic> dyn8(prev8, 0.2f);
    EXPECT_EQ(run_crossing(dyn8, x8.data(), 0, kRows, 8), run_crossing(fixed8, x8.data(), 0, kRows, 8));
}

// ---- AdaptiveThresholdDetector ----

using tessaline::AdaptiveThresholdDetector;

// The adaptive rule per channel, written out: Welford in double, level
// float(sigma) * multiplier, hold-off as for the fixed detector.
std::vector<Event> naive_adaptive(const std::vector<float>& x, std::size_t cols, float multiplier,
                                  std::uint32_t refractory, std::uint64_t min_samples) {
    const std::size_t rows = x.size() / cols;
    std::vector<double> mean(cols, 0.0), m2(cols, 0.0);
    std::vector<std::uint32_t> hold(cols, 0);
    std::vector<Event> events;
    for (std::size_t r = 0; r < rows; ++r) {
        // The row count after this row, shared by all channels, since a sample that is not finite
        // still counts.
        const double n = static_cast<double>(r + 1);
        for (std::size_t c = 0; c < cols; ++c) {
            double v = static_cast<double>(x[r * cols + c]);
            // Replacing a non-finite sample by the mean makes delta zero, so mean and m2 stay as
            // they are and one NaN cannot spoil the statistics for good.
            if (!std::isfinite(v)) v = mean[c];
            const double delta = v - mean[c];
            // The mean must be updated between computing delta and using it in m2: the product
            // takes the distance from the old mean times the distance from the new one.
            mean[c] = mean[c] + delta / n;
            m2[c] = m2[c] + (v - mean[c]) * delta;
        }
        // The statistics include the current row before it is judged. With min_samples 40, rows 0
        // to 38 only calibrate and row 39 is the first that can fire. Hold-off is not touched
        // while calibrating.
        if (r + 1 < min_samples) continue;
        for (std::size_t c = 0; c < cols; ++c) {
            // Sample variance: r equals the count minus one. The first row would divide by zero,
            // so its sigma is taken as 0.
            const double sigma = r + 1 >= 2 ? std::sqrt(m2[c] / static_cast<double>(r)) : 0.0;
            // Sigma is rounded to float before the multiplication. Multiplying in double and
            // rounding afterwards could give a level that differs in the last bit and so a
            // different event.
            const float level = static_cast<float>(sigma) * multiplier;
            const float v = x[r * cols + c];
            if (hold[c] > 0) {
                --hold[c];
            } else if (level < std::fabs(v)) {
                hold[c] = refractory;
                events.emplace_back(r, static_cast<std::uint32_t>(c), bits(v));
            }
        }
    }
    return events;
}

template <std::size_t N>
std::vector<Event> run_adaptive(AdaptiveThresholdDetector<N>& det, const float* x, std::size_t row_begin,
                                std::size_t row_end) {
    std::vector<Event> events;
    std::vector<DetectorEvent> out(det.channels());
    for (std::size_t r = row_begin; r < row_end; ++r) {
        const std::size_t n = det.process_sample_all(x + r * det.channels(), out.data());
        for (std::size_t e = 0; e < n; ++e) events.emplace_back(r, out[e].channel, bits(out[e].amplitude));
    }
    return events;
}

TEST(AdaptiveThresholdDetector, WorkedCase) {
    // Multiplier 2, no hold-off, three calibration samples. After 1, -1, 1 the mean is 1/3 and the
    // squared deviations sum to 2.667, so sigma is 1.155 and the level 2.31. With 10 added the
    // mean is 2.75 and the sum 72.75, so sigma is 4.924 and the level 9.85, which 10 just exceeds.
    AdaptiveThresholdDetector<1> det(2.0f, 0, 3);
    const std::vector<float> x{1, -1, 1, 10};
    std::array<DetectorEvent, 1> out;
    EXPECT_EQ(det.process_sample_all(&x[0], out.data()), 0u);
    EXPECT_EQ(det.process_sample_all(&x[1], out.data()), 0u);
    EXPECT_TRUE(det.calibrating());
    EXPECT_EQ(det.process_sample_all(&x[2], out.data()), 0u);  // level 2.31
    EXPECT_FALSE(det.calibrating());
    ASSERT_EQ(det.process_sample_all(&x[3], out.data()), 1u);  // level 9.85
    EXPECT_EQ(out[0].amplitude, 10.0f);
    float level;
    det.thresholds(&level);
    EXPECT_NEAR(level, 9.8489f, 1e-3f);
}

TEST(AdaptiveThresholdDetector, EveryCountMatchesNaive) {
    for_each_count<tessaline::kDetectorChannels>([]<std::size_t N>() {
        SCOPED_TRACE("channels " + std::to_string(N));
        constexpr std::size_t kRows = 1500;
        auto x = recording(kRows, N, 41 + N);
        // 97 is prime, so with several channels successive spikes fall in different columns unless
        // the channel count is a multiple of 97. NaN and zero samples are unchanged by the factor.
        for (std::size_t i = 0; i < x.size(); i += 97) x[i] *= 8.0f;  // spikes
        const auto want = naive_adaptive(x, N, 3.0f, 5, 40);
        ASSERT_FALSE(want.empty());
        AdaptiveThresholdDetector<N> whole(3.0f, 5, 40);
        EXPECT_EQ(run_adaptive(whole, x.data(), 0, kRows), want);
    });
}

// A kDynamic detector with its storage, as the binding holds it.
struct DynamicAdaptive {
    using Core = AdaptiveThresholdDetector<kDynamic>;
    std::vector<std::uint32_t> counters;
    std::vector<double> doubles;
    std::vector<float> floats;
    // Declared last on purpose of order: members are initialised as declared, so the three vectors
    // have their full size before the detector is built on them, and they are destroyed after it.
    Core det;

    DynamicAdaptive(std::size_t channels, float multiplier, std::uint32_t refractory, std::uint64_t min_samples)
        : counters(channels),
          doubles(Core::kDoubles * channels),
          floats(Core::kFloats * channels),
          det(counters, doubles, floats, multiplier, refractory, min_samples) {}
};

TEST(AdaptiveThresholdDetector, DynamicMatchesNaive) {
    for (const std::size_t cols : {1u, 3u, 19u, 22u, 62u, 72u, 136u}) {
        SCOPED_TRACE("channels " + std::to_string(cols));
        constexpr std::size_t kRows = 1500;
        auto x = recording(kRows, cols, 41 + static_cast<std::uint32_t>(cols));
        for (std::size_t i = 0; i < x.size(); i += 97) x[i] *= 8.0f;  // spikes
        const auto want = naive_adaptive(x, cols, 3.0f, 5, 40);
        ASSERT_FALSE(want.empty());
        DynamicAdaptive d(cols, 3.0f, 5, 40);
        // The channel count is not passed to the detector. It has to follow from the sizes of the
        // storage.
        ASSERT_EQ(d.det.channels(), cols);
        EXPECT_EQ(run_adaptive(d.det, x.data(), 0, kRows), want);
    }
}

// Freeze, unfreeze and reset mid-stream, in a fixed variant and a kDynamic one of
// the same count: the same events and the same levels, bit for bit.
TEST(AdaptiveThresholdDetector, DynamicMatchesFixed) {
    constexpr std::size_t kRows = 1200;
    auto x = recording(kRows, 64, 9);
    for (std::size_t i = 0; i < x.size(); i += 89) x[i] *= 6.0f;
    AdaptiveThresholdDetector<64> fixed(2.5f, 3, 30);
    DynamicAdaptive d(64, 2.5f, 3, 30);
    std::array<float, 64> lf, ld;
    // Both detectors keep their state from block to block. Rows 0 to 399 learn, 400 to 699 run
    // frozen, 700 to 899 learn again, and from row 900 on calibration starts over with its 30
    // samples.
    for (std::size_t r = 0; r < kRows; r += 100) {
        if (r == 400) fixed.freeze(), d.det.freeze();
        if (r == 700) fixed.unfreeze(), d.det.unfreeze();
        if (r == 900) fixed.reset(), d.det.reset();
        EXPECT_EQ(run_adaptive(d.det, x.data(), r, r + 100), run_adaptive(fixed, x.data(), r, r + 100)) << r;
        fixed.thresholds(lf.data());
        d.det.thresholds(ld.data());
        for (std::size_t k = 0; k < 64; ++k) EXPECT_EQ(bits(lf[k]), bits(ld[k])) << r << " " << k;
        EXPECT_EQ(fixed.count(), d.det.count());
        EXPECT_EQ(fixed.frozen(), d.det.frozen());
    }
}

TEST(AdaptiveThresholdDetector, FreezePinsLevelsAndStatistics) {
    AdaptiveThresholdDetector<4> det(2.0f, 0, 2);
    // Two rows of four channels. Channel k sees k+1 and -(k+1), so its mean is 0 and its sigma is
    // 1.414 times k+1. With multiplier 2, channel 0 is pinned at a level of about 2.83.
    const std::array<float, 8> calib{1, 2, 3, 4, -1, -2, -3, -4};
    std::array<DetectorEvent, 4> out;
    det.process_sample_all(&calib[0], out.data());
    det.process_sample_all(&calib[4], out.data());
    det.freeze();
    std::array<float, 4> pinned, now;
    det.thresholds(pinned.data());
    const std::array<float, 4> loud{100, 100, 100, 100};
    // Ten rows of 100 would raise the levels far above the pinned ones if they entered the
    // statistics.
    for (int t = 0; t < 10; ++t) det.process_sample_all(loud.data(), out.data());
    // Freezing a frozen detector must change nothing, in particular not compute the levels anew.
    det.freeze();
    det.thresholds(now.data());
    EXPECT_EQ(now, pinned);
    EXPECT_EQ(det.count(), 2u);
    det.unfreeze();
    // The count goes from 2 to 3, so the ten frozen rows were not counted later either.
    det.process_sample_all(loud.data(), out.data());
    EXPECT_EQ(det.count(), 3u);
    det.reset();
    EXPECT_FALSE(det.frozen());
    det.thresholds(now.data());
    EXPECT_EQ(now, (std::array<float, 4>{}));
}

TEST(NoAlloc, AdaptiveThresholdDetector64) {
    std::array<float, 64> x{};
    std::array<DetectorEvent, 64> out{};
    // Read before the detector is built, so construction of the fixed variant is covered as well.
    const std::size_t before = test_allocation_count();
    AdaptiveThresholdDetector<64> det(2.0f, 4, 10);
    std::size_t events = 0;
    for (std::size_t t = 0; t < 256; ++t) {
        // Every 17th row is nine times louder, which drives samples above the learned level. The
        // event count at the end confirms that the firing path ran.
        for (std::size_t k = 0; k < 64; ++k) x[k] = std::sin(static_cast<float>(t * 5 + k)) * (t % 17 == 0 ? 9.0f : 1.0f);
        events += det.process_sample_all(x.data(), out.data());
        // The remaining 55 rows exercise the frozen path under the same count.
        if (t == 200) det.freeze();
    }
    det.reset();
    EXPECT_EQ(test_allocation_count(), before);
    EXPECT_GT(events, 0u);
}

TEST(NoAlloc, AdaptiveThresholdDetectorDynamic) {
    DynamicAdaptive d(37, 2.0f, 4, 10);
    std::vector<float> x(37);
    std::vector<DetectorEvent> out(37);
    std::vector<float> levels(37);
    // Read only after the vectors exist, since the storage of a run-time sized detector is
    // allocated by its owner. Everything the detector itself does below must add nothing.
    const std::size_t before = test_allocation_count();
    std::size_t events = 0;
    for (std::size_t t = 0; t < 256; ++t) {
        for (std::size_t k = 0; k < 37; ++k) x[k] = std::sin(static_cast<float>(t * 5 + k)) * (t % 17 == 0 ? 9.0f : 1.0f);
        events += d.det.process_sample_all(x.data(), out.data());
        if (t == 200) d.det.freeze();
    }
    d.det.thresholds(levels.data());
    d.det.unfreeze();
    d.det.reset();
    EXPECT_EQ(test_allocation_count(), before);
    EXPECT_GT(events, 0u);
}

}  // namespace
