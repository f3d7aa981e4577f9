// Textbook evaluations the spectral core is checked against: the radix-2 FFT with
// its own sine and cosine per butterfly, and its inverse by conjugation.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "tessaline/tests/alloc_count.hpp"

namespace tessaline_test {

struct Cx {
    float re;
    float im;
};

// Bit-reversal, then every butterfly with its own sin/cos, in place.
inline void naive_forward(std::vector<Cx>& x) {
    const std::size_t n = x.size();
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < n) ++bits;
    // Moves the entry at i to the index with its bits reversed: for n = 8, bits is 3 and index 1
    // (001) trades with 4 (100). The size must be a power of two; with n = 6, index 3 would map to
    // 6, past the end.
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t j = 0;
        for (std::size_t b = 0; b < bits; ++b) j |= ((i >> b) & 1u) << (bits - 1 - b);
        // Swapping just when i < j handles a pair once; without the test the second visit would
        // undo the first.
        if (i < j) std::swap(x[i], x[j]);
    }
    for (std::size_t len = 2; len <= n; len *= 2) {
        for (std::size_t b = 0; b < n; b += len) {
            for (std::size_t k = 0; k < len / 2; ++k) {
                const float theta = (-6.2831855f / static_cast<float>(len)) * static_cast<float>(k);
                const float c = std::cos(theta);
                const float d = std::sin(theta);
                const Cx u = x[b + k];
                const Cx v = x[b + k + len / 2];
                const Cx t{c * v.re - d * v.im, d * v.re + c * v.im};
                x[b + k] = {u.re + t.re, u.im + t.im};
                x[b + k + len / 2] = {u.re - t.re, u.im - t.im};
            }
        }
    }
}

// Conjugates, transforms forward, then conjugates again while dividing by n: the minus in -scale
// is the second conjugation.
inline void naive_inverse(std::vector<Cx>& x) {
    for (Cx& v : x) v.im = -v.im;
    naive_forward(x);
    const float scale = 1.0f / static_cast<float>(x.size());
    for (Cx& v : x) {
        v.re = v.re * scale;
        v.im = v.im * -scale;
    }
}

// Unlike ==, this tells -0 from +0 and accepts a NaN as equal to one with the same bits.
inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist;
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

}  // namespace tessaline_test
