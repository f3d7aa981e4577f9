// Cross-correlation of single-channel signals, and reading lags off the result.
//
// Lag convention: r[lag] = Σ_n x[n] · y[n + lag] over every n where both indices
// exist, so a positive lag means y is x delayed. A correlation of x (length N)
// with y (length M) has N + M − 1 positions and position k holds lag k − (N − 1):
// the positions are exactly the lags at which some samples pair, −(N − 1) … M − 1,
// whatever the two lengths.
//
// Every sum runs in increasing n from +0, each product rounded before it is
// added: the direct O(N·M) evaluation, no FFT. Speed comes from computing many
// lags at once, one lag per vector lane, each lane still summing in that order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "tessaline/src/fpenv.hpp"
#include "tessaline/src/simd.hpp"

namespace tessaline {

enum class Normalization : std::uint8_t {
    None,      // the raw sums
    Biased,    // divided by max(N, M)
    Unbiased,  // divided by the number of pairs in each sum (0 where there is none)
    Coeff,     // divided by √(Ex·Ey): 1 at lag 0 of an autocorrelation
};

namespace detail {

// Range [begin, end) of n for which x[n] and y[n + lag] both exist.
struct Overlap {
    std::ptrdiff_t begin;
    std::ptrdiff_t end;
};

inline Overlap overlap(std::ptrdiff_t n, std::ptrdiff_t m, std::ptrdiff_t lag) {
    return {std::max<std::ptrdiff_t>(0, -lag), std::min<std::ptrdiff_t>(n, m - lag)};
}

// Adds x[i]·y[i + lag] for i in [begin, end) to s, in increasing i.
inline float add_products(float s, const float* x, const float* y, std::ptrdiff_t lag, std::ptrdiff_t begin,
                          std::ptrdiff_t end) {
    for (std::ptrdiff_t i = begin; i < end; ++i) s = s + x[i] * y[i + lag];
    return s;
}

// Sums for `count` consecutive lags from `first_lag`, V lanes per vector and four
// vectors per block of W = 4V lags, one lag per lane; every lane adds its own
// terms in increasing n, so each result is the sequential sum.
//
// Within a block the lanes' ranges of n are nested: all lanes share a middle
// range, and before it (after it) the lanes of larger (smaller) lag already
// (still) have terms while the others have none. At the edges a lane without a
// term at n must add nothing. The edge steps read y through zero-padded copies of
// its first and last W samples, so such a lane adds x[n]·0 = ±0, which leaves any
// sum unchanged (a sum that starts at +0 never becomes −0); a non-finite x[n]
// would make that NaN, so those steps go lane by lane instead.
template <std::size_t V>
[[gnu::always_inline]] inline void correlate_lanes(const float* x, std::ptrdiff_t n, const float* y,
                                                   std::ptrdiff_t m, std::ptrdiff_t first_lag, std::size_t count,
                                                   float* out) {
    using Vec = typename FloatVec<V>::type;
    constexpr std::size_t W = 4 * V;
    constexpr auto SW = static_cast<std::ptrdiff_t>(W);
    // y[i − W] for i in [0, 2W) and y[m − W + i], zero outside y. Only blocks with
    // a shared range use them, and those exist only when m ≥ W.
    alignas(64) float head[2 * W] = {};
    alignas(64) float tail[2 * W] = {};
    if (m >= SW) {
        for (std::size_t i = 0; i < W; ++i) {
            head[W + i] = y[i];
            tail[i] = y[static_cast<std::size_t>(m - SW) + i];
        }
    }
    auto edge_step = [&](float* acc, std::ptrdiff_t i, std::ptrdiff_t lag, const float* padded) {
        const float xi = x[i];
        if (std::isfinite(xi)) {
            for (std::size_t q = 0; q < 4; ++q) {
                Vec s, yv;
                __builtin_memcpy(&s, acc + q * V, sizeof(Vec));
                __builtin_memcpy(&yv, padded + q * V, sizeof(Vec));
                s = s + xi * yv;  // the scalar is broadcast to every lane
                __builtin_memcpy(acc + q * V, &s, sizeof(Vec));
            }
        } else {
            for (std::size_t j = 0; j < W; ++j) {
                const std::ptrdiff_t k = i + lag + static_cast<std::ptrdiff_t>(j);
                if (k >= 0 && k < m) acc[j] = acc[j] + xi * y[k];
            }
        }
    };
    std::size_t done = 0;
    for (; done + W <= count; done += W) {
        const std::ptrdiff_t lag = first_lag + static_cast<std::ptrdiff_t>(done);
        const std::ptrdiff_t begin = overlap(n, m, lag).begin;         // the latest start (lane 0)
        const std::ptrdiff_t end = overlap(n, m, lag + SW - 1).end;    // the earliest end (last lane)
        alignas(64) float acc[W];
        if (begin >= end) {  // no shared range: lane by lane
            for (std::size_t j = 0; j < W; ++j) {
                const std::ptrdiff_t l = lag + static_cast<std::ptrdiff_t>(j);
                const Overlap o = overlap(n, m, l);
                acc[j] = add_products(0.0f, x, y, l, o.begin, o.end);
            }
        } else {
            for (std::size_t j = 0; j < W; ++j) acc[j] = 0.0f;
            // Leading edge: y indices i + lag + j run from −(W − 1) up.
            for (std::ptrdiff_t i = overlap(n, m, lag + SW - 1).begin; i < begin; ++i) {
                edge_step(acc, i, lag, head + (i + lag + SW));
            }
            Vec s0, s1, s2, s3;
            __builtin_memcpy(&s0, acc, sizeof(Vec));
            __builtin_memcpy(&s1, acc + V, sizeof(Vec));
            __builtin_memcpy(&s2, acc + 2 * V, sizeof(Vec));
            __builtin_memcpy(&s3, acc + 3 * V, sizeof(Vec));
            for (std::ptrdiff_t i = begin; i < end; ++i) {
                const float xi = x[i];  // broadcast to every lane by the products below
                const float* yi = y + i + lag;
                Vec y0, y1, y2, y3;
                __builtin_memcpy(&y0, yi, sizeof(Vec));
                __builtin_memcpy(&y1, yi + V, sizeof(Vec));
                __builtin_memcpy(&y2, yi + 2 * V, sizeof(Vec));
                __builtin_memcpy(&y3, yi + 3 * V, sizeof(Vec));
                s0 = s0 + xi * y0;
                s1 = s1 + xi * y1;
                s2 = s2 + xi * y2;
                s3 = s3 + xi * y3;
            }
            __builtin_memcpy(acc, &s0, sizeof(Vec));
            __builtin_memcpy(acc + V, &s1, sizeof(Vec));
            __builtin_memcpy(acc + 2 * V, &s2, sizeof(Vec));
            __builtin_memcpy(acc + 3 * V, &s3, sizeof(Vec));
            // Trailing edge: y indices run up to m + W − 2.
            for (std::ptrdiff_t i = end; i < overlap(n, m, lag).end; ++i) {
                edge_step(acc, i, lag, tail + (i + lag - (m - SW)));
            }
        }
        for (std::size_t j = 0; j < W; ++j) out[done + j] = acc[j];
    }
    for (; done < count; ++done) {
        const std::ptrdiff_t l = first_lag + static_cast<std::ptrdiff_t>(done);
        const Overlap o = overlap(n, m, l);
        out[done] = add_products(0.0f, x, y, l, o.begin, o.end);
    }
}

#if TESSALINE_X86_DISPATCH
[[gnu::target("avx512f")]] inline void correlate_avx512(const float* x, std::ptrdiff_t n, const float* y,
                                                        std::ptrdiff_t m, std::ptrdiff_t first_lag, std::size_t count,
                                                        float* out) {
    correlate_lanes<16>(x, n, y, m, first_lag, count, out);
}

[[gnu::target("avx")]] inline void correlate_avx(const float* x, std::ptrdiff_t n, const float* y, std::ptrdiff_t m,
                                                 std::ptrdiff_t first_lag, std::size_t count, float* out) {
    correlate_lanes<8>(x, n, y, m, first_lag, count, out);
}
#endif

inline void correlate_base(const float* x, std::ptrdiff_t n, const float* y, std::ptrdiff_t m,
                           std::ptrdiff_t first_lag, std::size_t count, float* out) {
    correlate_lanes<4>(x, n, y, m, first_lag, count, out);
}

// Σ v[i]² in index order.
inline float energy(const float* v, std::size_t n) {
    float e = 0.0f;
    for (std::size_t i = 0; i < n; ++i) e = e + v[i] * v[i];
    return e;
}

}  // namespace detail

// out[j] = Σ_n x[n]·y[n + first_lag + j] for j in [0, count), 0 where no pair exists.
inline void correlate(const float* x, std::size_t n, const float* y, std::size_t m, std::ptrdiff_t first_lag,
                      std::size_t count, float* out) {
    const auto sn = static_cast<std::ptrdiff_t>(n);
    const auto sm = static_cast<std::ptrdiff_t>(m);
#if TESSALINE_X86_DISPATCH
    if (::tessaline::isa_allows(::tessaline::Isa::avx512)) {
        detail::correlate_avx512(x, sn, y, sm, first_lag, count, out);
        return;
    }
    if (::tessaline::isa_allows(::tessaline::Isa::avx)) {
        detail::correlate_avx(x, sn, y, sm, first_lag, count, out);
        return;
    }
#endif
    detail::correlate_base(x, sn, y, sm, first_lag, count, out);
}

// Cross-correlation of x (n ≥ 1 samples) with y (m ≥ 1): out has n + m − 1 values,
// position k holding lag k − (n − 1). Biased divides by max(n, m); coeff by
// √(Ex·Ey), or √Ex·√Ey when that product overflows, or 1 when the divisor is not
// above 1e-10.
inline void xcorr(const float* x, std::size_t n, const float* y, std::size_t m, Normalization mode, float* out) {
    FlushSubnormals guard;
    const std::size_t len = n + m - 1;
    const auto first_lag = -static_cast<std::ptrdiff_t>(n - 1);
    correlate(x, n, y, m, first_lag, len, out);
    switch (mode) {
        case Normalization::None:
            break;
        case Normalization::Biased: {
            const float d = static_cast<float>(std::max(n, m));
            for (std::size_t k = 0; k < len; ++k) out[k] = out[k] / d;
            break;
        }
        case Normalization::Unbiased: {
            for (std::size_t k = 0; k < len; ++k) {
                const detail::Overlap o = detail::overlap(static_cast<std::ptrdiff_t>(n),
                                                          static_cast<std::ptrdiff_t>(m),
                                                          first_lag + static_cast<std::ptrdiff_t>(k));
                out[k] = o.end > o.begin ? out[k] / static_cast<float>(o.end - o.begin) : 0.0f;
            }
            break;
        }
        case Normalization::Coeff: {
            const float ex = detail::energy(x, n);
            const float ey = detail::energy(y, m);
            const float product = ex * ey;
            const float root = std::isfinite(product) ? std::sqrt(product) : std::sqrt(ex) * std::sqrt(ey);
            const float d = root > 1e-10f ? root : 1.0f;
            for (std::size_t k = 0; k < len; ++k) out[k] = out[k] / d;
            break;
        }
    }
}

// Autocorrelation of x (n ≥ 1 samples): out has 2n − 1 values, lag 0 at position
// n − 1. Only the n non-negative lags are summed; the others mirror them, so the
// result equals its own reverse exactly. Coeff divides by the energy E itself
// (1 when E is not above 1e-10).
inline void autocorr(const float* x, std::size_t n, Normalization mode, float* out) {
    FlushSubnormals guard;
    float* r = out + (n - 1);  // r[i] is lag i
    correlate(x, n, x, n, 0, n, r);
    switch (mode) {
        case Normalization::None:
            break;
        case Normalization::Biased: {
            const float d = static_cast<float>(n);
            for (std::size_t i = 0; i < n; ++i) r[i] = r[i] / d;
            break;
        }
        case Normalization::Unbiased:
            for (std::size_t i = 0; i < n; ++i) r[i] = r[i] / static_cast<float>(n - i);
            break;
        case Normalization::Coeff: {
            const float e = detail::energy(x, n);
            const float d = e > 1e-10f ? e : 1.0f;
            for (std::size_t i = 0; i < n; ++i) r[i] = r[i] / d;
            break;
        }
    }
    for (std::size_t i = 1; i < n; ++i) out[n - 1 - i] = r[i];
}

struct Peak {
    std::size_t index;  // earliest position of the maximum
    float value;        // −∞ when no element is greater than −∞ (all NaN or −∞)
};

// The maximum of r, ties to the earliest index; NaN never wins.
inline Peak find_peak(const float* r, std::size_t n) {
    Peak best{0, -std::numeric_limits<float>::infinity()};
    for (std::size_t i = 0; i < n; ++i) {
        if (r[i] > best.value) best = Peak{i, r[i]};
    }
    return best;
}

// Lag of position `index` in a correlation whose first signal has m samples:
// index − m + 1 in 32-bit two's-complement arithmetic on the low 32 bits.
constexpr std::int32_t index_to_lag(std::uint64_t index, std::uint64_t m) {
    const auto v = static_cast<std::uint32_t>(index) - static_cast<std::uint32_t>(m) + 1u;
    return static_cast<std::int32_t>(v);
}

// Position of `lag`: lag + m − 1 in 32-bit two's-complement arithmetic (negative
// for a lag below −(m − 1)).
constexpr std::int32_t lag_to_index(std::int32_t lag, std::uint64_t m) {
    const auto v = static_cast<std::uint32_t>(lag) + static_cast<std::uint32_t>(m) - 1u;
    return static_cast<std::int32_t>(v);
}

}  // namespace tessaline
