// Power spectral density per channel (Hann window, one-sided density scaling) and
// band power by integrating it over the bins that cover a frequency range.
//
// The PSD is |X[k]|² / (fs · Σw²), doubled for the bins that stand for a positive and
// a negative frequency, in signal² per hertz, so band powers come out in signal².
// One compute serves any number of band queries.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>

#include "tessaline/src/channels.hpp"
#include "tessaline/src/fft.hpp"
#include "tessaline/src/fpenv.hpp"
#include "tessaline/src/window.hpp"

namespace tessaline {

// FFT sizes, and channel counts with a fixed (inline-storage) instantiation at each
// size; any other count uses the kDynamic one at the same size.
inline constexpr std::array<std::size_t, 3> kBandPowerSizes{256, 512, 1024};
inline constexpr std::array<std::size_t, 6> kBandPowerChannels{1, 4, 8, 16, 32, 64};

// Why a band query cannot be answered.
enum class BandError : std::uint8_t { None, NegativeLow, NotAboveLow, NotComputed };

// A frequency range in Hz, valid when low >= 0 and high > low (NaN fails both).
struct FrequencyBand {
    float low;
    float high;

    static constexpr BandError check(float low, float high) {
        if (!(low >= 0.0f)) return BandError::NegativeLow;
        if (!(high > low)) return BandError::NotAboveLow;
        return BandError::None;
    }
};

// How band_power sums the bins.
enum class Integration : std::uint8_t {
    Sum = 0,        // bins start … stop − 1, from −0.0
    Trapezoid = 1,  // both end bins weighted one half
};

// A non-negative float to an unsigned count: NaN and negatives give 0, values past
// the largest count give that count.
inline std::uint64_t saturate_to_count(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

template <std::size_t N, std::size_t C>
class MultiBandPower {
    static_assert(N >= 64 && N != kDynamic && C >= 1);

public:
    static constexpr std::size_t kBins = N / 2 + 1;

    // Per-call scratch: one channel's samples (when they need a contiguous copy) and
    // its spectrum, kept off a common 4 KiB alignment (see kAliasGap).
    struct Work {
        std::array<float, N> row;
        std::array<float, kAliasGap> gap1_;
        std::array<float, N> re;
        std::array<float, kAliasGap> gap2_;
        std::array<float, N> im;
    };

    explicit MultiBandPower(float sample_rate, Integration integration = Integration::Trapezoid)
        requires(C != kDynamic)
        : sample_rate_(sample_rate),
          frequency_resolution_(sample_rate * (1.0f / static_cast<float>(N))),
          integration_(integration) {
        init_window();
    }
    // `psd` holds storage_size(channels) values and must outlive this object.
    MultiBandPower(std::span<float> psd, float sample_rate, Integration integration = Integration::Trapezoid)
        requires(C == kDynamic)
        : psd_(psd),
          sample_rate_(sample_rate),
          frequency_resolution_(sample_rate * (1.0f / static_cast<float>(N))),
          integration_(integration) {
        init_window();
    }

    // Values of PSD an object of `channels` channels keeps.
    static constexpr std::size_t storage_size(std::size_t channels) { return kBins * channels; }

    static constexpr std::size_t fft_size() { return N; }
    constexpr std::size_t channels() const { return psd_.size() / kBins; }
    float sample_rate() const { return sample_rate_; }
    float frequency_resolution() const { return frequency_resolution_; }
    float window_power() const { return window_power_; }
    bool computed() const { return computed_; }
    // PSD of channel c at bin k (0 … N/2).
    float psd(std::size_t c, std::size_t k) const { return psd_[k * channels() + c]; }

    // Replaces every channel's PSD. `row(c, work)` returns the N contiguous samples of
    // channel c (copying into work.row when it must).
    template <class Rows>
        requires std::is_invocable_r_v<const float*, Rows&, std::size_t, Work&>
    void compute(Rows&& row, Work& work) {
        FlushSubnormals guard;
        const float p = sample_rate_ * window_power_;
        const float s1 = 1.0f / p;
        const float s2 = 2.0f / p;
        const std::size_t n = channels();
        for (std::size_t c = 0; c < n; ++c) {
            const float* x = row(c, work);
            Fft<N>::forward_windowed(x, window_.data(), work.re.data(), work.im.data());
            const float* re = work.re.data();
            const float* im = work.im.data();
            psd_[c] = (re[0] * re[0] + im[0] * im[0]) * s1;
            for (std::size_t k = 1; k < N / 2; ++k) psd_[k * n + c] = (re[k] * re[k] + im[k] * im[k]) * s2;
            psd_[(N / 2) * n + c] = (re[N / 2] * re[N / 2] + im[N / 2] * im[N / 2]) * s1;
        }
        computed_ = true;
    }

    // channels() x N samples, row-major.
    void compute(const float* signals, Work& work) {
        compute([signals](std::size_t c, Work&) { return signals + c * N; }, work);
    }

    // Band power of every channel into out[0 .. channels()).
    BandError band_power(FrequencyBand band, float* out) const {
        const BandError e = FrequencyBand::check(band.low, band.high);
        if (e != BandError::None) return e;
        if (!computed_) return BandError::NotComputed;
        FlushSubnormals guard;
        const float df = frequency_resolution_;
        const std::uint64_t start = saturate_to_count(std::floor(band.low / df));
        const std::uint64_t stop = std::min<std::uint64_t>(saturate_to_count(std::ceil(band.high / df)), N / 2);
        const std::size_t n = channels();
        if (start >= stop) {
            std::fill_n(out, n, 0.0f);
            return BandError::None;
        }
        // Channels side by side: each keeps its own bin order, all sums run at once,
        // in a local array at a fixed count and in `out` itself at any other.
        [[maybe_unused]] std::array<float, C == kDynamic ? 1 : C> local;
        float* const a = C == kDynamic ? out : local.data();
        if (integration_ == Integration::Trapezoid) {
            const float* first = psd_.data() + start * n;
            for (std::size_t c = 0; c < n; ++c) a[c] = 0.0f + 0.5f * first[c];
            for (std::uint64_t k = start + 1; k < stop; ++k) {
                const float* bin = psd_.data() + k * n;
                for (std::size_t c = 0; c < n; ++c) a[c] = a[c] + bin[c];
            }
            const float* last = psd_.data() + stop * n;
            for (std::size_t c = 0; c < n; ++c) a[c] = a[c] + 0.5f * last[c];
        } else {
            std::fill_n(a, n, -0.0f);
            for (std::uint64_t k = start; k < stop; ++k) {
                const float* bin = psd_.data() + k * n;
                for (std::size_t c = 0; c < n; ++c) a[c] = a[c] + bin[c];
            }
        }
        for (std::size_t c = 0; c < n; ++c) out[c] = df * a[c];
        return BandError::None;
    }

    void reset() { computed_ = false; }

private:
    // Hann coefficients and their power (the PSD starts at zero by itself).
    void init_window() {
        fill_window(WindowType::Hann, window_.data(), N);
        float u = -0.0f;
        for (std::size_t i = 0; i < N; ++i) u = u + window_[i] * window_[i];
        window_power_ = u;
    }

    static constexpr std::size_t kPsd = C == kDynamic ? kDynamic : kBins * C;

    ChannelArray<float, kPsd> psd_;  // bin-major: psd_[k * channels() + c]
    std::array<float, N> window_;    // Hann coefficients
    float sample_rate_;
    float frequency_resolution_;
    float window_power_ = 0.0f;
    Integration integration_;
    bool computed_ = false;
};

}  // namespace tessaline
