// Vectors of floats for kernels that compute several independent outputs at once
// (lags, channels), and the one run-time question their callers ask: whether the
// CPU runs 256-bit AVX (or 512-bit AVX-512) instructions. Kernels are written
// once over FloatVec<V> and instantiated for 4 lanes (baseline SSE) and, in
// functions compiled for AVX or AVX-512, for 8 or 16; each lane evaluates its own
// output exactly as the scalar code would.
#pragma once

#include <cstddef>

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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSALINE_AVX_DISPATCH 1
inline bool has_avx() {
    __builtin_cpu_init();  // idempotent; the feature bits may be read before constructors ran
    return __builtin_cpu_supports("avx");
}
inline bool has_avx512f() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}
#else
#define TESSALINE_AVX_DISPATCH 0
inline bool has_avx() { return false; }
inline bool has_avx512f() { return false; }
#endif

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
