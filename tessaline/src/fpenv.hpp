// Subnormal numbers flushed to zero for the length of a scope.
//
// A filter whose input falls silent decays into subnormal state, and arithmetic on
// subnormals is up to a hundred times slower on common CPUs: a real-time loop would
// miss its deadlines until the state is reset. Every processing entry of the core
// opens one FlushSubnormals at its top, so results differ from strict IEEE
// arithmetic only where a value would have been subnormal. The previous mode is
// restored when the scope ends, on every path, so code outside the core (the
// interpreter, NumPy, a caller's callbacks) never runs with it.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace tessaline {

class FlushSubnormals {
public:
#if defined(__x86_64__) || defined(__i386__)
    // MXCSR: FTZ (bit 15) flushes subnormal results, DAZ (bit 6) reads subnormal inputs as zero.
    static constexpr unsigned kBits = 0x8040u;
    FlushSubnormals() : saved_(_mm_getcsr()) {
        if ((saved_ & kBits) != kBits) _mm_setcsr(saved_ | kBits);
    }
    ~FlushSubnormals() {
        if ((saved_ & kBits) != kBits) _mm_setcsr(saved_);
    }

private:
    unsigned saved_;  // MXCSR on entry
#elif defined(__aarch64__)
    // FPCR: FZ (bit 24) flushes subnormal inputs and results.
    static constexpr unsigned long kBits = 1ul << 24;
    FlushSubnormals() {
        __asm__ volatile("mrs %0, fpcr" : "=r"(saved_));
        if ((saved_ & kBits) != kBits) __asm__ volatile("msr fpcr, %0" ::"r"(saved_ | kBits));
    }
    ~FlushSubnormals() {
        if ((saved_ & kBits) != kBits) __asm__ volatile("msr fpcr, %0" ::"r"(saved_));
    }

private:
    unsigned long saved_;  // FPCR on entry
#else
    FlushSubnormals() = default;
#endif

public:
    FlushSubnormals(const FlushSubnormals&) = delete;
    FlushSubnormals& operator=(const FlushSubnormals&) = delete;
};

}  // namespace tessaline
