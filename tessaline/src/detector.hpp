// Per-channel event detectors on float sample streams: threshold crossings
// with a refractory hold-off, and sign changes outside a dead band.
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

namespace tessaline {

// Channel counts with a fixed (inline-storage) instantiation; any other count
// uses the kDynamic one.
inline constexpr std::array<std::size_t, 6> kDetectorChannels{1, 4, 8, 16, 32, 64};

struct DetectorEvent {
    std::uint32_t channel;  // channel that fired
    float amplitude;        // the sample that fired it, signed
};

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
    // events. Slots past the returned count may be overwritten (each channel
    // writes its candidate event unconditionally, which keeps the loop free of
    // a data-dependent store). A NaN sample compares false so it never fires,
    // but a running hold-off still counts down on it.
    std::size_t process_sample_all(const float* x, DetectorEvent* out) {
        FlushSubnormals guard;
        std::size_t events = 0;
        for (std::size_t k = 0; k < channels(); ++k) {
            const std::uint32_t c = counters_[k];
            const bool fire = c == 0 && threshold_ < std::fabs(x[k]);
            counters_[k] = fire ? refractory_ : c - static_cast<std::uint32_t>(c != 0);
            out[events] = DetectorEvent{static_cast<std::uint32_t>(k), x[k]};
            events += static_cast<std::size_t>(fire);
        }
        return events;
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
