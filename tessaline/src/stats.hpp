// Running mean / variance / covariance by Welford's recurrence.
//
// One pass, one sample vector at a time, numerically stable for long
// recordings with a large offset (the naive sum-of-squares formula loses all
// significant digits there). All arithmetic is double whatever the sample type
// upstream, counts are 64-bit so a stream never wraps.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tessaline/src/channels.hpp"
#include "tessaline/src/fpenv.hpp"

namespace tessaline {

// Channel counts with a fixed (inline-storage) instantiation.
inline constexpr std::array<std::size_t, 6> kOnlineStatsChannels{1, 4, 8, 16, 32, 64};
inline constexpr std::array<std::size_t, 5> kOnlineCovChannels{4, 8, 16, 32, 64};

// Per-channel mean and variance of N channels sampled together (one shared
// count). N == kDynamic keeps its state in owner-allocated storage.
template <std::size_t N>
class OnlineStats {
    static_assert(N >= 1, "OnlineStats needs at least one channel");

public:
    OnlineStats() requires(N != kDynamic) = default;
    // `mean` and `m2` must have the same size (the channel count) and outlive this object.
    OnlineStats(std::span<double> mean, std::span<double> m2) requires(N == kDynamic)
        : mean_(mean), m2_(m2) {}

    constexpr std::size_t channels() const { return mean_.size(); }

    // The count moves first so every channel of this vector sees the same n.
    void update(const double* x) {
        FlushSubnormals guard;
        count_ = count_ + 1;
        const double n = static_cast<double>(count_);
        for (std::size_t k = 0; k < channels(); ++k) {
            const double delta = x[k] - mean_[k];
            mean_[k] = mean_[k] + delta / n;
            m2_[k] = m2_[k] + (x[k] - mean_[k]) * delta;
        }
    }
    void update(std::span<const double, N> x) { update(x.data()); }
    // Scalar stream: no need to wrap a single value in an array.
    void update(double x) requires(N == 1) { update(&x); }

    double mean(std::size_t k) const { return mean_[k]; }
    // Sample (n - 1) variance; 0 until there are two samples.
    double variance(std::size_t k) const {
        return count_ >= 2 ? m2_[k] / static_cast<double>(count_ - 1) : 0.0;
    }
    void std_dev(double* out) const {
        for (std::size_t k = 0; k < channels(); ++k) out[k] = std::sqrt(variance(k));
    }
    std::array<double, N> std_dev() const requires(N != kDynamic) {
        std::array<double, N> out;
        std_dev(out.data());
        return out;
    }
    std::uint64_t count() const { return count_; }

    void reset() {
        mean_.fill(0.0);
        m2_.fill(0.0);
        count_ = 0;
    }

private:
    ChannelArray<double, N> mean_;  // running mean per channel
    ChannelArray<double, N> m2_;    // running sum of squared deviations per channel
    std::uint64_t count_ = 0;       // sample vectors seen
};

// Full C x C covariance of C channels. The whole matrix is stored and updated
// (not one triangle) so the inner loop is a plain contiguous row update that
// GCC vectorises; each element keeps its own operation order, so vectorising
// does not change results. C == kDynamic keeps its state, and the two
// deviation rows an update needs, in owner-allocated storage: the same
// recurrence at a channel count chosen at run time.
template <std::size_t C>
class OnlineCov {
    static_assert(C >= 1, "OnlineCov needs at least one channel");
    static constexpr std::size_t kCells = C == kDynamic ? kDynamic : C * C;

public:
    OnlineCov() requires(C != kDynamic) = default;
    // `m2` holds channels² values, `mean` the channel count, `deviations` twice
    // the channel count; all outlive this object.
    OnlineCov(std::span<double> m2, std::span<double> mean, std::span<double> deviations)
        requires(C == kDynamic)
        : m2_(m2), mean_(mean), scratch_(deviations) {}

    static constexpr std::size_t channels() requires(C != kDynamic) { return C; }
    std::size_t channels() const requires(C == kDynamic) { return mean_.size(); }

    void update(const double* x) {
        if constexpr (C == kDynamic) {
            update(x, scratch_.data(), scratch_.data() + channels());
        } else {
            std::array<double, C> d_old;
            std::array<double, C> d_new;
            update(x, d_old.data(), d_new.data());
        }
    }

    const double* mean() const { return mean_.data(); }
    std::uint64_t count() const { return count_; }
    const double* m2() const { return m2_.data(); }  // row-major, C * C

    // Sample (n - 1) covariance, row-major C * C; all zeros until two samples.
    void covariance(double* out) const {
        const std::size_t cells = channels() * channels();
        if (count_ < 2) {
            for (std::size_t e = 0; e < cells; ++e) out[e] = 0.0;
            return;
        }
        const double denom = static_cast<double>(count_ - 1);
        for (std::size_t e = 0; e < cells; ++e) out[e] = m2_[e] / denom;
    }
    double covariance(std::size_t i, std::size_t j) const {
        return count_ >= 2 ? m2_[i * channels() + j] / static_cast<double>(count_ - 1) : 0.0;
    }

    // Pearson correlation, row-major C * C. A channel whose standard deviation
    // is not above 1e-10 (flat, or NaN) has an all-zero row and column,
    // diagonal included, rather than a meaningless 0/0. The covariance is
    // recomputed per element from m2 instead of being staged in a C * C
    // scratch, which for 64 channels would put 32 KiB on the stack.
    void correlation(double* out) const {
        const std::size_t c = channels();
        if (count_ <= 1) {
            for (std::size_t e = 0; e < c * c; ++e) out[e] = 0.0;
            return;
        }
        const double denom = static_cast<double>(count_ - 1);
        std::array<double, C == kDynamic ? 0 : C> fixed_sigma;
        double* sigma = C == kDynamic ? scratch_.data() : fixed_sigma.data();  // per-channel standard deviation
        for (std::size_t k = 0; k < c; ++k) sigma[k] = std::sqrt(m2_[k * c + k] / denom);
        for (std::size_t i = 0; i < c; ++i) {
            for (std::size_t j = 0; j < c; ++j) {
                const double cov = m2_[i * c + j] / denom;
                const bool defined = sigma[i] > 1e-10 && sigma[j] > 1e-10;
                out[i * c + j] = defined ? cov / (sigma[i] * sigma[j]) : 0.0;
            }
        }
    }

    void reset() {
        m2_.fill(0.0);
        mean_.fill(0.0);
        count_ = 0;
    }

private:
    // d_old: deviation from the mean before this sample, d_new: after it.
    void update(const double* x, double* d_old, double* d_new) {
        FlushSubnormals guard;
        const std::size_t c = channels();
        count_ = count_ + 1;
        const double n = static_cast<double>(count_);
        for (std::size_t i = 0; i < c; ++i) {
            d_old[i] = x[i] - mean_[i];
            mean_[i] = mean_[i] + d_old[i] / n;
            d_new[i] = x[i] - mean_[i];
        }
        for (std::size_t i = 0; i < c; ++i) {
            const double di = d_old[i];
            double* row = m2_.data() + i * c;
            for (std::size_t j = 0; j < c; ++j) row[j] = row[j] + di * d_new[j];
        }
    }

    ChannelArray<double, kCells> m2_;  // co-moment sums, row-major, full matrix
    ChannelArray<double, C> mean_;     // running mean per channel
    // The general variant's scratch (two rows of deviations for an update, the
    // standard deviations for correlation); holds nothing between calls.
    std::span<double> scratch_;
    std::uint64_t count_ = 0;          // sample vectors seen
};

}  // namespace tessaline
