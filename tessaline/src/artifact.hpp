// Per-sample artifact detectors: one multichannel sample vector in, one flag
// per channel out.
//
//  - ArtifactDetector flags a sample whose magnitude is above an amplitude
//    limit or whose jump from the channel's previous sample is above a
//    gradient limit (either limit may be +infinity, which disables it).
//  - ZscoreArtifact flags a sample whose z-score against the channel's running
//    mean and standard deviation is above a limit; the statistics are learned
//    from the stream after a calibration period and can be frozen.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "tessaline/src/channels.hpp"
#include "tessaline/src/fpenv.hpp"
#include "tessaline/src/simd.hpp"

#if TESSALINE_X86_DISPATCH
#include <immintrin.h>
#endif

namespace tessaline {

// Channel counts with a fixed (inline-storage) instantiation; any other count
// uses the kDynamic one.
inline constexpr std::array<std::size_t, 6> kArtifactChannels{1, 4, 8, 16, 32, 64};

template <std::size_t N>
class ArtifactDetector {
public:
    ArtifactDetector(float amplitude, float gradient) requires(N != kDynamic)
        : amplitude_(amplitude), gradient_(gradient) {}
    // `previous` holds one value per channel and must outlive this detector.
    ArtifactDetector(std::span<float> previous, float amplitude, float gradient) requires(N == kDynamic)
        : previous_(previous), amplitude_(amplitude), gradient_(gradient) {}

    // flagged[k] for each channel; returns how many are flagged. Both tests
    // are strict, so a disabled (+inf) limit never fires and NaN never fires.
    // The first vector after construction or reset has no previous sample and
    // is judged on amplitude alone. Every channel's previous sample moves on,
    // flagged or not.
    std::size_t detect(const float* x, bool* flagged) {
        FlushSubnormals guard;
        const float amplitude = amplitude_, gradient = gradient_;
        const bool has_previous = has_previous_;
        std::size_t count = 0;
        for (std::size_t k = 0; k < channels(); ++k) {
            const float v = x[k];
            const bool jump = has_previous && gradient < std::fabs(v - previous_[k]);
            const bool f = amplitude < std::fabs(v) || jump;
            flagged[k] = f;
            count += static_cast<std::size_t>(f);
            previous_[k] = v;
        }
        has_previous_ = true;
        return count;
    }

    constexpr std::size_t channels() const { return previous_.size(); }
    float amplitude() const { return amplitude_; }
    float gradient() const { return gradient_; }
    bool has_previous() const { return has_previous_; }
    void reset() {
        previous_.fill(0.0f);
        has_previous_ = false;
    }

private:
    ChannelArray<float, N> previous_;  // last sample per channel
    float amplitude_;                  // magnitude limit, +inf = off
    float gradient_;                   // jump limit, +inf = off
    bool has_previous_ = false;        // whether previous_ holds a real sample
};

// Three modes: calibrating (count < min_samples: nothing is flagged), adapting
// (every update moves the statistics) and frozen (mean and standard deviation
// captured by freeze(); updates are ignored).
//
// A non-finite sample enters its channel's statistics as that channel's
// current mean: mean and spread are unchanged while the shared count still
// advances, so one dropped-sample NaN neither turns the channel's statistics
// into NaN for good (which would silently stop it from ever flagging again)
// nor stalls the other channels' calibration. It is still tested like any
// sample by detect.
template <std::size_t N>
class ZscoreArtifact {
public:
    ZscoreArtifact(float threshold, std::uint64_t min_samples) requires(N != kDynamic)
        : min_samples_(min_samples), threshold_(threshold) {}
    // `doubles` holds kDoubles values per channel (its size over kDoubles is
    // the channel count) and must outlive this detector.
    ZscoreArtifact(std::span<double> doubles, float threshold, std::uint64_t min_samples) requires(N == kDynamic)
        : mean_(part(doubles, 0)),
          m2_(part(doubles, 1)),
          frozen_mean_(part(doubles, 2)),
          frozen_std_(part(doubles, 3)),
          min_samples_(min_samples),
          threshold_(threshold) {}

    static constexpr std::size_t kDoubles = 4;  // mean, m2, frozen mean, frozen std

    constexpr std::size_t channels() const { return mean_.size(); }

    // Welford's recurrence (the count moves first, so every channel of this
    // vector sees the same n), a non-finite sample entering as the mean.
    void update(const float* x) {
        FlushSubnormals guard;
        if (frozen_) return;
        count_ = count_ + 1;
        const double n = static_cast<double>(count_);
        std::size_t k = 0;
#if TESSALINE_X86_DISPATCH
        if (avx_) k = update_avx(x, n);
#endif
        for (; k < channels(); ++k) {
            const double v = static_cast<double>(x[k]);
            const double w = std::isfinite(v) ? v : mean_[k];
            const double delta = w - mean_[k];
            mean_[k] = mean_[k] + delta / n;
            m2_[k] = m2_[k] + (w - mean_[k]) * delta;
        }
    }

    // For tests: false keeps update on the baseline path even where the CPU runs AVX.
    void allow_avx(bool allow) { avx_ = allow && ::tessaline::isa_allows(::tessaline::Isa::avx); }

    // flagged[k] = sigma_k > 0 and threshold < |(x_k - mu_k) / sigma_k|, in
    // double; all false while calibrating. Returns the number flagged.
    //
    // The division and the square root behind sigma are the bulk of the cost,
    // and nearly every channel is far from its limit: the flag is first
    // decided on squares, a^2 * d against t^2 * m (a = x - mu; d = n - 1 and
    // m = m2 for the running statistics, d = 1 and m = sigma^2 for the frozen
    // ones). Both sides carry a few roundings, far inside the 1e-12 margin,
    // so a channel decided there gets the flag the exact quotient would give;
    // a channel inside the margin, or with any value outside the range where
    // the squares can neither overflow nor lose precision, takes the exact
    // test.
    std::size_t detect(const float* x, bool* flagged) const {
        FlushSubnormals guard;
        return judge(x, flagged);
    }

    // update(x), then detect(x).
    std::size_t update_and_detect(const float* x, bool* flagged) {
        FlushSubnormals guard;
        update(x);
        return judge(x, flagged);
    }

    // z-scores of x (0 where sigma is not positive); false while calibrating,
    // and `out` is then left alone.
    bool zscore(const float* x, double* out) const {
        FlushSubnormals guard;
        if (calibrating()) return false;
        for (std::size_t k = 0; k < channels(); ++k) {
            const double mu = frozen_ ? frozen_mean_[k] : mean_[k];
            const double sigma = frozen_ ? frozen_std_[k] : running_std_dev(k);
            const double z = (static_cast<double>(x[k]) - mu) / sigma;
            out[k] = sigma > 0.0 ? z : 0.0;
        }
        return true;
    }

    // The statistics in use: the frozen ones when frozen, else the running ones.
    void mean(double* out) const {
        for (std::size_t k = 0; k < channels(); ++k) out[k] = frozen_ ? frozen_mean_[k] : mean_[k];
    }
    void std_dev(double* out) const {
        for (std::size_t k = 0; k < channels(); ++k) out[k] = frozen_ ? frozen_std_[k] : running_std_dev(k);
    }

    // Captures the running mean and standard deviation (again the same values
    // if already frozen, since the statistics do not move while frozen).
    void freeze() {
        for (std::size_t k = 0; k < channels(); ++k) {
            frozen_mean_[k] = mean_[k];
            frozen_std_[k] = running_std_dev(k);
        }
        frozen_ = true;
    }
    void unfreeze() { frozen_ = false; }

    bool frozen() const { return frozen_; }
    bool calibrating() const { return count_ < min_samples_; }
    std::uint64_t count() const { return count_; }
    float threshold() const { return threshold_; }
    std::uint64_t min_samples() const { return min_samples_; }

    void reset() {
        mean_.fill(0.0);
        m2_.fill(0.0);
        count_ = 0;
        frozen_mean_.fill(0.0);
        frozen_std_.fill(0.0);
        frozen_ = false;
    }

private:
    static constexpr double kQuickCeiling = 1e140;  // |a| and m below this: no overflow in the squares
    static constexpr double kQuickFloor = 1e-140;   // m above this: sigma is a normal number
    static constexpr double kAbove = 1.0 + 1e-12;
    static constexpr double kBelow = 1.0 - 1e-12;
    // Channels judged together by the quick test: those left to the exact
    // test are kept as one 64-bit mask.
    static constexpr std::size_t kGroup = 64;

    // Block `i` of `doubles`, one value per channel.
    static std::span<double> part(std::span<double> doubles, std::size_t i) {
        return channel_block(doubles, i, doubles.size() / kDoubles);
    }

    // Sample (n - 1) standard deviation of channel k's running statistics; 0 below two samples.
    double running_std_dev(std::size_t k) const {
        return std::sqrt(count_ >= 2 ? m2_[k] / static_cast<double>(count_ - 1) : 0.0);
    }

    // A finite positive threshold, the condition of the quick test.
    bool quick_threshold() const {
        const double t = static_cast<double>(threshold_);
        return t > 0.0 && t <= std::numeric_limits<double>::max();
    }

    // 1: flagged, -1: not flagged, 0: too close to call (or out of range).
    // `spread` is m2 or the frozen sigma: not positive (or NaN) means sigma is
    // not positive, and nothing is flagged.
    static int quick(double a, double m, double spread, double d, double t2) {
        if (!(spread > 0.0)) return -1;
        if (!(std::fabs(a) < kQuickCeiling && m > kQuickFloor && m < kQuickCeiling)) return 0;
        const double lhs = (a * a) * d, rhs = t2 * m;
        if (lhs > rhs * kAbove) return 1;
        if (lhs < rhs * kBelow) return -1;
        return 0;
    }

    // The test as written: z in double against the statistics in use.
    bool exact_flag(const float* x, std::size_t k) const {
        const double mu = frozen_ ? frozen_mean_[k] : mean_[k];
        const double sigma = frozen_ ? frozen_std_[k] : running_std_dev(k);
        const double z = (static_cast<double>(x[k]) - mu) / sigma;
        return sigma > 0.0 && static_cast<double>(threshold_) < std::fabs(z);
    }

    // Channels `first` + i for the bits i set in `open` take the exact test;
    // returns how many of them are flagged.
    std::size_t settle(const float* x, bool* flagged, std::size_t first, std::uint64_t open) const {
        std::size_t count = 0;
        for (; open != 0; open &= open - 1) {
            const std::size_t k = first + static_cast<std::size_t>(__builtin_ctzll(open));
            flagged[k] = exact_flag(x, k);
            count += static_cast<std::size_t>(flagged[k]);
        }
        return count;
    }

    // detect() without the guard.
    std::size_t judge(const float* x, bool* flagged) const {
        const std::size_t channels = this->channels();
        if (calibrating()) {
            for (std::size_t k = 0; k < channels; ++k) flagged[k] = false;
            return 0;
        }
        if (!quick_threshold() || (!frozen_ && count_ < 2)) {
            std::size_t count = 0;
            for (std::size_t k = 0; k < channels; ++k) count += static_cast<std::size_t>(flagged[k] = exact_flag(x, k));
            return count;
        }
        const double t = static_cast<double>(threshold_);
        const double t2 = t * t;
        const double d = frozen_ ? 1.0 : static_cast<double>(count_ - 1);
        std::size_t count = 0;
        for (std::size_t first = 0; first < channels; first += kGroup) {
            const std::size_t end = channels - first > kGroup ? first + kGroup : channels;
            std::uint64_t open = 0;
            std::size_t k = first;
#if TESSALINE_X86_DISPATCH
            if (avx_) k = quick_avx(x, flagged, t2, d, first, end, count, open);
#endif
            for (; k < end; ++k) {
                const double mu = frozen_ ? frozen_mean_[k] : mean_[k];
                const double spread = frozen_ ? frozen_std_[k] : m2_[k];
                const double m = frozen_ ? spread * spread : spread;
                const int verdict = quick(static_cast<double>(x[k]) - mu, m, spread, d, t2);
                flagged[k] = verdict > 0;
                count += static_cast<std::size_t>(verdict > 0);
                open |= static_cast<std::uint64_t>(verdict == 0) << (k - first);
            }
            count += settle(x, flagged, first, open);
        }
        return count;
    }

#if TESSALINE_X86_DISPATCH
    // The quick test of judge() for whole groups of four of the channels
    // `first` to `end` (at most kGroup), one per lane: flags go to `flagged`
    // and `count`, channels too close to call to `open` (bit k - first).
    // Returns the channel after those done.
    [[gnu::target("avx")]] std::size_t quick_avx(const float* x, bool* flagged, double t2, double d,
                                                 std::size_t first, std::size_t end, std::size_t& count,
                                                 std::uint64_t& open) const {
        const std::size_t whole = first + (end - first) / 4 * 4;
        const double* mean = frozen_ ? frozen_mean_.data() : mean_.data();
        const double* spread_of = frozen_ ? frozen_std_.data() : m2_.data();
        const __m256d zero = _mm256_setzero_pd();
        const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
        const __m256d ceiling = _mm256_set1_pd(kQuickCeiling), floor = _mm256_set1_pd(kQuickFloor);
        const __m256d above = _mm256_set1_pd(kAbove), below = _mm256_set1_pd(kBelow);
        const __m256d vt2 = _mm256_set1_pd(t2), vd = _mm256_set1_pd(d);
        for (std::size_t k = first; k < whole; k += 4) {
            const __m256d a = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + k)), _mm256_loadu_pd(mean + k));
            const __m256d spread = _mm256_loadu_pd(spread_of + k);
            const __m256d m = frozen_ ? _mm256_mul_pd(spread, spread) : spread;
            const __m256d positive = _mm256_cmp_pd(spread, zero, _CMP_GT_OQ);
            const __m256d in_range =
                _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(a, magnitude), ceiling, _CMP_LT_OQ),
                              _mm256_and_pd(_mm256_cmp_pd(m, floor, _CMP_GT_OQ), _mm256_cmp_pd(m, ceiling, _CMP_LT_OQ)));
            const __m256d lhs = _mm256_mul_pd(_mm256_mul_pd(a, a), vd);
            const __m256d rhs = _mm256_mul_pd(vt2, m);
            const __m256d over = _mm256_cmp_pd(lhs, _mm256_mul_pd(rhs, above), _CMP_GT_OQ);
            const __m256d under = _mm256_cmp_pd(lhs, _mm256_mul_pd(rhs, below), _CMP_LT_OQ);
            const __m256d flag = _mm256_and_pd(positive, _mm256_and_pd(in_range, over));
            const __m256d decided = _mm256_and_pd(in_range, _mm256_or_pd(over, under));
            const __m256d undecided = _mm256_andnot_pd(decided, positive);
            const unsigned f = static_cast<unsigned>(_mm256_movemask_pd(flag));
            for (std::size_t j = 0; j < 4; ++j) flagged[k + j] = ((f >> j) & 1u) != 0;
            count += static_cast<std::size_t>(__builtin_popcount(f));
            open |= static_cast<std::uint64_t>(_mm256_movemask_pd(undecided)) << (k - first);
        }
        return whole;
    }

    // The recurrence above for whole groups of four channels, one per lane: the
    // divisions, the bulk of its cost, run four at a time. `v - v == 0` is the
    // finiteness test (inf - inf and NaN - NaN are NaN). Returns the channels done.
    [[gnu::target("avx")]] std::size_t update_avx(const float* x, double n) {
        const std::size_t whole = channels() / 4 * 4;
        const __m256d count = _mm256_set1_pd(n);
        const __m256d zero = _mm256_setzero_pd();
        for (std::size_t k = 0; k < whole; k += 4) {
            const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(x + k));
            const __m256d mean = _mm256_loadu_pd(&mean_[k]);
            const __m256d finite = _mm256_cmp_pd(_mm256_sub_pd(v, v), zero, _CMP_EQ_OQ);
            const __m256d w = _mm256_blendv_pd(mean, v, finite);
            const __m256d delta = _mm256_sub_pd(w, mean);
            const __m256d moved = _mm256_add_pd(mean, _mm256_div_pd(delta, count));
            _mm256_storeu_pd(&mean_[k], moved);
            const __m256d m2 = _mm256_loadu_pd(&m2_[k]);
            _mm256_storeu_pd(&m2_[k], _mm256_add_pd(m2, _mm256_mul_pd(_mm256_sub_pd(w, moved), delta)));
        }
        return whole;
    }
#endif

    ChannelArray<double, N> mean_;         // running mean per channel
    ChannelArray<double, N> m2_;           // running sum of squared deviations per channel
    ChannelArray<double, N> frozen_mean_;  // captured by freeze()
    ChannelArray<double, N> frozen_std_;   // captured by freeze()
    std::uint64_t count_ = 0;              // samples absorbed (shared by all channels)
    std::uint64_t min_samples_;            // calibration length
    float threshold_;                      // z-score limit
    bool frozen_ = false;                  // frozen values present
    bool avx_ = ::tessaline::isa_allows(::tessaline::Isa::avx);         // whether update may run 256-bit instructions, asked once
};

}  // namespace tessaline
