// The core's steady-state calls must never touch the heap: they run inside
// acquisition callbacks where an allocation can stall on a lock. This file
// replaces the global allocation functions of the test executable with
// counting versions and checks that the counter does not move around the hot
// loops. Other test files read the counter through test_allocation_count().
#include "tessaline/src/covariance.hpp"
#include "tessaline/src/detector.hpp"
#include "tessaline/src/filter/iir.hpp"
#include "tessaline/src/stats.hpp"
#include "tessaline/tests/alloc_count.hpp"

#include <gtest/gtest.h>



#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <vector>

#ifdef _WIN32
#include <malloc.h>  // _aligned_malloc, _aligned_free
#endif

namespace {

// Constant-initialised, so it is ready before any dynamic initialiser that allocates. The count
// never goes down, so tests compare two readings instead of expecting a fixed value. Relaxed order
// is enough because no other data is published through it.
std::atomic<std::size_t> g_allocations{0};  // calls to any replaced operator new

// The count goes up before malloc is tried, so a failed request is counted too. Failure is
// returned as null, which lets the nothrow operators use this directly.
void* counted_alloc(std::size_t size) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which or_throw would take for exhaustion; asking for one byte
    // gives a zero-size new a real, distinct address.
    return std::malloc(size == 0 ? 1 : size);
}

void* counted_alloc(std::size_t size, std::align_val_t align) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // The rounding below adds a - 1 and then cuts down to a multiple: 100 bytes at alignment 64
    // give 163 / 64 * 64 = 128, while 128 stays 128. A zero size becomes one full alignment unit.
    const auto a = static_cast<std::size_t>(align);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size == 0 ? a : (size + a - 1) / a * a);
#ifdef _WIN32
    // The argument order is size then alignment, the reverse of aligned_alloc.
    return _aligned_malloc(rounded, a);  // the Windows C library has no aligned_alloc
#else
    return std::aligned_alloc(a, rounded);
#endif
}

// Aligned blocks go back the way they came: on Windows _aligned_malloc's blocks
// need _aligned_free.
void aligned_free(void* p) noexcept {
#ifdef _WIN32
    _aligned_free(p);
#else
    std::free(p);
#endif
}

// The throwing forms of operator new may not return null, so they pass their result through here;
// the nothrow forms skip it.
void* or_throw(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace


// Both the single and the array form call counted_alloc directly instead of forwarding to each
// other, so one new expression adds exactly one to the count.
void* operator new(std::size_t n) { return or_throw(counted_alloc(n)); }
void* operator new[](std::size_t n) { return or_throw(counted_alloc(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
// The compiler picks the align_val_t forms for over-aligned types. Without these replacements such
// allocations would go uncounted.
void* operator new(std::size_t n, std::align_val_t a) { return or_throw(counted_alloc(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return or_throw(counted_alloc(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return counted_alloc(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return counted_alloc(n, a); }

// Defined outside the unnamed namespace to give it external linkage, while the counter itself
// stays private to this translation unit.
std::size_t test_allocation_count() { return g_allocations.load(std::memory_order_relaxed); }

// Every unaligned form must end in free, since its block came from malloc. Null is fine, as free
// ignores it. Releases are not counted, so a test sees only allocations.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow deletes run when a constructor throws inside a nothrow new expression, so they need
// the same pairing as the ordinary ones.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
// The aligned forms go through aligned_free to match the aligned branch of counted_alloc; the size
// passed to the sized variants is not needed.
void operator delete(void* p, std::align_val_t) noexcept { aligned_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { aligned_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { aligned_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { aligned_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { aligned_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { aligned_free(p); }


namespace {

using tessaline::kDynamic;

// A multiple of 64, so an index such as t % 64 visits each of 64 channels four times.
constexpr std::size_t kSteps = 256;

// Bounded, sign-alternating input so detectors fire and cross now and then.
float sample(std::size_t step, std::size_t channel) {
    // The remainder is 0 to 10, so v is a whole number from -5 to 5. Step 1, channel 2 gives 13 %
    // 11 - 5 = -3, which the odd step flips to 3.
    const float v = static_cast<float>((step * 7 + channel * 3) % 11) - 5.0f;
    return (step % 2 == 0) ? v : -v;
}

std::size_t allocations() { return g_allocations.load(std::memory_order_relaxed); }

// The counter must actually see allocations, or the checks below prove nothing.
TEST(NoAlloc, CounterSeesAllocations) {
    const std::size_t before = allocations();
    // The volatile pointer keeps the compiler from removing the new and delete pair, which it may
    // otherwise do and so leave the counter still.
    auto* volatile p = new std::array<double, 16>{};
    delete p;
    // The array type is not over-aligned, so the alignment is passed by hand. A plain delete would
    // choose the unaligned form, hence the explicit operator delete; the trivial destructor can be
    // skipped.
    auto* volatile q = new (std::align_val_t{64}) std::array<double, 16>{};
    ::operator delete(q, std::align_val_t{64});
    EXPECT_EQ(allocations(), before + 2);
}

TEST(NoAlloc, OnlineStats64) {
    std::array<double, 64> x{};
    const std::size_t before = allocations();
    // Built after the first reading, so construction is held to the same rule as the updates.
    tessaline::OnlineStats<64> s;
    double sink = 0.0;
    for (std::size_t t = 0; t < kSteps; ++t) {
        for (std::size_t k = 0; k < 64; ++k) x[k] = static_cast<double>(sample(t, k));
        s.update(x.data());
        // Both accessors are called at every step inside the counted window. Summing their results
        // keeps the work alive, and a NaN from either would fail the final comparison.
        sink += s.variance(t % 64) + s.std_dev()[t % 64];
    }
    s.reset();
    // Compared before the value check, because a failing expectation builds its message on the
    // heap and would move the counter.
    EXPECT_EQ(allocations(), before);
    EXPECT_GT(sink, 0.0);
}

TEST(NoAlloc, OnlineCov64) {
    // 32 KiB of matrix plus the output: keep them off the test's stack frame
    // but allocated before the counted window.
    auto* s = new tessaline::OnlineCov<64>();
    auto* out = new std::array<double, 64 * 64>();
    std::array<double, 64> x{};
    const std::size_t before = allocations();
    for (std::size_t t = 0; t < kSteps; ++t) {
        for (std::size_t k = 0; k < 64; ++k) x[k] = static_cast<double>(sample(t, k));
        s->update(x.data());
    }
    s->covariance(out->data());
    s->correlation(out->data());
    // Read before reset, so that the value reflects all 256 updates.
    const double c = s->covariance(1, 2);
    s->reset();
    EXPECT_EQ(allocations(), before);
    EXPECT_NE(c, 0.0);
    delete out;
    delete s;
}

TEST(NoAlloc, OnlineCovDynamic) {
    constexpr std::size_t c = 72;
    // Room for three adjoining regions: c * c, c and 2 * c doubles. With c = 72 that is 5184 + 72
    // + 144 = 5400, and they start at 0, 5184 and 5256.
    std::vector<double> storage(c * (c + 3));
    std::vector<double> out(c * c);
    std::vector<double> x(c);
    const std::size_t before = allocations();
    tessaline::OnlineCov<kDynamic> s(std::span<double>(storage.data(), c * c),
                                     std::span<double>(storage.data() + c * c, c),
                                     std::span<double>(storage.data() + c * (c + 1), 2 * c));
    for (std::size_t t = 0; t < kSteps; ++t) {
        for (std::size_t k = 0; k < c; ++k) x[k] = static_cast<double>(sample(t, k));
        s.update(x.data());
    }
    s.covariance(out.data());
    s.correlation(out.data());
    const double v = s.covariance(1, 2);
    s.reset();
    EXPECT_EQ(allocations(), before);
    EXPECT_NE(v, 0.0);
}

TEST(NoAlloc, EpochCovariance) {
    namespace cov = tessaline::covariance;
    constexpr std::size_t samples = 300, c = 22;
    std::vector<double> epoch(samples * c);
    for (std::size_t t = 0; t < samples; ++t)
        for (std::size_t k = 0; k < c; ++k) epoch[t * c + k] = static_cast<double>(sample(t, k));
    // The scratch buffer is sized and allocated up front, so estimate can be given all the memory
    // it needs.
    std::vector<double> work(cov::workspace_size(samples, c));
    std::vector<double> out(c * c);
    const std::size_t before = allocations();
    double sink = 0.0;
    for (const auto e : {cov::Estimator::Scm, cov::Estimator::LedoitWolf, cov::Estimator::Oas}) {
        // Row-major, then the same buffer read as a Fortran-order array.
        cov::estimate({epoch.data(), samples, c, static_cast<std::ptrdiff_t>(c), 1}, e, work, out.data());
        sink += out[1];
        // Now element (t, k) is read at t + 300 * k, so the last index is 299 + 300 * 21 = 6599,
        // still inside the buffer. The values land in other places than before, so the two results
        // are not compared with each other.
        cov::estimate({epoch.data(), samples, c, 1, static_cast<std::ptrdiff_t>(samples)}, e, work, out.data());
        sink += out[1];
    }
    EXPECT_EQ(allocations(), before);
    EXPECT_NE(sink, 0.0);
}

TEST(NoAlloc, ThresholdDetector64) {
    std::array<float, 64> x{};
    std::array<tessaline::DetectorEvent, 64> out{};
    const std::size_t before = allocations();
    tessaline::ThresholdDetector<64> det(3.0f, 4);
    std::size_t events = 0;
    for (std::size_t t = 0; t < kSteps; ++t) {
        for (std::size_t k = 0; k < 64; ++k) x[k] = sample(t, k);
        // The same 64-entry output is reused at every step, so only the returned number is carried
        // forward.
        events += det.process_sample_all(x.data(), out.data());
    }
    det.reset();
    EXPECT_EQ(allocations(), before);
    EXPECT_GT(events, 0u);
}

TEST(NoAlloc, ThresholdDetectorDynamic) {
    std::vector<std::uint32_t> counters(37);
    std::vector<float> x(37);
    std::vector<tessaline::DetectorEvent> out(37);
    const std::size_t before = allocations();
    // The dynamic form is handed its per-channel counters, so that vector is allocated before the
    // first reading and outlives the detector.
    tessaline::ThresholdDetector<kDynamic> det(counters, 3.0f, 4);
    std::size_t events = 0;
    for (std::size_t t = 0; t < kSteps; ++t) {
        for (std::size_t k = 0; k < x.size(); ++k) x[k] = sample(t, k);
        events += det.process_sample_all(x.data(), out.data());
    }
    det.reset();
    EXPECT_EQ(allocations(), before);
    EXPECT_GT(events, 0u);
}

TEST(NoAlloc, ZeroCrossingDetector64) {
    std::array<float, 64> x{};
    std::array<bool, 64> crossed{};
    const std::size_t before = allocations();
    tessaline::ZeroCrossingDetector<64> det(0.5f);
    std::size_t crossings = 0;
    for (std::size_t t = 0; t < kSteps; ++t) {
        for (std::size_t k = 0; k < 64; ++k) x[k] = sample(t, k);
        det.detect(x.data(), crossed.data());
        for (bool c : crossed) crossings += c ? 1u : 0u;
    }
    det.reset();
    EXPECT_EQ(allocations(), before);
    EXPECT_GT(crossings, 0u);
}

// IIR filter: the steady-state block processing of a designed cascade. The
// design itself is set-up work and stays outside the counted window.
TEST(NoAlloc, IirCascade) {
    const tessaline::IirDesign design = tessaline::butterworth_bandpass(250.0f, 8.0f, 30.0f);
    // A fatal check, since the filter below is built from the design's sections.
    ASSERT_EQ(design.error, tessaline::IirDesignError::None);
    std::array<float, 64> in{}, out{};
    const std::size_t before = allocations();
    tessaline::IirCascade<2> filter(design.sections);
    float energy = 0.0f;
    for (std::size_t t = 0; t < kSteps; ++t) {
        // Here the second argument of sample is a position within a 64-sample block, not a
        // channel.
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = sample(t, i);
        filter.process(in.data(), out.data(), in.size());
        // Squares cannot cancel, so a positive sum proves that at least one inspected output was
        // nonzero.
        energy += out[t % out.size()] * out[t % out.size()];
    }
    filter.reset();
    EXPECT_EQ(allocations(), before);
    EXPECT_GT(energy, 0.0f);
}

}  // namespace
