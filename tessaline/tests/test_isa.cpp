#include <gtest/gtest.h>

#include "tessaline/src/isa.hpp"

namespace {

using tessaline::Isa;

TEST(Isa, LimitNarrowsAndRestores) {
    const Isa cpu = tessaline::cpu_isa();
    ASSERT_EQ(tessaline::active_isa(), cpu);
    {
        tessaline::IsaLimit outer(Isa::avx);
        EXPECT_EQ(tessaline::active_isa(), cpu < Isa::avx ? cpu : Isa::avx);
        {
            tessaline::IsaLimit inner(Isa::base);
            EXPECT_EQ(tessaline::active_isa(), Isa::base);
            EXPECT_TRUE(tessaline::isa_allows(Isa::base));
            EXPECT_FALSE(tessaline::isa_allows(Isa::avx));
        }
        EXPECT_EQ(tessaline::active_isa(), cpu < Isa::avx ? cpu : Isa::avx);
    }
    EXPECT_EQ(tessaline::active_isa(), cpu);
#if !TESSALINE_X86_DISPATCH
    EXPECT_EQ(cpu, Isa::base);
#endif
}

// dispatch runs the instantiation active_isa() names (AVX2 CPUs the AVX one).
TEST(Isa, DispatchFollowsTheLimit) {
    const auto ran = [] {
        return tessaline::dispatch([]<Isa I>() __attribute__((always_inline)) { return I; });
    };
    const Isa cpu = tessaline::cpu_isa();
    for (const Isa limit : {Isa::base, Isa::avx, Isa::avx2, Isa::avx512}) {
        tessaline::IsaLimit narrow(limit);
        const Isa active = tessaline::active_isa();
        EXPECT_EQ(ran(), active == Isa::avx2 ? Isa::avx : active) << static_cast<int>(limit);
    }
    EXPECT_EQ(ran(), cpu == Isa::avx2 ? Isa::avx : cpu);
}

}  // namespace
