// Per-channel event detectors on float sample streams: threshold crossings
// with a refractory hold-off (at a fixed level, or at a multiple of each
// channel's running standard deviation), and sign changes outside a dead band.
//
// Both work one multichannel sample (one value per channel) at a time, so a
// recording fed whole or in blocks of any size produces the same events.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tessaline/src/channels.hpp"
#include "tessaline/src/fpenv.hpp"
#include "tessaline/src/stats.hpp"

namespace tessaline {

// Channel counts with a fixed (inline-storage) instantiation; any other count
// uses the kDynamic one.
inline constexpr std::array<std::size_t, 6> kDetectorChannels{1, 4, 8, 16, 32, 64};

struct DetectorEvent {
    std::uint32_t channel;  // channel that fired
    float amplitude;        // the sample that fired it, signed
};

namespace detail {

// The hold-off rule both threshold detectors apply to one sample vector: an
// armed channel whose |x| is strictly above its level fires and is held off
// for `refractory` samples; a held-off channel counts down. Events go to `out`
// in channel order; slots past the returned count may be overwritten (each
// channel writes its candidate event unconditionally, which keeps the loop
// free of a data-dependent store). A NaN sample compares false so it never
// fires, but a running hold-off still counts down on it.
template <class Counters, class Level>
std::size_t fire(Counters& counters, std::size_t channels, Level level, std::uint32_t refractory,
                 const float* x, DetectorEvent* out) {
    std::size_t events = 0;
    for (std::size_t k = 0; k < channels; ++k) {
        const std::uint32_t c = counters[k];
        const bool fire = c == 0 && level(k) < std::fabs(x[k]);
        counters[k] = fire ? refractory : c - static_cast<std::uint32_t>(c != 0);
        out[events] = DetectorEvent{static_cast<std::uint32_t>(k), x[k]};
        events += static_cast<std::size_t>(fire);
    }
    return events;
}

}  // namespace detail

// Fires on a channel when |x| is strictly above the threshold, then ignores
// that channel for `refractory` samples so one spike is reported once.
template <std::size_t N>
class ThresholdDetector {
public:
    ThresholdDetector(float threshold, std::uint32_t refractory) requires(N != kDynamic)
        : threshold_(threshold), refractory_(refractory) {}
    // `counters` holds one value per channel and must outlive this detector.
    ThresholdDetector(std::span<std::uint32_t> counters, float threshold, std::uint32_t refractory)
        requires(N == kDynamic)
        : counters_(counters), threshold_(threshold), refractory_(refractory) {}

    // Events go to `out` in channel order; it must have room for channels()
    // events (see detail::fire).
    std::size_t process_sample_all(const float* x, DetectorEvent* out) {
        FlushSubnormals guard;
        const float level = threshold_;
        return detail::fire(counters_, channels(), [level](std::size_t) { return level; }, refractory_, x, out);
    }

    constexpr std::size_t channels() const { return counters_.size(); }
    float threshold() const { return threshold_; }
    std::uint32_t refractory() const { return refractory_; }
    void reset() { counters_.fill(0); }

private:
    ChannelArray<std::uint32_t, N> counters_;  // hold-off samples left per channel, 0 = armed
    float threshold_;                          // magnitude that must be exceeded
    std::uint32_t refractory_;                 // hold-off length after an event, in samples
};

// ThresholdDetector whose level follows the signal: channel k fires above
// multiplier * sigma_k, sigma_k being the running sample standard deviation of
// the raw samples since construction or reset (Welford, n - 1). Nothing fires
// during the first min_samples samples (calibration); freeze() pins the
// levels and stops the statistics.
//
// A non-finite sample (a dropped-sample NaN, say) enters its channel's
// statistics as that channel's current mean: mean and spread are unchanged
// while the shared count still advances, so one bad channel neither poisons
// its own level with NaN for the rest of the stream nor stalls the others'
// calibration. It is still tested against the level like any sample.
template <std::size_t N>
class AdaptiveThresholdDetector {
public:
    AdaptiveThresholdDetector(float multiplier, std::uint32_t refractory, std::uint64_t min_samples)
        requires(N != kDynamic)
        : min_samples_(min_samples), multiplier_(multiplier), refractory_(refractory) {}
    // Per-channel storage, all of one size (the channel count) and outliving
    // this detector: `counters`; `doubles` and `floats` of kDoubles and kFloats
    // values per channel.
    AdaptiveThresholdDetector(std::span<std::uint32_t> counters, std::span<double> doubles, std::span<float> floats,
                              float multiplier, std::uint32_t refractory, std::uint64_t min_samples)
        requires(N == kDynamic)
        : counters_(counters),
          stats_(channel_block(doubles, 0, counters.size()), channel_block(doubles, 1, counters.size())),
          wide_(channel_block(doubles, 2, counters.size())),
          frozen_levels_(channel_block(floats, 0, counters.size())),
          level_(channel_block(floats, 1, counters.size())),
          min_samples_(min_samples),
          multiplier_(multiplier),
          refractory_(refractory) {}

    static constexpr std::size_t kDoubles = 3;  // mean, m2, one widened sample
    static constexpr std::size_t kFloats = 2;   // frozen level, level in force

    constexpr std::size_t channels() const { return counters_.size(); }

    // One sample vector: statistics first (unless frozen), so the sample is
    // part of the level it is tested against; then, past calibration, the
    // hold-off rule of detail::fire. Returns the number of events in `out`
    // (room for channels()).
    std::size_t process_sample_all(const float* x, DetectorEvent* out) {
        FlushSubnormals guard;
        if (!frozen_) absorb(x);
        if (stats_.count() < min_samples_) return 0;
        thresholds(level_.data());
        const float* level = level_.data();
        return detail::fire(counters_, channels(), [level](std::size_t k) { return level[k]; }, refractory_, x,
                            out);
    }

    // The levels now in force: the frozen ones, or multiplier * sigma with
    // sigma taken in double (0 below two samples) and narrowed to float.
    void thresholds(float* out) const {
        if (frozen_) {
            for (std::size_t k = 0; k < channels(); ++k) out[k] = frozen_levels_[k];
            return;
        }
        for (std::size_t k = 0; k < channels(); ++k) {
            out[k] = static_cast<float>(std::sqrt(stats_.variance(k))) * multiplier_;
        }
    }

    // Pins the current levels; a second freeze keeps the first ones.
    void freeze() {
        if (frozen_) return;
        thresholds(frozen_levels_.data());
        frozen_ = true;
    }
    void unfreeze() { frozen_ = false; }

    bool frozen() const { return frozen_; }
    bool calibrating() const { return stats_.count() < min_samples_; }
    std::uint64_t count() const { return stats_.count(); }
    float multiplier() const { return multiplier_; }
    std::uint32_t refractory() const { return refractory_; }
    std::uint64_t min_samples() const { return min_samples_; }
    const OnlineStats<N>& stats() const { return stats_; }

    void reset() {
        counters_.fill(0);
        stats_.reset();
        frozen_ = false;
        frozen_levels_.fill(0.0f);
    }

private:
    void absorb(const float* x) {
        for (std::size_t k = 0; k < channels(); ++k) {
            const double v = static_cast<double>(x[k]);
            wide_[k] = std::isfinite(v) ? v : stats_.mean(k);
        }
        stats_.update(wide_.data());
    }

    ChannelArray<std::uint32_t, N> counters_;    // hold-off samples left per channel, 0 = armed
    OnlineStats<N> stats_;                       // running mean and spread of the raw samples
    ChannelArray<double, N> wide_;               // the sample being absorbed, widened
    ChannelArray<float, N> frozen_levels_;       // levels captured by freeze()
    ChannelArray<float, N> level_;               // the levels a sample is tested against
    std::uint64_t min_samples_;                  // calibration length, in samples
    float multiplier_;                           // level = multiplier * sigma
    std::uint32_t refractory_;                   // hold-off length after an event, in samples
    bool frozen_ = false;                        // levels pinned, statistics paused
};

enum class CrossingDirection : std::uint8_t { Any, Rising, Falling };

// Reports a sign change between consecutive samples of a channel, counting
// only samples outside the dead band |v| <= threshold, so noise hovering
// around zero does not chatter. NaN is treated as outside the band and as not
// positive.
template <std::size_t N>
class ZeroCrossingDetector {
public:
    explicit ZeroCrossingDetector(float threshold, CrossingDirection direction = CrossingDirection::Any)
        requires(N != kDynamic)
        : threshold_(threshold), direction_(direction) {}
    // `previous` holds one value per channel and must outlive this detector.
    ZeroCrossingDetector(std::span<float> previous, float threshold,
                         CrossingDirection direction = CrossingDirection::Any) requires(N == kDynamic)
        : previous_(previous), threshold_(threshold), direction_(direction) {}

    // crossed[k] says whether channel k crossed between the previous sample
    // and x[k]. The first sample after construction or reset only primes the
    // history and reports nothing.
    void detect(const float* x, bool* crossed) {
        FlushSubnormals guard;
        if (!initialized_) {
            for (std::size_t k = 0; k < channels(); ++k) {
                previous_[k] = x[k];
                crossed[k] = false;
            }
            initialized_ = true;
            return;
        }
        for (std::size_t k = 0; k < channels(); ++k) {
            const float p = previous_[k];
            const float v = x[k];
            const bool both_outside = outside(p) && outside(v);
            bool c = false;
            switch (direction_) {
                case CrossingDirection::Any: c = both_outside && ((p > 0.0f) != (v > 0.0f)); break;
                case CrossingDirection::Rising: c = both_outside && p <= 0.0f && v > 0.0f; break;
                case CrossingDirection::Falling: c = both_outside && p > 0.0f && v <= 0.0f; break;
            }
            crossed[k] = c;
            previous_[k] = v;
        }
    }

    constexpr std::size_t channels() const { return previous_.size(); }
    float threshold() const { return threshold_; }
    CrossingDirection direction() const { return direction_; }
    bool initialized() const { return initialized_; }
    void reset() {
        previous_.fill(0.0f);
        initialized_ = false;
    }

private:
    // Written as "not inside" so that NaN lands outside the band.
    bool outside(float v) const { return !(std::fabs(v) <= threshold_); }

    ChannelArray<float, N> previous_;  // last sample per channel
    float threshold_;                  // half-width of the dead band around zero
    CrossingDirection direction_;      // which sign changes count
    bool initialized_ = false;         // whether previous_ holds a real sample (all channels)
};

}  // namespace tessaline
