// Cascades of second-order sections run over every channel of a stream.
//
// Each section is direct form II transposed in double precision, evaluated as
//     y  = b0·x + z0
//     z0 = b1·x − a1·y + z1
//     z1 = b2·x − a2·y
// left to right, each product and sum rounded on its own, so a channel's output is
// exactly what the usual float64 reference (scipy.signal.sosfilt) computes; it is
// rounded to float once, on the way out. Double state is what lets a 0.1 Hz
// high-pass at 1 kHz keep its poles apart: in float they round onto each other.
//
// Channels are independent, so the kernel runs across them, V channels to a
// vector, each lane doing the scalar arithmetic above. The state lives in storage
// the owner provides (2 values per section and channel, allocated once), so the
// cascade itself never allocates, and fixed and general channel counts run the
// same kernel.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "tessaline/src/channels.hpp"
#include "tessaline/src/fpenv.hpp"
#include "tessaline/src/simd.hpp"

namespace tessaline::filter::sos {

// Channel counts with their own instantiation; any other count uses kDynamic.
inline constexpr std::array<std::size_t, 6> kChannels{1, 4, 8, 16, 32, 64};
inline constexpr std::size_t kMaxSections = 64;

// One section with its leading feedback coefficient a0 divided out.
struct Section {
    double b0;  // feed-forward, current input
    double b1;  // feed-forward, previous input
    double b2;  // feed-forward, input before that
    double a1;  // feedback, previous output
    double a2;  // feedback, output before that
};

// Why a row [b0, b1, b2, a0, a1, a2] cannot be used as a section.
enum class RowError : std::uint8_t {
    None,
    NotFinite,  // a coefficient is NaN or infinite
    ZeroA0,     // a0 == 0: nothing to divide by
    Overflow,   // dividing by a0 leaves a coefficient beyond the double range
    Unstable,   // a pole on or outside the unit circle
};

// A(z) = 1 + a1·z⁻¹ + a2·z⁻² at z = 1, in the order the steady state divides by it.
inline double dc_denominator(const Section& s) { return (1.0 + s.a1) + s.a2; }

// Both poles strictly inside the unit circle (the stability triangle: |a2| < 1,
// A(1) > 0, A(−1) > 0). A(1) is computed exactly as steady_state() divides by it,
// so an accepted section never divides by zero there.
inline bool stable(const Section& s) {
    return std::fabs(s.a2) < 1.0 && dc_denominator(s) > 0.0 && (1.0 - s.a1) + s.a2 > 0.0;
}

// `row` divided by its a0 into `out`, checked in the order of RowError.
inline RowError normalise(const double* row, Section& out) {
    for (std::size_t k = 0; k < 6; ++k) {
        if (!std::isfinite(row[k])) return RowError::NotFinite;
    }
    const double a0 = row[3];
    if (a0 == 0.0) return RowError::ZeroA0;
    out = Section{row[0] / a0, row[1] / a0, row[2] / a0, row[4] / a0, row[5] / a0};
    for (double v : {out.b0, out.b1, out.b2, out.a1, out.a2}) {
        if (!std::isfinite(v)) return RowError::Overflow;
    }
    return stable(out) ? RowError::None : RowError::Unstable;
}

// The state each section holds after a constant input of 1 has run forever: for
// section s, zi[s] = {z0, z1}, scaled by the DC gain of the sections before it (as
// scipy.signal.sosfilt_zi). With g the section's DC gain, z0 = g − b0 and
// z1 = b2 − a2·g, which avoids the cancellation of solving (I − A)·z = B.
inline void unit_steady_state(const Section* sections, std::size_t n, std::array<double, 2>* zi) {
    double scale = 1.0;
    for (std::size_t s = 0; s < n; ++s) {
        const Section& c = sections[s];
        const double gain = ((c.b0 + c.b1) + c.b2) / dc_denominator(c);
        zi[s] = {scale * (gain - c.b0), scale * (c.b2 - c.a2 * gain)};
        scale = scale * gain;
    }
}

// How many channels one kernel step serves: the scalar code, baseline SSE2, AVX and
// AVX-512 vectors of doubles.
enum class Lanes : std::uint8_t { One = 1, Two = 2, Four = 4, Eight = 8 };

// The widest vectors this CPU runs.
inline Lanes widest_lanes() {
    if (::tessaline::isa_allows(::tessaline::Isa::avx512)) return Lanes::Eight;
    if (::tessaline::isa_allows(::tessaline::Isa::avx)) return Lanes::Four;
    return Lanes::Two;
}

// Values of state for `sections` sections over `channels` channels.
constexpr std::size_t state_size(std::size_t sections, std::size_t channels) { return 2 * sections * channels; }

namespace detail {

using ::tessaline::detail::DoubleVec;
using ::tessaline::detail::FloatVec;

// x = channels p[0], p[stride], … as doubles; `Contiguous` means stride == 1.
template <std::size_t V, bool Contiguous>
[[gnu::always_inline]] inline void load(const float* p, std::ptrdiff_t stride, typename DoubleVec<V>::type& x) {
    if constexpr (V == 1) {
        x = static_cast<double>(*p);
    } else {
        typename FloatVec<V>::type f;
        if constexpr (Contiguous) {
            std::memcpy(&f, p, sizeof f);
        } else {
            for (std::size_t j = 0; j < V; ++j) f[j] = p[static_cast<std::ptrdiff_t>(j) * stride];
        }
        x = __builtin_convertvector(f, typename DoubleVec<V>::type);
    }
}

// y rounded to float into p[0 .. V).
template <std::size_t V>
[[gnu::always_inline]] inline void store(float* p, const typename DoubleVec<V>::type& y) {
    if constexpr (V == 1) {
        *p = static_cast<float>(y);
    } else {
        const typename FloatVec<V>::type f = __builtin_convertvector(y, typename FloatVec<V>::type);
        std::memcpy(p, &f, sizeof f);
    }
}

// Channels [c, c + V) of one frame through every section. `z` is the state,
// section s's z0 row at z[2·s·channels], its z1 row right after.
template <std::size_t V, bool Contiguous>
[[gnu::always_inline]] inline void step(const Section* sec, std::size_t sections, double* __restrict z,
                                        std::size_t channels, std::size_t c, const float* in, std::ptrdiff_t stride,
                                        float* __restrict out) {
    using Vec = typename DoubleVec<V>::type;
    Vec x;
    load<V, Contiguous>(in + static_cast<std::ptrdiff_t>(c) * stride, stride, x);
    for (std::size_t s = 0; s < sections; ++s) {
        double* z0 = z + 2 * s * channels + c;
        double* z1 = z0 + channels;
        Vec w0, w1;
        std::memcpy(&w0, z0, sizeof(Vec));
        std::memcpy(&w1, z1, sizeof(Vec));
        const Section& k = sec[s];
        const Vec y = k.b0 * x + w0;
        w0 = k.b1 * x - k.a1 * y + w1;
        w1 = k.b2 * x - k.a2 * y;
        std::memcpy(z0, &w0, sizeof(Vec));
        std::memcpy(z1, &w1, sizeof(Vec));
        x = y;
    }
    store<V>(out + c, x);
}

// Every channel of one frame: blocks of V channels, then of V/2, … down to one,
// so no count is left to a slower path than it needs.
template <std::size_t V, bool Contiguous>
[[gnu::always_inline]] inline void frame(const Section* sec, std::size_t sections, double* z, std::size_t channels,
                                         std::size_t c, const float* in, std::ptrdiff_t stride, float* out) {
    for (; c + V <= channels; c += V) step<V, Contiguous>(sec, sections, z, channels, c, in, stride, out);
    if constexpr (V > 1) frame<V / 2, Contiguous>(sec, sections, z, channels, c, in, stride, out);
}

// `rows` frames, frame r at in + r·row_step, into the row-major `out`. C is the
// channel count when fixed (the block loops then unroll), else kDynamic and `c`.
template <std::size_t V, std::size_t C>
[[gnu::always_inline]] inline void rows(const Section* sec, std::size_t sections, double* z, std::size_t c,
                                        const float* in, std::ptrdiff_t row_step, std::ptrdiff_t col_step,
                                        std::size_t n, float* out) {
    const std::size_t channels = C == kDynamic ? c : C;
    if (col_step == 1) {
        for (std::size_t r = 0; r < n; ++r) {
            frame<V, true>(sec, sections, z, channels, 0, in + static_cast<std::ptrdiff_t>(r) * row_step, 1,
                           out + r * channels);
        }
    } else {
        for (std::size_t r = 0; r < n; ++r) {
            frame<V, false>(sec, sections, z, channels, 0, in + static_cast<std::ptrdiff_t>(r) * row_step,
                            col_step, out + r * channels);
        }
    }
}

template <std::size_t C>
void rows_scalar(const Section* sec, std::size_t sections, double* z, std::size_t c, const float* in,
                 std::ptrdiff_t row_step, std::ptrdiff_t col_step, std::size_t n, float* out) {
    rows<1, C>(sec, sections, z, c, in, row_step, col_step, n, out);
}

template <std::size_t C>
void rows_sse2(const Section* sec, std::size_t sections, double* z, std::size_t c, const float* in,
               std::ptrdiff_t row_step, std::ptrdiff_t col_step, std::size_t n, float* out) {
    rows<2, C>(sec, sections, z, c, in, row_step, col_step, n, out);
}

#if TESSALINE_X86_DISPATCH
template <std::size_t C>
[[gnu::target("avx")]] void rows_avx(const Section* sec, std::size_t sections, double* z, std::size_t c,
                                     const float* in, std::ptrdiff_t row_step, std::ptrdiff_t col_step,
                                     std::size_t n, float* out) {
    rows<4, C>(sec, sections, z, c, in, row_step, col_step, n, out);
}

template <std::size_t C>
[[gnu::target("avx512f")]] void rows_avx512(const Section* sec, std::size_t sections, double* z, std::size_t c,
                                            const float* in, std::ptrdiff_t row_step, std::ptrdiff_t col_step,
                                            std::size_t n, float* out) {
    rows<8, C>(sec, sections, z, c, in, row_step, col_step, n, out);
}
#endif

}  // namespace detail

// A cascade of 1 to kMaxSections sections applied to N channels (kDynamic: a count
// given at construction). Sections are copied in; the state is a view over
// state_size(sections, channels) doubles that the owner allocated and keeps alive.
template <std::size_t N>
class Cascade {
public:
    Cascade(std::span<const Section> sections, std::span<double> state) requires(N != kDynamic)
        : Cascade(N, sections, state, 0) {}
    Cascade(std::size_t channels, std::span<const Section> sections, std::span<double> state)
        requires(N == kDynamic)
        : Cascade(channels, sections, state, 0) {}

    constexpr std::size_t channels() const {
        if constexpr (N == kDynamic) return channels_;
        else return N;
    }
    std::size_t sections() const { return count_; }
    const Section* coefficients() const { return sections_.data(); }
    // z0 of section s for every channel at state()[2·s·channels()], z1 right after.
    const double* state() const { return state_.data(); }

    // Filters `n` frames; frame r's channel c is in[r·row_step + c·col_step]
    // (steps in floats, either sign). `out` receives n × channels() values, row-major,
    // and overlaps neither the input nor the state.
    void process(const float* in, std::ptrdiff_t row_step, std::ptrdiff_t col_step, std::size_t n, float* out) {
        process(in, row_step, col_step, n, out, lanes_);
    }

    // The same through vectors of a chosen width (Eight and Four only where the CPU
    // runs them): every width gives the same bits.
    void process(const float* in, std::ptrdiff_t row_step, std::ptrdiff_t col_step, std::size_t n, float* out,
                 Lanes lanes) {
        FlushSubnormals guard;
        const Section* sec = sections_.data();
        double* z = state_.data();
        const std::size_t c = channels();
        switch (lanes) {
#if TESSALINE_X86_DISPATCH
            case Lanes::Eight: detail::rows_avx512<N>(sec, count_, z, c, in, row_step, col_step, n, out); return;
            case Lanes::Four: detail::rows_avx<N>(sec, count_, z, c, in, row_step, col_step, n, out); return;
#else
            case Lanes::Eight:
            case Lanes::Four:
#endif
            case Lanes::Two: detail::rows_sse2<N>(sec, count_, z, c, in, row_step, col_step, n, out); return;
            case Lanes::One: detail::rows_scalar<N>(sec, count_, z, c, in, row_step, col_step, n, out); return;
        }
    }

    void reset() {
        for (double& v : state_) v = 0.0;
    }

    // Every channel's state to the steady state of a constant input `level`.
    void steady_state(double level) {
        const std::size_t c = channels();
        for (std::size_t s = 0; s < count_; ++s) {
            for (std::size_t k = 0; k < 2; ++k) {
                const double v = unit_zi_[s][k] * level;
                for (std::size_t ch = 0; ch < c; ++ch) state_[(2 * s + k) * c + ch] = v;
            }
        }
    }

    // Channel ch's state to the steady state of its own constant level[ch].
    void steady_state(const float* level) {
        const std::size_t c = channels();
        for (std::size_t s = 0; s < count_; ++s) {
            for (std::size_t k = 0; k < 2; ++k) {
                for (std::size_t ch = 0; ch < c; ++ch) {
                    state_[(2 * s + k) * c + ch] = unit_zi_[s][k] * static_cast<double>(level[ch]);
                }
            }
        }
    }

private:
    Cascade(std::size_t channels, std::span<const Section> sections, std::span<double> state, int)
        : count_(sections.size()), state_(state), lanes_(widest_lanes()) {
        if constexpr (N == kDynamic) channels_ = channels;
        for (std::size_t s = 0; s < count_; ++s) sections_[s] = sections[s];
        unit_steady_state(sections_.data(), count_, unit_zi_.data());
        reset();
    }

    struct Empty {};
    std::array<Section, kMaxSections> sections_{};                 // the first count_ are used
    std::array<std::array<double, 2>, kMaxSections> unit_zi_{};    // steady state for a constant 1
    std::size_t count_;                                            // sections in use, 1 to kMaxSections
    std::span<double> state_;                                      // state_size(count_, channels()) values
    [[no_unique_address]] std::conditional_t<N == kDynamic, std::size_t, Empty> channels_{};
    Lanes lanes_;                                                  // the widest vectors the CPU runs
};

}  // namespace tessaline::filter::sos
