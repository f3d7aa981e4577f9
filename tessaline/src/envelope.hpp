// Amplitude envelope per channel: rectify each sample, then smooth it with a
// one-pole low-pass whose coefficient depends on the direction of change (a
// fast attack while the input rises above the envelope, a slower release
// otherwise).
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
inline constexpr std::array<std::size_t, 6> kEnvelopeChannels{1, 4, 8, 16, 32, 64};

enum class Rectification : std::uint8_t { Absolute = 0, Squared = 1 };

// Smoothing coefficient of a one-pole low-pass with cut-off 1/time Hz at
// `sample_rate`: 1 − exp(−2π / (sample_rate · time)). A time of zero or less
// means no smoothing (coefficient 1: the envelope follows the input at once).
inline float envelope_coefficient(float sample_rate, float time) {
    if (time <= 0.0f) return 1.0f;
    const float product = sample_rate * time;
    return 1.0f - std::exp(-6.2831855f / product);
}

template <std::size_t C>
class EnvelopeFollower {
    static_assert(C >= 1, "EnvelopeFollower needs at least one channel");

public:
    EnvelopeFollower(float attack_coeff, float release_coeff, Rectification rectification) requires(C != kDynamic)
        : attack_(attack_coeff), release_(release_coeff), rectification_(rectification) {}
    // `envelope` holds one value per channel and must outlive this follower.
    EnvelopeFollower(std::span<float> envelope, float attack_coeff, float release_coeff,
                     Rectification rectification) requires(C == kDynamic)
        : attack_(attack_coeff), release_(release_coeff), rectification_(rectification), envelope_(envelope) {}

    constexpr std::size_t channels() const { return envelope_.size(); }

    // Folds one multichannel sample (channels() values) into the envelope and
    // writes the new envelope to `out` (as many values; may be the same memory as
    // `x`).
    void process(const float* x, float* out) {
        FlushSubnormals guard;
        if (rectification_ == Rectification::Squared) {
            step(x, out, [](float v) { return v * v; });
        } else {
            step(x, out, [](float v) { return std::fabs(v); });
        }
    }

    const float* envelope() const { return envelope_.data(); }
    float attack_coeff() const { return attack_; }
    float release_coeff() const { return release_; }
    Rectification rectification() const { return rectification_; }

    void reset() { envelope_.fill(0.0f); }

private:
    // A tie between input and envelope takes the release coefficient.
    template <class Rectify>
    void step(const float* x, float* out, Rectify rectify) {
        // The coefficients as values: a choice between the two members would be a
        // load from one of two addresses, which clang will not vectorise.
        const float attack = attack_;
        const float release = release_;
        const std::size_t n = channels();
        for (std::size_t c = 0; c < n; ++c) {
            const float r = rectify(x[c]);
            const float e = envelope_[c];
            const float k = r > e ? attack : release;
            const float next = (r - e) * k + e;
            envelope_[c] = next;
            out[c] = next;
        }
    }

    float attack_;                     // coefficient while the rectified input is above the envelope
    float release_;                    // coefficient otherwise
    Rectification rectification_;      // how a sample becomes an amplitude
    ChannelArray<float, C> envelope_;  // current envelope per channel
};

}  // namespace tessaline
