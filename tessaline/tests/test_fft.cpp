// The FFT against the textbook transform (a sine and cosine per butterfly): the
// fast paths (tables, split buffers, vectors, fused stages) must reproduce it bit
// for bit, for real, windowed, complex and inverse transforms.
#include "tessaline/src/fft.hpp"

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

// Counts differing bins and reports once per call, so a broken transform of 2048 points gives one
// failure instead of thousands. A bin that differs in both parts counts once.
template <std::size_t N>
void expect_same(const std::vector<Cx>& ref, const float* re, const float* im) {
    std::size_t differ = 0;
    for (std::size_t i = 0; i < N; ++i) differ += !same_bits(ref[i].re, re[i]) || !same_bits(ref[i].im, im[i]);
    EXPECT_EQ(differ, 0u) << "N=" << N;
}

template <std::size_t N>
void check_size() {
    // The window is noise too, not a smooth taper, so a fast path that relied on a symmetric
    // window would be caught.
    const std::vector<float> xr = noise(N, N), xi = noise(N, N + 1), w = noise(N, N + 2);
    std::vector<float> re(N), im(N);

    std::vector<Cx> ref(N);
    for (std::size_t i = 0; i < N; ++i) ref[i] = {xr[i], xi[i]};
    // The reference works in place, so ref has to be reloaded before each of the sections below.
    naive_forward(ref);
    Fft<N>::forward(xr.data(), xi.data(), re.data(), im.data());
    expect_same<N>(ref, re.data(), im.data());
    // Both vector widths, whichever the CPU picks at run time.
    using fft_detail::Kind;
    fft_detail::transform_sse<N, Kind::Complex>({xr.data(), xi.data(), nullptr}, re.data(), im.data());
    expect_same<N>(ref, re.data(), im.data());
#ifdef TESSALINE_FFT_AVX2
    // The macro says the AVX2 code was built, this call says it may run here. Without the second
    // check an older CPU would stop on an illegal instruction.
    if (::tessaline::isa_allows(::tessaline::Isa::avx2)) {
        fft_detail::transform_avx2<N, Kind::Complex>({xr.data(), xi.data(), nullptr}, re.data(), im.data());
        expect_same<N>(ref, re.data(), im.data());
    }
#endif

    // Real input: imaginary parts +0.
    for (std::size_t i = 0; i < N; ++i) ref[i] = {xr[i], 0.0f};
    naive_forward(ref);
    // A null imaginary pointer stands for an all-zero imaginary part and must give the same bits
    // as explicit +0 values.
    Fft<N>::forward(xr.data(), nullptr, re.data(), im.data());
    expect_same<N>(ref, re.data(), im.data());

    // Windowed: the products w·x in single precision, then the transform.
    for (std::size_t i = 0; i < N; ++i) ref[i] = {w[i] * xr[i], 0.0f};
    naive_forward(ref);
    Fft<N>::forward_windowed(xr.data(), w.data(), re.data(), im.data());
    expect_same<N>(ref, re.data(), im.data());

    // Inverse: conjugate, forward, scale; and a round trip.
    for (std::size_t i = 0; i < N; ++i) ref[i] = {xr[i], xi[i]};
    naive_inverse(ref);
    Fft<N>::inverse(xr.data(), xi.data(), re.data(), im.data());
    expect_same<N>(ref, re.data(), im.data());
    // The round trip has its own spectrum and result arrays, so the original input stays available
    // for comparison.
    std::vector<float> back_re(N), back_im(N), fre(N), fim(N);
    Fft<N>::forward(xr.data(), xi.data(), fre.data(), fim.data());
    Fft<N>::inverse(fre.data(), fim.data(), back_re.data(), back_im.data());
    for (std::size_t i = 0; i < N; ++i) {
        // Rounding error builds up over the log2(N) stages, so the tolerance grows with them:
        // about 1.2e-4 for N = 64 and 2.2e-4 for N = 2048.
        EXPECT_NEAR(back_re[i], xr[i], 2e-5f * std::log2(static_cast<float>(N)));
        EXPECT_NEAR(back_im[i], xi[i], 2e-5f * std::log2(static_cast<float>(N)));
    }

    // Power spectrum: one-sided, doubled by self-addition in between.
    for (std::size_t i = 0; i < N; ++i) ref[i] = {xr[i], 0.0f};
    naive_forward(ref);
    // Filled with -1, which no power can equal, so an untouched element can be recognised.
    std::vector<float> out(N + 1, -1.0f);
    // A real input of N points has N / 2 + 1 one-sided bins. Room for N / 2, such as 32 where N =
    // 64 needs 33, must be refused before the first bin is written.
    EXPECT_FALSE(Fft<N>::power_spectrum(xr.data(), out.data(), N / 2, re.data(), im.data()));
    EXPECT_EQ(out[0], -1.0f);
    ASSERT_TRUE(Fft<N>::power_spectrum(xr.data(), out.data(), N / 2 + 1, re.data(), im.data()));
    for (std::size_t k = 0; k <= N / 2; ++k) {
        const float p = ref[k].re * ref[k].re + ref[k].im * ref[k].im;
        // For real input, bin k and bin N - k carry equal power, so inner bins count twice. Bins 0
        // and N / 2 have no partner. Doubling by p + p adds no rounding error.
        EXPECT_TRUE(same_bits(out[k], (k == 0 || k == N / 2) ? p : p + p)) << k;
    }
    EXPECT_EQ(out[N / 2 + 1], -1.0f);  // untouched
}

TEST(Fft, MatchesTextbookTransformBitForBit) {
    check_size<64>();
    check_size<128>();
    check_size<256>();
    check_size<512>();
    check_size<1024>();
    check_size<2048>();
}

TEST(Fft, SignedZerosAndSpecialValuesFollowTheArithmetic) {
    constexpr std::size_t N = 64;
    // Negative zeros in the real part make a lost or flipped zero sign show up in the bit
    // comparison.
    std::vector<float> xr(N, -0.0f), xi(N, 0.0f), re(N), im(N);
    xr[5] = std::numeric_limits<float>::infinity();
    xi[9] = std::numeric_limits<float>::quiet_NaN();
    xr[17] = 1e-40f;  // subnormal: read as zero
    std::vector<Cx> ref(N);
    for (std::size_t i = 0; i < N; ++i) ref[i] = {xr[i], xi[i]};
    // The reference is handed the zero directly, to match the subnormal that the fast path reads
    // as zero.
    ref[17].re = 0.0f;
    naive_forward(ref);
    Fft<N>::forward(xr.data(), xi.data(), re.data(), im.data());
    for (std::size_t i = 0; i < N; ++i) {
        // NaNs are compared by position only, because their sign and payload bits can depend on
        // operand order. Infinity minus infinity creates further ones inside the butterflies.
        EXPECT_EQ(std::isnan(ref[i].re), std::isnan(re[i]));
        EXPECT_EQ(std::isnan(ref[i].im), std::isnan(im[i]));
        if (!std::isnan(re[i])) {
            EXPECT_TRUE(same_bits(ref[i].re, re[i])) << i;
        }
        if (!std::isnan(im[i])) {
            EXPECT_TRUE(same_bits(ref[i].im, im[i])) << i;
        }
    }
}

// The steady-state calls never touch the heap (the first call fills the tables).
TEST(NoAlloc, Fft) {
    constexpr std::size_t N = 1024;
    // Twice N samples, so the second half can serve as imaginary part and as window without
    // another buffer.
    const std::vector<float> x = noise(2 * N, 3);
    std::vector<float> re(N), im(N), out(N), out2(N);
    Fft<N>::forward(x.data(), nullptr, re.data(), im.data());
    const std::size_t before = test_allocation_count();
    for (int r = 0; r < 4; ++r) {
        Fft<N>::forward(x.data(), x.data() + N, re.data(), im.data());
        Fft<N>::forward_windowed(x.data(), x.data() + N, re.data(), im.data());
        Fft<N>::inverse(re.data(), im.data(), out.data(), out2.data());
        // The capacity N is more than the 513 bins needed, so this call does the full work instead
        // of returning early.
        Fft<N>::power_spectrum(x.data(), out.data(), N, re.data(), im.data());
    }
    EXPECT_EQ(test_allocation_count(), before);
}

}  // namespace
