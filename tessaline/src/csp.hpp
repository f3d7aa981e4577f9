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

// C channels, K filters (K/2 from each end of the spectrum). An instance holds
// the eigen solver's workspace too, so recomputing never needs more than a few
// hundred bytes of stack, even at 64 channels.
template <std::size_t C, std::size_t K>
class AdaptiveCsp {
    static_assert(K >= 2 && K % 2 == 0 && K <= C, "filters come in pairs and cannot outnumber channels");

public:
    explicit AdaptiveCsp(const CspConfig& config = {}) : config_(config) {}

    static constexpr std::size_t channels() { return C; }
    static constexpr std::size_t num_filters() { return K; }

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
        double* s1 = ws_.a.data.data();
        double* s = ws_.b.data.data();
        class1_.covariance(s1);
        class2_.covariance(s);
        linalg::add<C, C>(s1, s, s);
        double trace = 0.0;
        for (std::size_t i = 0; i < C; ++i) trace = trace + s[i * C + i];
        const double scale = trace == 0.0 ? 1.0 : trace / static_cast<double>(C);
        const double reg = config_.regularization * scale;
        // An infinite ridge would whiten everything to zero and "succeed" with
        // all-zero filters; a NaN one is caught by the factorisation anyway.
        if (!std::isfinite(reg)) return CspError::EigenDecompositionFailed;
        if (linalg::generalized_eigen(ws_, config_.max_eigen_iterations, reg, config_.eigen_tolerance) !=
            linalg::LinalgError::None) {
            return CspError::EigenDecompositionFailed;
        }
        constexpr std::size_t h = K / 2;
        for (std::size_t r = 0; r < K; ++r) {
            const std::size_t column = r < h ? r : C - K + r;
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
        std::array<double, C> x;
        std::memcpy(x.data(), sample, sizeof x);
        for (std::size_t k = 0; k < K; ++k) {
            const double* f = filters_.row(k);
            double acc = 0.0;
            for (std::size_t c = 0; c < C; ++c) acc = acc + f[c] * x[c];
            out[k] = acc;
        }
        return CspError::None;
    }

    bool ready() const { return ready_; }
    std::uint64_t class1_count() const { return class1_.count(); }
    std::uint64_t class2_count() const { return class2_.count(); }
    std::uint64_t samples_since_update() const { return samples_since_update_; }
    // K x C, row k = filter k; meaningful only while ready().
    const linalg::Matrix<K, C>& filters() const { return filters_; }
    const CspConfig& config() const { return config_; }

    // Training data and filters forgotten; the configuration stays.
    void reset() {
        class1_.reset();
        class2_.reset();
        samples_since_update_ = 0;
        ready_ = false;
    }

private:
    void add_trial(OnlineCov<C>& acc, const double* data, std::size_t rows) {
        if (rows == 0) return;
        FlushSubnormals guard;
        std::array<double, C> x;
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
        for (std::size_t r = 0; r < rows; ++r) {
            std::memcpy(x.data(), bytes + r * sizeof x, sizeof x);
            acc.update(x.data());
        }
        samples_since_update_ = samples_since_update_ + rows;
        if (config_.update_interval >= 1 && samples_since_update_ >= config_.update_interval) {
            recompute_filters();  // a failure leaves the counter growing: the next trial retries
        }
    }

    CspConfig config_;
    OnlineCov<C> class1_;
    OnlineCov<C> class2_;
    linalg::Matrix<K, C> filters_;
    std::uint64_t samples_since_update_ = 0;
    bool ready_ = false;
    linalg::GeneralizedWorkspace<C> ws_;  // scratch of recompute_filters only
};

}  // namespace tessaline::csp
