// Butterworth and notch designs as second-order sections, in double precision.
//
// Users bring designs from scipy.signal and compare ours with them, so a design
// here takes scipy's route step for step and gives its sections, in its order, to
// rounding: the analogue prototype's poles, the band edges pre-warped for the
// bilinear map, the low/high/band-pass/band-stop transform in zero-pole-gain form,
// the bilinear transform, then the poles and zeros paired into sections, the
// poles nearest the unit circle last, the overall gain in the first section.
// Complex arithmetic is written out in the operand order numpy evaluates it in,
// because a different order moves the result by an ulp and, where two candidates
// nearly tie, can change which pole or zero a section takes. numpy's vector loops
// fuse the multiply-adds of a complex square and of a magnitude; those two are
// written with std::fma, which rounds once on every machine, with or without the
// instruction.
//
// No allocation: roots live in fixed arrays sized for the largest order.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>

#include "tessaline/src/complex_ops.hpp"

namespace tessaline::filter::sos_design {

using Section = std::array<double, 6>;  // b0, b1, b2, a0, a1, a2 with a0 == 1

enum class Band : std::uint8_t { Lowpass, Highpass, Bandpass, Bandstop };

inline constexpr std::uint32_t kMaxOrder = 32;

// Number of sections butterworth() writes: (order + 1) / 2 for low/high-pass, order
// for band-pass/stop (the band transforms double the number of poles).
constexpr std::size_t butterworth_sections(std::uint32_t order, Band band) {
    const bool two_edges = band == Band::Bandpass || band == Band::Bandstop;
    return two_edges ? order : (order + 1) / 2;
}

namespace detail {

struct Complex {
    double re;  // real part
    double im;  // imaginary part
};

inline Complex operator+(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
inline Complex operator-(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
inline Complex operator-(Complex a) { return {-a.re, -a.im}; }
inline Complex conj(Complex a) { return {a.re, -a.im}; }
inline Complex scaled(Complex a, double s) { return {a.re * s, a.im * s}; }

inline Complex times(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// a², as numpy squares an array: each part one fused multiply-add.
inline Complex square(Complex a) { return {std::fma(a.re, a.re, -(a.im * a.im)), std::fma(a.re, a.im, a.im * a.re)}; }

// Smith's division, as numpy's: the larger part of the divisor leads, and the
// quotient is scaled by a reciprocal rather than divided.
inline Complex over(Complex a, Complex b) {
    if (std::fabs(b.re) >= std::fabs(b.im)) {
        const double rat = b.im / b.re;
        const double scl = 1.0 / (b.re + b.im * rat);
        return {(a.re + a.im * rat) * scl, (a.im - a.re * rat) * scl};
    }
    const double rat = b.re / b.im;
    const double scl = 1.0 / (b.im + b.re * rat);
    return {(a.re * rat + a.im) * scl, (a.im * rat - a.re) * scl};
}

// glibc's csqrt, which numpy calls, as complex_ops.hpp computes it on every platform.
inline Complex sqrt(Complex a) {
    const std::complex<double> r = ::tessaline::detail::csqrt(std::complex<double>(a.re, a.im));
    return {r.real(), r.imag()};
}

// |a| as numpy takes it over an array: the larger part times √(1 + ratio²), the
// square root's argument fused.
inline double abs(Complex a) {
    const double x = std::fabs(a.re), y = std::fabs(a.im);
    const double larger = x > y ? x : y, smaller = x > y ? y : x;
    if (larger == 0.0) return 0.0;
    const double ratio = smaller / larger;
    return larger * std::sqrt(std::fma(ratio, ratio, 1.0));
}

// A list of roots, in order, with room for the largest design: two per prototype
// pole after a band transform, and the one a pairing may add at the origin.
struct Roots {
    std::array<Complex, 2 * kMaxOrder + 1> at{};
    std::size_t size = 0;

    void push(Complex c) { at[size++] = c; }

    // Removes the root at i, keeping the others in order.
    Complex take(std::size_t i) {
        const Complex c = at[i];
        for (std::size_t j = i + 1; j < size; ++j) at[j - 1] = at[j];
        --size;
        return c;
    }

    // Left to right, as numpy's product reduction runs; 1 for no roots.
    Complex product() const {
        Complex p{1.0, 0.0};
        for (std::size_t i = 0; i < size; ++i) p = times(p, at[i]);
        return p;
    }
};

struct Zpk {
    Roots zeros;  // finite zeros
    Roots poles;  // poles, at least as many as zeros
    double gain;  // overall gain k in k·∏(s − z)/∏(s − p)
};

// ---- The analogue prototype and its transforms ----

// −exp(iπm / 2n) for m = −n+1, −n+3, …, n−1: the left half of the unit circle, the
// middle pole of an odd order exactly −1. numpy divides by 2n through its
// reciprocal, and so do we.
inline Zpk butterworth_prototype(std::uint32_t order) {
    Zpk f{};
    const double n = order;
    const double reciprocal = 1.0 / (2.0 * n);
    for (std::uint32_t i = 0; i < order; ++i) {
        const double m = -n + 1.0 + 2.0 * i;
        const double theta = (std::numbers::pi * m) * reciprocal;
        f.poles.push({-std::cos(theta), -std::sin(theta)});
    }
    f.gain = 1.0;
    return f;
}

// The analogue frequency a digital one maps to under the bilinear transform at a
// normalised rate of 2 (scipy's convention: frequencies in half-cycles per sample).
inline double prewarp(double freq, double sample_rate) {
    const double normalised = freq / (sample_rate / 2.0);
    return 4.0 * std::tan(std::numbers::pi * normalised / 2.0);
}

inline std::size_t relative_degree(const Zpk& f) { return f.poles.size - f.zeros.size; }

// s → s / wo: every root scaled out by wo.
inline Zpk lowpass_to_lowpass(const Zpk& f, double wo) {
    Zpk g{};
    for (std::size_t i = 0; i < f.zeros.size; ++i) g.zeros.push(scaled(f.zeros.at[i], wo));
    for (std::size_t i = 0; i < f.poles.size; ++i) g.poles.push(scaled(f.poles.at[i], wo));
    g.gain = f.gain * std::pow(wo, static_cast<double>(relative_degree(f)));
    return g;
}

// Gain that keeps the high-frequency (or band-centre) response when roots are
// inverted: k · ∏(−z) / ∏(−p).
inline double inverted_gain(const Zpk& f) {
    Roots neg_z = f.zeros, neg_p = f.poles;
    for (std::size_t i = 0; i < neg_z.size; ++i) neg_z.at[i] = -neg_z.at[i];
    for (std::size_t i = 0; i < neg_p.size; ++i) neg_p.at[i] = -neg_p.at[i];
    return f.gain * over(neg_z.product(), neg_p.product()).re;
}

// s → wo / s: roots inverted about the circle of radius wo; zeros at infinity move
// to the origin.
inline Zpk lowpass_to_highpass(const Zpk& f, double wo) {
    Zpk g{};
    for (std::size_t i = 0; i < f.zeros.size; ++i) g.zeros.push(over({wo, 0.0}, f.zeros.at[i]));
    for (std::size_t i = 0; i < f.poles.size; ++i) g.poles.push(over({wo, 0.0}, f.poles.at[i]));
    for (std::size_t i = 0; i < relative_degree(f); ++i) g.zeros.push({0.0, 0.0});
    g.gain = inverted_gain(f);
    return g;
}

// Each root r of a prototype scaled to half the bandwidth becomes the two roots
// r ± √(r² − wo²): all the "+" roots first, then all the "−" roots.
inline void split_about(const Roots& half_bandwidth, double wo, Roots& out) {
    const double wo2 = std::pow(wo, 2.0);
    Roots offsets{};
    for (std::size_t i = 0; i < half_bandwidth.size; ++i) {
        const Complex r = half_bandwidth.at[i];
        offsets.push(sqrt(square(r) - Complex{wo2, 0.0}));
    }
    for (std::size_t i = 0; i < half_bandwidth.size; ++i) out.push(half_bandwidth.at[i] + offsets.at[i]);
    for (std::size_t i = 0; i < half_bandwidth.size; ++i) out.push(half_bandwidth.at[i] - offsets.at[i]);
}

// s → (s² + wo²) / (s·bw): the pass band centred on wo (geometrically), bw wide;
// zeros at infinity leave half their number at the origin.
inline Zpk lowpass_to_bandpass(const Zpk& f, double wo, double bw) {
    Roots z{}, p{};
    for (std::size_t i = 0; i < f.zeros.size; ++i) z.push(scaled(scaled(f.zeros.at[i], bw), 0.5));
    for (std::size_t i = 0; i < f.poles.size; ++i) p.push(scaled(scaled(f.poles.at[i], bw), 0.5));
    Zpk g{};
    split_about(z, wo, g.zeros);
    split_about(p, wo, g.poles);
    for (std::size_t i = 0; i < relative_degree(f); ++i) g.zeros.push({0.0, 0.0});
    g.gain = f.gain * std::pow(bw, static_cast<double>(relative_degree(f)));
    return g;
}

// s → s·bw / (s² + wo²): the stop band centred on wo, bw wide; zeros at infinity
// move to ±i·wo.
inline Zpk lowpass_to_bandstop(const Zpk& f, double wo, double bw) {
    const Complex half_bandwidth{bw / 2.0, 0.0};
    Roots z{}, p{};
    for (std::size_t i = 0; i < f.zeros.size; ++i) z.push(over(half_bandwidth, f.zeros.at[i]));
    for (std::size_t i = 0; i < f.poles.size; ++i) p.push(over(half_bandwidth, f.poles.at[i]));
    Zpk g{};
    split_about(z, wo, g.zeros);
    split_about(p, wo, g.poles);
    for (std::size_t i = 0; i < relative_degree(f); ++i) g.zeros.push({0.0, wo});
    for (std::size_t i = 0; i < relative_degree(f); ++i) g.zeros.push({0.0, -wo});
    g.gain = inverted_gain(f);
    return g;
}

// Tustin's map s = 4(z − 1)/(z + 1) (rate 2): roots r → (4 + r)/(4 − r), zeros at
// infinity to z = −1, the gain compensated by ∏(4 − z) / ∏(4 − p).
inline Zpk bilinear(const Zpk& f) {
    const Complex four{4.0, 0.0};
    Zpk g{};
    Roots zeros_off = f.zeros, poles_off = f.poles;
    for (std::size_t i = 0; i < f.zeros.size; ++i) {
        g.zeros.push(over(four + f.zeros.at[i], four - f.zeros.at[i]));
        zeros_off.at[i] = four - f.zeros.at[i];
    }
    for (std::size_t i = 0; i < f.poles.size; ++i) {
        g.poles.push(over(four + f.poles.at[i], four - f.poles.at[i]));
        poles_off.at[i] = four - f.poles.at[i];
    }
    for (std::size_t i = 0; i < relative_degree(f); ++i) g.zeros.push({-1.0, 0.0});
    g.gain = f.gain * over(zeros_off.product(), poles_off.product()).re;
    return g;
}

// ---- Pairing into second-order sections ----

inline constexpr double kRealTolerance = 100.0 * std::numeric_limits<double>::epsilon();

inline bool is_real(Complex a) { return a.im == 0.0; }

// Stable insertion sort of r.at[first, last) by `before`.
template <class Before>
void stable_sort(Roots& r, std::size_t first, std::size_t last, Before before) {
    for (std::size_t i = first + 1; i < last; ++i) {
        const Complex c = r.at[i];
        std::size_t j = i;
        for (; j > first && before(c, r.at[j - 1]); --j) r.at[j] = r.at[j - 1];
        r.at[j] = c;
    }
}

// Sorts each run of roots in `lead` whose real parts agree within the tolerance by
// the size of their imaginary parts, and the same stretch of `follow` likewise.
inline void sort_runs_of_equal_real(Roots& lead, Roots& follow) {
    const auto smaller_imag = [](Complex a, Complex b) { return std::fabs(a.im) < std::fabs(b.im); };
    std::size_t start = 0;
    for (std::size_t i = 1; i <= lead.size; ++i) {
        if (i < lead.size && lead.at[i].re - lead.at[i - 1].re <= kRealTolerance * abs(lead.at[i - 1])) continue;
        stable_sort(lead, start, i, smaller_imag);
        stable_sort(follow, start, i, smaller_imag);
        start = i;
    }
}

// Each conjugate pair as one root (above the axis, the pair averaged), sorted by
// real part then imaginary size, followed by the real roots in ascending order. A
// root is real when its imaginary part is within the tolerance of its magnitude.
// The roots must come in conjugate pairs.
inline Roots conjugates_then_reals(Roots r) {
    stable_sort(r, 0, r.size, [](Complex a, Complex b) {
        return a.re < b.re || (a.re == b.re && std::fabs(a.im) < std::fabs(b.im));
    });
    Roots above{}, below{}, reals{};
    for (std::size_t i = 0; i < r.size; ++i) {
        const Complex c = r.at[i];
        if (std::fabs(c.im) <= kRealTolerance * abs(c)) {
            reals.push({c.re, 0.0});
        } else if (c.im > 0.0) {
            above.push(c);
        } else {
            below.push(c);
        }
    }
    sort_runs_of_equal_real(above, below);
    Roots out{};
    for (std::size_t i = 0; i < above.size; ++i) out.push(scaled(above.at[i] + conj(below.at[i]), 0.5));
    for (std::size_t i = 0; i < reals.size; ++i) out.push(reals.at[i]);
    return out;
}

enum class Kind : std::uint8_t { Any, Real };

inline bool is_kind(Complex a, Kind kind) { return kind == Kind::Any || is_real(a); }

// Index of the root of the kind asked for that lies nearest `to` (the first of
// equals); the list must hold one.
inline std::size_t nearest(const Roots& r, Complex to, Kind kind) {
    std::size_t best = r.size;
    double best_distance = 0.0;
    for (std::size_t i = 0; i < r.size; ++i) {
        if (!is_kind(r.at[i], kind)) continue;
        const double d = abs(r.at[i] - to);
        if (best == r.size || d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    return best;
}

// Index of the pole of the kind asked for nearest the unit circle (the first of
// equals): the one whose section peaks highest. The list must hold one.
inline std::size_t worst(const Roots& p, Kind kind) {
    std::size_t best = p.size;
    double best_distance = 0.0;
    for (std::size_t i = 0; i < p.size; ++i) {
        if (!is_kind(p.at[i], kind)) continue;
        const double d = std::fabs(1.0 - abs(p.at[i]));
        if (best == p.size || d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    return best;
}

// [1, −(r1 + r2), r1·r2]: the real coefficients of (x − r1)(x − r2), as numpy's
// poly convolves [1, −r1] with [1, −r2].
inline std::array<double, 3> monic(Complex r1, Complex r2) { return {1.0, (-r2 + -r1).re, times(-r1, -r2).re}; }

inline Section section(Complex z1, Complex z2, Complex p1, Complex p2) {
    const std::array<double, 3> b = monic(z1, z2);
    const std::array<double, 3> a = monic(p1, p2);
    return {b[0], b[1], b[2], a[0], a[1], a[2]};
}

// Pairs a digital filter's poles and zeros into sections (scipy's "nearest"
// pairing): the pole nearest the unit circle, with its conjugate or the next real
// pole, goes with the zero nearest it, with its conjugate or the next nearest real
// zero, and fills the last free section; so the sections run from the calmest to
// the most resonant, and the gain is folded into the first. Zeros and poles must be
// equal in number (the bilinear transform makes them so) and come in conjugate
// pairs. An odd count gets a pole and a zero at the origin, so the real roots of
// each kind are even in number and always pair up: scipy's branches for a lone
// real pole or for running out of zeros are never taken. Writes (poles + 1) / 2
// sections.
inline std::size_t to_sections(const Zpk& f, Section* out) {
    Roots z = f.zeros, p = f.poles;
    const std::size_t sections = (p.size + 1) / 2;
    if (p.size % 2 == 1) {
        p.push({0.0, 0.0});
        z.push({0.0, 0.0});
    }
    z = conjugates_then_reals(z);
    p = conjugates_then_reals(p);
    for (std::size_t s = sections; s-- > 0;) {
        const Complex p1 = p.take(worst(p, Kind::Any));
        const Complex p2 = is_real(p1) ? p.take(worst(p, Kind::Real)) : conj(p1);
        const Complex z1 = z.take(nearest(z, p1, Kind::Any));
        const Complex z2 = is_real(z1) ? z.take(nearest(z, p1, Kind::Real)) : conj(z1);
        out[s] = section(z1, z2, p1, p2);
    }
    for (std::size_t i = 0; i < 3; ++i) out[0][i] *= f.gain;
    return sections;
}

}  // namespace detail

// The sections of scipy.signal.butter(order, cutoff, band, fs=sample_rate,
// output="sos"), in scipy's order; `low` is the cutoff for low/high-pass (`high`
// ignored). Preconditions, checked by the caller: 1 <= order <= 32,
// 0 < low (< high) < sample_rate / 2, sample_rate > 0 and finite.
inline std::size_t butterworth(std::uint32_t order, Band band, double low, double high, double sample_rate,
                               Section* out) {
    using namespace detail;
    const Zpk prototype = butterworth_prototype(order);
    const double w_low = prewarp(low, sample_rate);
    Zpk analogue{};
    switch (band) {
        case Band::Lowpass: analogue = lowpass_to_lowpass(prototype, w_low); break;
        case Band::Highpass: analogue = lowpass_to_highpass(prototype, w_low); break;
        case Band::Bandpass:
        case Band::Bandstop: {
            const double w_high = prewarp(high, sample_rate);
            const double bw = w_high - w_low;
            const double wo = std::sqrt(w_low * w_high);
            analogue = band == Band::Bandpass ? lowpass_to_bandpass(prototype, wo, bw)
                                              : lowpass_to_bandstop(prototype, wo, bw);
            break;
        }
    }
    return to_sections(bilinear(analogue), out);
}

// scipy.signal.iirnotch(freq, quality, fs=sample_rate) as one section: zeros on
// the unit circle at freq, poles just inside, −3 dB points freq / quality apart.
// Preconditions: the stop band freq ± freq / (2·quality) inside (0, sample_rate / 2),
// sample_rate > 0, all finite.
inline Section notch(double freq, double quality, double sample_rate) {
    const double w0 = 2.0 * freq / sample_rate;
    const double bw = w0 / quality * std::numbers::pi;
    const double beta = std::tan(bw / 2.0);
    const double gain = 1.0 / (1.0 + beta);
    const double cosine = std::cos(w0 * std::numbers::pi);
    return {gain * 1.0, gain * (-2.0 * cosine), gain * 1.0, 1.0, -2.0 * gain * cosine, 2.0 * gain - 1.0};
}

}  // namespace tessaline::filter::sos_design
