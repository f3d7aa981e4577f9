// The designs' own complex division and square root: on GCC for x86-64 Linux they
// give the bits of the compiler runtime's division and the C library's csqrt, over
// every special value, every scale and random bit patterns; everywhere, C99's
// special values and exact answers.
#include "tessaline/src/complex_ops.hpp"
#include "tessaline/tests/support.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using C = std::complex<double>;
using tessaline::detail::cdiv;
using tessaline::detail::csqrt;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Equal, or NaN where the other is NaN (a NaN's sign is the CPU's), zeros signed.
bool same_value(C a, C b) {
    const auto part = [](double x, double y) {
        // == holds between 0.0 and -0.0, so the sign bits are compared as well.
        return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
    };
    return part(a.real(), b.real()) && part(a.imag(), b.imag());
}

// The extremes sit where a naive formula leaves the range of double: 1e170 squared overflows and
// -1e-170 squared underflows to zero, though both are normal numbers themselves; 4.9e-324 is the
// smallest subnormal.
const std::vector<double> kSpecial = {0.0,      -0.0,      1.0,      -1.0,    0.5,       3.5,
                                      inf,      -inf,      nan,      -nan,    DBL_MIN,   -DBL_MIN,
                                      2 * DBL_MIN, DBL_MAX, -DBL_MAX, DBL_MAX / 2, DBL_MAX / 4, DBL_EPSILON,
                                      4.9e-324, -4.9e-324, 1e-300,   1e300,   -1e-170,   1e170};

#if defined(__x86_64__) && defined(__GLIBC__) && defined(__GNUC__) && !defined(__clang__)
// Stricter than same_value: NaNs must agree in sign and payload too.
bool same_bits(C a, C b) {
    return std::bit_cast<std::uint64_t>(a.real()) == std::bit_cast<std::uint64_t>(b.real()) &&
           std::bit_cast<std::uint64_t>(a.imag()) == std::bit_cast<std::uint64_t>(b.imag());
}

// Doubles of every kind: raw bit patterns (NaNs, subnormals, any exponent), values
// spread over the whole exponent range, moderate values and the special ones.
std::vector<double> operands(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<double> v(n);
    for (double& x : v) {
        // One draw steers each element: its two low bits pick the kind, the bits above them the
        // exponent or the table entry, and the top bit a change of sign.
        const std::uint64_t u = rng();
        switch (u % 4) {
            case 0: x = std::bit_cast<double>(rng()); break;
            // u >> 11 is below 2^53, so the fraction runs from 0.5 up to 1, while the exponent
            // runs from -1075 to 1024. The results reach from zero and the subnormals to the top
            // of the double range.
            case 1: x = std::ldexp(0.5 + (u >> 11) * 0x1p-54, static_cast<int>((u >> 2) % 2100) - 1075); break;
            case 2: x = tessaline::test::UniformReal<double>(-10.0, 10.0)(rng); break;
            default: x = kSpecial[(u >> 2) % kSpecial.size()]; break;
        }
        if (u & (1ull << 63)) x = -x;
    }
    return v;
}

// The results the designs were fixed by: GCC's builtin complex division (libgcc's
// __divdc3) and glibc's csqrt on x86-64. NaN bits included.
C builtin_div(C a, C b) {
    __complex__ double x, y;
    // The parts are set one by one, as forming the number by arithmetic, re + im * i, could turn
    // infinities into NaN and lose the sign of a zero.
    __real__ x = a.real();
    __imag__ x = a.imag();
    __real__ y = b.real();
    __imag__ y = b.imag();
    const __complex__ double q = x / y;
    return {__real__ q, __imag__ q};
}

C builtin_sqrt(C a) {
    __complex__ double x;
    __real__ x = a.real();
    __imag__ x = a.imag();
    const __complex__ double r = __builtin_csqrt(x);
    return {__real__ r, __imag__ r};
}

TEST(ComplexOps, DivisionIsTheRuntimesBitForBit) {
    // Each of the 24³ triples meets seven values of d, and the divisor is tried both ways round,
    // so either of its parts can be the larger, zero, infinite or NaN.
    for (double a : kSpecial)
        for (double b : kSpecial)
            for (double c : kSpecial)
                for (double d : {0.0, -0.0, 1.0, inf, nan, DBL_MAX, 4.9e-324}) {
                    ASSERT_TRUE(same_bits(cdiv({a, b}, {c, d}), builtin_div({a, b}, {c, d})))
                        << a << " " << b << " " << c << " " << d;
                    ASSERT_TRUE(same_bits(cdiv({a, b}, {d, c}), builtin_div({a, b}, {d, c})))
                        << a << " " << b << " " << d << " " << c;
                }
    const std::vector<double> v = operands(400000, 1);
    for (std::size_t i = 0; i + 3 < v.size(); i += 4) {
        const C a{v[i], v[i + 1]}, b{v[i + 2], v[i + 3]};
        ASSERT_TRUE(same_bits(cdiv(a, b), builtin_div(a, b))) << a << " / " << b;
    }
}

TEST(ComplexOps, SquareRootIsTheCLibrarysBitForBit) {
    for (double a : kSpecial)
        for (double b : kSpecial) ASSERT_TRUE(same_bits(csqrt({a, b}), builtin_sqrt({a, b}))) << a << " " << b;
    const std::vector<double> v = operands(400000, 2);
    for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
        const C z{v[i], v[i + 1]};
        ASSERT_TRUE(same_bits(csqrt(z), builtin_sqrt(z))) << z;
    }
}
#endif

TEST(ComplexOps, SquareRootSpecialValues) {
    struct Case {
        C z, root;
    };
    // On the negative real axis the sign of the imaginary zero picks the side of the branch cut:
    // -4 + 0i gives 2i and -4 - 0i gives -2i. An infinite imaginary part makes the root infinite
    // even beside a NaN. Finite rows can be checked by squaring: (2 + i)² = 3 + 4i.
    const Case cases[] = {
        {{0.0, 0.0}, {0.0, 0.0}},       {{-0.0, 0.0}, {0.0, 0.0}},     {{0.0, -0.0}, {0.0, -0.0}},
        {{-4.0, 0.0}, {0.0, 2.0}},      {{-4.0, -0.0}, {0.0, -2.0}},   {{4.0, -0.0}, {2.0, -0.0}},
        {{3.0, 4.0}, {2.0, 1.0}},       {{3.0, -4.0}, {2.0, -1.0}},    {{-3.0, 4.0}, {1.0, 2.0}},
        {{0.0, 2.0}, {1.0, 1.0}},       {{-0.0, -2.0}, {1.0, -1.0}},   {{1.0, inf}, {inf, inf}},
        {{nan, -inf}, {inf, -inf}},     {{-inf, inf}, {inf, inf}},     {{1.0, nan}, {nan, nan}},
        {{-inf, 1.0}, {0.0, inf}},      {{-inf, -1.0}, {0.0, -inf}},   {{inf, 1.0}, {inf, 0.0}},
        {{inf, -1.0}, {inf, -0.0}},     {{-inf, nan}, {nan, inf}},     {{inf, nan}, {inf, nan}},
        {{nan, 1.0}, {nan, nan}},       {{nan, nan}, {nan, nan}},
    };
    for (const Case& c : cases) EXPECT_TRUE(same_value(csqrt(c.z), c.root)) << c.z << " -> " << csqrt(c.z);
}

TEST(ComplexOps, SquareRootKeepsExtremeScales) {
    // Near overflow and among subnormals the result is still the exact root.
    EXPECT_TRUE(same_value(csqrt({0x1p1020, 0.0}), {0x1p510, 0.0}));
    // The imaginary part is √(2^1022) = 2^511 and the real part 2^900 / (2 · 2^511) = 2^388;
    // squaring the input's real part to get the modulus would overflow.
    EXPECT_TRUE(same_value(csqrt({-0x1p1022, 0x1p900}), {0x1p388, 0x1p511}));
    // For a purely imaginary iy with y > 0 both parts are √(y/2): 2^-1073 / 2 = 2^-1074, the
    // smallest subnormal, whose root is 2^-537.
    EXPECT_TRUE(same_value(csqrt({0.0, 0x1p-1073}), {0x1p-537, 0x1p-537}));
    EXPECT_TRUE(same_value(csqrt({3 * 0x1p-1072, 4 * 0x1p-1072}), {2 * 0x1p-536, 0x1p-536}));
    EXPECT_TRUE(same_value(csqrt({3 * 0x1p1020, 4 * 0x1p1020}), {2 * 0x1p510, 0x1p510}));
    // The modulus, √2 · DBL_MAX, is out of range although the root's larger part is only about
    // 1.5e154, so a direct formula would return infinity here.
    const C big = csqrt({DBL_MAX, DBL_MAX});
    EXPECT_TRUE(std::isfinite(big.real()) && std::isfinite(big.imag()));
}

TEST(ComplexOps, DivisionSpecialValuesAndExactQuotients) {
    struct Case {
        C num, den, quotient;
    };
    // The first two rows put the larger divisor part in the imaginary and then the real place: (-5
    // + 10i)(3 - 4i) / 25 = 1 + 2i. DBL_MAX and 2^-1074 divided by themselves need scaling, as
    // their squares overflow or vanish. An infinite quotient may hold a NaN: in (inf + i) / (2 +
    // 0i) the cross term inf · 0 is NaN. A finite number over an infinite one leaves signed zeros.
    const Case cases[] = {
        {{-5.0, 10.0}, {3.0, 4.0}, {1.0, 2.0}},
        {{10.0, -5.0}, {4.0, 3.0}, {1.0, -2.0}},
        {{1.0, 0.0}, {0.0, 1.0}, {0.0, -1.0}},
        {{DBL_MAX, DBL_MAX}, {DBL_MAX, DBL_MAX}, {1.0, 0.0}},
        {{0x1p-1074, 0x1p-1074}, {0x1p-1074, 0x1p-1074}, {1.0, 0.0}},
        {{0x1p-1060, 0.0}, {0x1p1000, 0.0}, {0.0, 0.0}},
        {{1.0, 1.0}, {0.0, 0.0}, {inf, inf}},
        {{-1.0, 0.0}, {-0.0, 0.0}, {inf, nan}},
        {{inf, 1.0}, {2.0, 0.0}, {inf, nan}},
        {{inf, inf}, {1.0, 0.0}, {inf, inf}},
        {{1.0, 1.0}, {inf, 0.0}, {0.0, 0.0}},
        {{1.0, 1.0}, {-inf, inf}, {0.0, -0.0}},
        {{nan, 1.0}, {1.0, 1.0}, {nan, nan}},
        {{1.0, 1.0}, {nan, 0.0}, {nan, nan}},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(same_value(cdiv(c.num, c.den), c.quotient)) << c.num << " / " << c.den << " -> "
                                                                << cdiv(c.num, c.den);
    }
}

}  // namespace
