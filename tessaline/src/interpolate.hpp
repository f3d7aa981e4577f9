// Integer-factor sample-rate changes of multichannel streams: keeping every
// factor-th frame, and emitting factor frames per input frame.
//
// Neither type filters; callers put an anti-aliasing lowpass before decimation
// and an anti-imaging lowpass after interpolation. Both keep their streaming
// state (the decimation phase, the previous input frame) between calls, so a
// recording fed in blocks of any size gives the same output as the whole
// recording fed at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "tessaline/src/channels.hpp"
#include "tessaline/src/fpenv.hpp"
#include "tessaline/src/simd.hpp"

namespace tessaline {

// Channel counts with a fixed (inline-storage) instantiation; any other count
// uses the kDynamic one.
inline constexpr std::array<std::size_t, 6> kResampleChannels{1, 4, 8, 16, 32, 64};

// Keeps frames 0, factor, 2·factor, … of the stream. The only state is the
// phase: the position of the next frame within its group of `factor`.
template <std::size_t N>
class Decimator {
public:
    explicit Decimator(std::size_t factor) requires(N != kDynamic) : factor_(factor) {}
    Decimator(std::size_t channels, std::size_t factor) requires(N == kDynamic)
        : channels_(channels), factor_(factor) {}

    constexpr std::size_t channels() const {
        if constexpr (N == kDynamic) return channels_;
        else return N;
    }
    std::size_t factor() const { return factor_; }
    std::size_t phase() const { return phase_; }

    // How many of the next `frames` frames process() keeps; sizes its output.
    std::size_t kept(std::size_t frames) const {
        const std::size_t first = first_kept();
        return frames > first ? (frames - first - 1) / factor_ + 1 : 0;
    }

    // `copy(r, dst)` writes input frame r (channels() values) to dst; the kept
    // frames go to `out` one after the other. Returns the number kept.
    template <class CopyFrame>
    std::size_t process(std::size_t frames, CopyFrame&& copy, float* out) {
        std::size_t k = 0;
        for (std::size_t r = first_kept(); r < frames;) {
            copy(r, out + k * channels());
            ++k;
            if (frames - r <= factor_) break;  // r + factor_ would pass the end (or wrap)
            r += factor_;
        }
        // phase + frames, modulo factor, without overflowing either sum.
        const std::size_t d = frames % factor_;
        phase_ = phase_ >= factor_ - d ? phase_ - (factor_ - d) : phase_ + d;
        return k;
    }

    void reset() { phase_ = 0; }

private:
    std::size_t first_kept() const { return phase_ == 0 ? 0 : factor_ - phase_; }

    struct Empty {};
    [[no_unique_address]] std::conditional_t<N == kDynamic, std::size_t, Empty> channels_{};
    std::size_t factor_;     // keep one frame in `factor_`, at least 1
    std::size_t phase_ = 0;  // 0: the next frame is kept
};

namespace detail {

// o[k] = t·(x − p) + p for k in [0, factor), t = k / factor in single precision,
// V channels at a time. C is the channel count when it is fixed (the loops then
// unroll completely and x − p stays in registers across k), else kDynamic and c.
template <std::size_t V, std::size_t C>
[[gnu::always_inline]] inline void ramp_lanes(const float* __restrict x, const float* __restrict p,
                                              float* __restrict out, std::size_t c, std::size_t factor) {
    using Vec = typename FloatVec<V>::type;
    const std::size_t channels = C == kDynamic ? c : C;
    const float f = static_cast<float>(factor);
    const std::size_t whole = channels / V * V;
    for (std::size_t k = 0; k < factor; ++k) {
        const float t = static_cast<float>(k) / f;
        float* __restrict o = out + k * channels;
        for (std::size_t ch = 0; ch < whole; ch += V) {
            Vec xv, pv;
            std::memcpy(&xv, x + ch, sizeof(Vec));
            std::memcpy(&pv, p + ch, sizeof(Vec));
            const Vec r = t * (xv - pv) + pv;  // t is broadcast to every lane
            std::memcpy(o + ch, &r, sizeof(Vec));
        }
        for (std::size_t ch = whole; ch < channels; ++ch) o[ch] = t * (x[ch] - p[ch]) + p[ch];
    }
}

template <std::size_t C>
inline void ramp_base(const float* x, const float* p, float* out, std::size_t c, std::size_t factor) {
    ramp_lanes<4, C>(x, p, out, c, factor);
}

#if TESSALINE_X86_DISPATCH
template <std::size_t C>
[[gnu::target("avx")]] inline void ramp_avx(const float* x, const float* p, float* out, std::size_t c,
                                            std::size_t factor) {
    ramp_lanes<8, C>(x, p, out, c, factor);
}
#endif

}  // namespace detail

// The three ways of filling the factor output frames of one input frame.
enum class InterpolationMethod : std::uint8_t {
    ZeroOrder,   // repeat the frame
    Linear,      // ramp from the previous frame towards this one (one frame of lag)
    ZeroInsert,  // the frame, then factor - 1 frames of zeros
};

template <std::size_t N>
class Interpolator {
public:
    Interpolator(std::size_t factor, InterpolationMethod method) requires(N != kDynamic)
        : factor_(factor), method_(method) {}
    // `previous` holds one value per channel and must outlive this interpolator.
    Interpolator(std::span<float> previous, std::size_t factor, InterpolationMethod method)
        requires(N == kDynamic)
        : previous_(previous), factor_(factor), method_(method) {}

    constexpr std::size_t channels() const { return previous_.size(); }
    std::size_t factor() const { return factor_; }
    InterpolationMethod method() const { return method_; }
    bool has_previous() const { return has_previous_; }

    // `row(r)` points to input frame r (channels() values); the frame of r − 1
    // must still be readable when frame r is asked for. `out` receives
    // frames × factor() frames.
    template <class Rows>
    void process(std::size_t frames, Rows&& row, float* out) {
        FlushSubnormals guard;
        const std::size_t c = channels();
        const std::size_t step = factor_ * c;
        const float* p = previous_.data();
        for (std::size_t r = 0; r < frames; ++r) {
            const float* x = row(r);
            write_frames(x, p, out + r * step);
            p = x;
            has_previous_ = true;
        }
        if (frames > 0) std::memcpy(previous_.data(), p, c * sizeof(float));
    }

    void reset() {
        previous_.fill(0.0f);
        has_previous_ = false;
    }

private:
    // The factor output frames of input frame x, p being the frame before it.
    void write_frames(const float* x, const float* p, float* out) const {
        const std::size_t c = channels();
        if (method_ == InterpolationMethod::Linear && has_previous_) {
            ramp(x, p, out);
            return;
        }
        std::memcpy(out, x, c * sizeof(float));
        if (method_ == InterpolationMethod::ZeroInsert) {
            std::memset(out + c, 0, (factor_ - 1) * c * sizeof(float));  // all-zero bits: +0.0f
        } else {
            for (std::size_t k = 1; k < factor_; ++k) std::memcpy(out + k * c, x, c * sizeof(float));
        }
    }

    void ramp(const float* x, const float* p, float* out) const {
#if TESSALINE_X86_DISPATCH
        if (avx_) {
            detail::ramp_avx<N>(x, p, out, channels(), factor_);
            return;
        }
#endif
        detail::ramp_base<N>(x, p, out, channels(), factor_);
    }

    ChannelArray<float, N> previous_;  // the last input frame, zero until one arrives
    std::size_t factor_;               // output frames per input frame, at least 1
    InterpolationMethod method_;
    bool has_previous_ = false;  // whether previous_ holds a real frame
    bool avx_ = ::tessaline::isa_allows(::tessaline::Isa::avx);  // whether the ramp may run 256-bit instructions, asked once
};

}  // namespace tessaline
