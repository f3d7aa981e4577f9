// Adaptive common spatial patterns for two-class problems (e.g. left versus
// right hand motor imagery): spatial filters whose output variance is large for
// one class and small for the other, from the generalized eigenproblem
// Σ₁·w = λ·(Σ₁ + Σ₂ + r·I)·w.
//
// Training is incremental: each class's covariance is a running Welford
// accumulator, so trials can be added at any time and the filters recomputed
// from everything seen since construction or reset.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "tessaline/src/fpenv.hpp"
#include "tessaline/src/linalg.hpp"
#include "tessaline/src/stats.hpp"

namespace tessaline::csp {

// Channel and filter counts with an instantiation (filters <= channels).
inline constexpr std::array<std::size_t, 5> kCspChannels{4, 8, 16, 32, 64};
inline constexpr std::array<std::size_t, 3> kCspFilters{2, 4, 6};

enum class CspError {
    None,
    InsufficientData,         // a class has fewer than min_samples samples
    FiltersNotReady,          // no successful recomputation since construction or reset
    EigenDecompositionFailed, // the generalized eigenproblem failed
};

constexpr const char* name(CspError e) {
    switch (e) {
        case CspError::None: return "None";
        case CspError::InsufficientData: return "InsufficientData";
        case CspError::FiltersNotReady: return "FiltersNotReady";
        case CspError::EigenDecompositionFailed: return "EigenDecompositionFailed";
    }
    return "Unknown";
}

struct CspConfig {
    std::uint64_t min_samples = 100;         // samples each class needs before filters
    double regularization = 1e-6;            // relative ridge, see recompute_filters
    std::uint64_t update_interval = 0;       // recompute after this many new samples; 0: never
    std::uint64_t max_eigen_iterations = 30; // Jacobi sweeps
    double eigen_tolerance = 1e-10;          // Jacobi convergence, relative to scale
};

// The K x C filter rows of a run-time shape, over owner-allocated storage.
struct FilterRows {
    std::span<double> data;  // K * C, row-major
    std::size_t cols = 0;
    double* row(std::size_t k) { return data.data() + k * cols; }
    const double* row(std::size_t k) const { return data.data() + k * cols; }
};

// C channels, K filters (K/2 from each end of the spectrum). An instance holds
// the eigen solver's workspace too, so recomputing never needs more than a few
// hundred bytes of stack, even at 64 channels. AdaptiveCsp<kDynamic, kDynamic>
// takes both counts at run time and keeps its accumulators, filters and
// workspace in storage its owner allocated once (storage_doubles and
// storage_indices say how much); it runs the same arithmetic.
template <std::size_t C, std::size_t K>
class AdaptiveCsp {
    static constexpr bool kDyn = C == kDynamic;
    static_assert(kDyn == (K == kDynamic), "channels and filters are both fixed or both chosen at run time");
    static_assert(kDyn || (K >= 2 && K % 2 == 0 && K <= C), "filters come in pairs and cannot outnumber channels");

public:
    explicit AdaptiveCsp(const CspConfig& config = {}) requires(!kDyn) : config_(config) {}

    static constexpr std::size_t storage_doubles(std::size_t channels, std::size_t filters) {
        return 2 * channels * (channels + 3) + filters * channels + channels +
               linalg::GeneralizedWorkspace<kDynamic>::doubles(channels);
    }
    static constexpr std::size_t storage_indices(std::size_t channels) { return channels; }

    // `doubles` and `indices` hold storage_doubles and storage_indices values and
    // outlive this object; filters is 2, 4 or 6 and at most channels.
    AdaptiveCsp(const CspConfig& config, std::size_t channels, std::size_t filters, std::span<double> doubles,
                std::span<std::size_t> indices) requires(kDyn)
        : config_(config),
          class1_(doubles.subspan(0, channels * channels), doubles.subspan(channels * channels, channels),
                  doubles.subspan(channels * (channels + 1), 2 * channels)),
          class2_(doubles.subspan(channels * (channels + 3), channels * channels),
                  doubles.subspan(channels * (2 * channels + 3), channels),
                  doubles.subspan(channels * (2 * channels + 4), 2 * channels)),
          filters_{doubles.subspan(2 * channels * (channels + 3), filters * channels), channels},
          row_(doubles.subspan(2 * channels * (channels + 3) + filters * channels, channels)),
          ws_(channels, doubles.subspan(2 * channels * (channels + 3) + filters * channels + channels), indices) {}

    static constexpr std::size_t channels() requires(!kDyn) { return C; }
    static constexpr std::size_t num_filters() requires(!kDyn) { return K; }
    std::size_t channels() const requires(kDyn) { return row_.size(); }
    std::size_t num_filters() const requires(kDyn) { return filters_.data.size() / filters_.cols; }

    // `rows` samples of C values each, row-major; the data need not be aligned.
    void update_class1(const double* data, std::size_t rows) { add_trial(class1_, data, rows); }
    void update_class2(const double* data, std::size_t rows) { add_trial(class2_, data, rows); }

    // Σ₁, Σ₂ the classes' sample covariances (zero below two samples) and
    // Σ = Σ₁ + Σ₂. The ridge is relative to scale: r = regularization · tr(Σ)/C
    // (regularization alone when the trace is 0), so it weighs the same on a
    // covariance in volts² as in unit scale. Filter rows 0 … K/2 − 1 are the
    // eigenvectors of the largest eigenvalues (largest first), rows K/2 … K − 1
    // those of the smallest (smallest last). A failure changes nothing.
    CspError recompute_filters() {
        FlushSubnormals guard;
        if (class1_.count() < config_.min_samples || class2_.count() < config_.min_samples) {
            return CspError::InsufficientData;
        }
        const std::size_t c = channels();
        const std::size_t k = num_filters();
        double* s1 = ws_.a.data.data();
        double* s = ws_.b.data.data();
        class1_.covariance(s1);
        class2_.covariance(s);
        if constexpr (kDyn) {
            for (std::size_t e = 0; e < c * c; ++e) s[e] = s1[e] + s[e];
        } else {
            linalg::add<C, C>(s1, s, s);
        }
        double trace = 0.0;
        for (std::size_t i = 0; i < c; ++i) trace = trace + s[i * c + i];
        const double scale = trace == 0.0 ? 1.0 : trace / static_cast<double>(c);
        const double reg = config_.regularization * scale;
        // An infinite ridge would whiten everything to zero and "succeed" with
        // all-zero filters; a NaN one is caught by the factorisation anyway.
        if (!std::isfinite(reg)) return CspError::EigenDecompositionFailed;
        if (linalg::generalized_eigen(ws_, config_.max_eigen_iterations, reg, config_.eigen_tolerance) !=
            linalg::LinalgError::None) {
            return CspError::EigenDecompositionFailed;
        }
        const std::size_t h = k / 2;
        for (std::size_t r = 0; r < k; ++r) {
            const std::size_t column = r < h ? r : c - k + r;
            linalg::generalized_vector(ws_, column, filters_.row(r));
        }
        ready_ = true;
        samples_since_update_ = 0;
        return CspError::None;
    }

    // feature[k] = sum over c of filters[k][c] · sample[c], from +0 in channel
    // order. `sample` (C values) need not be aligned; `out` receives K values.
    CspError apply(const double* sample, double* out) const {
        FlushSubnormals guard;
        if (!ready_) return CspError::FiltersNotReady;
        project(sample, out);
        return CspError::None;
    }

    // apply() on each of `rows` consecutive samples (C values each, need not be
    // aligned) into `rows` consecutive rows of K values: the same values, with
    // the floating-point environment set once for the whole block.
    CspError apply_block(const double* samples, std::size_t rows, double* out) const {
        FlushSubnormals guard;
        if (!ready_) return CspError::FiltersNotReady;
        const std::size_t channel_count = channels();
        const std::size_t k = num_filters();
        std::size_t r = 0;
        for (; r + 4 <= rows; r += 4) project4(samples + r * channel_count, out + r * k);
        for (; r < rows; ++r) project(samples + r * channel_count, out + r * k);
        return CspError::None;
    }

    bool ready() const { return ready_; }
    std::uint64_t class1_count() const { return class1_.count(); }
    std::uint64_t class2_count() const { return class2_.count(); }
    std::uint64_t samples_since_update() const { return samples_since_update_; }
    // K x C, row k = filter k; meaningful only while ready().
    const auto& filters() const { return filters_; }
    const CspConfig& config() const { return config_; }

    // Training data and filters forgotten; the configuration stays.
    void reset() {
        class1_.reset();
        class2_.reset();
        samples_since_update_ = 0;
        ready_ = false;
    }

private:
    // The features of one sample, as apply() specifies them.
    void project(const double* sample, double* out) const {
        const std::size_t channel_count = channels();
        std::array<double, kDyn ? 0 : C> fixed_x;
        double* x = kDyn ? row_.data() : fixed_x.data();
        std::memcpy(x, sample, channel_count * sizeof(double));
        for (std::size_t k = 0; k < num_filters(); ++k) {
            const double* f = filters_.row(k);
            double acc = 0.0;
            for (std::size_t c = 0; c < channel_count; ++c) acc = acc + f[c] * x[c];
            out[k] = acc;
        }
    }

    // project() on four consecutive samples, their four sums carried side by
    // side (independent chains, each the same sum as project() forms).
    void project4(const double* samples, double* out) const {
        const std::size_t channel_count = channels();
        const std::size_t filter_count = num_filters();
        for (std::size_t k = 0; k < filter_count; ++k) {
            const double* f = filters_.row(k);
            double acc[4] = {0.0, 0.0, 0.0, 0.0};
            for (std::size_t c = 0; c < channel_count; ++c) {
                for (std::size_t r = 0; r < 4; ++r) {
                    double x;
                    std::memcpy(&x, samples + r * channel_count + c, sizeof x);
                    acc[r] = acc[r] + f[c] * x;
                }
            }
            for (std::size_t r = 0; r < 4; ++r) out[r * filter_count + k] = acc[r];
        }
    }

    void add_trial(OnlineCov<C>& acc, const double* data, std::size_t rows) {
        if (rows == 0) return;
        FlushSubnormals guard;
        const std::size_t row_bytes = channels() * sizeof(double);
        std::array<double, kDyn ? 0 : C> fixed_x;
        double* x = kDyn ? row_.data() : fixed_x.data();
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
        for (std::size_t r = 0; r < rows; ++r) {
            std::memcpy(x, bytes + r * row_bytes, row_bytes);
            acc.update(x);
        }
        samples_since_update_ = samples_since_update_ + rows;
        if (config_.update_interval >= 1 && samples_since_update_ >= config_.update_interval) {
            recompute_filters();  // a failure leaves the counter growing: the next trial retries
        }
    }

    CspConfig config_;
    OnlineCov<C> class1_;
    OnlineCov<C> class2_;
    std::conditional_t<kDyn, FilterRows, linalg::Matrix<kDyn ? 1 : K, kDyn ? 1 : C>> filters_;
    std::span<double> row_;  // a run-time shape's one sample, copied for alignment
    std::uint64_t samples_since_update_ = 0;
    bool ready_ = false;
    linalg::GeneralizedWorkspace<C> ws_;  // scratch of recompute_filters only
};

}  // namespace tessaline::csp
