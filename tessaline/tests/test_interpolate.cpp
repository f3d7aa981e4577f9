// Decimator and Interpolator: whole vs per-frame vs split feeding against naive
// references, fixed vs dynamic variants, and no allocation while processing.
#include "tessaline/src/interpolate.hpp"
#include "tessaline/tests/alloc_count.hpp"
#include "tessaline/tests/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <vector>

namespace {

using tessaline::Decimator;
using tessaline::InterpolationMethod;
using tessaline::Interpolator;
using tessaline::kDynamic;

std::vector<float> frames(std::size_t rows, std::size_t cols, std::uint32_t seed) {
    return tessaline::test::gaussian(rows * cols, seed);
}

// Runs `obj` over rows [begin, end) of x (cols wide), appending its output.
template <class D>
void decimate(D& d, const std::vector<float>& x, std::size_t cols, std::size_t begin, std::size_t end,
              std::vector<float>& out) {
    // The spare element keeps the buffer non-empty when the block keeps no row. kept() has to be
    // asked before process(), which moves the phase and so changes the answer for the same n.
    const std::size_t n = end - begin;
    std::vector<float> buf(d.kept(n) * cols + 1);
    const std::size_t expected = d.kept(n);
    // The reader receives a row number counted from the start of this block, so begin is added to
    // find the row in the whole signal.
    const std::size_t k = d.process(
        n, [&](std::size_t r, float* dst) { std::memcpy(dst, &x[(begin + r) * cols], cols * sizeof(float)); },
        buf.data());
    EXPECT_EQ(k, expected);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k * cols));
}

// The counterpart of decimate() for the interpolator. Each input row yields factor output rows, so
// the output size does not depend on the state, and the reader returns a pointer to the row
// instead of copying it. An empty range appends nothing.
template <class I>
void interpolate(I& ip, const std::vector<float>& x, std::size_t cols, std::size_t begin, std::size_t end,
                 std::vector<float>& out) {
    const std::size_t n = end - begin;
    std::vector<float> buf(n * ip.factor() * cols);
    ip.process(n, [&](std::size_t r) { return &x[(begin + r) * cols]; }, buf.data());
    out.insert(out.end(), buf.begin(), buf.end());
}

std::vector<float> naive_decimate(const std::vector<float>& x, std::size_t cols, std::size_t factor) {
    std::vector<float> out;
    // Row 0 is kept, then each factor-th row after it. With 53 rows, factor 7 keeps rows 0, 7, ...
    // 49, eight in all, and factor 60 keeps row 0 alone.
    for (std::size_t r = 0; r * cols < x.size(); r += factor) {
        out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(r * cols),
                   x.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols));
    }
    return out;
}

// Writes factor rows per input row. Linear mode ramps from the previous row towards the current
// one, so it runs one row behind; the first row has no predecessor and is held. With factor 2, the
// inputs 1 and 3 give 1, 1, 1, 2.
std::vector<float> naive_interpolate(const std::vector<float>& x, std::size_t cols, std::size_t factor,
                                     InterpolationMethod m) {
    std::vector<float> out;
    std::vector<float> p(cols, 0.0f);
    bool have = false;
    for (std::size_t r = 0; r * cols < x.size(); ++r) {
        const float* f = &x[r * cols];
        for (std::size_t k = 0; k < factor; ++k) {
            for (std::size_t c = 0; c < cols; ++c) {
                float o = f[c];
                if (m == InterpolationMethod::ZeroInsert && k > 0) o = 0.0f;
                if (m == InterpolationMethod::Linear && have) {
                    const float t = static_cast<float>(k) / static_cast<float>(factor);
                    // The difference is scaled first and the previous value added last. The tested
                    // kernels are compared exactly, so the form of this expression matters.
                    o = t * (f[c] - p[c]) + p[c];
                }
                out.push_back(o);
            }
        }
        // The previous row may change only after the whole group is written, because each step of
        // the ramp still reads it.
        for (std::size_t c = 0; c < cols; ++c) p[c] = f[c];
        have = true;
    }
    return out;
}

TEST(Decimator, WholeSplitAndFixedVsDynamic) {
    constexpr std::size_t cols = 8, rows = 53;
    const std::vector<float> x = frames(rows, cols, 1);
    // Factor 60 is larger than the 53 rows, so the phase never completes a cycle; factor 1 keeps
    // every row.
    for (std::size_t factor : {1u, 2u, 3u, 7u, 60u}) {
        const std::vector<float> want = naive_decimate(x, cols, factor);
        Decimator<8> fixed(factor);
        Decimator<kDynamic> dynamic(cols, factor);
        std::vector<float> whole, split, single;
        decimate(fixed, x, cols, 0, rows, whole);
        // The split run uses blocks of 5, 0, 17 and 31 rows. Most factors do not divide these
        // lengths, so the phase must survive from one call to the next and through the empty
        // block.
        decimate(dynamic, x, cols, 0, 5, split);
        decimate(dynamic, x, cols, 5, 5, split);
        decimate(dynamic, x, cols, 5, 22, split);
        decimate(dynamic, x, cols, 22, rows, split);
        Decimator<8> one(factor);
        for (std::size_t r = 0; r < rows; ++r) decimate(one, x, cols, r, r + 1, single);
        EXPECT_EQ(whole, want);
        EXPECT_EQ(split, want);
        EXPECT_EQ(single, want);
        // The phase is the position within the current group: 53 rows leave 4 for factor 7 and 53
        // for factor 60.
        EXPECT_EQ(one.phase(), rows % factor);
    }
}

TEST(Decimator, LargestFactorNeverWraps) {
    // With this factor, rounding up by adding factor - 1 to a count would wrap around. Row 0 is
    // kept, and after ten rows the next kept one is still far away, so a block of 1000 keeps none.
    Decimator<1> d(std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(d.kept(10), 1u);
    const std::vector<float> x(10, 1.0f);
    std::vector<float> out;
    decimate(d, x, 1, 0, 10, out);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(d.kept(1000), 0u);
    EXPECT_EQ(d.kept(std::numeric_limits<std::size_t>::max()), 1u);  // frame max - 10 is the next kept
}

TEST(Interpolator, WholeSplitAndFixedVsDynamic) {
    constexpr std::size_t cols = 4, rows = 21;
    const std::vector<float> x = frames(rows, cols, 2);
    for (InterpolationMethod m : {InterpolationMethod::ZeroOrder, InterpolationMethod::Linear,
                                  InterpolationMethod::ZeroInsert}) {
        for (std::size_t factor : {1u, 2u, 5u}) {
            const std::vector<float> want = naive_interpolate(x, cols, factor, m);
            Interpolator<4> fixed(factor, m);
            // The run-time-width interpolator keeps its previous row in this caller-owned buffer,
            // which must outlive it. Each combination of method and factor gets a fresh one.
            std::vector<float> prev(cols);
            Interpolator<kDynamic> dynamic(std::span<float>(prev), factor, m);
            std::vector<float> whole, split, single;
            interpolate(fixed, x, cols, 0, rows, whole);
            interpolate(dynamic, x, cols, 0, 1, split);
            interpolate(dynamic, x, cols, 1, 1, split);
            interpolate(dynamic, x, cols, 1, 13, split);
            interpolate(dynamic, x, cols, 13, rows, split);
            // The fixed interpolator has already seen all rows. Without the reset, linear mode
            // would ramp the first row from the last row of the earlier run instead of holding it.
            fixed.reset();
            for (std::size_t r = 0; r < rows; ++r) interpolate(fixed, x, cols, r, r + 1, single);
            EXPECT_EQ(whole, want);
            EXPECT_EQ(split, want);
            EXPECT_EQ(single, want);
        }
    }
}

TEST(Interpolator, DynamicWiderThanOneSlice) {
    constexpr std::size_t cols = 150, rows = 6;
    const std::vector<float> x = frames(rows, cols, 3);
    std::vector<float> prev(cols);
    Interpolator<kDynamic> ip(std::span<float>(prev), 3, InterpolationMethod::Linear);
    std::vector<float> got;
    interpolate(ip, x, cols, 0, rows, got);
    EXPECT_EQ(got, naive_interpolate(x, cols, 3, InterpolationMethod::Linear));
}

// Both vector widths of the ramp, whole vectors and tails, bit for bit.
TEST(Interpolator, RampKernels) {
    // Widths 1 and 3 are shorter than eight floats, 8 and 64 are multiples of eight, and 13 and
    // 150 leave remainders of 5 and 6.
    for (std::size_t cols : {1u, 3u, 8u, 13u, 64u, 150u}) {
        const std::vector<float> x = frames(1, cols, 5), p = frames(1, cols, 6);
        const std::size_t factor = 7;
        std::vector<float> want(factor * cols);
        for (std::size_t k = 0; k < factor; ++k) {
            // Step 0 gives t = 0 and reproduces the previous row; the last step gives 6/7, so the
            // ramp stops short of the current row.
            const float t = static_cast<float>(k) / static_cast<float>(factor);
            for (std::size_t c = 0; c < cols; ++c) want[k * cols + c] = t * (x[c] - p[c]) + p[c];
        }
        std::vector<float> got(factor * cols);
        tessaline::detail::ramp_base<kDynamic>(x.data(), p.data(), got.data(), cols, factor);
        EXPECT_EQ(got, want) << cols;
#if TESSALINE_X86_DISPATCH
        // The AVX kernel may run only where the processor supports it, hence the run-time test
        // inside the compile-time one.
        if (::tessaline::isa_allows(::tessaline::Isa::avx)) {
            // Clearing the buffer stops the correct result of the previous kernel from passing for
            // this one's output.
            std::fill(got.begin(), got.end(), 0.0f);
            tessaline::detail::ramp_avx<kDynamic>(x.data(), p.data(), got.data(), cols, factor);
            EXPECT_EQ(got, want) << cols;
            if (cols == 64) {
                std::fill(got.begin(), got.end(), 0.0f);
                tessaline::detail::ramp_avx<64>(x.data(), p.data(), got.data(), cols, factor);
                EXPECT_EQ(got, want);
            }
        }
#endif
        if (cols == 64) {
            std::fill(got.begin(), got.end(), 0.0f);
            tessaline::detail::ramp_base<64>(x.data(), p.data(), got.data(), cols, factor);
            EXPECT_EQ(got, want);
        }
    }
}

}  // namespace

// No allocation in the hot loops: the counting operator new of test_no_alloc.cpp
// must not move across them.
namespace {

// The buffers are allocated before the counter is read, but the three objects are constructed
// after it, so their constructors must not allocate either. The 32 rows per step are not a
// multiple of 3, so the decimator's phase also differs between steps.
TEST(NoAlloc, Resampling) {
    constexpr std::size_t cols = 64, rows = 32;
    const std::vector<float> x = frames(rows, cols, 4);
    std::vector<float> out(rows * 4 * cols);
    std::vector<float> prev(70), wide(rows * 70, 1.0f), wide_out(rows * 4 * 70);
    const std::size_t before = test_allocation_count();
    Decimator<64> d(3);
    Interpolator<64> ip(4, InterpolationMethod::Linear);
    Interpolator<kDynamic> dyn(std::span<float>(prev), 4, InterpolationMethod::Linear);
    std::size_t kept = 0;
    for (int step = 0; step < 256; ++step) {
        kept += d.process(rows, [&](std::size_t r, float* dst) { std::memcpy(dst, &x[r * cols], cols * 4); },
                          out.data());
        ip.process(rows, [&](std::size_t r) { return &x[r * cols]; }, out.data());
        dyn.process(rows, [&](std::size_t r) { return &wide[r * 70]; }, wide_out.data());
    }
    d.reset();
    ip.reset();
    EXPECT_EQ(test_allocation_count(), before);
    EXPECT_GT(kept, 0u);
}

}  // namespace
