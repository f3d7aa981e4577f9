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
#include <span>

#include "tessaline/src/channels.hpp"
#include "tessaline/src/fpenv.hpp"
#include "tessaline/src/stats.hpp"

namespace tessaline {

// Channel counts with a fixed (inline-storage) instantiation; ArtifactDetector
// serves any other count with its kDynamic one, ZscoreArtifact refuses them.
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
    static_assert(N != kDynamic, "ZscoreArtifact has fixed channel counts only");

public:
    ZscoreArtifact(float threshold, std::uint64_t min_samples) : min_samples_(min_samples), threshold_(threshold) {}

    static constexpr std::size_t channels() { return N; }

    void update(const float* x) {
        FlushSubnormals guard;
        if (frozen_) return;
        std::array<double, N> wide;
        for (std::size_t k = 0; k < N; ++k) {
            const double v = static_cast<double>(x[k]);
            wide[k] = std::isfinite(v) ? v : stats_.mean(k);
        }
        stats_.update(wide.data());
    }

    // flagged[k] = sigma_k > 0 and threshold < |(x_k - mu_k) / sigma_k|, in
    // double; all false while calibrating. Returns the number flagged.
    std::size_t detect(const float* x, bool* flagged) const {
        FlushSubnormals guard;
        if (calibrating()) {
            for (std::size_t k = 0; k < N; ++k) flagged[k] = false;
            return 0;
        }
        std::array<double, N> mu, sigma;
        mean(mu.data());
        std_dev(sigma.data());
        const double threshold = static_cast<double>(threshold_);
        std::size_t count = 0;
        for (std::size_t k = 0; k < N; ++k) {
            const double z = (static_cast<double>(x[k]) - mu[k]) / sigma[k];
            const bool f = sigma[k] > 0.0 && threshold < std::fabs(z);
            flagged[k] = f;
            count += static_cast<std::size_t>(f);
        }
        return count;
    }

    // z-scores of x (0 where sigma is not positive); false while calibrating,
    // and `out` is then left alone.
    bool zscore(const float* x, double* out) const {
        FlushSubnormals guard;
        if (calibrating()) return false;
        std::array<double, N> mu, sigma;
        mean(mu.data());
        std_dev(sigma.data());
        for (std::size_t k = 0; k < N; ++k) {
            const double z = (static_cast<double>(x[k]) - mu[k]) / sigma[k];
            out[k] = sigma[k] > 0.0 ? z : 0.0;
        }
        return true;
    }

    // The statistics in use: the frozen ones when frozen, else the running ones.
    void mean(double* out) const {
        for (std::size_t k = 0; k < N; ++k) out[k] = frozen_ ? frozen_mean_[k] : stats_.mean(k);
    }
    void std_dev(double* out) const {
        if (frozen_) {
            for (std::size_t k = 0; k < N; ++k) out[k] = frozen_std_[k];
            return;
        }
        stats_.std_dev(out);
    }

    // Captures the running mean and standard deviation (again the same values
    // if already frozen, since the statistics do not move while frozen).
    void freeze() {
        for (std::size_t k = 0; k < N; ++k) frozen_mean_[k] = stats_.mean(k);
        stats_.std_dev(frozen_std_.data());
        frozen_ = true;
    }
    void unfreeze() { frozen_ = false; }

    bool frozen() const { return frozen_; }
    bool calibrating() const { return stats_.count() < min_samples_; }
    std::uint64_t count() const { return stats_.count(); }
    float threshold() const { return threshold_; }
    std::uint64_t min_samples() const { return min_samples_; }

    void reset() {
        stats_.reset();
        frozen_mean_.fill(0.0);
        frozen_std_.fill(0.0);
        frozen_ = false;
    }

private:
    OnlineStats<N> stats_;                // running mean, m2 and shared count
    std::array<double, N> frozen_mean_{};  // captured by freeze()
    std::array<double, N> frozen_std_{};   // captured by freeze()
    std::uint64_t min_samples_;           // calibration length
    float threshold_;                     // z-score limit
    bool frozen_ = false;                 // frozen values present
};

}  // namespace tessaline
