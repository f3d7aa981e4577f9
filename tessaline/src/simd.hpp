// Vectors of floats and doubles for kernels that compute several independent
// outputs at once (lags, channels). Kernels are written once over FloatVec<V> or
// DoubleVec<V> and instantiated per instruction set (isa.hpp says how and which
// one runs); each lane evaluates its own output exactly as the scalar code would.
#pragma once

#include <cstddef>

#include "tessaline/src/isa.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>  // declares the movemask builtins lane_bits uses
#endif

namespace tessaline::detail {

template <std::size_t V>
struct FloatVec;
template <>
struct FloatVec<2> {
    typedef float type __attribute__((vector_size(8)));
};
template <>
struct FloatVec<4> {
    typedef float type __attribute__((vector_size(16)));
};
template <>
struct FloatVec<8> {
    typedef float type __attribute__((vector_size(32)));
};
template <>
struct FloatVec<16> {
    typedef float type __attribute__((vector_size(64)));
};

// The same for doubles; DoubleVec<1> is a plain double, so a kernel written over
// DoubleVec<V> also gives the scalar path.
template <std::size_t V>
struct DoubleVec;
template <>
struct DoubleVec<1> {
    typedef double type;
};
template <>
struct DoubleVec<2> {
    typedef double type __attribute__((vector_size(16)));
};
template <>
struct DoubleVec<4> {
    typedef double type __attribute__((vector_size(32)));
};
template <>
struct DoubleVec<8> {
    typedef double type __attribute__((vector_size(64)));
};

// Doubles and floats per vector at each instruction set.
template <Isa I>
inline constexpr std::size_t kDoubleLanes = I == Isa::avx512 ? 8 : I == Isa::base ? 2 : 4;
template <Isa I>
inline constexpr std::size_t kFloatLanes = 2 * kDoubleLanes<I>;

template <std::size_t V>
using Doubles = typename DoubleVec<V>::type;

// Loads, stores and lane access that also serve V = 1 (a plain double), so a
// kernel written over Doubles<V> needs no scalar copy of itself.
template <std::size_t V>
[[gnu::always_inline]] inline Doubles<V> load_doubles(const double* p) {
    Doubles<V> v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
template <std::size_t V>
[[gnu::always_inline]] inline void store_doubles(double* p, const Doubles<V>& v) {
    __builtin_memcpy(p, &v, sizeof v);
}
// p[0 .. V) converted to double.
template <std::size_t V>
[[gnu::always_inline]] inline Doubles<V> load_widened(const float* p) {
    if constexpr (V == 1) {
        return static_cast<double>(*p);
    } else {
        typename FloatVec<V>::type f;
        __builtin_memcpy(&f, p, sizeof f);
        return __builtin_convertvector(f, Doubles<V>);
    }
}
template <std::size_t V>
[[gnu::always_inline]] inline double lane(const Doubles<V>& v, std::size_t j) {
    if constexpr (V == 1) return v;
    else return v[j];
}
// The vector whose lane j is lane_value(j).
template <std::size_t V, class F>
[[gnu::always_inline]] inline Doubles<V> make_doubles(F&& lane_value) {
    if constexpr (V == 1) {
        return lane_value(std::size_t{0});
    } else {
        Doubles<V> v;
        for (std::size_t j = 0; j < V; ++j) v[j] = lane_value(j);
        return v;
    }
}

// A comparison of Doubles<V> gives a mask: all-ones or zero lanes (V = 1: a
// bool). select takes a where the mask is set, b elsewhere, bit for bit.
template <std::size_t V, class Mask>
[[gnu::always_inline]] inline Doubles<V> select(const Mask& m, const Doubles<V>& a, const Doubles<V>& b) {
    if constexpr (V == 1) {
        return m ? a : b;
    } else {
        return reinterpret_cast<Doubles<V>>((m & reinterpret_cast<Mask>(a)) | (~m & reinterpret_cast<Mask>(b)));
    }
}

// Bit j set where lane j of the mask is. Clang turns a bool vector into the
// movemask instruction itself; GCC does not see the pattern, so on x86 it gets
// the movemask builtins (SSE2 and AVX; AVX-512 as two AVX halves).
template <std::size_t V, class Mask>
[[gnu::always_inline]] inline unsigned lane_bits(const Mask& m) {
    if constexpr (V == 1) {
        return m ? 1u : 0u;
    } else {
#if defined(__clang__)
        typedef bool Bits __attribute__((ext_vector_type(V)));
        const Bits b = __builtin_convertvector(m != 0, Bits);
        unsigned char byte = 0;
        __builtin_memcpy(&byte, &b, 1);
        return byte & ((1u << V) - 1u);
#elif defined(__x86_64__) && defined(__GNUC__)
        if constexpr (V == 2) {
            return static_cast<unsigned>(__builtin_ia32_movmskpd(reinterpret_cast<Doubles<V>>(m)));
        } else if constexpr (V == 4) {
            return static_cast<unsigned>(__builtin_ia32_movmskpd256(reinterpret_cast<Doubles<V>>(m)));
        } else {
            const auto low = __builtin_shufflevector(m, m, 0, 1, 2, 3);
            const auto high = __builtin_shufflevector(m, m, 4, 5, 6, 7);
            return lane_bits<4>(low) | lane_bits<4>(high) << 4;
        }
#else
        unsigned bits = 0;
        for (std::size_t j = 0; j < V; ++j) bits |= static_cast<unsigned>(m[j] & 1) << j;
        return bits;
#endif
    }
}

// step.template operator()<W>(i) for i = begin, begin + W, … up to end: blocks
// of V while V fit, then of V/2, … down to single ones, so no remainder falls to
// a slower path than it needs.
template <std::size_t V, class Step>
[[gnu::always_inline]] inline std::size_t for_blocks(std::size_t begin, std::size_t end, Step&& step) {
    for (; begin + V <= end; begin += V) step.template operator()<V>(begin);
    if constexpr (V > 1) return for_blocks<V / 2>(begin, end, step);
    else return begin;
}

}  // namespace tessaline::detail

// GCC 12 reports the placeholder operands of its own 512-bit intrinsics
// (_mm512_undefined_pd and the like) as uninitialised wherever they inline:
// code written with them sits between these two.
#if defined(__GNUC__) && !defined(__clang__)
#define TESSALINE_INTRINSICS_BEGIN                                 \
    _Pragma("GCC diagnostic push")                                 \
    _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")         \
    _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define TESSALINE_INTRINSICS_END _Pragma("GCC diagnostic pop")
#else
#define TESSALINE_INTRINSICS_BEGIN
#define TESSALINE_INTRINSICS_END
#endif
