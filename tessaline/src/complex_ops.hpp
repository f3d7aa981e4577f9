// The complex square root and division that double-precision designs use, written
// out here so that every build computes them with the same operations in the same
// order, whichever C++ library, C library and compiler runtime it links.
//
// The results are those of a GCC build on x86-64 Linux, where std::complex<double>
// division is the compiler runtime's C99 division and std::sqrt the C library's
// csqrt: the operations below are theirs, unfused. Elsewhere the library versions
// differ: libc++ (clang's) has its own formulas for both, and a runtime built for a
// CPU with fused multiply-adds contracts the division's products, each moving a
// design by an ulp or more. The one C library call left is hypot, in the square root.
#pragma once

#include <cmath>
#include <complex>
#include <limits>

namespace tessaline::detail {

// The limits of double from <limits>, not <cfloat>'s macros: with zig's libc++ for
// macOS, <cfloat> defines none of them once <cmath> has been included.
inline constexpr double double_max = std::numeric_limits<double>::max();
inline constexpr double double_min_normal = std::numeric_limits<double>::min();
inline constexpr double double_epsilon = std::numeric_limits<double>::epsilon();
inline constexpr int double_digits = std::numeric_limits<double>::digits;

// a / b by Smith's method: the divisor's larger part leads, so the ratio of its parts
// is at most 1 in magnitude. Operands are first scaled by powers of two where the
// denominator would overflow, or where tiny parts would lose their bits to underflow;
// a subnormal ratio switches to an order that keeps them. Quotients that come out as
// NaN in both parts but have an infinite or zero answer (nonzero / 0, infinite /
// finite, finite / infinite) are recovered as C99's Annex G asks.
inline std::complex<double> cdiv(std::complex<double> num, std::complex<double> den) {
    constexpr double big = double_max / 2;           // halve everything above this
    constexpr double tiny = double_min_normal;       // smallest normal
    constexpr double small = double_epsilon;         // scale up divisors below this
    constexpr double scale_up = 1 / double_epsilon;  // 2^52
    constexpr double moderate = big * small;
    constexpr double inf = std::numeric_limits<double>::infinity();
    double a = num.real(), b = num.imag(), c = den.real(), d = den.imag();
    const auto halve = [&] { a = a / 2, b = b / 2, c = c / 2, d = d / 2; };
    const auto enlarge = [&] { a = a * scale_up, b = b * scale_up, c = c * scale_up, d = d * scale_up; };
    // The scaling, with `lead` the divisor's larger part.
    const auto rescale = [&](double lead) {
        if (std::fabs(lead) >= big) halve();
        if (std::fabs(lead) < small) {
            enlarge();
        } else if ((std::fabs(a) < tiny && std::fabs(b) < moderate && std::fabs(lead) < moderate) ||
                   (std::fabs(b) < tiny && std::fabs(a) < moderate && std::fabs(lead) < moderate)) {
            enlarge();
        }
    };
    double x, y;
    if (std::fabs(c) < std::fabs(d)) {
        rescale(d);
        const double ratio = c / d;
        const double denom = (c * ratio) + d;
        if (std::fabs(ratio) > tiny) {
            x = ((a * ratio) + b) / denom;
            y = ((b * ratio) - a) / denom;
        } else {
            x = ((c * (a / d)) + b) / denom;
            y = ((c * (b / d)) - a) / denom;
        }
    } else {
        rescale(c);
        const double ratio = d / c;
        const double denom = (d * ratio) + c;
        if (std::fabs(ratio) > tiny) {
            x = ((b * ratio) + a) / denom;
            y = (b - (a * ratio)) / denom;
        } else {
            x = (a + (d * (b / c))) / denom;
            y = (b - (d * (a / c))) / denom;
        }
    }
    if (std::isnan(x) && std::isnan(y)) {
        if (c == 0.0 && d == 0.0 && (!std::isnan(a) || !std::isnan(b))) {
            x = std::copysign(inf, c) * a;
            y = std::copysign(inf, c) * b;
        } else if ((std::isinf(a) || std::isinf(b)) && std::isfinite(c) && std::isfinite(d)) {
            a = std::copysign(std::isinf(a) ? 1.0 : 0.0, a);
            b = std::copysign(std::isinf(b) ? 1.0 : 0.0, b);
            x = inf * (a * c + b * d);
            y = inf * (b * c - a * d);
        } else if ((std::isinf(c) || std::isinf(d)) && std::isfinite(a) && std::isfinite(b)) {
            c = std::copysign(std::isinf(c) ? 1.0 : 0.0, c);
            d = std::copysign(std::isinf(d) ? 1.0 : 0.0, d);
            x = 0.0 * (a * c + b * d);
            y = 0.0 * (b * c - a * d);
        }
    }
    return {x, y};
}

// The principal square root, its real part ≥ 0 and its imaginary part signed as z's.
// With d = |z|, the larger of the two parts comes from √((d + |Re z|) / 2) and the
// other from Im z / (2·that), which avoids the cancellation in d − |Re z|. Parts near
// the overflow threshold are scaled down by 4 first, and a z with both parts near
// the underflow threshold scaled up by 2^54; the result is scaled back by the square
// roots of those powers. The special values are C99 Annex G's.
inline std::complex<double> csqrt(std::complex<double> z) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    double re = z.real(), im = z.imag();
    if (!std::isfinite(re) || !std::isfinite(im)) {
        if (std::isinf(im)) return {inf, im};
        if (std::isinf(re)) {
            if (re < 0) return {std::isnan(im) ? nan : 0.0, std::copysign(inf, im)};
            return {re, std::isnan(im) ? nan : std::copysign(0.0, im)};
        }
        return {nan, nan};
    }
    if (im == 0.0) {
        if (re < 0) return {0.0, std::copysign(std::sqrt(-re), im)};
        return {std::fabs(std::sqrt(re)), std::copysign(0.0, im)};
    }
    if (re == 0.0) {
        const double r = std::fabs(im) >= 2 * double_min_normal ? std::sqrt(0.5 * std::fabs(im))
                                                                : 0.5 * std::sqrt(2 * std::fabs(im));
        return {r, std::copysign(r, im)};
    }
    int scale = 0;
    if (std::fabs(re) > double_max / 4) {
        scale = 1;
        re = std::scalbn(re, -2);
        im = std::scalbn(im, -2);
    } else if (std::fabs(im) > double_max / 4) {
        scale = 1;
        re = std::fabs(re) >= 4 * double_min_normal ? std::scalbn(re, -2) : 0.0;
        im = std::scalbn(im, -2);
    } else if (std::fabs(re) < 2 * double_min_normal && std::fabs(im) < 2 * double_min_normal) {
        scale = -((double_digits + 1) / 2);
        re = std::scalbn(re, -2 * scale);
        im = std::scalbn(im, -2 * scale);
    }
    const double d = std::hypot(re, im);
    double r, s;
    if (re > 0) {
        r = std::sqrt(0.5 * (d + re));
        if (scale == 1 && std::fabs(im) < 1) {
            s = im / r;  // halving im / r would underflow before scaling back
            r = std::scalbn(r, scale);
            scale = 0;
        } else {
            s = 0.5 * (im / r);
        }
    } else {
        s = std::sqrt(0.5 * (d - re));
        if (scale == 1 && std::fabs(im) < 1) {
            r = std::fabs(im / s);
            s = std::scalbn(s, scale);
            scale = 0;
        } else {
            r = std::fabs(0.5 * (im / s));
        }
    }
    if (scale != 0) {
        r = std::scalbn(r, scale);
        s = std::scalbn(s, scale);
    }
    return {r, std::copysign(s, im)};
}

}  // namespace tessaline::detail
