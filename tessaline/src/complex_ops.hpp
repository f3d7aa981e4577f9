// The complex square root and division that double-precision designs use, computed
// the same way whichever C++ standard library the module is built with.
//
// GCC's library computes std::sqrt and operator/ of std::complex<double> with the C
// library's csqrt and the compiler runtime's full C99 division (__divdc3); libc++
// (clang's, as in the portable wheel's toolchain) has its own formulas for both,
// which can round differently by an ulp. Going to csqrt and to the builtin complex
// division directly gives every build GCC's results.
#pragma once

#include <complex>

namespace tessaline::detail {

inline __complex__ double to_builtin(std::complex<double> z) {
    __complex__ double c;
    __real__ c = z.real();
    __imag__ c = z.imag();
    return c;
}

inline std::complex<double> from_builtin(__complex__ double c) { return {__real__ c, __imag__ c}; }

inline std::complex<double> csqrt(std::complex<double> z) { return from_builtin(__builtin_csqrt(to_builtin(z))); }

inline std::complex<double> cdiv(std::complex<double> a, std::complex<double> b) {
    return from_builtin(to_builtin(a) / to_builtin(b));
}

}  // namespace tessaline::detail
