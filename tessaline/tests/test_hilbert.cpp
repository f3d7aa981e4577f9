// The analytic signal and its derived outputs against a direct evaluation over the
// textbook FFT, bit for bit.
#include "tessaline/src/hilbert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "spectral_reference.hpp"

namespace {

using namespace tessaline;
using namespace tessaline_test;

// Builds the expected analytic signal by the frequency-domain recipe: transform the real input,
// double the positive-frequency bins, clear the negative ones, transform back. The four library
// outputs are then compared with values derived from that one array, so a slip in the spectrum
// shows in each of them.
template <std::size_t N>
void check_hilbert() {
    const std::vector<float> x = noise(N, 7);
    std::vector<Cx> z(N);
    for (std::size_t i = 0; i < N; ++i) z[i] = {x[i], 0.0f};
    naive_forward(z);
    // For real input the first and middle bins are purely real in exact arithmetic. Setting their
    // imaginary parts to +0 removes any rounding residue or negative zero that could reach the
    // compared bits.
    z[0].im = 0.0f;
    // For N = 64, bins 1 to 31 are doubled, bins 0 and 32 keep their weight because they have no
    // mirror partner, and bins 33 to 63 are cleared below.
    for (std::size_t k = 1; k < N / 2; ++k) z[k] = {z[k].re + z[k].re, z[k].im + z[k].im};
    z[N / 2].im = 0.0f;
    for (std::size_t k = N / 2 + 1; k < N; ++k) z[k] = {0.0f, 0.0f};
    naive_inverse(z);

    auto work = std::make_unique<typename HilbertTransform<N>::Work>();
    std::vector<float> out(N), freq(N - 1);
    HilbertTransform<N>::transform(x.data(), out.data(), *work);
    for (std::size_t i = 0; i < N; ++i) {
        EXPECT_TRUE(same_bits(out[i], z[i].im)) << i;
        EXPECT_TRUE(same_bits(work->re[i], z[i].re)) << i;
    }
    HilbertTransform<N>::instantaneous_amplitude(x.data(), out.data(), *work);
    for (std::size_t i = 0; i < N; ++i) {
        EXPECT_TRUE(same_bits(out[i], std::sqrt(z[i].im * z[i].im + z[i].re * z[i].re))) << i;
    }
    HilbertTransform<N>::instantaneous_phase(x.data(), out.data(), *work);
    for (std::size_t i = 0; i < N; ++i) EXPECT_TRUE(same_bits(out[i], std::atan2(z[i].im, z[i].re))) << i;
    HilbertTransform<N>::instantaneous_frequency(x.data(), 250.0f, freq.data(), *work);
    // Unwraps the phase with a running sum. From 3.0 to -3.0 the step is -6.0, which becomes
    // 0.2831855 after adding a full turn, about 11.27 Hz at 250 samples per second. The frequency
    // is taken from differences of the rebuilt phase, not from the step itself, since the two
    // round differently.
    float c = 0.0f, prev = std::atan2(z[0].im, z[0].re);
    const float first = prev;
    float u_prev = first;
    for (std::size_t n = 1; n < N; ++n) {
        const float ph = std::atan2(z[n].im, z[n].re);
        float d = ph - prev;
        if (d > 3.1415927f) d = d - 6.2831855f;
        else if (d < -3.1415927f) d = d + 6.2831855f;
        c = c + d;
        const float u = first + c;
        EXPECT_TRUE(same_bits(freq[n - 1], ((u - u_prev) * 250.0f) / 6.2831855f)) << n;
        u_prev = u;
        prev = ph;
    }
}

TEST(HilbertTransform, AnalyticSignalFollowsItsDefinition) {
    check_hilbert<64>();
    check_hilbert<256>();
    check_hilbert<2048>();
}

// One transform runs before the counter is read, so setup done on first use, if there is some,
// stays out of the measured calls.
TEST(NoAlloc, HilbertTransform) {
    constexpr std::size_t N = 1024;
    auto work = std::make_unique<HilbertTransform<N>::Work>();
    const std::vector<float> x = noise(N, 3);
    std::vector<float> out(N);
    HilbertTransform<N>::transform(x.data(), out.data(), *work);
    const std::size_t before = test_allocation_count();
    for (int r = 0; r < 4; ++r) {
        HilbertTransform<N>::instantaneous_frequency(x.data(), 250.0f, out.data(), *work);
        HilbertTransform<N>::instantaneous_amplitude(x.data(), out.data(), *work);
        HilbertTransform<N>::instantaneous_phase(x.data(), out.data(), *work);
    }
    EXPECT_EQ(test_allocation_count(), before);
}

}  // namespace
