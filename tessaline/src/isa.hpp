// The one place the core asks which vector instructions it may use.
//
// A kernel is written once, as a template over its vector width (simd.hpp's
// FloatVec<V>/DoubleVec<V>, each lane evaluating its own output in the scalar
// order), and instantiated once per instruction set: inside a function marked
// TESSALINE_TARGET_AVX (or _AVX2, _AVX512) the same template becomes 256- or
// 512-bit code, and the baseline instantiation is SSE2 on x86-64 and NEON on
// aarch64. `dispatch` (below) runs the instantiation for `active_isa()`.
//
// Every instantiation gives the same bits, so which one runs changes only the
// speed. Tests narrow the choice with IsaLimit to compare the widths the CPU has.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#elif defined(__x86_64__) && defined(_WIN32)
#include <cpuid.h>
#endif

namespace tessaline {

// Instruction sets the kernels are built for, narrowest first; each one's CPUs
// run every narrower one. `base` is what every CPU of the target runs.
enum class Isa : std::uint8_t { base = 0, avx = 1, avx2 = 2, avx512 = 3 };

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSALINE_X86_DISPATCH 1
#define TESSALINE_TARGET_AVX [[gnu::target("avx")]]
#define TESSALINE_TARGET_AVX2 [[gnu::target("avx2")]]
#define TESSALINE_TARGET_AVX512 [[gnu::target("avx512f")]]
#else
#define TESSALINE_X86_DISPATCH 0
#define TESSALINE_TARGET_AVX
#define TESSALINE_TARGET_AVX2
#define TESSALINE_TARGET_AVX512
#endif

namespace detail {

#if TESSALINE_X86_DISPATCH && defined(__APPLE__)
// Whether macOS reports a CPU feature (hw.optional.*) as usable.
inline bool macos_has(const char* feature) {
    int value = 0;
    std::size_t size = sizeof value;
    return sysctlbyname(feature, &value, &size, nullptr, 0) == 0 && value != 0;
}
#endif

#if TESSALINE_X86_DISPATCH && defined(_WIN32)
// The CPU's own answer (CPUID), with the registers' state the OS saves (XGETBV):
// the compiler runtime the Windows wheel links (zig's) has a
// __builtin_cpu_supports that reports no feature at all.
inline Isa cpuid_isa() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return Isa::base;
    const bool osxsave = (c >> 27) & 1u, avx = (c >> 28) & 1u;
    if (!osxsave || !avx) return Isa::base;
    unsigned saved = 0, high = 0;
    __asm__("xgetbv" : "=a"(saved), "=d"(high) : "c"(0));
    if ((saved & 0x6u) != 0x6u) return Isa::base;  // SSE and AVX registers
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !((b >> 5) & 1u)) return Isa::avx;
    if (!((b >> 16) & 1u) || (saved & 0xe0u) != 0xe0u) return Isa::avx2;  // AVX-512F, its registers
    return Isa::avx512;
}
#endif

inline Isa probe_isa() {
#if TESSALINE_X86_DISPATCH && defined(__APPLE__)
    // macOS answers for the CPU and the kernel together (it saves AVX-512 state
    // lazily, from a thread's first use, so the OS-enabled bits alone would say
    // no). The compiler runtime is not asked: zig's, which the macOS wheel links,
    // has a __builtin_cpu_supports that reports no feature at all.
    if (!macos_has("hw.optional.avx1_0")) return Isa::base;
    if (!macos_has("hw.optional.avx2_0")) return Isa::avx;
    if (!macos_has("hw.optional.avx512f")) return Isa::avx2;
    return Isa::avx512;
#elif TESSALINE_X86_DISPATCH && defined(_WIN32)
    return cpuid_isa();
#elif TESSALINE_X86_DISPATCH
    __builtin_cpu_init();  // the feature bits may be read before constructors ran
    if (!__builtin_cpu_supports("avx")) return Isa::base;
    if (!__builtin_cpu_supports("avx2")) return Isa::avx;
    if (!__builtin_cpu_supports("avx512f")) return Isa::avx2;
    return Isa::avx512;
#else
    return Isa::base;
#endif
}

inline std::atomic<Isa>& isa_ceiling() {
    static std::atomic<Isa> ceiling{Isa::avx512};
    return ceiling;
}

}  // namespace detail

// The widest instruction set this CPU runs, asked once per process.
inline Isa cpu_isa() {
    static const Isa isa = detail::probe_isa();
    return isa;
}

// The widest instruction set the kernels may use now: the CPU's, unless a test
// narrowed it.
inline Isa active_isa() {
    const Isa cpu = cpu_isa();
    const Isa ceiling = detail::isa_ceiling().load(std::memory_order_relaxed);
    return cpu < ceiling ? cpu : ceiling;
}

inline bool isa_allows(Isa isa) { return active_isa() >= isa; }

namespace detail {

template <class Kernel>
TESSALINE_TARGET_AVX512 decltype(auto) run_avx512(Kernel& kernel) {
    return kernel.template operator()<Isa::avx512>();
}
template <class Kernel>
TESSALINE_TARGET_AVX decltype(auto) run_avx(Kernel& kernel) {
    return kernel.template operator()<Isa::avx>();
}

}  // namespace detail

// Runs `kernel.template operator()<I>()` for the widest I the kernels may use
// now, compiled for that instruction set: the kernel (a generic lambda marked
// always_inline, calling always_inline templates) is inlined into a function
// built for I. AVX2 CPUs run the AVX instantiation: the double and float
// kernels gain nothing from AVX2's integer instructions.
//
//     dispatch([&]<Isa I>() __attribute__((always_inline)) { kernel<kDoubleLanes<I>>(...); });
template <class Kernel>
decltype(auto) dispatch(Kernel&& kernel) {
#if TESSALINE_X86_DISPATCH
    switch (active_isa()) {
        case Isa::avx512: return detail::run_avx512(kernel);
        case Isa::avx2:
        case Isa::avx: return detail::run_avx(kernel);
        case Isa::base: break;
    }
#endif
    return kernel.template operator()<Isa::base>();
}

namespace detail {

template <class Body>
TESSALINE_TARGET_AVX [[gnu::flatten]] decltype(auto) run_flattened_avx(const Body& body) {
    return body();
}

}  // namespace detail

// Runs body() with every call it makes inlined into one copy per instruction
// set, the copy compiled for the widest the CPU allows (AVX at most): for code
// written as plain loops over elements, which the compiler vectorises at that
// width itself. Each copy works element by element in the same order, so each
// gives the same bits.
template <class Body>
decltype(auto) dispatch_flattened(const Body& body) {
#if TESSALINE_X86_DISPATCH
    if (isa_allows(Isa::avx)) return detail::run_flattened_avx(body);
#endif
    return body();
}

// While one lives, kernels use nothing wider than `widest` (for tests: run each
// width the CPU has and compare). Objects that settle their layout by the width
// at construction take the limit in force then.
class IsaLimit {
public:
    explicit IsaLimit(Isa widest) : previous_(detail::isa_ceiling().exchange(widest)) {}
    ~IsaLimit() { detail::isa_ceiling().store(previous_); }
    IsaLimit(const IsaLimit&) = delete;
    IsaLimit& operator=(const IsaLimit&) = delete;

private:
    Isa previous_;
};

}  // namespace tessaline
