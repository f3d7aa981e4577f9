// Radix-2 decimation-in-time FFT over power-of-two sizes, single precision.
//
// Every frequency-domain feature of the library (spectrogram, band power, Hilbert
// transform) runs through this one transform, so it is written for speed once:
//
// - Twiddles come from a read-only table per size, filled once with the same
//   single-precision angle and the same sinf/cosf a butterfly would evaluate
//   (θ = (−2π_f / len) · k), so the table changes no result. It is laid out by stage:
//   entries [h, 2h) hold the h twiddles of the stage whose butterflies span 2h
//   elements, contiguous so that a vector of butterflies loads its twiddles at once.
// - Data are kept split (real parts, imaginary parts) rather than interleaved, so a
//   vector of W consecutive butterflies is four plain loads.
// - The bit-reversal permutation is folded into the first log2(W) stages: W groups of
//   W elements are gathered with W contiguous loads, those stages run lane-parallel,
//   and a W x W transpose puts each group back in natural order.
// - Vectors are 8 lanes wide where the CPU has AVX2 (chosen once, at run time), 4
//   lanes (SSE2, always present on x86-64) otherwise.
//
// Each butterfly computes exactly t = (c·v.re − d·v.im, d·v.re + c·v.im),
// u + t, u − t with separately rounded products and sums, in the same stage order as
// the textbook scalar loop, so vectorising changes no bit of the result.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tessaline/src/fpenv.hpp"
#include "tessaline/src/isa.hpp"

namespace tessaline {

// Transform sizes with an instantiation.
inline constexpr std::array<std::size_t, 6> kFftSizes{64, 128, 256, 512, 1024, 2048};

// The single-precision float nearest 2π.
inline constexpr float kTwoPiF = 6.2831855f;

// Floats of padding between scratch arrays that are read and written at the same
// index. Power-of-two arrays laid end to end start a multiple of 4 KiB apart, and a
// load whose address shares its low 12 bits with a pending store to the other array
// is taken for a dependency and stalls (a transform ran at half speed that way).
inline constexpr std::size_t kAliasGap = 16;

namespace fft_detail {

constexpr std::size_t log2_of(std::size_t n) {
    std::size_t l = 0;
    while ((std::size_t{1} << l) < n) ++l;
    return l;
}

constexpr std::size_t reverse_bits(std::size_t v, std::size_t bits) {
    std::size_t r = 0;
    for (std::size_t b = 0; b < bits; ++b) r |= ((v >> b) & 1u) << (bits - 1 - b);
    return r;
}

// Read-only tables of one size. The stage spanning `len` = 2h elements reads
// cos/sin[h + k] for k < h, each the value of θ = (−2π_f / len) · k.
template <std::size_t N>
struct Tables {
    alignas(64) std::array<float, N> cos;
    alignas(64) std::array<float, N> sin;
    std::array<std::uint16_t, N> reversed;  // i with its log2(N) bits reversed

    Tables() {
        cos[0] = 1.0f;  // unused slot
        sin[0] = 0.0f;
        for (std::size_t h = 1; h < N; h *= 2) {
            const std::size_t len = 2 * h;
            for (std::size_t k = 0; k < h; ++k) {
                // Read back through a volatile, so that no compiler evaluates sin and
                // cos itself for the stages it unrolls: clang 14 did, rounding a
                // double result, and one twiddle of 64 came out 1 ulp from sinf's.
                volatile float theta = (-kTwoPiF / static_cast<float>(len)) * static_cast<float>(k);
                const float angle = theta;
                cos[h + k] = std::cos(angle);
                sin[h + k] = std::sin(angle);
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            reversed[i] = static_cast<std::uint16_t>(reverse_bits(i, log2_of(N)));
        }
    }
};

template <std::size_t N>
const Tables<N>& tables() {
    static const Tables<N> t;  // filled on first use, never written again
    return t;
}

// The vector helpers are always inlined into the function that picks the width, so
// the ABI for passing 32-byte vectors to a function never comes into play.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

typedef float V4 __attribute__((vector_size(16)));
typedef float V8 __attribute__((vector_size(32)));

template <class V>
inline constexpr std::size_t kLanes = sizeof(V) / sizeof(float);

template <class V>
[[gnu::always_inline]] inline V load(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
[[gnu::always_inline]] inline void store(float* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

template <class V>
[[gnu::always_inline]] inline V splat(float x) {
    V v;
    for (std::size_t i = 0; i < kLanes<V>; ++i) v[i] = x;
    return v;
}

// The butterfly, on W lanes at once.
template <class V>
[[gnu::always_inline]] inline void butterfly(V& ur, V& ui, V& vr, V& vi, const V& c, const V& d) {
    const V tr = c * vr - d * vi;
    const V ti = d * vr + c * vi;
    vr = ur - tr;
    vi = ui - ti;
    ur = ur + tr;
    ui = ui + ti;
}

[[gnu::always_inline]] inline void transpose(V4* r) {
    const V4 t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
    const V4 t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    const V4 t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
    const V4 t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

[[gnu::always_inline]] inline void transpose(V8* r) {
    V8 t[8], s[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 8; i += 4) {
        s[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        s[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        s[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        s[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = __builtin_shufflevector(s[i], s[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        r[i + 4] = __builtin_shufflevector(s[i], s[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// What the first stages read, by kind. The element at natural index n is
//   Real:       (re[n], +0)
//   Windowed:   (window[n]·re[n], +0)
//   Complex:    (re[n], im[n])
//   Conjugated: (re[n], −im[n])
enum class Kind { Real, Windowed, Complex, Conjugated };

struct Source {
    const float* re;
    const float* im;      // Complex and Conjugated
    const float* window;  // Windowed
};

// The whole transform: `src` (natural order) to out_re/out_im (natural order).
// `src` must not overlap the output.
template <std::size_t N, class V, Kind K>
[[gnu::always_inline]] inline void transform(const Source& src, float* out_re, float* out_im) {
    constexpr std::size_t W = kLanes<V>;
    constexpr std::size_t G = N / W;  // groups of W elements after the permutation
    constexpr std::size_t LW = log2_of(W);
    static_assert(G >= W, "the fused first stages need N >= W * W");
    const Tables<N>& tb = tables<N>();

    // Bit reversal and stages of span 2 … W, W groups at a time.
    for (std::size_t m = 0; m < G; m += W) {
        V r[W], im[W];
        for (std::size_t e = 0; e < W; ++e) {
            const std::size_t at = reverse_bits(e, LW) * G + m;
            r[e] = load<V>(src.re + at);
            if constexpr (K == Kind::Windowed) r[e] = load<V>(src.window + at) * r[e];
            if constexpr (K == Kind::Complex) im[e] = load<V>(src.im + at);
            else if constexpr (K == Kind::Conjugated) im[e] = -load<V>(src.im + at);
            else im[e] = V{};
        }
        for (std::size_t h = 1; h < W; h *= 2) {
            for (std::size_t b = 0; b < W; b += 2 * h) {
                for (std::size_t k = 0; k < h; ++k) {
                    butterfly(r[b + k], im[b + k], r[b + k + h], im[b + k + h], splat<V>(tb.cos[h + k]),
                              splat<V>(tb.sin[h + k]));
                }
            }
        }
        transpose(r);
        transpose(im);
        for (std::size_t l = 0; l < W; ++l) {
            // Lane l holds the group whose index reversed over log2(G) bits is m + l.
            const std::size_t g = tb.reversed[m + l] >> LW;
            store(out_re + g * W, r[l]);
            store(out_im + g * W, im[l]);
        }
    }

    // The remaining stages, W butterflies of one block per step, two stages per pass
    // where two are left: the four quarters of a 4h-block go through the stage of
    // span 2h, then the stage of span 4h, in registers. Butterflies of one stage are
    // independent of each other, so this order computes exactly what stage after
    // stage would.
    std::size_t h = W;
    for (; 4 * h <= N; h *= 4) {
        const float* c1 = tb.cos.data() + h;
        const float* s1 = tb.sin.data() + h;
        const float* c2 = tb.cos.data() + 2 * h;
        const float* s2 = tb.sin.data() + 2 * h;
        for (std::size_t b = 0; b < N; b += 4 * h) {
            float* pr = out_re + b;
            float* pi = out_im + b;
            for (std::size_t k = 0; k < h; k += W) {
                V ar = load<V>(pr + k), ai = load<V>(pi + k);
                V br = load<V>(pr + h + k), bi = load<V>(pi + h + k);
                V cr = load<V>(pr + 2 * h + k), ci = load<V>(pi + 2 * h + k);
                V dr = load<V>(pr + 3 * h + k), di = load<V>(pi + 3 * h + k);
                const V tc = load<V>(c1 + k), ts = load<V>(s1 + k);
                butterfly(ar, ai, br, bi, tc, ts);
                butterfly(cr, ci, dr, di, tc, ts);
                butterfly(ar, ai, cr, ci, load<V>(c2 + k), load<V>(s2 + k));
                butterfly(br, bi, dr, di, load<V>(c2 + h + k), load<V>(s2 + h + k));
                store(pr + k, ar);
                store(pi + k, ai);
                store(pr + h + k, br);
                store(pi + h + k, bi);
                store(pr + 2 * h + k, cr);
                store(pi + 2 * h + k, ci);
                store(pr + 3 * h + k, dr);
                store(pi + 3 * h + k, di);
            }
        }
    }
    for (; h < N; h *= 2) {
        const float* cs = tb.cos.data() + h;
        const float* sn = tb.sin.data() + h;
        for (std::size_t b = 0; b < N; b += 2 * h) {
            float* ure = out_re + b;
            float* uim = out_im + b;
            float* vre = ure + h;
            float* vim = uim + h;
            for (std::size_t k = 0; k < h; k += W) {
                V ur = load<V>(ure + k), ui = load<V>(uim + k);
                V vr = load<V>(vre + k), vi = load<V>(vim + k);
                butterfly(ur, ui, vr, vi, load<V>(cs + k), load<V>(sn + k));
                store(ure + k, ur);
                store(uim + k, ui);
                store(vre + k, vr);
                store(vim + k, vi);
            }
        }
    }
}

#if TESSALINE_X86_DISPATCH
template <std::size_t N, Kind K>
TESSALINE_TARGET_AVX2 [[gnu::noinline]] void transform_avx2(const Source& src, float* out_re, float* out_im) {
    transform<N, V8, K>(src, out_re, out_im);
}
#endif

template <std::size_t N, Kind K>
[[gnu::noinline]] void transform_sse(const Source& src, float* out_re, float* out_im) {
    transform<N, V4, K>(src, out_re, out_im);
}

template <std::size_t N, Kind K>
void run(const Source& src, float* out_re, float* out_im) {
#if TESSALINE_X86_DISPATCH
    if (isa_allows(Isa::avx2)) return transform_avx2<N, K>(src, out_re, out_im);
#endif
    transform_sse<N, K>(src, out_re, out_im);
}

#pragma GCC diagnostic pop

}  // namespace fft_detail

// FFT of size N, with split (real, imaginary) buffers. Holds nothing: the tables
// are shared read-only per size and every buffer belongs to the caller. Inputs
// and outputs must not overlap.
template <std::size_t N>
class Fft {
    static_assert(N >= 64 && (N & (N - 1)) == 0, "FFT sizes are powers of two from 64");

public:
    static constexpr std::size_t size() { return N; }

    // X[k] = Σ x[n]·e^(−2πik·n/N), unscaled. `in_im` null means a real input.
    static void forward(const float* in_re, const float* in_im, float* out_re, float* out_im) {
        FlushSubnormals guard;
        if (in_im == nullptr) {
            fft_detail::run<N, fft_detail::Kind::Real>({in_re, nullptr, nullptr}, out_re, out_im);
        } else {
            fft_detail::run<N, fft_detail::Kind::Complex>({in_re, in_im, nullptr}, out_re, out_im);
        }
    }

    // Forward transform of the real signal w[n]·x[n] (products in single precision).
    static void forward_windowed(const float* x, const float* window, float* out_re, float* out_im) {
        FlushSubnormals guard;
        fft_detail::run<N, fft_detail::Kind::Windowed>({x, nullptr, window}, out_re, out_im);
    }

    // x[n] = (1/N)·Σ X[k]·e^(+2πik·n/N): the spectrum conjugated (a sign flip of every
    // imaginary part), transformed forward, then real parts scaled by 1/N and
    // imaginary parts by −1/N.
    static void inverse(const float* in_re, const float* in_im, float* out_re, float* out_im) {
        FlushSubnormals guard;
        fft_detail::run<N, fft_detail::Kind::Conjugated>({in_re, in_im, nullptr}, out_re, out_im);
        constexpr float scale = 1.0f / static_cast<float>(N);
        for (std::size_t i = 0; i < N; ++i) {
            out_re[i] = out_re[i] * scale;
            out_im[i] = out_im[i] * -scale;
        }
    }

    // One-sided power of a transform: out[0] and out[N/2] are re² + im², the bins in
    // between twice that (the value added to itself). Writes N/2 + 1 values.
    static void one_sided_power(const float* re, const float* im, float* out) {
        FlushSubnormals guard;
        out[0] = re[0] * re[0] + im[0] * im[0];
        for (std::size_t k = 1; k < N / 2; ++k) {
            const float p = re[k] * re[k] + im[k] * im[k];
            out[k] = p + p;
        }
        out[N / 2] = re[N / 2] * re[N / 2] + im[N / 2] * im[N / 2];
    }

    // The one-sided power spectrum of N real samples; `work_re` and `work_im` hold N
    // values each. False, writing nothing, when `out_len` is not above N/2.
    static bool power_spectrum(const float* x, float* out, std::size_t out_len, float* work_re, float* work_im) {
        if (out_len <= N / 2) return false;
        forward(x, nullptr, work_re, work_im);
        one_sided_power(work_re, work_im, out);
        return true;
    }
};

}  // namespace tessaline
