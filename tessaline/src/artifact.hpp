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
        dispatch([&]<Isa I>() __attribute__((always_inline)) {
            const auto block = [&]<std::size_t V>(std::size_t k) __attribute__((always_inline)) {
                welford<V>(x, n, k);
            };
            detail::for_blocks<detail::kDoubleLanes<I>>(0, channels(), block);
        });
    }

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
        return dispatch([&]<Isa I>() __attribute__((always_inline)) {
            std::size_t count = 0;
            for (std::size_t first = 0; first < channels; first += kGroup) {
                const std::size_t end = channels - first > kGroup ? first + kGroup : channels;
                std::uint64_t open = 0;
                detail::for_blocks<detail::kDoubleLanes<I>>(
                    first, end, [&]<std::size_t V>(std::size_t k) __attribute__((always_inline)) {
                        const unsigned settled = quick<V>(x, k, t2, d, flagged);
                        count += static_cast<std::size_t>(__builtin_popcount(settled >> V));
                        open |= static_cast<std::uint64_t>(~settled & ((1u << V) - 1u)) << (k - first);
                    });
                count += settle(x, flagged, first, open);
            }
            return count;
        });
    }

    // The quick test of channels k .. k + V, one per lane, a^2 * d against
    // t^2 * m. A channel whose sigma is not positive (spread not above zero,
    // or NaN) is settled as not flagged; one out of range or too close to
    // call is left open. Flags of settled channels go to `flagged`; returns
    // bit j set for lane j settled and bit V + j for lane j flagged.
    template <std::size_t V>
    [[gnu::always_inline]] inline unsigned quick(const float* x, std::size_t k, double t2, double d,
                                                 bool* flagged) const {
        using namespace detail;
        const Doubles<V> a = load_widened<V>(x + k) - load_doubles<V>(frozen_ ? &frozen_mean_[k] : &mean_[k]);
        const Doubles<V> spread = load_doubles<V>(frozen_ ? &frozen_std_[k] : &m2_[k]);
        const Doubles<V> m = frozen_ ? spread * spread : spread;
        const unsigned positive = lane_bits<V>(spread > 0.0);
        const auto in_range = (a < kQuickCeiling) & (a > -kQuickCeiling) & (m > kQuickFloor) & (m < kQuickCeiling);
        const Doubles<V> lhs = (a * a) * d, rhs = t2 * m;
        const auto over = lhs > rhs * kAbove;
        const unsigned flag = positive & lane_bits<V>(in_range & over);
        const unsigned decided = lane_bits<V>(in_range & (over | (lhs < rhs * kBelow)));
        for (std::size_t j = 0; j < V; ++j) flagged[k + j] = ((flag >> j) & 1u) != 0;
        return ((~positive | decided) & ((1u << V) - 1u)) | (flag << V);
    }

    // Welford's step for channels k .. k + V, one per lane. `v - v == 0` is the
    // finiteness test (inf - inf and NaN - NaN are NaN).
    template <std::size_t V>
    [[gnu::always_inline]] inline void welford(const float* x, double n, std::size_t k) {
        using namespace detail;
        const Doubles<V> v = load_widened<V>(x + k);
        const Doubles<V> mean = load_doubles<V>(&mean_[k]);
        const Doubles<V> w = select<V>(v - v == 0.0, v, mean);
        const Doubles<V> delta = w - mean;
        const Doubles<V> moved = mean + delta / n;
        store_doubles<V>(&mean_[k], moved);
        store_doubles<V>(&m2_[k], load_doubles<V>(&m2_[k]) + (w - moved) * delta);
    }

    ChannelArray<double, N> mean_;         // running mean per channel
    ChannelArray<double, N> m2_;           // running sum of squared deviations per channel
    ChannelArray<double, N> frozen_mean_;  // captured by freeze()
    ChannelArray<double, N> frozen_std_;   // captured by freeze()
    std::uint64_t count_ = 0;              // samples absorbed (shared by all channels)
    std::uint64_t min_samples_;            // calibration length
    float threshold_;                      // z-score limit
    bool frozen_ = false;                  // frozen values present
};

}  // namespace tessaline
