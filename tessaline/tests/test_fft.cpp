// The spectral core against plain textbook implementations: the radix-2 FFT with a
// sine and cosine per butterfly, the windows' closed forms, the band-power density
// and trapezoid, the analytic signal. The fast paths (tables, split buffers,
// vectors, fused stages) must reproduce them bit for bit.
#include "tessaline/src/bandpower.hpp"
#include "tessaline/src/fft.hpp"
#include "tessaline/src/hilbert.hpp"
#include "tessaline/src/window.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

// Allocation counter of the test executable (test_no_alloc.cpp).
std::size_t tessaline_test_allocations();

namespace {

using namespace tessaline;

struct Cx {
    float re;
    float im;
};

// Bit-reversal, then every butterfly with its own sin/cos, in place.
void naive_forward(std::vector<Cx>& x) {
    const std::size_t n = x.size();
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < n) ++bits;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t j = 0;
        for (std::size_t b = 0; b < bits; ++b) j |= ((i >> b) & 1u) << (bits - 1 - b);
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

void naive_inverse(std::vector<Cx>& x) {
    for (Cx& v : x) v.im = -v.im;
    naive_forward(x);
    const float scale = 1.0f / static_cast<float>(x.size());
    for (Cx& v : x) {
        v.re = v.re * scale;
        v.im = v.im * -scale;
    }
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist;
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

template <std::size_t N>
void expect_same(const std::vector<Cx>& ref, const float* re, const float* im) {
    std::size_t differ = 0;
    for (std::size_t i = 0; i < N; ++i) differ += !same_bits(ref[i].re, re[i]) || !same_bits(ref[i].im, im[i]);
    EXPECT_EQ(differ, 0u) << "N=" << N;
}

template <std::size_t N>
void check_size() {
    const std::vector<float> xr = noise(N, N), xi = noise(N, N + 1), w = noise(N, N + 2);
    std::vector<float> re(N), im(N);

    std::vector<Cx> ref(N);
    for (std::size_t i = 0; i < N; ++i) ref[i] = {xr[i], xi[i]};
    naive_forward(ref);
    Fft<N>::forward(xr.data(), xi.data(), re.data(), im.data());
    expect_same<N>(ref, re.data(), im.data());
    // Both vector widths, whichever the CPU picks at run time.
    using fft_detail::Kind;
    fft_detail::transform_sse<N, Kind::Complex>({xr.data(), xi.data(), nullptr}, re.data(), im.data());
    expect_same<N>(ref, re.data(), im.data());
#ifdef TESSALINE_FFT_AVX2
    if (fft_detail::has_avx2()) {
        fft_detail::transform_avx2<N, Kind::Complex>({xr.data(), xi.data(), nullptr}, re.data(), im.data());
        expect_same<N>(ref, re.data(), im.data());
    }
#endif

    // Real input: imaginary parts +0.
    for (std::size_t i = 0; i < N; ++i) ref[i] = {xr[i], 0.0f};
    naive_forward(ref);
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
    std::vector<float> back_re(N), back_im(N), fre(N), fim(N);
    Fft<N>::forward(xr.data(), xi.data(), fre.data(), fim.data());
    Fft<N>::inverse(fre.data(), fim.data(), back_re.data(), back_im.data());
    for (std::size_t i = 0; i < N; ++i) {
        EXPECT_NEAR(back_re[i], xr[i], 2e-5f * std::log2(static_cast<float>(N)));
        EXPECT_NEAR(back_im[i], xi[i], 2e-5f * std::log2(static_cast<float>(N)));
    }

    // Power spectrum: one-sided, doubled by self-addition in between.
    for (std::size_t i = 0; i < N; ++i) ref[i] = {xr[i], 0.0f};
    naive_forward(ref);
    std::vector<float> out(N + 1, -1.0f);
    EXPECT_FALSE(Fft<N>::power_spectrum(xr.data(), out.data(), N / 2, re.data(), im.data()));
    EXPECT_EQ(out[0], -1.0f);
    ASSERT_TRUE(Fft<N>::power_spectrum(xr.data(), out.data(), N / 2 + 1, re.data(), im.data()));
    for (std::size_t k = 0; k <= N / 2; ++k) {
        const float p = ref[k].re * ref[k].re + ref[k].im * ref[k].im;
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
    std::vector<float> xr(N, -0.0f), xi(N, 0.0f), re(N), im(N);
    xr[5] = std::numeric_limits<float>::infinity();
    xi[9] = std::numeric_limits<float>::quiet_NaN();
    xr[17] = 1e-40f;  // subnormal: read as zero
    std::vector<Cx> ref(N);
    for (std::size_t i = 0; i < N; ++i) ref[i] = {xr[i], xi[i]};
    ref[17].re = 0.0f;
    naive_forward(ref);
    Fft<N>::forward(xr.data(), xi.data(), re.data(), im.data());
    for (std::size_t i = 0; i < N; ++i) {
        EXPECT_EQ(std::isnan(ref[i].re), std::isnan(re[i]));
        EXPECT_EQ(std::isnan(ref[i].im), std::isnan(im[i]));
        if (!std::isnan(re[i])) EXPECT_TRUE(same_bits(ref[i].re, re[i])) << i;
        if (!std::isnan(im[i])) EXPECT_TRUE(same_bits(ref[i].im, im[i])) << i;
    }
}

TEST(Window, CoefficientsAreTheClosedForms) {
    EXPECT_EQ(check_window_index(0, 0), WindowError::EmptyWindow);
    EXPECT_EQ(check_window_index(7, 0), WindowError::EmptyWindow);
    EXPECT_EQ(check_window_index(5, 5), WindowError::IndexOutOfRange);
    EXPECT_EQ(check_window_index(4, 5), WindowError::None);
    for (WindowType t : {WindowType::Rectangular, WindowType::Hann, WindowType::Hamming, WindowType::Blackman,
                         WindowType::BlackmanHarris}) {
        EXPECT_EQ(window_coefficient(t, 0, 1), 1.0f);
    }
    EXPECT_EQ(window_coefficient(WindowType::Blackman, 0, 256), 0.0f);
    EXPECT_FALSE(std::signbit(window_coefficient(WindowType::Blackman, 255, 256)));
    EXPECT_EQ(window_coefficient(WindowType::Hann, 1, 3), 1.0f);
    const double c = 3.0 / 9.0;
    EXPECT_EQ(window_coefficient(WindowType::Hamming, 3, 10),
              static_cast<float>(std::cos(c * 6.283185307179586) * (-0.46) + 0.54));
    std::array<float, 10> table;
    fill_window(WindowType::BlackmanHarris, table.data(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i], window_coefficient(WindowType::BlackmanHarris, i, table.size()));
    }
    EXPECT_EQ(coherent_gain(WindowType::Rectangular, 1000), 1.0);
    EXPECT_EQ(equivalent_noise_bandwidth(WindowType::Hann, 2), 0.0);
    EXPECT_NEAR(coherent_gain(WindowType::Hann, 256), 255.0 / 512.0, 1e-8);
    EXPECT_NEAR(equivalent_noise_bandwidth(WindowType::Hann, 256), 384.0 / 255.0, 1e-6);
}

// PSD and band power against a direct evaluation of their definitions.
template <std::size_t N, std::size_t C>
void check_band_power(Integration integration) {
    const float fs = 250.0f;
    auto mbp = std::make_unique<MultiBandPower<N, C>>(fs, integration);
    auto work = std::make_unique<typename MultiBandPower<N, C>::Work>();
    const std::vector<float> x = noise(N * C, 42);

    std::array<float, C> out{};
    EXPECT_EQ(mbp->band_power({8.0f, 12.0f}, out.data()), BandError::NotComputed);
    EXPECT_EQ(mbp->band_power({-1.0f, 12.0f}, out.data()), BandError::NegativeLow);
    EXPECT_EQ(mbp->band_power({1.0f, std::nanf("")}, out.data()), BandError::NotAboveLow);
    mbp->compute(x.data(), *work);
    ASSERT_TRUE(mbp->computed());

    std::array<float, N> w;
    fill_window(WindowType::Hann, w.data(), N);
    float u = -0.0f;
    for (float v : w) u = u + v * v;
    EXPECT_EQ(mbp->window_power(), u);
    EXPECT_NEAR(u, 3.0f * (N - 1) / 8.0f, 1e-3f * N);
    const float p = fs * u, s1 = 1.0f / p, s2 = 2.0f / p;
    std::vector<std::vector<float>> psd(C, std::vector<float>(N / 2 + 1));
    for (std::size_t c = 0; c < C; ++c) {
        std::vector<Cx> spec(N);
        for (std::size_t i = 0; i < N; ++i) spec[i] = {w[i] * x[c * N + i], 0.0f};
        naive_forward(spec);
        for (std::size_t k = 0; k <= N / 2; ++k) {
            psd[c][k] = (spec[k].re * spec[k].re + spec[k].im * spec[k].im) * ((k == 0 || k == N / 2) ? s1 : s2);
            EXPECT_TRUE(same_bits(mbp->psd(c, k), psd[c][k])) << c << " " << k;
        }
    }

    const float df = mbp->frequency_resolution();
    EXPECT_EQ(df, fs * (1.0f / static_cast<float>(N)));
    for (auto [lo, hi] : {std::pair{8.0f, 12.0f}, std::pair{0.0f, 0.1f}, std::pair{8.1f, 8.2f},
                          std::pair{100.0f, 1e6f}, std::pair{130.0f, 200.0f}}) {
        ASSERT_EQ(mbp->band_power({lo, hi}, out.data()), BandError::None);
        const std::size_t start = static_cast<std::size_t>(std::floor(lo / df));
        const std::size_t stop = std::min<std::size_t>(static_cast<std::size_t>(std::ceil(hi / df)), N / 2);
        for (std::size_t c = 0; c < C; ++c) {
            float expected = 0.0f;
            if (start < stop) {
                float a;
                if (integration == Integration::Trapezoid) {
                    a = 0.0f + 0.5f * psd[c][start];
                    for (std::size_t k = start + 1; k < stop; ++k) a = a + psd[c][k];
                    a = a + 0.5f * psd[c][stop];
                } else {
                    a = -0.0f;
                    for (std::size_t k = start; k < stop; ++k) a = a + psd[c][k];
                }
                expected = df * a;
            }
            EXPECT_TRUE(same_bits(out[c], expected)) << lo << "-" << hi << " channel " << c;
        }
    }
    mbp->reset();
    EXPECT_EQ(mbp->band_power({8.0f, 12.0f}, out.data()), BandError::NotComputed);
}

TEST(MultiBandPower, DensityAndIntegrationFollowTheirDefinitions) {
    check_band_power<256, 1>(Integration::Trapezoid);
    check_band_power<256, 4>(Integration::Trapezoid);
    check_band_power<512, 8>(Integration::Sum);
    check_band_power<1024, 64>(Integration::Trapezoid);
}

TEST(MultiBandPower, CountsSaturate) {
    EXPECT_EQ(saturate_to_count(std::nanf("")), 0u);
    EXPECT_EQ(saturate_to_count(-3.0f), 0u);
    EXPECT_EQ(saturate_to_count(7.0f), 7u);
    EXPECT_EQ(saturate_to_count(std::numeric_limits<float>::infinity()), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturate_to_count(1e30f), std::numeric_limits<std::uint64_t>::max());
}

template <std::size_t N>
void check_hilbert() {
    const std::vector<float> x = noise(N, 7);
    std::vector<Cx> z(N);
    for (std::size_t i = 0; i < N; ++i) z[i] = {x[i], 0.0f};
    naive_forward(z);
    z[0].im = 0.0f;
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

// The steady-state calls never touch the heap (the first call fills the tables).
TEST(NoAlloc, SpectralCalls) {
    constexpr std::size_t N = 1024;
    auto mbp = std::make_unique<MultiBandPower<N, 8>>(250.0f);
    auto mwork = std::make_unique<MultiBandPower<N, 8>::Work>();
    auto hwork = std::make_unique<HilbertTransform<N>::Work>();
    const std::vector<float> x = noise(8 * N, 3);
    std::vector<float> re(N), im(N), out(N), out2(N), band(8);
    Fft<N>::forward(x.data(), nullptr, re.data(), im.data());  // tables filled here
    const std::size_t before = tessaline_test_allocations();
    for (int r = 0; r < 4; ++r) {
        Fft<N>::forward(x.data(), x.data() + N, re.data(), im.data());
        Fft<N>::forward_windowed(x.data(), x.data() + N, re.data(), im.data());
        Fft<N>::inverse(re.data(), im.data(), out.data(), out2.data());
        Fft<N>::power_spectrum(x.data(), out.data(), N, re.data(), im.data());
        mbp->compute(x.data(), *mwork);
        mbp->band_power({8.0f, 12.0f}, band.data());
        HilbertTransform<N>::instantaneous_frequency(x.data(), 250.0f, out.data(), *hwork);
        HilbertTransform<N>::instantaneous_amplitude(x.data(), out.data(), *hwork);
    }
    EXPECT_EQ(tessaline_test_allocations(), before);
    EXPECT_GT(band[0], 0.0f);
}

}  // namespace
