// Vectors of floats and doubles for kernels that compute several independent
// outputs at once (lags, channels). Kernels are written once over FloatVec<V> or
// DoubleVec<V> and instantiated per instruction set (isa.hpp says how and which
// one runs); each lane evaluates its own output exactly as the scalar code would.
#pragma once

#include <cstddef>

#include "tessaline/src/isa.hpp"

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
