// Single-channel filters: FIR, AC coupler, median, LMS and NLMS against naive
// circular-buffer references written straight from their definitions; whole,
// per-sample and split-block feeding; fixed and kDynamic variants of one count; no
// allocation while processing.
#include "tessaline/src/filter/ac.hpp"
#include "tessaline/tests/support.hpp"
#include "tessaline/src/filter/fir.hpp"
#include "tessaline/src/filter/lms.hpp"
#include "tessaline/src/filter/median.hpp"
#include "tessaline/src/filter/nlms.hpp"
#include "tessaline/tests/alloc_count.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace {

using tessaline::kDynamic;

// Comparing the integer images tells -0 from +0 and lets a NaN equal itself, neither of which a
// float comparison does. The copy through memcpy avoids reading floats through a pointer of
// another type.
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    return b;
}

using tessaline::test::gaussian;

// Block lengths that cover empty calls, single samples and the internal block edges.
std::vector<std::size_t> block_lengths(std::size_t total, std::uint32_t seed) {
    std::mt19937 rng(seed);
    tessaline::test::UniformInt<std::size_t> pick(0, 300);
    // These lengths add up to 773, so the longer signals used here pass through all of them before
    // the random blocks begin.
    std::vector<std::size_t> lengths{0, 1, 1, 255, 256, 257, 0, 3};
    std::size_t used = 0;
    for (std::size_t& n : lengths) {
        // Clamping keeps the sum from passing total. With total = 300 the list becomes 0, 1, 1,
        // 255, 43, 0, 0, 0, and the trailing zeros are harmless empty calls.
        n = std::min(n, total - used);
        used += n;
    }
    // Ends with used equal to total, so the blocks cover the signal exactly once and callers can
    // advance by each length without a bounds check.
    while (used < total) {
        const std::size_t n = std::min(pick(rng), total - used);
        lengths.push_back(n);
        used += n;
    }
    return lengths;
}

// Runs `step(in, out, n)` over x three ways: whole, sample by sample, split blocks.
// All three must agree bit for bit; returns the whole-call result.
template <class Make, class Step>
std::vector<float> fed_three_ways(Make make, Step step, const std::vector<float>& x) {
    std::vector<float> whole(x.size()), single(x.size()), split(x.size());
    {
        // Each way gets a new filter, since state left over from the previous run would change the
        // first outputs.
        auto f = make();
        step(f, x.data(), whole.data(), x.size());
    }
    {
        auto f = make();
        for (std::size_t i = 0; i < x.size(); ++i) step(f, x.data() + i, single.data() + i, 1);
    }
    {
        auto f = make();
        std::size_t at = 0;
        for (std::size_t n : block_lengths(x.size(), 7)) {
            step(f, x.data() + at, split.data() + at, n);
            at += n;
        }
    }
    // EXPECT is needed here because ASSERT returns without a value and cannot be used in a
    // function that returns a vector.
    EXPECT_EQ(bits(single), bits(whole));
    EXPECT_EQ(bits(split), bits(whole));
    return whole;
}

// ---------------------------------------------------------------- FIR

// The definition: a circular delay line, tap 0 on the newest sample.
std::vector<float> naive_fir(const std::vector<float>& taps, const std::vector<float>& x) {
    const std::size_t n = taps.size();
    // The line starts at zero, so samples before the first one count as silence.
    std::vector<float> d(n, 0.0f), y(x.size());
    std::size_t p = 0;
    for (std::size_t t = 0; t < x.size(); ++t) {
        d[p] = x[t];
        float acc = 0.0f;
        // Walks back from the newest sample. With n = 4 and p = 1 the slots read are 1, 0, 3, 2;
        // adding n first keeps the unsigned subtraction from wrapping. The sum runs from tap 0
        // upwards one term at a time, and another order could change the last bit.
        for (std::size_t j = 0; j < n; ++j) acc = acc + taps[j] * d[(p + n - j) % n];
        p = (p + 1) % n;
        y[t] = acc;
    }
    return y;
}

// A kDynamic filter with its storage, as the binding holds it.
struct DynamicFir {
    // Declared before core because members are built in declaration order, and core is constructed
    // over these two buffers.
    std::vector<float> taps, line;
    tessaline::FirFilter<kDynamic> core;
    // The taps vector is only sized here; the values reach the core through the separate pointer
    // t.data().
    explicit DynamicFir(const std::vector<float>& t)
        : taps(t.size()), line(tessaline::fir_line_capacity(t.size())), core(taps, line, t.data()) {}
    void process(const float* in, float* out, std::size_t n) { core.process(in, out, n); }
};

template <std::size_t N>
void check_fir_fixed_and_dynamic() {
    const std::vector<float> taps = gaussian(N, 100 + N, 0.3f);
    const std::vector<float> x = gaussian(1500, 200 + N);
    const auto step = [](auto& f, const float* in, float* out, std::size_t n) { f.process(in, out, n); };
    const std::vector<float> fixed =
        fed_three_ways([&] { return tessaline::FirFilter<N>(taps.data()); }, step, x);
    // The maker returns a pointer, which is why this step lambda uses -> where the fixed one uses
    // a dot.
    const std::vector<float> dynamic = fed_three_ways(
        [&] { return std::make_unique<DynamicFir>(taps); },
        [](auto& f, const float* in, float* out, std::size_t n) { f->process(in, out, n); }, x);
    // The fixed filter is tied to the definition and the dynamic one to the fixed, so a failure
    // shows which link broke.
    EXPECT_EQ(bits(fixed), bits(naive_fir(taps, x))) << N << " taps";
    EXPECT_EQ(bits(dynamic), bits(fixed)) << N << " taps";
}

TEST(Fir, FixedAndDynamicMatchTheDefinition) {
    check_fir_fixed_and_dynamic<8>();
    check_fir_fixed_and_dynamic<16>();
    check_fir_fixed_and_dynamic<32>();
    check_fir_fixed_and_dynamic<64>();
}

TEST(Fir, DynamicCountsMatchTheDefinition) {
    // The counts include a single tap, odd sizes, one past 64, and 1000 taps, where the history
    // spans several split blocks.
    for (std::size_t n : {1u, 2u, 3u, 12u, 65u, 300u, 1000u}) {
        const std::vector<float> taps = gaussian(n, 300 + n, 0.2f);
        // Longer than the largest tap count, so the delay line fills completely and wraps in every
        // case.
        const std::vector<float> x = gaussian(2600, 400 + n);
        const std::vector<float> y = fed_three_ways(
            [&] { return std::make_unique<DynamicFir>(taps); },
            [](auto& f, const float* in, float* out, std::size_t m) { f->process(in, out, m); }, x);
        EXPECT_EQ(bits(y), bits(naive_fir(taps, x))) << n << " taps";
    }
}

TEST(Fir, ResetRestartsAndKeepsTaps) {
    const std::vector<float> taps = gaussian(16, 1);
    const std::vector<float> x = gaussian(700, 2);
    tessaline::FirFilter<16> f(taps.data());
    std::vector<float> first(x.size()), again(x.size());
    f.process(x.data(), first.data(), x.size());
    f.reset();
    // Sixteen taps need only the 15 samples before the current one as history.
    for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(f.history()[i], 0.0f);
    f.process(x.data(), again.data(), x.size());
    // The second run can match only if nothing of the first 700 samples survives the reset.
    EXPECT_EQ(bits(first), bits(again));
    EXPECT_EQ(std::vector<float>(f.taps(), f.taps() + 16), taps);
}

TEST(Fir, SubnormalInputIsFlushedAndTheModeRestored) {
#if defined(__x86_64__) || defined(__i386__)
    const unsigned before = _mm_getcsr();
    // The tap vector is destroyed at the end of this statement, so the filter must hold its own
    // copy of the taps.
    tessaline::FirFilter<8> f(std::vector<float>(8, 1.0f).data());
    // The smallest positive float. Unflushed, each output would be between one and eight times
    // this value and so not zero.
    const float tiny = std::numeric_limits<float>::denorm_min();
    std::vector<float> x(40, tiny), y(40);
    f.process(x.data(), y.data(), x.size());
    for (float v : y) EXPECT_EQ(v, 0.0f);
    // The whole control register is compared, so the sticky exception flags must come back
    // unchanged along with the flush modes.
    EXPECT_EQ(_mm_getcsr(), before);
#else
    GTEST_SKIP() << "x86 only";
#endif
}

// ---------------------------------------------------------------- AC coupler

TEST(AcCoupler, PoleChecksInOrder) {
    using tessaline::AcCouplerError;
    EXPECT_EQ(tessaline::ac_coupler_pole(0.0f, 1.0f).error, AcCouplerError::SampleRate);
    // Both arguments are bad here, and the sample rate is the one reported, which fixes the order
    // of the checks.
    EXPECT_EQ(tessaline::ac_coupler_pole(-1.0f, -1.0f).error, AcCouplerError::SampleRate);
    // Exactly half the sample rate is already refused as a cutoff.
    EXPECT_EQ(tessaline::ac_coupler_pole(1000.0f, 500.0f).error, AcCouplerError::Cutoff);
    EXPECT_EQ(tessaline::ac_coupler_pole(1000.0f, 0.0f).error, AcCouplerError::Cutoff);
    // The exponent is about -2.1e-8, less than half the float spacing just below 1, so the pole
    // would round to 1 and the coupler would never forget an offset.
    EXPECT_EQ(tessaline::ac_coupler_pole(30000.0f, 1e-4f).error, AcCouplerError::Unrealisable);
    // The cutoff passes against an infinite rate, but the exponent is then zero and the pole again
    // 1.
    EXPECT_EQ(tessaline::ac_coupler_pole(std::numeric_limits<float>::infinity(), 1.0f).error,
              AcCouplerError::Unrealisable);
    const tessaline::AcCouplerDesign ok = tessaline::ac_coupler_pole(1000.0f, 0.1f);
    ASSERT_EQ(ok.error, AcCouplerError::None);
    // The exponent is grouped as the product first and the division second. The result is about
    // 0.99937.
    EXPECT_EQ(ok.alpha, std::exp((-6.2831855f * 0.1f) / 1000.0f));
    EXPECT_LT(ok.alpha, 1.0f);
}

TEST(AcCoupler, RecursionAndStreaming) {
    const float alpha = tessaline::ac_coupler_pole(250.0f, 2.0f).alpha;
    std::vector<float> x = gaussian(1000, 9);
    // The constant offset gives the coupler something to remove: it enters once, as a step in the
    // first difference, and then decays by alpha per sample.
    for (float& v : x) v += 4.0f;
    std::vector<float> ref(x.size());
    float xp = 0.0f, yp = 0.0f;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Needs the previous input, so xp may only be updated afterwards; swapped, the difference
        // would be zero for each sample.
        yp = (alpha * yp) + (x[i] - xp);
        xp = x[i];
        ref[i] = yp;
    }
    const std::vector<float> y = fed_three_ways(
        [&] { return tessaline::AcCoupler(alpha); },
        [](auto& f, const float* in, float* out, std::size_t n) { f.process(in, out, n); }, x);
    EXPECT_EQ(bits(y), bits(ref));
}

// ---------------------------------------------------------------- median

std::vector<float> naive_median(std::size_t w, const std::vector<float>& x) {
    std::vector<float> ring(w, 0.0f), y(x.size());
    std::size_t p = 0;
    for (std::size_t t = 0; t < x.size(); ++t) {
        ring[p] = x[t];
        p = (p + 1) % w;
        // Sorting works on a copy because the ring must keep arrival order to know which sample to
        // replace next.
        std::vector<float> sorted = ring;
        std::sort(sorted.begin(), sorted.end());
        // The windows are odd, so w / 2 is the exact middle: index 2 for a window of 5. The zeros
        // of an unfilled window take part in the sort.
        y[t] = sorted[w / 2];
    }
    return y;
}

template <std::size_t W>
void check_median() {
    std::vector<float> x = gaussian(1200, 50 + W);
    std::mt19937 rng(W);
    // Overwrites a sample every 1 to 9 places with one of two fixed values, so many windows hold
    // equal elements or an outlier.
    for (std::size_t i = 0; i < x.size(); i += 1 + rng() % 9) x[i] = (rng() % 2) ? 1.5f : -30.0f;  // ties, spikes
    const std::vector<float> y = fed_three_ways(
        [] { return tessaline::MedianFilter<W>(); },
        [](auto& f, const float* in, float* out, std::size_t n) { f.process(in, out, n); }, x);
    EXPECT_EQ(bits(y), bits(naive_median(W, x))) << "window " << W;
}

TEST(Median, MatchesSortedMiddleWithZeroPadding) {
    check_median<3>();
    check_median<5>();
    check_median<7>();
}

TEST(Median, NetworksSortEveryOrdering) {
    // By the 0-1 principle a network that sorts every 0/1 input sorts everything; the
    // middle output of every 0/1 input is checked here for each size.
    auto check = []<std::size_t W>() {
        // Each mask is one 0/1 input with bit i as element i, which gives 8, 32 and 128 cases for
        // the three sizes.
        for (unsigned mask = 0; mask < (1u << W); ++mask) {
            float v[W];
            int ones = 0;
            for (std::size_t i = 0; i < W; ++i) {
                v[i] = static_cast<float>((mask >> i) & 1u);
                ones += static_cast<int>((mask >> i) & 1u);
            }
            // The middle of the sorted values is 1 exactly when the ones are a majority, so at
            // least 3 of 5.
            const float expected = ones > static_cast<int>(W / 2) ? 1.0f : 0.0f;
            EXPECT_EQ(tessaline::detail::median_of<W>(v), expected) << W << " " << mask;
        }
    };
    // W cannot be deduced from an empty argument list, so the call operator has to be named to
    // pass it.
    check.template operator()<3>();
    check.template operator()<5>();
    check.template operator()<7>();
}

TEST(Median, FillCountAndReset) {
    tessaline::MedianFilter<5> f;
    const float x[3] = {5.0f, 5.0f, 5.0f};
    float y[3];
    f.process(x, y, 3);
    EXPECT_EQ(f.filled(), 3u);
    // One 5 against four padding zeros still has 0 in the middle. The third sample makes it three
    // against two, and the median turns to 5.
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_EQ(y[2], 5.0f);
    f.process(x, y, 3);
    // Six samples have gone in by now, but the fill count stops at the window size.
    EXPECT_EQ(f.filled(), 5u);
    f.reset();
    EXPECT_EQ(f.filled(), 0u);
    f.process(x, y, 1);
    // Had the old fives stayed in the window, this would be 5.
    EXPECT_EQ(y[0], 0.0f);
}

// ---------------------------------------------------------------- LMS and NLMS

struct AdaptiveResult {
    std::vector<float> out, err, weights;
};

// The definition: circular delay line, output then weight update per sample. A
// negative epsilon selects plain LMS.
AdaptiveResult naive_adaptive(std::size_t n, float mu, float epsilon, const std::vector<float>& x,
                              const std::vector<float>& desired) {
    // With zero weights the first output is 0 and the first error equals the first desired sample.
    std::vector<float> w(n, 0.0f), d(n, 0.0f);
    AdaptiveResult r{std::vector<float>(x.size()), std::vector<float>(x.size()), {}};
    std::size_t p = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        d[p] = x[i];
        float y = 0.0f, power = 0.0f;
        for (std::size_t j = 0; j < n; ++j) {
            const float v = d[(p + n - j) % n];
            y = y + w[j] * v;
            // The power is summed afresh over the whole window for each sample. A running sum with
            // add and subtract would drift and give other bits.
            power = power + v * v;
        }
        // The error uses the weights from before this sample's update, so output and error must be
        // computed before the loops below.
        const float e = desired[i] - y;
        if (epsilon < 0.0f) {
            // The product mu * e is formed once and then multiplied by each sample; grouping it
            // the other way would round differently.
            for (std::size_t j = 0; j < n; ++j) w[j] = ((mu * e) * d[(p + n - j) % n]) + w[j];
        } else {
            // Epsilon keeps the division finite for a silent window: with mu = 0.5 and epsilon =
            // 1e-3 the factor is 500 * e, yet the weights stay put because the samples it
            // multiplies are zero.
            const float s = (mu / (power + epsilon)) * e;
            for (std::size_t j = 0; j < n; ++j) w[j] = (d[(p + n - j) % n] * s) + w[j];
        }
        // Moves on only after the update, since both loops find the newest sample through p.
        p = (p + 1) % n;
        r.out[i] = y;
        r.err[i] = e;
    }
    r.weights = w;
    return r;
}

// Feeds (x, desired) whole and in split blocks, checks both against the definition.
template <class Make>
void check_adaptive(Make make, std::size_t n, float mu, float epsilon, const char* what) {
    const std::vector<float> x = gaussian(1300, 600 + n);
    std::vector<float> desired = gaussian(1300, 700 + n, 0.05f);
    // The target is x passed through taps 0.6, -0.3 and 0.2 plus noise, so the weights really
    // move. Starting at 2 keeps x[i - 2] in range.
    for (std::size_t i = 2; i < x.size(); ++i) desired[i] += 0.6f * x[i] - 0.3f * x[i - 1] + 0.2f * x[i - 2];
    const AdaptiveResult ref = naive_adaptive(n, mu, epsilon, x, desired);
    for (int mode = 0; mode < 2; ++mode) {
        // The maker may return a unique_ptr or a DynamicAdaptive; the code below relies only on
        // ->.
        auto f = make();
        std::vector<float> out(x.size()), err(x.size()), w(n);
        if (mode == 0) {
            f->process(x.data(), desired.data(), out.data(), err.data(), x.size());
        } else {
            std::size_t at = 0;
            for (std::size_t m : block_lengths(x.size(), 11)) {
                f->process(x.data() + at, desired.data() + at, out.data() + at, err.data() + at, m);
                at += m;
            }
        }
        f->weights(w.data());
        EXPECT_EQ(bits(out), bits(ref.out)) << what << " " << n << " mode " << mode;
        EXPECT_EQ(bits(err), bits(ref.err)) << what << " " << n << " mode " << mode;
        // Matching final weights catch an error in the last update, which no later output would
        // reveal.
        EXPECT_EQ(bits(w), bits(ref.weights)) << what << " " << n << " mode " << mode;
    }
}

template <template <std::size_t> class Filter>
struct DynamicAdaptive {
    // As in DynamicFir, the storage must come before the core that is built over it.
    std::vector<float> weights_storage, line;
    Filter<kDynamic> core;
    // The pack lets one wrapper serve both filters: LMS takes a step size, NLMS a step size and an
    // epsilon.
    template <class... P>
    DynamicAdaptive(std::size_t n, P... params)
        : weights_storage(n), line(tessaline::adaptive_line_capacity(n)), core(weights_storage, line, params...) {}
    // Gives the wrapper the same call syntax as a unique_ptr, so check_adaptive needs no second
    // version.
    Filter<kDynamic>* operator->() { return &core; }
};

template <std::size_t N>
void check_lms_nlms_count() {
    // The -1 goes only to the reference, where it selects the plain LMS update; the filter itself
    // receives the step size alone.
    check_adaptive([] { return std::make_unique<tessaline::LmsFilter<N>>(0.02f); }, N, 0.02f, -1.0f, "lms fixed");
    check_adaptive([] { return DynamicAdaptive<tessaline::LmsFilter>(N, 0.02f); }, N, 0.02f, -1.0f, "lms dynamic");
    check_adaptive([] { return std::make_unique<tessaline::NlmsFilter<N>>(0.5f, 1e-3f); }, N, 0.5f, 1e-3f,
                   "nlms fixed");
    check_adaptive([] { return DynamicAdaptive<tessaline::NlmsFilter>(N, 0.5f, 1e-3f); }, N, 0.5f, 1e-3f,
                   "nlms dynamic");
}

TEST(Adaptive, FixedAndDynamicMatchTheDefinition) {
    check_lms_nlms_count<8>();
    check_lms_nlms_count<16>();
    check_lms_nlms_count<32>();
    check_lms_nlms_count<64>();
}

TEST(Adaptive, DynamicCountsMatchTheDefinition) {
    // At 300 weights the history is longer than the fixed edge blocks of 255 to 257 samples, so it
    // has to survive across calls.
    for (std::size_t n : {1u, 2u, 5u, 12u, 100u, 300u}) {
        check_adaptive([n] { return DynamicAdaptive<tessaline::LmsFilter>(n, 0.01f); }, n, 0.01f, -1.0f, "lms");
        check_adaptive([n] { return DynamicAdaptive<tessaline::NlmsFilter>(n, 0.2f, 1e-2f); }, n, 0.2f, 1e-2f,
                       "nlms");
    }
}

TEST(Adaptive, ResetClearsWeightsAndHistory) {
    tessaline::NlmsFilter<8> f(0.5f, 1e-3f);
    const std::vector<float> x = gaussian(100, 1), d = gaussian(100, 2);
    std::vector<float> out(100), err(100), first(100), w(8);
    // The errors of this run go into first and are kept for comparison with the run after the
    // reset.
    f.process(x.data(), d.data(), out.data(), first.data(), 100);
    f.reset();
    f.weights(w.data());
    for (float v : w) EXPECT_EQ(v, 0.0f);
    f.process(x.data(), d.data(), out.data(), err.data(), 100);
    // The errors depend on both weights and history, so equality here shows that both were
    // cleared.
    EXPECT_EQ(bits(err), bits(first));
}

TEST(Adaptive, EpsilonUsable) {
    const float tiny = std::numeric_limits<float>::min();
    EXPECT_TRUE(tessaline::nlms_epsilon_usable(0.5f, 1e-6f));
    // The smallest normal float is still accepted: 1 divided by it is about 8.5e37, below the
    // float maximum of about 3.4e38.
    EXPECT_TRUE(tessaline::nlms_epsilon_usable(1.0f, tiny));
    EXPECT_FALSE(tessaline::nlms_epsilon_usable(0.5f, tiny / 4.0f));  // subnormal
    // Epsilon is a normal number here, but the quotient would be 1e39.
    EXPECT_FALSE(tessaline::nlms_epsilon_usable(1000.0f, 1e-36f));    // μ / ε overflows
    EXPECT_FALSE(tessaline::nlms_epsilon_usable(0.5f, 0.0f));
    EXPECT_FALSE(tessaline::nlms_epsilon_usable(0.5f, std::numeric_limits<float>::quiet_NaN()));
}

// ---------------------------------------------------------------- no allocation

TEST(NoAllocFilters, SteadyStateProcessing) {
    const std::vector<float> taps = gaussian(64, 3), x = gaussian(2000, 4), d = gaussian(2000, 5);
    std::vector<float> out(x.size()), err(x.size()), w(40);
    std::vector<float> dyn_taps(40), dyn_line(tessaline::fir_line_capacity(40));
    std::vector<float> lms_w(40), lms_line(tessaline::adaptive_line_capacity(40));
    // The fixed filters are put on the heap before the count is read, so their own allocations are
    // not measured.
    auto* fir = new tessaline::FirFilter<64>(taps.data());
    auto* median = new tessaline::MedianFilter<7>();
    auto* lms = new tessaline::LmsFilter<32>(0.01f);
    auto* nlms = new tessaline::NlmsFilter<64>(0.5f, 1e-3f);
    const std::size_t before = test_allocation_count();
    // Built after the count is read, so constructing a dynamic filter over given storage must not
    // allocate. It takes the first 40 of the 64 taps.
    tessaline::FirFilter<kDynamic> dyn_fir(dyn_taps, dyn_line, taps.data());
    tessaline::NlmsFilter<kDynamic> dyn_nlms(lms_w, lms_line, 0.5f, 1e-3f);
    tessaline::AcCoupler ac(0.99f);
    // The filters overwrite each other's output freely, since this test looks at the allocation
    // count and not at the values.
    for (std::size_t at = 0; at < x.size(); at += 100) {
        fir->process(x.data() + at, out.data() + at, 100);
        dyn_fir.process(x.data() + at, out.data() + at, 100);
        median->process(x.data() + at, out.data() + at, 100);
        ac.process(x.data() + at, out.data() + at, 100);
        lms->process(x.data() + at, d.data() + at, out.data() + at, err.data() + at, 100);
        nlms->process(x.data() + at, d.data() + at, out.data() + at, err.data() + at, 100);
        dyn_nlms.process(x.data() + at, d.data() + at, out.data() + at, err.data() + at, 100);
    }
    dyn_nlms.weights(w.data());
    fir->reset();
    dyn_fir.reset();
    median->reset();
    lms->reset();
    nlms->reset();
    ac.reset();
    // Checked before the deletes, and with EXPECT, so the filters are still released when the
    // count is wrong.
    EXPECT_EQ(test_allocation_count(), before);
    delete fir;
    delete median;
    delete lms;
    delete nlms;
}

}  // namespace
